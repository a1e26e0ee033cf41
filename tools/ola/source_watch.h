// Whether the universe still has a source: it is lost when no frame has come
// for a while (the lighting program stopped, or olad has been unreachable
// that long), and back with the next frame. What the client does meanwhile
// is its policy: hold the last scene (the sender keeps refreshing it), or
// turn the lights off (zeros once; the sender then refreshes those).
#ifndef QBX3172_TOOLS_OLA_SOURCE_WATCH_H
#define QBX3172_TOOLS_OLA_SOURCE_WATCH_H

#include <chrono>

namespace qbx3172_ola {

// The client's clock: the source's loss, the pauses between connections.
using clock = std::chrono::steady_clock;

enum class loss_policy { hold, off };

struct loss_options {
    std::chrono::milliseconds after{10000};
    loss_policy policy = loss_policy::hold;
};

class source_watch {
public:
    enum class change { none, lost, back };

    // The client's start counts as a frame: a source that never sends is
    // lost after the same time.
    source_watch(std::chrono::milliseconds after, clock::time_point start);

    // A frame came: back when the source was lost.
    change frame(clock::time_point now);
    // Lost, once, when no frame has come for the time given.
    change check(clock::time_point now);

    bool lost() const { return lost_; }
    // When the source counts as lost unless a frame comes first.
    clock::time_point deadline() const { return last_frame_ + after_; }

private:
    const std::chrono::milliseconds after_;
    clock::time_point last_frame_;
    bool lost_ = false;
};

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_SOURCE_WATCH_H
