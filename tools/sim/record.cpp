#include "tools/sim/record.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "tools/common/monotonic_clock.h"
#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

frame_record::~frame_record()
{
    if (file)
        fclose(file);
}

bool frame_record::open(const std::string& path)
{
    if (path.empty())
        return true;
    file = fopen(path.c_str(), "a");
    if (!file) {
        fprintf(stderr, "qbx3172-sim: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void frame_record::add(const uint8_t* p, size_t n)
{
    if (!file)
        return;
    std::string s = hex_of(p, n);
    s += '\n';
    fputs(s.c_str(), file);
    fflush(file);
}

void trace_log::operator()(const char* fmt, ...) const
{
    if (!enabled)
        return;
    va_list ap;
    va_start(ap, fmt);
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    double t = double(qbx3172_tools::monotonic_ns() - start_ns) / 1e9;
    fprintf(stderr, "[%11.6f] %s\n", t, msg);
}

} // namespace qbx3172_sim
