# Linux on armhf (Raspberry Pi OS 32-bit: ARMv7, hard float) with Debian's
# cross compiler (g++-arm-linux-gnueabihf); its programs run here under
# qemu-user.
set(QBX3172_DEB_ARCH armhf)
set(QBX3172_GNU_TYPE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QBX3172_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
