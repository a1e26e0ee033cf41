#include "tools/common/driver_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "tools/common/help_format.h"

#ifndef QBX3172_LIBRARY_SONAME
#error "QBX3172_LIBRARY_SONAME comes from the build (the library's SONAME)"
#endif

namespace qbx3172_tools {

const char* driver_library_name()
{
    return QBX3172_LIBRARY_SONAME;
}

bool load_driver_library(const std::string& path_option, driver_library& lib, std::string& error)
{
    std::string name = path_option;
    const char* from = "--library";
    if (name.empty()) {
        const char* variable = getenv("QBX3172_LIBRARY");
        if (variable && *variable) {
            name = variable;
            from = "$QBX3172_LIBRARY";
        } else {
            name = driver_library_name();
            from = "the library path";
        }
    }
    lib = driver_library();
    lib.handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        const char* why = dlerror();
        error = "cannot load the driver library " + name + " (from " + from +
                "): " + (why ? why : "dlopen failed");
        return false;
    }
    struct {
        const char* name;
        void** slot;
    } calls[] = {
        {"qbx3172_initial", reinterpret_cast<void**>(&lib.initial)},
        {"qbx3172_set_light", reinterpret_cast<void**>(&lib.set_light)},
        {"qbx3172_get_light", reinterpret_cast<void**>(&lib.get_light)},
        {"qbx3172_reset_timeouts", reinterpret_cast<void**>(&lib.reset_timeouts)},
        {"qbx3172_close", reinterpret_cast<void**>(&lib.close)},
    };
    for (auto& call : calls) {
        *call.slot = dlsym(lib.handle, call.name);
        if (!*call.slot) {
            error = "the driver library " + name + " has no " + call.name;
            dlclose(lib.handle);
            lib = driver_library();
            return false;
        }
    }
    return true;
}

void unload_driver_library(driver_library& lib)
{
    if (lib.handle)
        dlclose(lib.handle);
    lib = driver_library();
}

std::string environment_help()
{
    return help_block(
        "Environment",
        {{"QBX3172_COM1 to QBX3172_COM4",
          "the devices of COM1 to COM4 where no --port is given; read by the library at each "
          "opening"},
         {"QBX3172_LIBRARY", "the driver library, where no --library is given"},
         {"QBX3172_LOCK_DIR",
          "the only folder of UUCP lock files (LCK..NAME), in place of /run/lock and /var/lock; "
          "set but empty, the library neither takes nor honours lock files"}});
}

} // namespace qbx3172_tools
