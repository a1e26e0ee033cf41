# Writes README-windows.txt, with the DLLs that qbx3172.dll imports read off
# its import table.
#   cmake -DOBJDUMP=... -DDLL=qbx3172.dll -DTEMPLATE=README-windows.txt.in
#         -DVERSION=X.Y.Z -DOUTPUT=README-windows.txt -P readme_windows.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump
  COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
set(dlls "")
foreach(name IN LISTS names)
  string(REGEX REPLACE "^DLL Name: " "" name "${name}")
  string(TOUPPER "${name}" name)
  list(APPEND dlls "${name}")
endforeach()
if(NOT dlls)
  message(FATAL_ERROR "${DLL}: no import table")
endif()
list(REMOVE_DUPLICATES dlls)
list(SORT dlls)
list(JOIN dlls ", " SYSTEM_DLLS)
set(title "qbx3172 ${VERSION} for 32-bit Windows")
string(LENGTH "${title}" length)
string(REPEAT "=" ${length} UNDERLINE)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY NEWLINE_STYLE CRLF)
