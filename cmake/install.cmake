# What `cmake --install` puts under the prefix on Linux, by component:
#   runtime  libqbx3172.so.VERSION and its SONAME link libqbx3172.so.1
#   dev      qbx3172.h, the link libqbx3172.so, qbx3172.pc, the CMake package
#   tools    qbx3172-ctl, qbx3172-sim
# The Windows release is installed by module/.
if(WIN32 OR NOT TARGET qbx3172)
  return()
endif()
include(CMakePackageConfigHelpers)

set_target_properties(qbx3172 PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "")
install(TARGETS qbx3172 EXPORT qbx3172-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/interface/qbx3172.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The CMake package: find_package(qbx3172 1.0 REQUIRED), then qbx3172::qbx3172.
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qbx3172)
install(EXPORT qbx3172-targets NAMESPACE qbx3172:: FILE qbx3172Targets.cmake
  DESTINATION ${cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qbx3172Config.cmake.in
  ${PROJECT_BINARY_DIR}/qbx3172Config.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qbx3172ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qbx3172Config.cmake
              ${PROJECT_BINARY_DIR}/qbx3172ConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT dev)

# qbx3172.pc names the prefix that it is installed under, which
# `cmake --install --prefix` may choose only then: it is written at install time.
set(QBX3172_PREFIX "@QBX3172_PREFIX@") # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/qbx3172.pc.in ${PROJECT_BINARY_DIR}/qbx3172.pc.in @ONLY)
install(CODE "
  set(pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  set(QBX3172_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  message(STATUS \"Installing: \${pc_dir}/qbx3172.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/qbx3172.pc.in\" \"\${pc_dir}/qbx3172.pc\" @ONLY)
  " COMPONENT dev)

foreach(tool qbx3172-ctl qbx3172-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
