// qbx3172-sim: plays the light controller at the other end of a serial line.
//
// One thread, one poll loop: it blocks until bytes, a signal or the due time
// of a delayed answer, and sends each answer with one write.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "interface/driver.h"

namespace {

using bytes = std::vector<uint8_t>;
using qbx3172::channel_order;
using qbx3172::frame_end;
using qbx3172::frame_start;
using qbx3172::light_count;
using qbx3172::light_frame_size;
using qbx3172::max_light_value;

// A partial frame or stray bytes that stay this long without a new byte are
// reported: the host writes a frame in one go.
constexpr int64_t idle_report_ns = 100 * 1000000LL;
// Longest run of stray bytes kept before they are reported.
constexpr size_t stray_max = 256;
// Live panel redraws at most this often.
constexpr int64_t panel_live_ns = 50 * 1000000LL;
// Plain panel lines at most this often.
constexpr int64_t panel_plain_ns = 1000 * 1000000LL;
// In 8N1 a byte takes a start bit, eight data bits and one stop bit, so one byte at 9600 baud
// lasts about 1.04 ms.
constexpr int line_bits_per_byte = 10;

const char usage_text[] =
    "usage: qbx3172-sim [options]\n"
    "Plays the QBX3172 light controller on a new pty (its path is printed as\n"
    "'pty: PATH') or on a serial device, and answers every valid frame.\n"
    "\n"
    "  --device PATH        use this serial device instead of a new pty\n"
    "                       (raw, 38400 8N1 unless --baud)\n"
    "  --link PATH          make PATH a symlink to the pty (removed at exit)\n"
    "  --replies LIST       answers for the first frames, comma-separated: letters\n"
    "                       as they stand (R, E, O, T, ER), '.' for silence; xHH is\n"
    "                       the byte HH (x41x52, x3fR); then --then\n"
    "  --then accept|silent what follows the replies (default: the usual answer)\n"
    "  --silent             never answer\n"
    "  --answer BYTES       answer every frame with these bytes (414243, x41x42, x3fR)\n"
    "  --delay MS           wait this long before each answer\n"
    "  --baud N             pace answers to the wire time of the frame and the\n"
    "                       answer at N baud, 10 bits a byte (on a device: line speed)\n"
    "  --trace              every frame and answer with a timestamp on stderr\n"
    "  --record FILE        append each frame received as a hex line\n"
    "  --panel | --no-panel live panel, or plain lines (default: live on a terminal)\n"
    "  --quiet              no panel at all\n"
    "  --exit-after N       exit after N answers\n"
    "  --help               this text\n"
    "\n"
    "Exits 0 on SIGINT, SIGTERM or SIGHUP, when the device goes away, or after\n"
    "--exit-after answers, printing 'frames: N answers: M bad: K' on stderr.\n";

// The monotonic clock does not jump when the wall clock is set, so deadlines and idle times stay
// right. The values only make sense compared with each other.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Gives two lower-case digits per byte with no separator: the bytes 0x41 0x52 become "4152", and
// zero bytes give an empty string.
std::string hex_of(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Returns -1 for a character that is not a hex digit; the parsers test for that before they use
// the value.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "x41x52" or "4152"; false when the text is not hex bytes.
bool parse_hex(const std::string& text, bytes& out)
{
    // Bytes are added only after the whole text has passed the checks, so a failed parse leaves
    // out empty.
    out.clear();
    std::string digits;
    // The first character fixes the form for the whole text. Mixing is refused: "x4152" fails at
    // the 5, and "41x52" fails at the x.
    bool x_form = !text.empty() && text[0] == 'x';
    for (size_t i = 0; i < text.size(); ++i) {
        if (x_form && text[i] == 'x') {
            // Both digits must lie inside the text, so "x4" is refused. Stepping i by 2 here, plus
            // the loop's own step, passes over all three characters.
            if (i + 3 <= text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                digits += text[i + 1];
                digits += text[i + 2];
                i += 2;
                continue;
            }
            return false;
        }
        if (x_form || hex_digit(text[i]) < 0) return false;
        digits += text[i];
    }
    // An odd count such as "414" would leave half a byte, so it is refused like the empty text.
    if (digits.empty() || digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
    return true;
}

// One reply item: "." for silence; otherwise its characters as they stand,
// where xHH stands for the byte HH.
bool parse_reply_item(const std::string& item, bytes& out)
{
    // A true result with out empty means silence, and only "." gives it. answer_frame relies on
    // this to tell a silent turn from an answer.
    out.clear();
    if (item == ".") return true;
    if (item.empty()) return false;
    for (size_t i = 0; i < item.size(); ++i) {
        char c = item[i];
        // An x without two hex digits after it falls through and stands for itself: "xR" gives
        // 0x78 0x52, while "x3fR" gives 0x3f 0x52.
        if (c == 'x' && i + 2 < item.size() && hex_digit(item[i + 1]) >= 0 &&
            hex_digit(item[i + 2]) >= 0) {
            out.push_back(uint8_t(hex_digit(item[i + 1]) * 16 + hex_digit(item[i + 2])));
            i += 2;
            continue;
        }
        // Spaces, control characters and bytes outside ASCII are refused as plain text; they have
        // to be written as xHH.
        if (c < 0x21 || c > 0x7e) return false;
        out.push_back(uint8_t(c));
    }
    return true;
}

// Filled once by parse_options and only read afterwards; the simulator keeps a reference to it,
// not a copy.
struct options {
    std::string device;
    std::string link;
    // One entry per valid frame, in order; an empty entry means that frame gets no answer.
    std::vector<bytes> replies;
    // Takes effect only when there are replies to run out of. With accept, later frames get 'R'
    // even if --silent or --answer is given.
    enum class then_mode { usual, accept, silent } then = then_mode::usual;
    bool silent = false;
    bool have_answer = false;
    bytes answer;
    long delay_ms = 0;
    // Zero means the option was not given: the line is set to 38400 and answers are not paced.
    long baud = 0;
    bool trace = false;
    std::string record;
    enum class panel_mode { automatic, live, plain, none } panel = panel_mode::automatic;
    // Zero means no limit; the option itself accepts nothing below 1.
    long exit_after = 0;
};

// The format must hold exactly one %s, which takes arg. Exits with status 2, so callers need no
// error path of their own.
[[noreturn]] void usage_error(const char* fmt, const char* arg)
{
    fprintf(stderr, "qbx3172-sim: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(qbx3172-sim --help for usage)\n");
    exit(2);
}

long parse_count(const char* opt, const char* text, long lo, long hi)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Comparing end with text catches input without digits, and *end catches trailing characters,
    // so "10ms" is refused rather than read as 10.
    if (errno || end == text || *end || v < lo || v > hi) {
        fprintf(stderr, "qbx3172-sim: %s wants a whole number from %ld to %ld, not '%s'\n",
                opt, lo, hi, text);
        exit(2);
    }
    return v;
}

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and moves it onto the value, so the loop does not read the value
        // as an option. The next argument is taken whatever it looks like: "--record --trace"
        // records to a file named --trace.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error("%s needs a value", argv[i]);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--replies") {
            std::string list = value();
            size_t start = 0;
            // Splits at each comma: "R,.,E" gives three entries, the second one empty. A doubled
            // or trailing comma makes an empty item, which parse_reply_item refuses. Giving the
            // option again appends to the list.
            for (;;) {
                size_t comma = list.find(',', start);
                std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                bytes b;
                if (!parse_reply_item(item, b)) usage_error("bad item in --replies: '%s'", item.c_str());
                o.replies.push_back(b);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--then") {
            std::string m = value();
            if (m == "accept") o.then = options::then_mode::accept;
            else if (m == "silent") o.then = options::then_mode::silent;
            else usage_error("--then takes accept or silent, not '%s'", m.c_str());
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--answer") {
            // Hex is tried first, so "AB" is the single byte 0xab, while "ER" fails as hex and is
            // sent as two letters. A lone "." parses as silence and is refused here because it
            // yields no bytes.
            const char* h = value();
            // Plain hex digits, or the form of a reply item.
            if (!parse_hex(h, o.answer) && (!parse_reply_item(h, o.answer) || o.answer.empty()))
                usage_error("--answer wants bytes (414243, x41x42 or letters), not '%s'", h);
            o.have_answer = true;
        } else if (a == "--delay") {
            o.delay_ms = parse_count("--delay", value(), 0, 3600 * 1000);
        } else if (a == "--baud") {
            o.baud = parse_count("--baud", value(), 50, 4000000);
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--record") {
            o.record = value();
        } else if (a == "--panel") {
            // The three panel options write the same field, so the last one on the command line
            // wins.
            o.panel = options::panel_mode::live;
        } else if (a == "--no-panel") {
            o.panel = options::panel_mode::plain;
        } else if (a == "--quiet") {
            o.panel = options::panel_mode::none;
        } else if (a == "--exit-after") {
            o.exit_after = parse_count("--exit-after", value(), 1, 1L << 40);
        } else {
            usage_error("unknown argument '%s'", a.c_str());
        }
    }
    return o;
}

