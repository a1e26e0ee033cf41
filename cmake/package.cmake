# Release packages with CPack (./run package): one Debian package for each
# install component, so that every component carries its own dependencies.
# The Windows zip holds the release folders of both architectures, x86 and
# x64, from two builds: scripts/package.sh installs them side by side and zips
# them, with no CPack.
if(WIN32)
  return()
endif()
set(CPACK_PACKAGE_NAME qbx3172)
set(CPACK_PACKAGE_VENDOR "The qbx3172 authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

option(QBX3172_DEBIAN_PACKAGE
  "Install the documentation where Debian packages keep it (share/doc/PACKAGE)" OFF)
set(QBX3172_MAINTAINER "The qbx3172 authors <qbx3172@users.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

# Debian package of each install component: name, section, dependencies on
# other components (beyond what dpkg-shlibdeps finds), summary; then the
# extended description (no ";" in these lists). qbx3172-ctl loads the library by its SONAME at run
# time, so the tools name it themselves.
set(deb_runtime libqbx3172-1 libs ""
  "driver library for the QBX3172 light controller"
  "libqbx3172.so.1 finds a QBX3172 light controller on COM1 to COM4 and sends
it sets of 43 light values over termios. COMn is the device named by the
environment variable QBX3172_COMn.")
set(deb_dev libqbx3172-dev libdevel runtime
  "driver library for the QBX3172 light controller (development files)"
  "The header qbx3172.h, the link libqbx3172.so, the pkg-config file qbx3172.pc
and the CMake package qbx3172 (target qbx3172::qbx3172).")
set(deb_tools qbx3172-tools utils runtime
  "simulator and command-line host for the QBX3172 light controller"
  "qbx3172-sim plays the controller on a pty or a serial device. qbx3172-ctl
probes the controller and sends light values or patterns through
libqbx3172.so.1.")
set(deb_ola qbx3172-ola utils runtime
  "Open Lighting Architecture client for the QBX3172 light controller"
  "qbx3172-ola takes a DMX universe from olad (sACN, Art-Net and the other
inputs of the Open Lighting Architecture) to a QBX3172 light controller.")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QBX3172_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE qbx3172)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The library package: its shlibs file (what dpkg-shlibdeps tells packages
# linked with it), and the ldconfig trigger that refreshes the linker's cache.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# The trigger alone: CPack's own ldconfig calls are taken out of the scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/drop_ldconfig_calls.cmake)
# The OLA client's options file is the administrator's: an upgrade keeps it.
# Its conffiles entry is written from where the unit reads it. Its
# maintainer scripts enable, restart, stop and purge its units as
# dh_installsystemd's do. It works with olad on the same machine.
if(TARGET qbx3172-ola)
  set(ola_debian ${PROJECT_BINARY_DIR}/debian/ola)
  file(WRITE ${ola_debian}/conffiles "${QBX3172_OLA_OPTIONS_FILE}\n")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/ola/postrm.in ${ola_debian}/postrm @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_OLA_PACKAGE_CONTROL_EXTRA ${ola_debian}/conffiles
      ${CMAKE_CURRENT_LIST_DIR}/debian/ola/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/ola/prerm
      ${ola_debian}/postrm)
  set(CPACK_DEBIAN_OLA_PACKAGE_RECOMMENDS ola)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build's packages are of its own architecture, and their
# dependencies those of the libraries in its sysroot: dpkg-shlibdeps finds
# them there, and their packages in the sysroot's own dpkg database
# (cmake/sysroot.sh), with the target's objdump.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QBX3172_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_SYSROOT}/usr/lib/${QBX3172_GNU_TYPE})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/cross_package.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "set(ENV{DEB_HOST_ARCH} ${QBX3172_DEB_ARCH})\n"
    "set(ENV{DPKG_ADMINDIR} ${CMAKE_SYSROOT}.dpkg)\n")
endif()
# The simulator is how a user tries the OLA client without the hardware.
set(CPACK_DEBIAN_OLA_PACKAGE_SUGGESTS qbx3172-tools)

# The guide that each component's user reads, installed with it: in the
# Debian package's documentation folder (share/doc/PACKAGE), from source in
# the project's (share/doc/qbx3172). The manual pages name where it is.
set(guide_dev installing.md)
set(guide_tools tools.md)
set(guide_ola lighting.md)

if(QBX3172_DEBIAN_PACKAGE)
  include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
  qbx3172_debian_docs(${PROJECT_BINARY_DIR}/debian)
endif()

get_cmake_property(components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(component IN LISTS components)
  if(component STREQUAL "Unspecified" OR component STREQUAL "windows")
    continue()
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} c)
  if(NOT DEFINED deb_${component})
    set(deb_${component} qbx3172-${component} misc "" "QBX3172 light controller: ${component}"
      "The ${component} part of qbx3172.")
  endif()
  list(GET deb_${component} 0 name)
  list(GET deb_${component} 1 section)
  list(GET deb_${component} 2 depends)
  list(GET deb_${component} 3 summary)
  list(GET deb_${component} 4 description)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${summary}\n${description}")
  set(CPACK_COMPONENT_${c}_DEPENDS ${depends})
  set(doc_dir ${CMAKE_INSTALL_DOCDIR})
  if(QBX3172_DEBIAN_PACKAGE)
    set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${name})
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
                  ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${doc_dir} COMPONENT ${component})
  endif()
  if(DEFINED guide_${component})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${guide_${component}} DESTINATION ${doc_dir}
      COMPONENT ${component})
    set(QBX3172_GUIDE_${component} ${CMAKE_INSTALL_PREFIX}/${doc_dir}/${guide_${component}})
  endif()
endforeach()
if(NOT QBX3172_DEBIAN_PACKAGE AND TARGET qbx3172)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()
include(CPack)
