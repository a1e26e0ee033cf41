# What differs between the two Windows builds of qbx3172.dll: the 32-bit x86
# DLL that existing hosts load, and the x64 one for 64-bit hosts. Both come
# from the same sources and module/qbx3172.def.
#   QBX3172_WINDOWS_ARCH     x86 or x64: the release folder, and the tests' --arch
#   QBX3172_WINDOWS_TITLE    how README-windows.txt names the DLL's Windows
#   QBX3172_DLLTOOL_MACHINE  the machine of dlltool and llvm-dlltool
#   QBX3172_MSVC_TARGET      clang's target for a host built as Microsoft's compiler would
#   QBX3172_STDCALL_NAMES    whether a host's references carry __stdcall's "@N": on
#                            x64 there is one calling convention and no decoration
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QBX3172_WINDOWS_ARCH x64)
  set(QBX3172_WINDOWS_TITLE "64-bit Windows (x64)")
  set(QBX3172_DLLTOOL_MACHINE i386:x86-64)
  set(QBX3172_MSVC_TARGET x86_64-pc-windows-msvc)
  set(QBX3172_STDCALL_NAMES OFF)
else()
  set(QBX3172_WINDOWS_ARCH x86)
  set(QBX3172_WINDOWS_TITLE "32-bit Windows")
  set(QBX3172_DLLTOOL_MACHINE i386)
  set(QBX3172_MSVC_TARGET i686-pc-windows-msvc)
  set(QBX3172_STDCALL_NAMES ON)
endif()
