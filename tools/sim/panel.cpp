#include "tools/sim/panel.h"

#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qbx3172_sim {

namespace {

using qbx3172::light_count;
using qbx3172::max_light_value;

// Live panel redraws at most this often.
constexpr int64_t panel_live_ns = 50 * 1000000LL;
// Plain panel lines at most this often.
constexpr int64_t panel_plain_ns = 1000 * 1000000LL;
// How often a live panel in the background looks whether it is in the
// foreground again: no signal says so.
constexpr int64_t foreground_look_ns = 200 * 1000000LL;
// Rows the scrolling region below the live panel keeps at least.
constexpr int min_scroll_rows = 2;

// The brightness ramp, darkest first: the plain lines show one shade a
// light, the live panel two columns of it on a grey of the same step. With
// --numbers each light is its value instead, three digits and a space.
constexpr char shades[] = " .:-=+*#%@";
constexpr int top_shade = sizeof shades - 2;
constexpr int shade_columns = 2;
constexpr int number_columns = 4;

int shade_of(int value)
{
    return value * top_shade / max_light_value;
}
// The lowest value that shows this shade.
int lowest_value_of(int shade)
{
    return (shade * max_light_value + top_shade - 1) / top_shade;
}

// The text in a grey of the shade's step.
std::string on_grey(int shade, const std::string& text)
{
    int grey = 232 + shade * 23 / top_shade;
    char style[40];
    snprintf(style, sizeof style, "\x1b[48;5;%dm\x1b[38;5;%dm", grey,
             shade > top_shade / 2 ? 16 : 255);
    return style + text + "\x1b[0m";
}

std::string cell_of(int shade)
{
    return on_grey(shade, std::string(shade_columns, shades[shade]));
}

std::string number_of(int value)
{
    char text[8];
    snprintf(text, sizeof text, "%3d ", value);
    return text;
}

const char bold[] = "\x1b[1m";
const char dim[] = "\x1b[2m";
const char plain_style[] = "";

// One line of the live panel, cut to the columns it may use.
class panel_line {
public:
    explicit panel_line(int columns) : left(std::max(columns, 0)) {}
    // Text of one column a byte, in a style; cut where the columns end.
    void add(const std::string& text, const char* style = plain_style)
    {
        size_t n = std::min(text.size(), size_t(left));
        if (!n)
            return;
        out += style;
        out.append(text, 0, n);
        if (*style)
            out += "\x1b[0m";
        left -= int(n);
    }
    // Drawn text that takes columns on the screen; only whole.
    bool add_whole(const std::string& drawn, int width)
    {
        if (width > left)
            return false;
        out += drawn;
        left -= width;
        return true;
    }
    const std::string& text() const { return out; }

private:
    std::string out;
    int left;
};

bool stdout_writable()
{
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// True unless stdout is the controlling terminal and another process group
// has its foreground (a job started with '&', or stopped and sent on with
// 'bg').
bool in_foreground()
{
    pid_t foreground = tcgetpgrp(STDOUT_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

void put(const std::string& out)
{
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

} // namespace

void panel::start(options::panel_mode mode, bool show_numbers, const std::string& port)
{
    port_name = port;
    numbers = show_numbers;
    bool tty = isatty(STDOUT_FILENO);
    switch (mode) {
    case options::panel_mode::automatic:
        live = tty;
        plain = !tty;
        break;
    case options::panel_mode::live:
        live = true;
        break;
    case options::panel_mode::plain:
        plain = true;
        break;
    case options::panel_mode::none:
        break;
    }
    if (live && in_foreground())
        show();
}

void panel::show()
{
    winsize ws{};
    bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col && ws.ws_row;
    columns = known ? ws.ws_col : 80;
    int rows = std::max(known ? int(ws.ws_row) : 24, 1 + min_scroll_rows);
    // Never the last column: a terminal that has written there waits to
    // wrap, and the erase at the line's end would take that column back.
    int fit = (columns - 1) / cell_columns();
    int light_rows = fit > 0 ? (light_count + fit - 1) / fit : 0;
    header_rows = int(header_lines(now_ns_of_layout).size());
    // The header, a ruler and a row of lights for each fold, the ramp's legend.
    int wanted = header_rows + 2 * light_rows + (numbers ? 0 : 1);
    lights_per_row = light_rows ? (light_count + light_rows - 1) / light_rows : 0;
    if (!light_rows || wanted + min_scroll_rows > rows) {
        lights_per_row = 0;
        wanted = std::min(header_rows, rows - min_scroll_rows);
    }
    std::string out;
    // Taking the screen, the panel paints over nothing: rows - 1 new lines
    // from the cursor's row r scroll exactly the r - 1 rows above it, all
    // that was on the screen, into the terminal's scrollback, in order, and
    // leave the cursor at the bottom.
    if (!showing)
        out.append(size_t(rows - 1), '\n');
    // Rows the panel held and no longer needs.
    char move[48];
    for (int row = wanted + 1; row <= rows_held; ++row) {
        snprintf(move, sizeof move, "\x1b[%d;1H\x1b[2K", row);
        out += move;
    }
    // Everything else printed on the terminal scrolls in the region below
    // the panel; setting the region homes the cursor, so put it back at the
    // bottom.
    snprintf(move, sizeof move, "\x1b[%d;%dr\x1b[%d;1H", wanted + 1, rows, rows);
    out += move;
    put(out);
    rows_held = wanted;
    showing = true;
    seen.dirty = true;
}

void panel::release()
{
    if (!showing)
        return;
    // The whole screen scrolls again; the cursor stays where the output
    // below the panel left it.
    put("\x1b"
        "7\x1b[r\x1b"
        "8\x1b[?25h");
    showing = false;
    rows_held = 0;
}

void panel::resized()
{
    if (!live)
        return;
    if (showing && in_foreground())
        show();
    seen.dirty = true;
}

void panel::suspend()
{
    release();
}

void panel::continued()
{
    // Look at once whether the terminal is ours again.
    last_look_ns = 0;
    seen.dirty = true;
}

int panel::cell_columns() const
{
    return numbers ? number_columns : shade_columns;
}

int64_t panel::next_due() const
{
    if (live && !showing)
        return last_look_ns + foreground_look_ns;
    if (!active() || !seen.dirty)
        return -1;
    return last_draw_ns + (live ? panel_live_ns : panel_plain_ns);
}

void panel::finish(int64_t now)
{
    if (plain || (showing && in_foreground()))
        draw(now, true);
}

void panel::draw(int64_t now, bool final_draw)
{
    if (!active())
        return;
    now_ns_of_layout = now;
    if (live && !showing) {
        if (now - last_look_ns < foreground_look_ns)
            return;
        last_look_ns = now;
        if (!in_foreground())
            return;
        show();
    }
    if (!final_draw &&
        (!seen.dirty || now - last_draw_ns < (live ? panel_live_ns : panel_plain_ns)))
        return;
    if (live && !in_foreground()) {
        // Sent to the background without a stop that we saw.
        release();
        return;
    }
    if (!final_draw && !stdout_writable())
        return;
    // The header folds into more rows as its counts grow.
    if (live && int(header_lines(now).size()) != header_rows)
        show();
    last_draw_ns = now;
    seen.dirty = false;
    put(live ? live_text(now) : plain_text(now));
}

std::string panel::plain_text(int64_t now) const
{
    char head[96];
    snprintf(head, sizeof head, "sim %7.1fs frames %llu answers %llu bad %llu |",
             double(now - start_ns) / 1e9, (unsigned long long)seen.frames,
             (unsigned long long)seen.answers, (unsigned long long)seen.bad);
    std::string out = head;
    for (int n = 0; n < light_count; ++n) {
        if (numbers)
            out += (n ? " " : "") + std::to_string(seen.lights[n]);
        else
            out += shades[shade_of(seen.lights[n])];
    }
    out += "|\n";
    return out;
}

std::vector<std::string> panel::header_lines(int64_t now) const
{
    int usable = std::max(columns - 1, 1);
    char time_text[32];
    snprintf(time_text, sizeof time_text, "%.1fs", double(now - start_ns) / 1e9);
    // The pty line that started the run is off the screen while the panel
    // shows.
    const std::string items[] = {
        "qbx3172-sim",
        "on " + port_name,
        time_text,
        "frames " + std::to_string(seen.frames),
        "answers " + std::to_string(seen.answers),
        "bad " + std::to_string(seen.bad),
        "last answer " + seen.last_answer,
    };
    // Folded between items, never within one; an item wider than the
    // terminal is cut.
    std::vector<std::string> rows;
    std::string row;
    for (const std::string& item : items) {
        if (!row.empty() && int(row.size() + 2 + item.size()) > usable) {
            rows.push_back(row);
            row.clear();
        }
        row += (row.empty() ? "" : "  ") + item;
    }
    rows.push_back(row);
    for (std::string& r : rows)
        if (int(r.size()) > usable)
            r.resize(size_t(usable));
    return rows;
}

std::vector<std::string> panel::live_lines(int64_t now) const
{
    int usable = columns - 1;
    std::vector<std::string> lines;
    for (const std::string& text : header_lines(now)) {
        panel_line header(usable);
        // The tool's name in bold where it begins a row.
        if (text.compare(0, 11, "qbx3172-sim") == 0) {
            header.add(text.substr(0, 11), bold);
            header.add(text.substr(11));
        } else {
            header.add(text);
        }
        lines.push_back(header.text());
    }

    if (lights_per_row) {
        for (int first = 0; first < light_count; first += lights_per_row) {
            int last = std::min(first + lights_per_row, light_count);
            // The channel numbers above their lights: the row's first, then
            // every fifth where there is room; above each value, under
            // --numbers, aligned to its last digit.
            std::string ruler(size_t((last - first) * cell_columns()), ' ');
            size_t free_from = 0;
            for (int n = first; n < last; ++n) {
                if (n != first && n % 5 && !numbers)
                    continue;
                std::string label = std::to_string(n);
                size_t at = size_t((n - first) * cell_columns());
                if (numbers)
                    at += size_t(number_columns - 1) - label.size();
                if (at < free_from || at + label.size() > ruler.size())
                    continue;
                ruler.replace(at, label.size(), label);
                free_from = at + label.size() + 1;
            }
            panel_line channels(usable), lights(usable);
            channels.add(ruler, dim);
            for (int n = first; n < last; ++n) {
                int value = seen.lights[n];
                if (numbers)
                    lights.add_whole(on_grey(shade_of(value), number_of(value)), number_columns);
                else
                    lights.add_whole(cell_of(shade_of(value)), shade_columns);
            }
            lines.push_back(channels.text());
            lines.push_back(lights.text());
        }
    }
    if (lights_per_row && !numbers) {
        // The legend: each step of the ramp with the lowest value it shows.
        panel_line legend(usable);
        legend.add("ramp", dim);
        for (int shade = 0; shade <= top_shade; ++shade) {
            std::string value = std::to_string(lowest_value_of(shade));
            if (!legend.add_whole(" " + cell_of(shade) + value,
                                  1 + shade_columns + int(value.size())))
                break;
        }
        lines.push_back(legend.text());
    }
    // No more rows than the panel holds (a terminal too short for them all).
    if (lines.size() > size_t(rows_held))
        lines.resize(size_t(rows_held));
    return lines;
}

std::string panel::live_text(int64_t now) const
{
    std::vector<std::string> lines = live_lines(now);
    // Hidden while it moves to the panel and back.
    std::string out = "\x1b[?25l\x1b"
                      "7";
    char move[48];
    for (size_t row = 0; row < lines.size(); ++row) {
        snprintf(move, sizeof move, "\x1b[%zu;1H", row + 1);
        out += move + lines[row] + "\x1b[K";
    }
    out += "\x1b"
           "8\x1b[?25h";
    return out;
}

} // namespace qbx3172_sim
