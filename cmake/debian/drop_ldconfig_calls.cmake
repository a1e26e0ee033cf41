# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). The
# library package refreshes the linker's cache by its ldconfig trigger
# (triggers) alone. CPack also writes a postinst and a postrm that only call
# ldconfig, for every package with a shared library under /usr/lib, and has
# no switch for it; they are taken out here (lintian's
# maintscript-calls-ldconfig). A script that does anything more is an error.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  if(EXISTS ${tree}/DEBIAN/triggers)
    file(STRINGS ${tree}/DEBIAN/triggers triggers)
    if("activate-noawait ldconfig" IN_LIST triggers)
      foreach(script postinst postrm)
        if(NOT EXISTS ${tree}/DEBIAN/${script})
          continue()
        endif()
        file(STRINGS ${tree}/DEBIAN/${script} lines)
        foreach(line IN LISTS lines)
          if(NOT line MATCHES "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[\t ]*ldconfig|fi|)$")
            message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig: ${line}")
          endif()
        endforeach()
        file(REMOVE ${tree}/DEBIAN/${script})
        set(changed TRUE)
      endforeach()
    endif()
  endif()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "${deb}: the ldconfig trigger alone, no ldconfig in its scripts")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
