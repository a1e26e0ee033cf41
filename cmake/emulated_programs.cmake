# QBX3172_RUN_<tool>, for each host tool built: the path by which anything
# that starts the tool by its path (a test's environment, help2man) runs it.
# Natively that is the program itself. In a cross build it is a launcher of
# this machine's own (emulated_program.c, compiled while configuring) that
# runs the tool under CMAKE_CROSSCOMPILING_EMULATOR; a test whose COMMAND is
# a target gets the emulator from CMake itself. QBX3172_TARGET_PYTHON3: in a
# cross build, the sysroot's python3 so launched, an interpreter that can
# load the target's libraries through ctypes.
if(CMAKE_CROSSCOMPILING)
  find_program(QBX3172_HOST_CC NAMES cc gcc REQUIRED)
  set(emulated ${PROJECT_BINARY_DIR}/emulated)
  set(launcher_source ${CMAKE_CURRENT_LIST_DIR}/emulated_program.c)
  file(MAKE_DIRECTORY ${emulated}/qemu)
  execute_process(
    COMMAND ${QBX3172_HOST_CC} -static -O2 -Wall -Wextra -Werror -o ${emulated}/.launcher
            ${launcher_source}
    RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "The launcher of emulated programs does not build: ${errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${launcher_source})
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  # The emulator under the program's name, and the launcher with its three lines.
  function(qbx3172_emulated name program)
    file(CREATE_LINK ${emulator} ${emulated}/qemu/${name} SYMBOLIC)
    file(COPY_FILE ${emulated}/.launcher ${emulated}/${name})
    file(APPEND ${emulated}/${name}
      "\n#qbx3172-emulated-program\n${emulated}/qemu/${name}\n${CMAKE_SYSROOT}\n${program}\n")
  endfunction()
  qbx3172_emulated(python3 ${CMAKE_SYSROOT}/usr/bin/python3)
  # Its standard library is the sysroot's, named as such: qemu's -L does not
  # redirect every call that the interpreter makes to find it (not statx).
  file(WRITE ${emulated}/pyvenv.cfg
    "home = ${CMAKE_SYSROOT}/usr/bin\ninclude-system-site-packages = true\n")
  set(QBX3172_TARGET_PYTHON3 ${emulated}/python3)
endif()
foreach(tool qbx3172-sim qbx3172-ctl qbx3172-ola)
  if(NOT TARGET ${tool})
    continue()
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    set(QBX3172_RUN_${tool} $<TARGET_FILE:${tool}>)
    continue()
  endif()
  # Where the one configuration of these presets puts the program.
  get_target_property(folder ${tool} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${tool} BINARY_DIR)
  endif()
  qbx3172_emulated(${tool} ${folder}/${tool})
  set(QBX3172_RUN_${tool} ${emulated}/${tool})
endforeach()