// Returns 0 for a rate without a constant here, such as 50, which --baud accepts. open_line
// refuses such a rate on a device, but on a pty uses B38400 and leaves the pacing to answer_frame.
speed_t speed_of(long baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

// Raw 8N1: the controller's bytes pass unchanged either way.
bool make_raw(int fd, speed_t speed)
{
    // Starts from the current settings, so fields not touched below keep their values.
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    // cfmakeraw does not touch the stop bits or hardware flow control, so both are cleared here;
    // two stop bits or RTS/CTS left on by an earlier user would break 8N1.
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD | CS8;
    // With a minimum of 0, a read on an idle line could return 0 bytes, which on_readable takes
    // for the end of the device.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Received bytes go from on_readable through on_byte to end_frame, and a valid frame goes on to
// answer_frame, which queues an answer that send_due writes. All of it runs on the thread inside
// run(), so the shared state needs no locks.
class simulator {
public:
    explicit simulator(const options& o) : opt(o) {}
    int run();

private:
    // Line.
    bool open_line();
    bool make_link();
    void on_readable();
    void on_byte(uint8_t b);
    void end_frame();
    void report_bad(const char* why, const uint8_t* p, size_t n);
    void record_line(const uint8_t* p, size_t n);
    void answer_frame(const uint8_t* frame);
    void send_due(int64_t now);
    // Output.
    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool stdout_writable();
    void panel_start();
    void panel_draw(int64_t now, bool final_draw);
    void panel_end();

    // Held by reference, so the options object must outlive the simulator; main declares it first
    // for that.
    const options& opt;
    int line_fd = -1;
    int slave_keep_fd = -1;
    // Set once the pty is ready. It selects the behaviour that differs from a real device: paced
    // answers, the symlink, and carrying on after EIO or a hang-up.
    bool is_pty = false;
    int signal_fd = -1;
    FILE* record_file = nullptr;
    int64_t start_ns = now_ns();

    // Framing: a frame starts at the start byte and holds 45 bytes.
    bytes frame;
    // While this is true, stray is empty: a start byte reports and clears stray first, and bytes
    // go to stray only outside a frame.
    bool in_frame = false;
    bytes stray;
    // Both the idle report and the due time of an answer count from here.
    int64_t last_byte_ns = 0;

    struct pending {
        int64_t due;
        bytes data;
    };
    // First in, first out, and only the front is checked against the clock. An answer with an
    // earlier due time still waits for the ones queued before it.
    std::deque<pending> answers_due;

    // frames counts every recorded run, good or bad, so it equals valid plus bad. answers can be
    // lower than valid, because silence is not counted.
    uint64_t frames = 0, answers = 0, bad = 0, valid = 0;
    // Indexed by host channel, not by position in the frame; end_frame does the reordering.
    uint8_t lights[light_count] = {};
    std::string last_answer = "-";

    bool live = false, plain = false;
    // Set whenever something shown on the panel changes and cleared by panel_draw; true at first,
    // so the panel appears before any frame arrives.
    bool dirty = true;
    int64_t last_draw_ns = 0;
    int panel_rows = 0;
    bool quit = false;
};

void simulator::trace(const char* fmt, ...)
{
    if (!opt.trace) return;
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to fit. A frame of 45 bytes takes 90 hex digits and fits easily.
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    double t = double(now_ns() - start_ns) / 1e9;
    fprintf(stderr, "[%11.6f] %s\n", t, msg);
}

bool simulator::open_line()
{
    speed_t speed = speed_of(opt.baud ? opt.baud : 38400);
    if (!opt.device.empty()) {
        // O_NONBLOCK keeps the open from waiting for carrier and lets on_readable read until
        // nothing is left. O_NOCTTY keeps the port from becoming the controlling terminal.
        line_fd = open(opt.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line_fd < 0) {
            fprintf(stderr, "qbx3172-sim: cannot open %s: %s\n", opt.device.c_str(), strerror(errno));
            return false;
        }
        if (!speed) {
            fprintf(stderr, "qbx3172-sim: the device cannot run at %ld baud\n", opt.baud);
            return false;
        }
        // A path that is not a terminal, such as a FIFO, is used as it is, without line settings.
        if (isatty(line_fd) && !make_raw(line_fd, speed)) {
            fprintf(stderr, "qbx3172-sim: cannot set up %s: %s\n", opt.device.c_str(), strerror(errno));
            return false;
        }
        printf("device: %s\n", opt.device.c_str());
    } else {
        line_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (line_fd < 0 || grantpt(line_fd) != 0 || unlockpt(line_fd) != 0) {
            fprintf(stderr, "qbx3172-sim: cannot open a pty: %s\n", strerror(errno));
            return false;
        }
        // Non-blocking mode matters because on_readable reads again after a full buffer; if
        // nothing were left, a blocking read would stall the whole loop.
        fcntl(line_fd, F_SETFL, fcntl(line_fd, F_GETFL) | O_NONBLOCK);
        fcntl(line_fd, F_SETFD, FD_CLOEXEC);
        const char* name = ptsname(line_fd);
        if (!name) {
            fprintf(stderr, "qbx3172-sim: no pty name: %s\n", strerror(errno));
            return false;
        }
        // Holding the slave open keeps the master from reporting a hang-up
        // while no host has the port open, and keeps the raw settings across
        // the host's openings.
        slave_keep_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_keep_fd < 0 || !make_raw(slave_keep_fd, speed ? speed : B38400)) {
            fprintf(stderr, "qbx3172-sim: cannot set up %s: %s\n", name, strerror(errno));
            return false;
        }
        is_pty = true;
        printf("pty: %s\n", name);
    }
    // When stdout is a pipe it is fully buffered, and a script waiting for the path might not see
    // it without this flush.
    fflush(stdout);
    return true;
}

// Having nothing to link counts as success, both without --link and on a real device.
bool simulator::make_link()
{
    if (opt.link.empty() || !is_pty) return true;
    const char* name = ptsname(line_fd);
    // The process id keeps simulators starting at the same time from using the same temporary
    // name. It sits beside the final path because rename works only within one file system.
    std::string tmp = opt.link + ".new." + std::to_string(getpid());
    // A leftover from an earlier process with the same id would make symlink fail.
    unlink(tmp.c_str());
    // Made under another name and renamed: the link never dangles on the way.
    if (!name || symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), opt.link.c_str()) != 0) {
        fprintf(stderr, "qbx3172-sim: cannot link %s: %s\n", opt.link.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void simulator::record_line(const uint8_t* p, size_t n)
{
    // Counted before the file check, so the totals do not depend on --record.
    ++frames;
    if (!record_file) return;
    std::string s = hex_of(p, n);
    s += '\n';
    fputs(s.c_str(), record_file);
    // Flushing each line lets another program follow the file while the simulator runs.
    fflush(record_file);
}

// p may point into frame or stray, so callers clear those only after this returns. The message
// goes to stderr even with --quiet and without --trace.
void simulator::report_bad(const char* why, const uint8_t* p, size_t n)
{
    record_line(p, n);
    ++bad;
    fprintf(stderr, "bad frame: %s: %s\n", why, hex_of(p, n).c_str());
    dirty = true;
}

void simulator::on_byte(uint8_t b)
{
    // A start byte begins a new frame wherever it appears, so after a cut-off frame the simulator
    // is back in step at the next one.
    if (b == frame_start) {
        if (in_frame) {
            char why[64];
            snprintf(why, sizeof why, "new start byte after %zu bytes", frame.size());
            report_bad(why, frame.data(), frame.size());
        }
        if (!stray.empty()) {
            report_bad("bytes outside a frame", stray.data(), stray.size());
            stray.clear();
        }
        frame.assign(1, b);
        in_frame = true;
        return;
    }
    if (!in_frame) {
        stray.push_back(b);
        // Flushing at the limit keeps a stream of noise without start bytes from growing the
        // buffer forever; the count then starts again from zero.
        if (stray.size() >= stray_max) {
            report_bad("bytes outside a frame", stray.data(), stray.size());
            stray.clear();
        }
        return;
    }
    // The frame closes at full length or at the first end byte, whichever comes first, so it
    // cannot outgrow light_frame_size. end_frame decides whether it was good.
    frame.push_back(b);
    if (frame.size() == size_t(light_frame_size) || b == frame_end)
        end_frame();
}

void simulator::end_frame()
{
    // Cleared before any check can return, or the idle check in run() would report the same bytes
    // a second time.
    in_frame = false;
    const uint8_t* f = frame.data();
    size_t n = frame.size();
    char why[96];
    // The length is checked first because the later checks index the frame by position. Byte 0
    // needs no check: on_byte only puts a start byte there.
    if (n != size_t(light_frame_size)) {
        snprintf(why, sizeof why, "%zu bytes, not %d", n, light_frame_size);
        report_bad(why, f, n);
        return;
    }
    if (f[n - 1] != frame_end) {
        snprintf(why, sizeof why, "ends with 0x%02x, not 0x%02x", f[n - 1], frame_end);
        report_bad(why, f, n);
        return;
    }
    // Light values begin at byte 1, after the start byte. The first one out of range rejects the
    // whole frame, so lights keeps the state of the last valid frame.
    for (int k = 1; k <= light_count; ++k) {
        if (f[k] > max_light_value) {
            snprintf(why, sizeof why, "byte %d is %d, above %d", k, f[k], max_light_value);
            report_bad(why, f, n);
            return;
        }
    }
    record_line(f, n);
    // Must come before answer_frame, which uses valid - 1 as the index of the scripted reply.
    ++valid;
    trace("frame %llu: %s", (unsigned long long)frames, hex_of(f, n).c_str());
    // Frame byte k + 1 carries host value channel_order[k].
    for (int k = 0; k < light_count; ++k)
        lights[channel_order[k]] = f[k + 1];
    dirty = true;
    answer_frame(f);
}

void simulator::answer_frame(const uint8_t*)
{
    bool answer_none = false;
    bytes data;
    // Bad frames do not use up a reply. With "--replies E,. --then silent" the first valid frame
    // gets 'E', the second nothing, and all later ones nothing as well.
    size_t index = size_t(valid - 1);
    // The order of the tests is the order of precedence: scripted reply, then --then, then
    // --silent, then --answer, and 'R' if none applies.
    if (index < opt.replies.size()) {
        data = opt.replies[index];
        answer_none = data.empty();
    } else if (!opt.replies.empty() && opt.then != options::then_mode::usual) {
        if (opt.then == options::then_mode::silent) answer_none = true;
        else data.assign(1, 'R');
    } else if (opt.silent) {
        answer_none = true;
    } else if (opt.have_answer) {
        data = opt.answer;
    } else {
        data.assign(1, 'R');
    }
    if (answer_none) {
        trace("no answer");
        last_answer = "(silent)";
        return;
    }
    // Counting from the arrival time keeps processing time out of the delay. With --delay 20 and
    // --baud 9600 on a pty, a 45-byte frame and a one-byte answer make 460 bits, about 47.9 ms, so
    // the answer is due about 67.9 ms after the read.
    int64_t due = last_byte_ns + opt.delay_ms * 1000000LL;
    if (opt.baud && is_pty) {
        // The host began writing when the first byte arrived; a real line
        // would deliver the answer after the frame and the answer went by.
        int64_t bits = int64_t(light_frame_size + data.size()) * line_bits_per_byte;
        due += bits * 1000000000LL / opt.baud;
    }
    // Sending right away lets an answer that is already due leave without another round of the
    // loop; otherwise run() wakes up for it.
    answers_due.push_back({due, std::move(data)});
    send_due(now_ns());
}

void simulator::send_due(int64_t now)
{
    while (!answers_due.empty() && answers_due.front().due <= now) {
        pending p = std::move(answers_due.front());
        // Removed before the write, so each answer is tried once and a failing line cannot hold up
        // the queue.
        answers_due.pop_front();
        ssize_t w = write(line_fd, p.data.data(), p.data.size());
        if (w != ssize_t(p.data.size()))
            fprintf(stderr, "qbx3172-sim: answer %s not sent whole (%zd of %zu bytes)\n",
                    hex_of(p.data.data(), p.data.size()).c_str(), w, p.data.size());
        ++answers;
        std::string shown;
        bool printable = true;
        for (uint8_t c : p.data) printable = printable && c >= 0x21 && c <= 0x7e;
        if (printable) shown.assign(p.data.begin(), p.data.end());
        else shown = "x" + hex_of(p.data.data(), p.data.size());
        // Shortened to 24 characters: 21 of the text and three dots.
        if (shown.size() > 24) shown = shown.substr(0, 21) + "...";
        last_answer = shown;
        trace("answer: %s", shown.c_str());
        dirty = true;
        if (opt.exit_after && answers >= uint64_t(opt.exit_after)) {
            quit = true;
            return;
        }
    }
}

void simulator::on_readable()
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(line_fd, buf, sizeof buf);
        if (n > 0) {
            // One arrival time for the whole read: on a pty the host's
            // frame arrives at once.
            last_byte_ns = now_ns();
            for (ssize_t i = 0; i < n; ++i) on_byte(buf[i]);
            // A short read means the line was drained; a full buffer may have left more behind, so
            // only then is it read again.
            if (size_t(n) < sizeof buf) return;
            continue;
        }
        // Nothing is lost by returning, since poll reports the line again as soon as there is
        // data.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // On Linux a pty master reads EIO when no one has the slave open. That is not the end of
        // the line, because a host may open it later.
        if (n < 0 && errno == EIO && is_pty) return;
        // The device went away (an unplugged adapter) or reached its end.
        if (n == 0) fprintf(stderr, "qbx3172-sim: the device closed\n");
        else fprintf(stderr, "qbx3172-sim: reading the device failed: %s\n", strerror(errno));
        quit = true;
        return;
    }
}

