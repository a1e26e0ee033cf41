# The two files that every Debian package keeps in /usr/share/doc/PACKAGE:
# copyright (machine-readable, the license text from LICENSE) and
# changelog.gz (the entry of this version in CHANGELOG.md, in Debian's format).
include_guard(GLOBAL)

function(qbx3172_debian_docs out_dir)
  file(MAKE_DIRECTORY ${out_dir})

  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license)
  list(FILTER license EXCLUDE REGEX "^(MIT License|Copyright .*)$")
  set(text "")
  foreach(line IN LISTS license)
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^( \\.\n)+" "" text "${text}")
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE holder REGEX "^Copyright ")
  string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" holder "${holder}")
  file(WRITE ${out_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: qbx3172

Files: *
Copyright: ${holder}
License: Expat
${text}")

  # "## VERSION (YYYY-MM-DD)", then lines; the items are the "- " lines.
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog)
  set(in_entry FALSE)
  set(date "")
  set(items "")
  foreach(line IN LISTS changelog)
    if(line MATCHES "^## ")
      if(in_entry)
        break()
      endif()
      if(line MATCHES "^## ${PROJECT_VERSION} \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
        set(in_entry TRUE)
        set(date ${CMAKE_MATCH_1})
      endif()
    elseif(in_entry AND line MATCHES "^- (.*)$")
      string(APPEND items "  * ${CMAKE_MATCH_1}\n")
    elseif(in_entry AND line MATCHES "^  +(.*)$")
      string(APPEND items "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(date STREQUAL "" OR items STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md has no entry \"## ${PROJECT_VERSION} (YYYY-MM-DD)\" with items")
  endif()
  string(REPLACE "`" "" items "${items}")
  execute_process(COMMAND date -u -R -d "${date} 12:00"
    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${out_dir}/changelog
"qbx3172 (${PROJECT_VERSION}) unstable; urgency=medium

${items}
 -- ${QBX3172_MAINTAINER}  ${stamp}
")
  file(REMOVE ${out_dir}/changelog.gz)
  execute_process(COMMAND gzip -9 -n ${out_dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
endfunction()
