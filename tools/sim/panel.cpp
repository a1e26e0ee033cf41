#include "tools/sim/panel.h"

#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace sim {

namespace {

using qbx3172::light_count;
using qbx3172::max_light_value;

// Live panel redraws at most this often.
constexpr int64_t panel_live_ns = 50 * 1000000LL;
// Plain panel lines at most this often.
constexpr int64_t panel_plain_ns = 1000 * 1000000LL;

bool stdout_writable()
{
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

int terminal_rows()
{
    winsize ws{};
    return (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row) ? ws.ws_row : 24;
}

} // namespace

void panel::start(options::panel_mode mode)
{
    bool tty = isatty(STDOUT_FILENO);
    switch (mode) {
    case options::panel_mode::automatic: live = tty; plain = !tty; break;
    case options::panel_mode::live: live = true; break;
    case options::panel_mode::plain: plain = true; break;
    case options::panel_mode::none: break;
    }
    if (live) set_region();
}

void panel::resized()
{
    if (!live) return;
    set_region();
    seen.dirty = true;
}

void panel::set_region()
{
    // The panel owns the top rows; everything else printed on the terminal
    // scrolls in the region below it.
    panel_rows = 11;
    int rows = terminal_rows();
    if (rows < panel_rows + 2) rows = panel_rows + 2;
    // Scroll what is on screen up out of the panel's way; setting the region
    // homes the cursor, so put it back at the bottom.
    std::string room(size_t(panel_rows), '\n');
    printf("%s\x1b[%d;%dr\x1b[%d;1H", room.c_str(), panel_rows + 1, rows, rows);
    fflush(stdout);
}

int64_t panel::next_due() const
{
    if (!active() || !seen.dirty) return -1;
    return last_draw_ns + (live ? panel_live_ns : panel_plain_ns);
}

void panel::end(int64_t now)
{
    if (live) {
        draw(now, true);
        printf("\x1b[r\x1b[%d;1H\n", terminal_rows());
        fflush(stdout);
    } else if (plain) {
        draw(now, true);
    }
}

void panel::draw(int64_t now, bool final_draw)
{
    if (!live && !plain) return;
    if (!final_draw && (!seen.dirty || now - last_draw_ns < (live ? panel_live_ns : panel_plain_ns)))
        return;
    if (!final_draw && !stdout_writable()) return;
    last_draw_ns = now;
    seen.dirty = false;
    double t = double(now - start_ns) / 1e9;
    std::string out;
    char cell[96];
    if (plain) {
        static const char shades[] = " .:-=+*#%@";
        snprintf(cell, sizeof cell, "sim %7.1fs frames %llu answers %llu bad %llu |", t,
                 (unsigned long long)seen.frames, (unsigned long long)seen.answers,
                 (unsigned long long)seen.bad);
        out = cell;
        for (int n = 0; n < light_count; ++n) out += shades[seen.lights[n] * 9 / max_light_value];
        out += "|\n";
    } else {
        out = "\x1b" "7\x1b[H";
        snprintf(cell, sizeof cell, "\x1b[1mqbx3172-sim\x1b[0m  %.1fs  frames %llu  answers %llu  bad %llu  last answer %s\x1b[K\n",
                 t, (unsigned long long)seen.frames, (unsigned long long)seen.answers,
                 (unsigned long long)seen.bad, seen.last_answer.c_str());
        out += cell;
        out += "\x1b[K\n";
        for (int row = 0; row * 11 < light_count; ++row) {
            std::string labels, values;
            for (int n = row * 11; n < light_count && n < row * 11 + 11; ++n) {
                snprintf(cell, sizeof cell, "  ch%-3d", n);
                labels += cell;
                int v = seen.lights[n];
                int grey = 232 + v * 23 / max_light_value;
                snprintf(cell, sizeof cell, " \x1b[48;5;%dm\x1b[38;5;%dm %4d \x1b[0m", grey,
                         v > max_light_value / 2 ? 16 : 255, v);
                values += cell;
            }
            out += "\x1b[2m" + labels + "\x1b[0m\x1b[K\n" + values + "\x1b[K\n";
        }
        out += "\x1b" "8";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

} // namespace sim