// Polls with a zero timeout. Output to a full pipe or a stopped terminal would block, and with a
// single thread that would hold up the answers too.
bool simulator::stdout_writable()
{
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

void simulator::panel_start()
{
    bool tty = isatty(STDOUT_FILENO);
    switch (opt.panel) {
    case options::panel_mode::automatic: live = tty; plain = !tty; break;
    case options::panel_mode::live: live = true; break;
    case options::panel_mode::plain: plain = true; break;
    case options::panel_mode::none: break;
    }
    // Only the live panel takes over part of the screen. run() calls this again when the window
    // changes size, to set the region for the new height.
    if (!live) return;
    // The panel owns the top rows; everything else printed on the terminal
    // scrolls in the region below it.
    panel_rows = 11;
    winsize ws{};
    int rows = (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row) ? ws.ws_row : 24;
    // Keeps at least two rows for the scrolling region, because a region needs its top above its
    // bottom.
    if (rows < panel_rows + 2) rows = panel_rows + 2;
    // Scroll what is on screen up out of the panel's way; setting the region
    // homes the cursor, so put it back at the bottom.
    std::string room(size_t(panel_rows), '\n');
    // On a 24-row terminal this sets the region to rows 12 to 24 and puts the cursor on row 24.
    printf("%s\x1b[%d;%dr\x1b[%d;1H", room.c_str(), panel_rows + 1, rows, rows);
    fflush(stdout);
}

void simulator::panel_end()
{
    if (live) {
        panel_draw(now_ns(), true);
        winsize ws{};
        int rows = (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row) ? ws.ws_row : 24;
        // Gives the whole screen back to scrolling; otherwise the shell would be left with the
        // reduced region after exit.
        printf("\x1b[r\x1b[%d;1H\n", rows);
        fflush(stdout);
    } else if (plain) {
        panel_draw(now_ns(), true);
    }
}

void simulator::panel_draw(int64_t now, bool final_draw)
{
    if (!live && !plain) return;
    // The final draw skips the change and interval tests, so the last state is shown even right
    // after another draw.
    if (!final_draw && (!dirty || now - last_draw_ns < (live ? panel_live_ns : panel_plain_ns)))
        return;
    // Returning before dirty is cleared keeps the change pending for a later pass.
    if (!final_draw && !stdout_writable()) return;
    last_draw_ns = now;
    dirty = false;
    double t = double(now - start_ns) / 1e9;
    std::string out;
    char cell[96];
    if (plain) {
        static const char shades[] = " .:-=+*#%@";
        snprintf(cell, sizeof cell, "sim %7.1fs frames %llu answers %llu bad %llu |", t,
                 (unsigned long long)frames, (unsigned long long)answers, (unsigned long long)bad);
        out = cell;
        // Scales 0..max_light_value to the ten shades: 0 gives index 0, a blank, and only the
        // maximum gives index 9, '@'. end_frame lets no higher value through, so the index stays
        // in range.
        for (int n = 0; n < light_count; ++n) out += shades[lights[n] * 9 / max_light_value];
        out += "|\n";
    } else {
        // Saves the cursor before going to the top left, so that text in the scrolling region
        // continues where it was. The literal is split because "\x1b7" would be read as one longer
        // hex escape.
        out = "\x1b" "7\x1b[H";
        snprintf(cell, sizeof cell, "\x1b[1mqbx3172-sim\x1b[0m  %.1fs  frames %llu  answers %llu  bad %llu  last answer %s\x1b[K\n",
                 t, (unsigned long long)frames, (unsigned long long)answers, (unsigned long long)bad,
                 last_answer.c_str());
        out += cell;
        out += "\x1b[K\n";
        for (int row = 0; row * 11 < light_count; ++row) {
            std::string labels, values;
            for (int n = row * 11; n < light_count && n < row * 11 + 11; ++n) {
                snprintf(cell, sizeof cell, "  ch%-3d", n);
                labels += cell;
                int v = lights[n];
                // Maps the value onto the 24 greys of the 256-colour palette, from 232 for 0 to
                // 255 for the maximum. The text turns black above half, to stay readable on light
                // cells.
                int grey = 232 + v * 23 / max_light_value;
                snprintf(cell, sizeof cell, " \x1b[48;5;%dm\x1b[38;5;%dm %4d \x1b[0m", grey,
                         v > max_light_value / 2 ? 16 : 255, v);
                values += cell;
            }
            out += "\x1b[2m" + labels + "\x1b[0m\x1b[K\n" + values + "\x1b[K\n";
        }
        // Puts the cursor back where it was saved at the start of the draw.
        out += "\x1b" "8";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

int simulator::run()
{
    // The signals must be blocked before signalfd is of use: unblocked, SIGINT, SIGTERM or SIGHUP
    // would end the process at once, without restoring the terminal or removing the link.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // A write to a pipe whose reader has gone then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Paced answers should not be late by the default timer slack.
    if (opt.baud || opt.delay_ms) prctl(PR_SET_TIMERSLACK, 1UL);
    signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    if (!opt.record.empty()) {
        record_file = fopen(opt.record.c_str(), "a");
        if (!record_file) {
            fprintf(stderr, "qbx3172-sim: cannot open %s: %s\n", opt.record.c_str(), strerror(errno));
            return 1;
        }
    }
    // Comes before make_link, which needs the open master and is_pty.
    if (!open_line()) return 1;
    panel_start();
    if (!make_link()) return 1;
    trace("listening");

    while (!quit) {
        int64_t now = now_ns();
        // Holds the earliest of up to three deadlines: the front answer, the idle report and the
        // next panel draw. -1 means none, and the loop then sleeps until a byte or a signal
        // arrives.
        int64_t wake = -1;
        if (!answers_due.empty()) wake = answers_due.front().due;
        if (in_frame || !stray.empty()) {
            int64_t w = last_byte_ns + idle_report_ns;
            if (wake < 0 || w < wake) wake = w;
        }
        if ((live || plain) && dirty) {
            int64_t w = last_draw_ns + (live ? panel_live_ns : panel_plain_ns);
            if (wake < 0 || w < wake) wake = w;
        }
        // ppoll waits to the nanosecond, so paced answers leave on time.
        timespec timeout{}, *wait_for = nullptr;
        if (wake >= 0) {
            // A deadline already past gives a zero timeout, so the descriptors are checked without
            // waiting.
            int64_t left = wake > now ? wake - now : 0;
            timeout.tv_sec = time_t(left / 1000000000LL);
            timeout.tv_nsec = long(left % 1000000000LL);
            wait_for = &timeout;
        }

        pollfd fds[2] = {{line_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int r = ppoll(fds, 2, wait_for, nullptr);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "qbx3172-sim: poll: %s\n", strerror(errno));
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo si;
            // Reads until the non-blocking descriptor is empty, so several signals pending
            // together are handled in one pass.
            while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGWINCH) {
                    // Setting the region again scrolls the old panel away, so it must be redrawn.
                    if (live) panel_start(), dirty = true;
                } else {
                    quit = true;
                }
            }
        }
        if (quit) break;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Data is read before a hang-up is acted on, so the last bytes from a device are not
            // dropped.
            if (fds[0].revents & POLLIN) on_readable();
            else if (!is_pty) {
                fprintf(stderr, "qbx3172-sim: the device hung up\n");
                quit = true;
            }
        }
        // Taken again because ppoll may have slept and on_readable may have moved last_byte_ns
        // past the old value.
        now = now_ns();
        // Only one of the two cases below applies at a time. A host that stops after 20 bytes gets
        // "20 bytes, not 45" reported about 100 ms later.
        if ((in_frame || !stray.empty()) && now - last_byte_ns >= idle_report_ns) {
            if (in_frame) {
                in_frame = false;
                char why[64];
                snprintf(why, sizeof why, "%zu bytes, not %d", frame.size(), light_frame_size);
                report_bad(why, frame.data(), frame.size());
            }
            if (!stray.empty()) {
                report_bad("bytes outside a frame", stray.data(), stray.size());
                stray.clear();
            }
        }
        // Answers go out before the panel is drawn, so that drawing does not delay one that is
        // already due.
        send_due(now);
        panel_draw(now, false);
    }

    // Restores the terminal first, so the summary line prints below the panel on a normal screen.
    panel_end();
    fprintf(stderr, "frames: %llu answers: %llu bad: %llu\n", (unsigned long long)frames,
            (unsigned long long)answers, (unsigned long long)bad);
    if (!opt.link.empty() && is_pty) {
        // Remove the link only while it is still ours: a new simulator may
        // have taken it over.
        char target[256];
        ssize_t n = readlink(opt.link.c_str(), target, sizeof target - 1);
        const char* name = ptsname(line_fd);
        if (n > 0 && name) {
            // readlink does not terminate the string; the read size leaves one byte free for this
            // zero.
            target[n] = 0;
            if (strcmp(target, name) == 0) unlink(opt.link.c_str());
        }
    }
    if (record_file) fclose(record_file);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o = parse_options(argc, argv);
    simulator sim(o);
    return sim.run();
}
