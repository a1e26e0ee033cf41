# Writes README-windows.txt of the x86 or the x64 release folder, with the
# DLLs that qbx3172.dll imports read off its import table.
#   cmake -DOBJDUMP=... -DDLL=qbx3172.dll -DARCH=x86|x64 -DTITLE="32-bit Windows"
#         -DTEMPLATE=README-windows.txt.in -DVERSION=X.Y.Z -DOUTPUT=README-windows.txt
#         -P readme_windows.cmake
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

# What a host of each architecture needs to know that the other does not.
if(ARCH STREQUAL "x86")
  set(WHICH_DLL [=[
  This folder, x86, holds the DLL for 32-bit hosts: a 32-bit program loads
  only a 32-bit DLL, on 32-bit and on 64-bit Windows alike. A 64-bit host
  loads the DLL of the folder x64 beside this one.]=])
  set(DLL_KIND "a 32-bit x86 DLL")
  set(WINEARCH win32)
  set(CALLING_CONVENTION [=[
  __stdcall (WINAPI): the caller pushes the arguments right to left, the
  function removes them from the stack itself; the result is an int32_t in
  EAX. qbx3172.h declares the functions so; a host that declares them itself
  must do the same.]=])
  set(LINKING [=[
  MinGW:   gcc host.c -I. -L. -lqbx3172 -o host.exe     (libqbx3172.dll.a)
  MSVC:    cl host.c qbx3172.lib
  Through qbx3172.h a host references the decorated names
  (_qbx3172_initial@4 and so on); both import libraries resolve them to the
  undecorated exports, so the host's import table names qbx3172.dll and
  qbx3172_initial to qbx3172_close. To make another import library, use
  qbx3172.def with --kill-at (dlltool) or -k (llvm-dlltool).
  Windows finds qbx3172.dll beside the host's .exe or on the PATH.]=])
elseif(ARCH STREQUAL "x64")
  set(WHICH_DLL [=[
  This folder, x64, holds the DLL for 64-bit (x64) hosts: a 64-bit program
  loads only a 64-bit DLL. A 32-bit host, on any Windows, loads the DLL of
  the folder x86 beside this one. Both have the same five exports, under
  the same names and ordinals.]=])
  set(DLL_KIND "a 64-bit x64 DLL")
  set(WINEARCH win64)
  set(CALLING_CONVENTION [=[
  x64 has one calling convention: the argument in RCX, the result an
  int32_t in EAX. The __stdcall of qbx3172.h means nothing there, so one
  host source serves both DLLs, and no name carries a decoration.]=])
  set(LINKING [=[
  MinGW:   x86_64-w64-mingw32-gcc host.c -I. -L. -lqbx3172 -o host.exe
  MSVC:    cl host.c qbx3172.lib                (an x64 build)
  Through qbx3172.h a host references the plain names qbx3172_initial to
  qbx3172_close, as the DLL exports them; qbx3172.def lists them with their
  ordinals, for making another import library.
  Windows finds qbx3172.dll beside the host's .exe or on the PATH.]=])
else()
  message(FATAL_ERROR "ARCH is x86 or x64, not \"${ARCH}\"")
endif()
string(STRIP "${WHICH_DLL}" WHICH_DLL)
string(STRIP "${CALLING_CONVENTION}" CALLING_CONVENTION)
string(STRIP "${LINKING}" LINKING)
string(PREPEND WHICH_DLL "  ")
string(PREPEND CALLING_CONVENTION "  ")
string(PREPEND LINKING "  ")

set(TITLE "qbx3172 ${VERSION} for ${TITLE}")
string(LENGTH "${TITLE}" length)
string(REPEAT "=" ${length} UNDERLINE)
# CRLF on every line, the substituted ones too, as Notepad wants it.
file(READ "${TEMPLATE}" text)
string(CONFIGURE "${text}" text @ONLY)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
