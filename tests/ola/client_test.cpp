// The OLA side of qbx3172-ola without olad: the levels, the lost source, the
// output that must never hold anyone up, and what the status says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/probe_policy.h"
#include "tools/ola/lights.h"
#include "tools/ola/line_writer.h"
#include "tools/ola/source_watch.h"
#include "tools/ola/status.h"

namespace {

using namespace qbx3172_ola;
using namespace std::chrono_literals;

TEST(Levels, ScaleSpreadsTheWholeFaderAndCapStopsAt200)
{
    struct level_case {
        unsigned dmx, scaled, capped;
    };
    for (level_case c : std::vector<level_case>{{0, 0, 0},
                                                {1, 1, 1},
                                                {2, 2, 2},
                                                {3, 2, 3},
                                                {127, 100, 127},
                                                {128, 100, 128},
                                                {191, 150, 191},
                                                {199, 156, 199},
                                                {200, 157, 200},
                                                {201, 158, 200},
                                                {254, 199, 200},
                                                {255, 200, 200}}) {
        EXPECT_EQ(controller_level(uint8_t(c.dmx), level_mode::scale), c.scaled) << c.dmx;
        EXPECT_EQ(controller_level(uint8_t(c.dmx), level_mode::cap), c.capped) << c.dmx;
    }
    // Every level of the controller is reached, in order: no dead travel.
    std::vector<bool> reached(201, false);
    unsigned before = 0;
    for (unsigned v = 0; v <= 255; ++v) {
        unsigned level = controller_level(uint8_t(v), level_mode::scale);
        ASSERT_LE(level, 200u);
        EXPECT_GE(level, before);
        before = level;
        reached[level] = true;
    }
    EXPECT_EQ(std::count(reached.begin(), reached.end(), false), 0);
}

TEST(Levels, LightsComeFromTheStartAddressAndAShortFrameEndsInZeros)
{
    ola::DmxBuffer frame;
    uint8_t channels[50];
    for (unsigned i = 0; i < sizeof channels; ++i)
        channels[i] = uint8_t(200 + i);
    frame.Set(channels, sizeof channels);
    light_set capped = lights_of(frame, 10, level_mode::cap);
    light_set scaled = lights_of(frame, 10, level_mode::scale);
    for (unsigned i = 0; i < capped.size(); ++i) {
        bool inside = 9 + i < sizeof channels;
        EXPECT_EQ(capped[i], inside ? 200 : 0) << i;
        EXPECT_EQ(scaled[i], inside ? controller_level(channels[9 + i], level_mode::scale) : 0)
            << i;
    }
    EXPECT_EQ(scaled[0], controller_level(209, level_mode::scale));
}

TEST(SourceWatch, LostOnceAfterTheTimeThenBackWithTheNextFrame)
{
    auto t0 = clock::now();
    source_watch w(2000ms, t0);
    using change = source_watch::change;
    EXPECT_EQ(w.check(t0 + 1999ms), change::none); // the start counts as a frame
    EXPECT_EQ(w.frame(t0 + 1500ms), change::none);
    EXPECT_EQ(w.check(t0 + 3400ms), change::none);
    EXPECT_EQ(w.check(t0 + 3500ms), change::lost);
    EXPECT_TRUE(w.lost());
    EXPECT_EQ(w.check(t0 + 3600ms), change::none); // said once
    EXPECT_EQ(w.check(t0 + 60s), change::none);
    EXPECT_EQ(w.frame(t0 + 61s), change::back);
    EXPECT_FALSE(w.lost());
    EXPECT_EQ(w.frame(t0 + 62s), change::none);
    EXPECT_EQ(w.check(t0 + 64s), change::lost);
}

// A pipe that nobody reads, made full: the next write to it blocks.
struct held_pipe {
    int fds[2];
    held_pipe()
    {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string block(4096, 'x');
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
        while (write(fds[1], "x", 1) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
    }
    // What came since, read without waiting.
    std::string take()
    {
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        return text;
    }
    // The descriptors stay open: a writer thread left blocked may still
    // write to them.
};

TEST(LineWriter, HeldOutputBlocksNoCallerNorTheStopAndDropsWhatDoesNotFit)
{
    held_pipe out, err;
    auto writer = std::make_unique<line_writer>(out.fds[1], err.fds[1], "tool: ");
    auto began = clock::now();
    std::thread other([&] {
        for (int i = 0; i < 500; ++i)
            writer->put(line_writer::stream::err, "fault " + std::to_string(i));
    });
    for (int i = 0; i < 500; ++i) {
        writer->put(line_writer::stream::out, "line " + std::to_string(i));
        writer->draw("live " + std::to_string(i));
    }
    other.join();
    EXPECT_LT(clock::now() - began, 2s) << "a caller waited on the held output";
    began = clock::now();
    writer->stop(200ms);
    EXPECT_LT(clock::now() - began, 2s) << "the stop waited on the held output";
    // Once the output moves, each line comes out, in order, or is counted
    // as dropped.
    std::string out_text, err_text;
    auto last_came = clock::now();
    for (auto until = clock::now() + 10s; clock::now() < until;) {
        std::string o = out.take(), e = err.take();
        if (!o.empty() || !e.empty())
            last_came = clock::now();
        out_text += o;
        err_text += e;
        if (err_text.find("held\n") != std::string::npos && clock::now() - last_came > 300ms)
            break;
        std::this_thread::sleep_for(5ms);
    }
    auto numbers = [](const std::string& text, const std::string& word) {
        std::vector<int> seen;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            seen.push_back(atoi(text.c_str() + at + word.size()));
        return seen;
    };
    std::vector<int> lines = numbers(out_text, "line "), faults = numbers(err_text, "fault ");
    long dropped = 0;
    for (int n : numbers(err_text, "tool: "))
        dropped += n;
    EXPECT_GT(dropped, 0);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_TRUE(std::is_sorted(faults.begin(), faults.end()));
    EXPECT_EQ(long(lines.size() + faults.size()) + dropped, 1000L)
        << lines.size() << " lines, " << faults.size() << " faults, " << dropped << " dropped";
}

TEST(LineWriter, LinesKeepTheirOrderAndTheLiveLineIsClearedBeforeALine)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    {
        line_writer writer(out[1], out[1], "tool: ");
        writer.put(line_writer::stream::out, "one");
        writer.put(line_writer::stream::err, "two");
        writer.stop(5s);
    }
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "one\ntwo\n");
    {
        line_writer writer(out[1], out[1], "tool: ");
        writer.draw("live");
        std::this_thread::sleep_for(100ms);
        writer.put(line_writer::stream::err, "fault");
        writer.stop(5s);
    }
    n = read(out[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "\r\033[Klive\r\033[Kfault\n");
    close(out[0]);
    close(out[1]);
}

// A status writing into a pipe of the test's own.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
        ports_.paths[0] = dir_ + "/adapter";
    }
    void TearDown() override
    {
        close(out_[0]);
        close(out_[1]);
        unlink(ports_.paths[0].c_str());
        rmdir(dir_.c_str());
    }
    std::unique_ptr<status> make(status::mode m, const std::string& port_name)
    {
        auto s = std::make_unique<status>(
            m, [port_name] { return port_name; }, ports_, out_[1], out_[1]);
        s->start(counts_);
        return s;
    }
    std::string output()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        return text;
    }
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    int out_[2];
    std::string dir_ = [] {
        char name[] = "/tmp/qbx3172-status-XXXXXX";
        return std::string(mkdtemp(name));
    }();
    qbx3172_tools::port_mapping ports_;
    sender_counts counts_;
};

