#include "tools/ctl/patterns.h"

#include <math.h>

namespace qbx3172_ctl {

using qbx3172::light_count;
// The brightest value that the controller shows.
constexpr int top = qbx3172::max_light_value;

bool is_pattern(const std::string& name)
{
    return name == "chase" || name == "fade" || name == "wave";
}

void pattern_frame(const std::string& name, long i, long fps, light_set& v)
{
    const double pi = 3.14159265358979323846;
    double t = double(i) / double(fps);
    if (name == "chase") {
        // A bright light with a fading tail runs along the channels, 20 a second.
        int head = int(long(t * 20) % light_count);
        for (int n = 0; n < light_count; ++n) {
            int behind = (head - n + light_count) % light_count;
            v[n] = behind < 5 ? uint8_t(top - behind * top / 5) : 0;
        }
    } else if (name == "fade") {
        // All lights together, up and down every two seconds.
        double phase = fmod(t, 2.0);
        double level = phase < 1.0 ? phase : 2.0 - phase;
        for (int n = 0; n < light_count; ++n)
            v[n] = uint8_t(lround(level * top));
    } else {
        // A sine wave across the channels, once round every three seconds.
        for (int n = 0; n < light_count; ++n) {
            double s = sin(2 * pi * (double(n) / light_count - t / 3.0));
            v[n] = uint8_t(lround(top / 2.0 * (1 + s)));
        }
    }
}

} // namespace qbx3172_ctl
