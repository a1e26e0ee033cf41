#include "tools/sim/pacing.h"

#include <algorithm>
#include <utility>

#include "serial/wire.h"

namespace qbx3172_sim {

namespace {
constexpr int line_bits_per_byte = 10;
// An FTDI adapter sends its bytes to the host when 62 have gathered (a
// 64-byte USB packet less two status bytes) or its latency timer runs out.
constexpr size_t adapter_packet_bytes = 62;
} // namespace

void answer_queue::add(int64_t arrival, bytes data)
{
    int64_t at = arrival + delay_ms * 1000000LL;
    if (baud && paced) {
        // The host began writing when the first byte arrived; a real line
        // would deliver the answer after the frame and the answer went by.
        int64_t bits = int64_t(qbx3172::light_frame_size + data.size()) * line_bits_per_byte;
        at += bits * 1000000000LL / baud;
    }
    if (latency_ns)
        gather(at, std::move(data));
    else
        due.push_back({at, std::move(data), 0});
}

void answer_queue::gather(int64_t at, bytes data)
{
    size_t offset = 0;
    while (offset < data.size()) {
        // The timer starts with the first byte of an empty packet, so each
        // answer that finds the adapter idle waits it out whole.
        if (gathering_ends < 0 || at >= gathering_ends) {
            ++gathering;
            gathering_ends = at + latency_ns;
            gathered = 0;
        }
        size_t taken = std::min(data.size() - offset, adapter_packet_bytes - gathered);
        due.push_back({gathering_ends, bytes(data.begin() + offset, data.begin() + offset + taken),
                       gathering});
        offset += taken;
        gathered += taken;
        if (gathered == adapter_packet_bytes) {
            // A full packet goes at once, with all it gathered.
            for (auto it = due.rbegin(); it != due.rend() && it->gathering == gathering; ++it)
                it->at = at;
            gathering_ends = -1;
        }
    }
}

bool answer_queue::take_due(int64_t now, bytes& data)
{
    if (due.empty() || due.front().at > now)
        return false;
    data = std::move(due.front().data);
    due.pop_front();
    return true;
}

} // namespace qbx3172_sim
