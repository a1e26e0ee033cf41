// The note for a USB serial port that gave no controller while olad's
// configuration has its adapter-taking plugins on.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tools/common/port_holders.h"

namespace {

struct config_folder {
    std::string path;
    config_folder()
    {
        char name[] = "/tmp/qbx3172-olad-conf-XXXXXX";
        path = mkdtemp(name);
    }
    ~config_folder()
    {
        for (const char* f : {"ola-usbserial.conf", "ola-stageprofi.conf"})
            unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    void write(const char* file, const std::string& text)
    {
        std::ofstream(path + "/" + file) << text;
    }
};

TEST(OladNote, NamesThePluginsThatAreOnForAUsbSerialDeviceOnly)
{
    struct {
        const char* what;
        const char* device;
        const char* usbserial; // nullptr: no file
        const char* stageprofi;
        std::string names; // the files named, "" for no note
    } cases[] = {
        {"both on, as olad writes them", "/dev/ttyUSB0", "device_dir = /dev\nenabled = true\n",
         "device = /dev/ttyUSB0\nenabled = true\n",
         "ola-usbserial.conf and DIR/ola-stageprofi.conf"},
        {"one on, spaced by hand", "/dev/ttyUSB3", "enabled=false\n", "  enabled  =  true\n",
         "ola-stageprofi.conf"},
        {"both off", "/dev/ttyUSB0", "enabled = false\n", "enabled = false\n", ""},
        {"no files", "/dev/ttyUSB0", nullptr, nullptr, ""},
        {"a commented line", "/dev/ttyUSB0", "# enabled = true\nenabled = false\n", nullptr, ""},
        {"not a USB serial device", "/dev/ttyACM0", "enabled = true\n", "enabled = true\n", ""},
        {"a pty", "/dev/pts/3", "enabled = true\n", nullptr, ""},
    };
    for (const auto& c : cases) {
        config_folder dir;
        if (c.usbserial)
            dir.write("ola-usbserial.conf", c.usbserial);
        if (c.stageprofi)
            dir.write("ola-stageprofi.conf", c.stageprofi);
        std::string note = qbx3172_tools::olad_plugins_note(c.device, dir.path);
        if (c.names.empty()) {
            EXPECT_EQ(note, "") << c.what;
            continue;
        }
        std::string names = c.names;
        for (size_t at; (at = names.find("DIR")) != std::string::npos;)
            names.replace(at, 3, dir.path);
        EXPECT_NE(note.find("olad's serial plugins are on in " + dir.path + "/" + names),
                  std::string::npos)
            << c.what << ": " << note;
        EXPECT_NE(note.find("set enabled = false in /etc/ola/ola-usbserial.conf"),
                  std::string::npos)
            << note;
    }
}

} // namespace
