// The one loader of the driver library for the host tools: it opens the
// library at run time, as a host application does, and finds its five calls.
#ifndef QBX3172_TOOLS_COMMON_DRIVER_LIBRARY_H
#define QBX3172_TOOLS_COMMON_DRIVER_LIBRARY_H

#include <string>

#include "interface/qbx3172.h"

namespace qbx3172_tools {

struct driver_library {
    qbx3172_result (*initial)(int32_t) = nullptr;
    qbx3172_result (*set_light)(const uint8_t*) = nullptr;
    qbx3172_result (*get_light)(int32_t) = nullptr;
    qbx3172_result (*reset_timeouts)() = nullptr;
    qbx3172_result (*close)() = nullptr;
    void* handle = nullptr;
};

// The library's own name (its SONAME), which the run path of the tool (the
// build tree's, or the installed one's) and the system's library path find.
const char* driver_library_name();

// Loads path_option when it is not empty, else $QBX3172_LIBRARY when set and
// not empty, else the library by its own name. On failure, error says what
// was tried and why it failed.
bool load_driver_library(const std::string& path_option, driver_library& lib, std::string& error);

// Unloads it; the library writes what it holds back (its last warnings).
void unload_driver_library(driver_library& lib);

// The "Environment:" block of a tool's --help: what the loader and the
// library read.
std::string environment_help();

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_DRIVER_LIBRARY_H
