#include "tools/sim/pacing.h"

#include <utility>

#include "serial/wire.h"

namespace sim {

namespace {
constexpr int line_bits_per_byte = 10;
}

void answer_queue::add(int64_t arrival, bytes data)
{
    int64_t at = arrival + delay_ms * 1000000LL;
    if (baud && paced) {
        // The host began writing when the first byte arrived; a real line
        // would deliver the answer after the frame and the answer went by.
        int64_t bits = int64_t(qbx3172::light_frame_size + data.size()) * line_bits_per_byte;
        at += bits * 1000000000LL / baud;
    }
    due.push_back({at, std::move(data)});
}

bool answer_queue::take_due(int64_t now, bytes& data)
{
    if (due.empty() || due.front().at > now) return false;
    data = std::move(due.front().data);
    due.pop_front();
    return true;
}

} // namespace sim
