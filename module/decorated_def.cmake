# Writes the import definition of qbx3172.dll from the DLL's own definition:
# each export under the name that a host compiled with qbx3172.h references
# (__stdcall adds "@" and the bytes of the arguments), with its ordinal.
#   cmake -DDLL_DEF=qbx3172.def -DOUTPUT=file.def -P decorated_def.cmake
include(${CMAKE_CURRENT_LIST_DIR}/module_def.cmake)
qbx3172_def_exports("${DLL_DEF}" names decorated_names ordinals)
set(exports "")
foreach(decorated ordinal IN ZIP_LISTS decorated_names ordinals)
  string(APPEND exports "    ${decorated} @${ordinal}\n")
endforeach()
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
