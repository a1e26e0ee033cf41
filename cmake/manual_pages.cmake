# The tools' manual pages, made at build time by help2man from each tool's
# --help and --version, with the sections written by hand beside the tool's
# sources (TOOL.h2m, configured here with the paths of this build: the
# options files, the guides). Installed gzipped with the tool, in its package.
# After package.cmake, which says where each component's guide goes.
if(WIN32 OR NOT QBX3172_MANUAL_PAGES)
  return()
endif()
find_program(QBX3172_HELP2MAN help2man)
find_program(QBX3172_GZIP gzip)
find_program(QBX3172_SED sed)
if(NOT QBX3172_HELP2MAN OR NOT QBX3172_GZIP OR NOT QBX3172_SED)
  message(FATAL_ERROR "help2man, gzip and sed make the manual pages (Debian help2man; "
    "./run installs it); QBX3172_MANUAL_PAGES=OFF builds without them")
endif()

# tool:folder of its sources:install component
foreach(entry qbx3172-ctl:ctl:tools qbx3172-sim:sim:tools qbx3172-ola:ola:ola)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 tool)
  list(GET entry 1 folder)
  list(GET entry 2 component)
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(include ${PROJECT_BINARY_DIR}/man/${tool}.h2m)
  configure_file(${PROJECT_SOURCE_DIR}/tools/${folder}/${tool}.h2m ${include} @ONLY)
  set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  # help2man runs the tool; the sanitizers' runtimes must not find leaks in
  # its --help either, so nothing is turned off here. It makes a subsection
  # of --help's "Exit status:" block; the page gets a section of its own.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QBX3172_HELP2MAN} --no-info --section 1 --include ${include}
            --output ${page} ${QBX3172_RUN_${tool}}
    COMMAND ${QBX3172_SED} -i "s/^\\.SS \"Exit status:\"$/.SH \"EXIT STATUS\"/" ${page}
    COMMAND ${QBX3172_GZIP} -9nf ${page}
    DEPENDS ${tool} ${include}
    COMMENT "Manual page of ${tool}"
    VERBATIM)
  add_custom_target(${tool}-manual-page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
