// The lights on the terminal: a live panel at the top of the screen, or a
// plain line at most once a second.
#pragma once
#include <stdint.h>

#include "tools/sim/options.h"
#include "tools/sim/tally.h"

namespace sim {

class panel {
public:
    panel(tally& t, int64_t start_ns) : seen(t), start_ns(start_ns) {}
    // Chooses the form from the option and whether stdout is a terminal.
    void start(options::panel_mode mode);
    bool active() const { return live || plain; }
    // The terminal changed its size.
    void resized();
    // When the next draw is due; -1 for none.
    int64_t next_due() const;
    // Draws if something changed and the last draw is old enough.
    void draw(int64_t now) { draw(now, false); }
    // The final state, and the terminal given back.
    void end(int64_t now);

private:
    void set_region();
    void draw(int64_t now, bool final_draw);

    tally& seen; // the panel clears its dirty mark
    int64_t start_ns;
    bool live = false, plain = false;
    int64_t last_draw_ns = 0;
    int panel_rows = 0;
};

} // namespace sim
