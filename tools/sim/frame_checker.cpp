#include "tools/sim/frame_checker.h"

#include <stdio.h>

#include "serial/wire.h"

namespace qbx3172_sim {

namespace {

using qbx3172::frame_end;
using qbx3172::frame_start;
using qbx3172::light_count;
using qbx3172::light_frame_size;
using qbx3172::max_light_value;

// A partial frame or stray bytes that stay this long without a new byte are
// reported: the host writes a frame in one go.
constexpr int64_t idle_report_ns = 100 * 1000000LL;
// Longest run of stray bytes kept before they are reported.
constexpr size_t stray_max = 256;

} // namespace

void frame_checker::add(const uint8_t* p, size_t n, int64_t now)
{
    last_byte = now;
    for (size_t i = 0; i < n; ++i)
        add_byte(p[i]);
}

void frame_checker::report_stray()
{
    to.bad_frame("bytes outside a frame", stray.data(), stray.size());
    stray.clear();
}

void frame_checker::add_byte(uint8_t b)
{
    if (b == frame_start) {
        if (in_frame) {
            char why[64];
            snprintf(why, sizeof why, "new start byte after %zu bytes", frame.size());
            to.bad_frame(why, frame.data(), frame.size());
        }
        if (!stray.empty())
            report_stray();
        frame.assign(1, b);
        in_frame = true;
        return;
    }
    if (!in_frame) {
        stray.push_back(b);
        if (stray.size() >= stray_max)
            report_stray();
        return;
    }
    frame.push_back(b);
    if (frame.size() == size_t(light_frame_size) || b == frame_end)
        end_frame();
}

void frame_checker::end_frame()
{
    in_frame = false;
    const uint8_t* f = frame.data();
    size_t n = frame.size();
    char why[96];
    if (n != size_t(light_frame_size)) {
        snprintf(why, sizeof why, "%zu bytes, not %d", n, light_frame_size);
        to.bad_frame(why, f, n);
        return;
    }
    if (f[n - 1] != frame_end) {
        snprintf(why, sizeof why, "ends with 0x%02x, not 0x%02x", f[n - 1], frame_end);
        to.bad_frame(why, f, n);
        return;
    }
    for (int k = 1; k <= light_count; ++k) {
        if (f[k] > max_light_value) {
            snprintf(why, sizeof why, "byte %d is %d, above %d", k, f[k], max_light_value);
            to.bad_frame(why, f, n);
            return;
        }
    }
    to.valid_frame(f);
}

int64_t frame_checker::idle_due() const
{
    return (in_frame || !stray.empty()) ? last_byte + idle_report_ns : -1;
}

void frame_checker::check_idle(int64_t now)
{
    if ((!in_frame && stray.empty()) || now - last_byte < idle_report_ns)
        return;
    if (in_frame) {
        in_frame = false;
        char why[64];
        snprintf(why, sizeof why, "%zu bytes, not %d", frame.size(), light_frame_size);
        to.bad_frame(why, frame.data(), frame.size());
    }
    if (!stray.empty())
        report_stray();
}

} // namespace qbx3172_sim
