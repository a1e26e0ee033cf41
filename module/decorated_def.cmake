# Writes the import definition of qbx3172.dll from the DLL's own definition:
# each export under the name that a host compiled with qbx3172.h references
# (__stdcall adds "@" and the bytes of the arguments), with its ordinal.
#   cmake -DDLL_DEF=qbx3172.def -DOUTPUT=file.def -P decorated_def.cmake
file(STRINGS "${DLL_DEF}" lines)
set(exports "")
foreach(line IN LISTS lines)
  # "    qbx3172_initial = qbx3172_initial@4 @1"
  if(line MATCHES "^[ \t]+([A-Za-z0-9_]+)[ \t]*=[ \t]*([A-Za-z0-9_]+@[0-9]+)[ \t]+@([0-9]+)[ \t]*$")
    set(name "${CMAKE_MATCH_1}")
    set(decorated "${CMAKE_MATCH_2}")
    set(ordinal "${CMAKE_MATCH_3}")
    if(NOT decorated MATCHES "^${name}@")
      message(FATAL_ERROR "${DLL_DEF}: ${name} is exported from ${decorated}")
    endif()
    string(APPEND exports "    ${decorated} @${ordinal}\n")
  elseif(line MATCHES "^[ \t]+[^ \t;]")
    message(FATAL_ERROR "${DLL_DEF}: cannot read the export line \"${line}\"")
  endif()
endforeach()
if(exports STREQUAL "")
  message(FATAL_ERROR "${DLL_DEF}: no exports")
endif()
file(WRITE "${OUTPUT}.new"
"; qbx3172.dll as a host compiled with qbx3172.h names it. The header declares
; the functions __stdcall, so a host references qbx3172_initial@4 and so on;
; the DLL exports them undecorated. An import library made from this file
; with --kill-at (dlltool, llvm-dlltool -k) resolves the decorated names to
; the undecorated exports.
LIBRARY qbx3172.dll
EXPORTS
${exports}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
