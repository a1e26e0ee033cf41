# qbx3172_runnable(TARGET OUT_VAR): the path by which anything that starts
# the program TARGET by its path (a test's environment, help2man) runs it.
# Natively that is the program itself. In a cross build it is a launcher of
# this machine's own (emulated_program.c, compiled while configuring) that
# runs the program under CMAKE_CROSSCOMPILING_EMULATOR; a test whose COMMAND
# is a target gets the emulator from CMake itself. Call it after TARGET is
# defined. QBX3172_RUN_<tool> is that path for each host tool built, and
# QBX3172_TARGET_PYTHON3, in a cross build, the sysroot's python3 so
# launched: an interpreter that can load the target's libraries through
# ctypes.
if(CMAKE_CROSSCOMPILING)
  find_program(QBX3172_HOST_CC NAMES cc gcc REQUIRED)
  set(QBX3172_EMULATED ${PROJECT_BINARY_DIR}/emulated)
  set(launcher_source ${CMAKE_CURRENT_LIST_DIR}/emulated_program.c)
  file(MAKE_DIRECTORY ${QBX3172_EMULATED}/qemu)
  execute_process(
    COMMAND ${QBX3172_HOST_CC} -static -O2 -Wall -Wextra -Werror -o ${QBX3172_EMULATED}/.launcher
            ${launcher_source}
    RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "The launcher of emulated programs does not build: ${errors}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${launcher_source})
endif()

# The emulator under the program's name, and the launcher with its three lines.
function(qbx3172_emulated name program)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  file(CREATE_LINK ${emulator} ${QBX3172_EMULATED}/qemu/${name} SYMBOLIC)
  file(COPY_FILE ${QBX3172_EMULATED}/.launcher ${QBX3172_EMULATED}/${name})
  file(APPEND ${QBX3172_EMULATED}/${name}
    "\n#qbx3172-emulated-program\n${QBX3172_EMULATED}/qemu/${name}\n${CMAKE_SYSROOT}\n${program}\n")
endfunction()

function(qbx3172_runnable target out_var)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${out_var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  # Where the one configuration of these presets puts the program.
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${target} BINARY_DIR)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  qbx3172_emulated(${name} ${folder}/${name})
  set(${out_var} ${QBX3172_EMULATED}/${name} PARENT_SCOPE)
endfunction()

if(CMAKE_CROSSCOMPILING)
  qbx3172_emulated(python3 ${CMAKE_SYSROOT}/usr/bin/python3)
  set(QBX3172_TARGET_PYTHON3 ${QBX3172_EMULATED}/python3)
  # Its standard library is the sysroot's, named as such: qemu's -L does not
  # redirect every call that the interpreter makes to find it (not statx).
  file(WRITE ${QBX3172_EMULATED}/pyvenv.cfg
    "home = ${CMAKE_SYSROOT}/usr/bin\ninclude-system-site-packages = true\n")
endif()
foreach(tool qbx3172-sim qbx3172-ctl qbx3172-ola)
  if(TARGET ${tool})
    qbx3172_runnable(${tool} QBX3172_RUN_${tool})
  endif()
endforeach()
