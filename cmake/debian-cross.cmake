# What the arm64 and armhf toolchain files share: Debian's cross compiler for
# QBX3172_GNU_TYPE, the sysroot QBX3172_SYSROOT of Debian's own packages for
# QBX3172_DEB_ARCH (made by cmake/sysroot.sh, which ./run calls), and
# qemu-user with that sysroot as the emulator of every program that the
# build or the tests run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QBX3172_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${QBX3172_GNU_TYPE}-g++)
if(NOT QBX3172_SYSROOT OR NOT EXISTS "${QBX3172_SYSROOT}/.packages")
  message(FATAL_ERROR "No sysroot for ${QBX3172_DEB_ARCH} at \"${QBX3172_SYSROOT}\": make it with "
    "cmake/sysroot.sh ${QBX3172_DEB_ARCH} DIR and give DIR as QBX3172_SYSROOT (./run does both)")
endif()
set(CMAKE_SYSROOT ${QBX3172_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files, and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_SYSROOT}/usr/lib/${QBX3172_GNU_TYPE}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
# Under the prefix /usr, Debian's multiarch library folder, as GNUInstallDirs
# chooses it for a native build but not for a cross one.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CMAKE_INSTALL_LIBDIR lib/${QBX3172_GNU_TYPE})
endif()
# The release's ABI for the target, as dpkg-buildflags gives it to every
# package (Debian 13: 64-bit time_t and file offsets on armhf): the
# sysroot's libraries are built so, and what links with them must match.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${QBX3172_DEB_ARCH} dpkg-buildflags --get CPPFLAGS
  OUTPUT_VARIABLE cppflags RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-buildflags (dpkg-dev) gives no flags for ${QBX3172_DEB_ARCH}")
endif()
string(REGEX MATCHALL "-D_(TIME_BITS|FILE_OFFSET_BITS)=[0-9]+" abi "${cppflags}")
list(JOIN abi " " abi)
set(CMAKE_C_FLAGS_INIT "${abi}")
set(CMAKE_CXX_FLAGS_INIT "${abi}")
# qemu-user, static (Debian 12's qemu-user-static names it NAME-static,
# Debian 13's qemu-user NAME): an LD_PRELOAD meant for the program passes
# through it. -L: the programs' loader and libraries come from the sysroot.
find_program(QBX3172_QEMU_PROGRAM NAMES ${QBX3172_QEMU}-static ${QBX3172_QEMU}
  PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QBX3172_QEMU_PROGRAM)
  message(FATAL_ERROR "${QBX3172_QEMU}-static or ${QBX3172_QEMU} not found: the tests run the "
    "${QBX3172_DEB_ARCH} programs under it (Debian 12: qemu-user-static, 13: qemu-user; ./run installs it)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QBX3172_QEMU_PROGRAM} -L ${CMAKE_SYSROOT})
# The checks that CMake compiles while configuring see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QBX3172_SYSROOT)
