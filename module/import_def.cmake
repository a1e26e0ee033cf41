# Writes the import definition of qbx3172.dll from the DLL's own definition:
# each export under the name that a host compiled with qbx3172.h references,
# with its ordinal. On x86 that is the __stdcall name ("@" and the bytes of
# the arguments); on x64, where there is one calling convention, it is the
# export's own name, and the file is also the x64 DLL's link definition.
#   cmake -DDLL_DEF=qbx3172.def -DSTDCALL_NAMES=ON|OFF -DOUTPUT=file.def -P import_def.cmake
include(${CMAKE_CURRENT_LIST_DIR}/module_def.cmake)
qbx3172_def_exports("${DLL_DEF}" names decorated_names ordinals)
set(exports "")
if(STDCALL_NAMES)
  foreach(decorated ordinal IN ZIP_LISTS decorated_names ordinals)
    string(APPEND exports "    ${decorated} @${ordinal}\n")
  endforeach()
  set(comment
"; qbx3172.dll as a host compiled with qbx3172.h names it. The header declares
; the functions __stdcall, so a host references qbx3172_initial@4 and so on;
; the DLL exports them undecorated. An import library made from this file
; with --kill-at (dlltool, llvm-dlltool -k) resolves the decorated names to
; the undecorated exports.")
else()
  foreach(name ordinal IN ZIP_LISTS names ordinals)
    string(APPEND exports "    ${name} @${ordinal}\n")
  endforeach()
  set(comment
"; qbx3172.dll for x64: its exports with their ordinals. x64 has one calling
; convention and no name decoration, so a host compiled with qbx3172.h
; references these names as they stand.")
endif()
file(WRITE "${OUTPUT}.new" "${comment}
LIBRARY qbx3172.dll
EXPORTS
${exports}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
