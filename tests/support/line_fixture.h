// A fresh scripted line and a fresh driver state for every case, and the
// shorthands the cases share.
#ifndef QBX3172_TESTS_SUPPORT_LINE_FIXTURE_H
#define QBX3172_TESTS_SUPPORT_LINE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interface/driver.h"
#include "interface/qbx3172.h"
#include "platform/scripted/scripted_line.h"
#include "serial/serial_port.h"
#include "tests/support/wire_oracle.h"

namespace qbx3172_test {

using qbx3172::serial_port_view;
using scripted::answer;
using scripted::reply;
using scripted::silence;

using qbx3172::light_set;

inline light_set all_lights(uint8_t value)
{
    light_set values;
    values.fill(value);
    return values;
}

// The driver's last accepted set.
inline light_set last_values()
{
    light_set values;
    std::copy(qbx3172::last_values, qbx3172::last_values + qbx3172::light_count, values.begin());
    return values;
}

// What the controller receives for a set: start byte, the value bytes in
// frame order (a vector, or a light_set whose values are all one), end byte.
template <class bytes> std::string frame_of(const bytes& value_bytes)
{
    std::string frame(1, '\xFD');
    frame.append(value_bytes.begin(), value_bytes.end());
    frame += '\xFE';
    return frame;
}

inline std::string zero_frame()
{
    return frame_of(std::vector<uint8_t>(qbx3172::light_count, 0));
}

// The first n bytes of the_port's reply buffer.
inline std::string reply_bytes(size_t n = 10)
{
    return std::string(reinterpret_cast<const char*>(serial_port_view::reply(qbx3172::the_port)),
                       n);
}

// The names of the recorded calls, leaving out the bookkeeping ones that
// every step makes (lock, clock, last error).
inline std::vector<std::string> port_calls()
{
    std::vector<std::string> names;
    for (const scripted::call_record& c : scripted::calls()) {
        if (c.name == "EnterCriticalSection" || c.name == "LeaveCriticalSection" ||
            c.name == "timeGetTime" || c.name == "GetLastError")
            continue;
        names.emplace_back(c.name);
    }
    return names;
}

inline std::vector<std::string> box_calls()
{
    std::vector<std::string> names;
    for (const scripted::message_box& b : scripted::boxes())
        names.push_back(named_call(b.text));
    return names;
}

class line_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // the_port and the driver state live for the whole process; cases
        // that share a process start from a closed link.
        qbx3172_close();
        scripted::reset();
        qbx3172::the_port.set_reply_limit(qbx3172::default_reply_limit_ms);
        memset(qbx3172::last_values, 0, sizeof qbx3172::last_values);
    }

    void TearDown() override
    {
        EXPECT_EQ(scripted::lock_depth(), 0) << "a path left the lock held";
        EXPECT_EQ(scripted::outstanding_texts(), 0u) << "an error text was not released";
        EXPECT_EQ(scripted::record_reuses(), std::vector<std::string>{})
            << "an overlapped record served two operations at once";
        EXPECT_EQ(scripted::endless_waits(), std::vector<std::string>{})
            << "a call waited for what nothing could end: on a real platform it never returns";
        for (const scripted::completion& c : scripted::completions())
            EXPECT_TRUE(c.locked) << c.name << " under way ended outside the lock";
    }

    // The controller on COM<port> accepts both probe frames; the probe
    // succeeds there. Records start afresh afterwards.
    void connect(int port = 1)
    {
        for (int p = 1; p < port; ++p)
            scripted::set_port(p, scripted::presence::missing);
        scripted::set_port(port, scripted::presence::present);
        scripted::script_replies(port, {answer("R"), answer("R")});
        ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
        ASSERT_EQ(scripted::frame_count(port), 2u);
        ASSERT_TRUE(scripted::boxes().empty());
        scripted::clear_calls();
    }

    // The replies to the next frames written to the port; the default
    // reply follows them.
    void next_replies(int port, const std::vector<reply>& replies,
                      const reply& afterwards = silence())
    {
        std::vector<reply> script(scripted::frame_count(port), silence());
        script.insert(script.end(), replies.begin(), replies.end());
        scripted::script_replies(port, script);
        scripted::set_default_reply(port, afterwards);
    }

    // The frames written to the port after the first skip ones.
    static std::vector<std::string> frames_after(int port, size_t skip)
    {
        std::vector<std::string> all = scripted::frames(port);
        return std::vector<std::string>(all.begin() + (long)skip, all.end());
    }
};

} // namespace qbx3172_test

#endif // QBX3172_TESTS_SUPPORT_LINE_FIXTURE_H
