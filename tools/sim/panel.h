// The lights on the terminal: a live panel at the top of the screen (what
// was on the screen scrolls into the terminal's scrollback first), or a
// plain line at most once a second.
//
// The live panel fits the terminal's width, folding the lights into more
// rows when it is narrow, and draws only while the simulator is in the
// terminal's foreground process group: started with '&' it stays quiet until
// it is brought to the foreground.
#ifndef QBX3172_TOOLS_SIM_PANEL_H
#define QBX3172_TOOLS_SIM_PANEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/sim/options.h"
#include "tools/sim/tally.h"

namespace qbx3172_sim {

class panel {
public:
    panel(tally& t, int64_t start_ns) : seen(t), start_ns(start_ns) {}
    // Chooses the form from the option and whether stdout is a terminal;
    // the lights as values or on the ramp; the live panel names the port (the
    // path a host opens).
    void start(options::panel_mode mode, bool numbers, const std::string& port_name);
    bool active() const { return live || plain; }
    // The terminal changed its size.
    void resized();
    // The process is about to stop (Ctrl-Z): the terminal is the shell's.
    void suspend();
    // The process runs again, in the foreground or not.
    void continued();
    // When the next draw or look at the terminal is due; -1 for none.
    int64_t next_due() const;
    // Draws if something changed and the last draw is old enough.
    void draw(int64_t now) { draw(now, false); }
    // The final state; then, after the last words below it, the terminal
    // given back with its cursor shown.
    void finish(int64_t now);
    void give_back() { release(); }

private:
    void draw(int64_t now, bool final_draw);
    // Of one light on the live panel.
    int cell_columns() const;
    std::string live_text(int64_t now) const;
    std::vector<std::string> live_lines(int64_t now) const;
    // The header's items, folded into rows of the terminal's width.
    std::vector<std::string> header_lines(int64_t now) const;
    std::string plain_text(int64_t now) const;
    // Takes the top rows for the panel, the first time scrolling what is on
    // the screen out of their way: lays it out for the terminal's size and
    // sets the scrolling region below it.
    void show();
    // Gives the whole screen back to the terminal's other users.
    void release();

    tally& seen; // the panel clears its dirty mark
    int64_t start_ns;
    std::string port_name;
    bool live = false, plain = false;
    bool numbers = false;
    int64_t last_draw_ns = 0;
    int64_t last_look_ns = 0;
    // The live panel's layout; showing while it holds the top rows.
    bool showing = false;
    int columns = 80;
    int lights_per_row = 0; // 0: no room for the lights, the header alone
    int header_rows = 1;
    int rows_held = 0;
    int64_t now_ns_of_layout = 0; // the counts the header's fold was made for
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_PANEL_H
