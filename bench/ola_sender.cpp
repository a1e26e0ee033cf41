// The benchmark's lighting program: sends DMX frames into an OLA universe at a
// steady rate through OLA's streaming client, and prints for each frame its
// number and the CLOCK_MONOTONIC time just before it was handed to OLA.
// Frame i carries i in lights 0 and 1 (i / 200, i % 200) at the start
// address, as the controller gets them from a client with the levels named
// (scale or cap); the other 41 channels hold a fixed pattern.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <ola/DmxBuffer.h>
#include <ola/Logging.h>
#include <ola/client/StreamingClient.h>

#include "tools/common/monotonic_clock.h"
#include "tools/ola/lights.h"

namespace {

using qbx3172_tools::monotonic_ns;

void sleep_until(int64_t ns)
{
    timespec ts = {time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// The DMX level that the client turns into the controller's level.
uint8_t dmx_level_for(unsigned level, qbx3172_ola::level_mode mode)
{
    for (unsigned v = 0; v <= 255; ++v)
        if (qbx3172_ola::controller_level(uint8_t(v), mode) == level)
            return uint8_t(v);
    return 255;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (strcmp(argv[4], "scale") != 0 && strcmp(argv[4], "cap") != 0)) {
        fprintf(stderr, "usage: qbx3172-bench-ola-sender UNIVERSE RATE_HZ COUNT scale|cap\n");
        return 64;
    }
    qbx3172_ola::level_mode levels =
        strcmp(argv[4], "cap") == 0 ? qbx3172_ola::level_mode::cap : qbx3172_ola::level_mode::scale;
    unsigned universe = unsigned(atoi(argv[1]));
    double rate = atof(argv[2]);
    long count = atol(argv[3]);
    if (rate <= 0 || count <= 0 || count > 40000) {
        fprintf(stderr, "qbx3172-bench-ola-sender: bad rate or count\n");
        return 64;
    }
    ola::InitLogging(ola::OLA_LOG_WARN, ola::OLA_LOG_STDERR);
    ola::client::StreamingClient::Options options;
    options.auto_start = false; // never start an olad of its own
    ola::client::StreamingClient client(options);
    if (!client.Setup()) {
        fprintf(stderr, "qbx3172-bench-ola-sender: cannot reach olad\n");
        return 1;
    }
    std::vector<int64_t> sent(static_cast<size_t>(count));
    ola::DmxBuffer frame;
    const int64_t period = int64_t(1e9 / rate);
    const int64_t first = monotonic_ns() + 100000000LL;
    for (long i = 0; i < count; ++i) {
        uint8_t values[43];
        for (int k = 0; k < 43; ++k)
            values[k] = uint8_t((k * 3) % 200 + 1);
        values[0] = dmx_level_for(unsigned(i / 200), levels);
        values[1] = dmx_level_for(unsigned(i % 200), levels);
        frame.Set(values, sizeof values);
        sleep_until(first + i * period);
        sent[size_t(i)] = monotonic_ns();
        if (!client.SendDmx(universe, frame)) {
            fprintf(stderr, "qbx3172-bench-ola-sender: olad went away at frame %ld\n", i);
            return 1;
        }
    }
    // olad drops what it has not read when a client goes: stay a while.
    sleep_until(monotonic_ns() + 1000000000LL);
    client.Stop();
    for (long i = 0; i < count; ++i)
        printf("%ld %lld\n", i, (long long)sent[size_t(i)]);
    return 0;
}
