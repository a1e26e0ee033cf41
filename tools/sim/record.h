// What the simulator writes down: every frame received as a hex line
// (--record), and every frame and answer with a timestamp (--trace).
#ifndef QBX3172_TOOLS_SIM_RECORD_H
#define QBX3172_TOOLS_SIM_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace qbx3172_sim {

class frame_record {
public:
    ~frame_record();
    // Appends to path; false after a message on stderr.
    bool open(const std::string& path);
    // One line a frame, flushed at once: a test reads the file while the
    // simulator runs.
    void add(const uint8_t* p, size_t n);

private:
    FILE* file = nullptr;
};

class trace_log {
public:
    trace_log(bool enabled, int64_t start_ns) : enabled(enabled), start_ns(start_ns) {}
    // One line on stderr with the seconds since the start.
    void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
    bool enabled;
    int64_t start_ns;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_RECORD_H
