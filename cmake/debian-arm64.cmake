# Linux on arm64 (Raspberry Pi OS 64-bit) with Debian's cross compiler
# (g++-aarch64-linux-gnu); its programs run here under qemu-user.
set(QBX3172_DEB_ARCH arm64)
set(QBX3172_GNU_TYPE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QBX3172_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
