# Time for spinning loops on the scripted line (spin_clock.h): the object and
# the wraps that send the driver's calls to it. Included by the suites that
# inject faults.
if(NOT TARGET qbx3172_spin_clock)
  add_library(qbx3172_spin_clock OBJECT ${CMAKE_CURRENT_LIST_DIR}/spin_clock.cpp)
  target_link_libraries(qbx3172_spin_clock PUBLIC qbx3172_scripted)
  target_link_options(qbx3172_spin_clock INTERFACE
    -Wl,--wrap=_Z22WaitForMultipleObjectsjPKPvij
    -Wl,--wrap=_Z13WaitCommEventPvPjP10OVERLAPPED
    -Wl,--wrap=_Z8ReadFilePvS_jPjP10OVERLAPPED)
endif()