TEST_F(StatusTest, TheLiveLineFitsAnyWidthLosingWholeFieldsLeastNeededFirst)
{
    auto s = make(status::mode::quiet,
                  "COM1 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0)");
    s->found();
    counts_.found = true;
    counts_.sent = 123456;
    s->frames_in = 123456;
    s->olad_connected(1, 9010);
    std::string full = s->line();
    EXPECT_GT(full.size(), 160u);
    for (unsigned width : {300u, 160u, 120u, 100u, 80u, 40u, 20u, 5u}) {
        std::string live = s->live_line(width);
        EXPECT_LT(live.size(), width) << live;
        EXPECT_EQ(live.rfind(std::string("olad connected").substr(0, width - 1), 0), 0u)
            << width << ": " << live;
        if (width >= 80) {
            EXPECT_NE(live.find("port COM1"), std::string::npos) << width << ": " << live;
            EXPECT_NE(live.find("frames in 123456, sets out 123456"), std::string::npos) << live;
        }
        // Fields go whole: each one left is one of the full line's, or the
        // port without its path.
        if (width > 20) {
            size_t start = 0;
            while (start < live.size()) {
                size_t end = live.find(", ", start);
                std::string part =
                    live.substr(start, end == std::string::npos ? std::string::npos : end - start);
                EXPECT_TRUE(full.find(part) != std::string::npos || part == "port COM1") << part;
                start = end == std::string::npos ? live.size() : end + 2;
            }
        }
    }
    EXPECT_EQ(s->live_line(300), full);
}

TEST_F(StatusTest, AtExitOneLastLineNamesThePortThatWasHeld)
{
    auto s = make(status::mode::plain, "COM1 (/dev/x)");
    s->found();
    counts_.found = true;
    counts_.found = false; // the sender closed the port before the status stops
    s->stop();
    s.reset();
    std::string text = output();
    EXPECT_EQ(count(text, "at exit:"), 1u) << text;
    EXPECT_NE(text.find("at exit: olad not connected, port COM1 (/dev/x), "), std::string::npos)
        << text;
}

TEST_F(StatusTest, RetriesAreSaidOnceAndEachPortsReasonOncePerChange)
{
    auto s = make(status::mode::quiet, "COM1 (/dev/x)");
    for (int attempt = 0; attempt < 8; ++attempt) {
        s->olad_unreachable(9010);
        s->probing(qbx3172_result_no_port, qbx3172_tools::probe_pause(attempt));
    }
    // The port's cause changes: there is a file now, not a device.
    int fd = open(ports_.paths[0].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    s->probing(qbx3172_result_no_port, 5000ms);
    s->probing(qbx3172_result_no_port, 5000ms);
    s->stop();
    std::string text = output();
    EXPECT_EQ(count(text, "olad is not reachable on port 9010"), 1u) << text;
    EXPECT_EQ(count(text, "no controller: 10 (no port)"), 2u) << text;
    EXPECT_EQ(count(text, "growing to 5 s"), 3u) << text;
    EXPECT_EQ(count(text, "next try in"), 0u) << text;
    EXPECT_EQ(count(text, "  COM1 (" + ports_.paths[0] + "): missing: "), 1u) << text;
    EXPECT_EQ(
        count(text, "  COM1 (" + ports_.paths[0] + "): not a serial device: it is a regular file"),
        1u)
        << text;
    EXPECT_EQ(count(text, "COM2"), 0u) << "only the named ports: " << text;
}

} // namespace
