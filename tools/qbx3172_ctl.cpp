// qbx3172-ctl: drives the light controller through the driver library, which
// it loads at run time by name, as a host application does.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "interface/driver.h"
#include "interface/qbx3172.h"

namespace {

using qbx3172::light_count;
// The brightest value that the controller shows.
constexpr int top = qbx3172::max_light_value;
constexpr int max_host_value = 255;
constexpr int exit_usage = 64;
constexpr int exit_library = 70;
constexpr long default_fps = 20;
constexpr const char* library_name = QBX3172_LIBRARY_NAME;

const char usage_text[] =
    "usage: qbx3172-ctl [--library PATH] COMMAND [ARGS]\n"
    "Drives a QBX3172 light controller through libqbx3172.so.\n"
    "\n"
    "commands:\n"
    "  probe                      find the controller on COM1 to COM4\n"
    "  set V0 V1 ... V42          send 43 light values (0 to 255; above 200 go out as 200)\n"
    "  set CH=V [CH=V ...]        send these channels (0 to 42), all others 0\n"
    "  off                        send all lights 0\n"
    "  pattern chase|fade|wave [--fps N] [--count N]\n"
    "                             play a pattern at N frames a second (default 20)\n"
    "                             for N frames, or until Ctrl-C\n"
    "\n"
    "Every command but probe probes first, then sends, then closes the port.\n"
    "COMn is the device named by the environment variable QBX3172_COMn\n"
    "(default /dev/ttyS<n-1>), e.g. QBX3172_COM1=/dev/ttyUSB0.\n"
    "The library is --library PATH, else $QBX3172_LIBRARY, else " QBX3172_LIBRARY_NAME "\n"
    "from the tool's run path or the library path.\n"
    "\n"
    "exit status: the library's result code (0 ok, 1 not ready or timed out,\n"
    "2 answered O, 3 answered E, 4 other answer, 9 no controller answered,\n"
    "10 no port); 64 bad arguments; 70 the library cannot be loaded.\n";

using initial_fn = qbx3172_result (*)(int32_t);
using set_light_fn = qbx3172_result (*)(const uint8_t*);
using get_light_fn = qbx3172_result (*)(int32_t);
using reset_timeouts_fn = qbx3172_result (*)();
using close_fn = qbx3172_result (*)();

struct library {
    initial_fn initial = nullptr;
    set_light_fn set_light = nullptr;
    get_light_fn get_light = nullptr;
    reset_timeouts_fn reset_timeouts = nullptr;
    close_fn close = nullptr;
};

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

[[noreturn]] void usage_error(const std::string& what)
{
    fprintf(stderr, "qbx3172-ctl: %s\n(qbx3172-ctl --help for usage)\n", what.c_str());
    exit(exit_usage);
}

const char* probe_words(qbx3172_result r)
{
    switch (r) {
    case qbx3172_result_ok: return "ok: the controller accepted the probe";
    case qbx3172_result_no_answer: return "no answer: a port opened, but no controller accepted the probe";
    case qbx3172_result_no_port: return "no port: none of COM1 to COM4 could be opened";
    default: return "unexpected result";
    }
}

const char* send_words(qbx3172_result r)
{
    switch (r) {
    case qbx3172_result_ok: return "ok: the controller accepted the lights";
    case qbx3172_result_not_ready: return "not ready: no answer from the controller (the link is disarmed)";
    case qbx3172_result_reply_o: return "the controller answered O three times";
    case qbx3172_result_reply_e: return "the controller answered E three times";
    case qbx3172_result_reply_other: return "the controller's answer was not understood (garbage or overflow)";
    default: return "unexpected result";
    }
}

int exit_status_of(qbx3172_result r)
{
    return (r >= 0 && r <= 125) ? int(r) : 125;
}

// Strict decimal within [lo, hi].
bool parse_number(const std::string& text, long lo, long hi, long& out)
{
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

std::string executable_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s = buf;
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool load_library(const char* option_path, library& lib)
{
    std::vector<std::string> tries;
    if (option_path) {
        tries.push_back(option_path);
    } else if (const char* env = getenv("QBX3172_LIBRARY"); env && *env) {
        tries.push_back(env);
    } else {
        tries.push_back(executable_dir() + "/" + library_name);
        // By name: the executable's run path, then the system's library path.
        tries.push_back(library_name);
    }
    void* handle = nullptr;
    std::string errors;
    for (size_t i = 0; i < tries.size() && !handle; ++i) {
        const std::string& t = tries[i];
        bool by_name = t.find('/') == std::string::npos;
        struct stat st;
        if (!by_name && i + 1 < tries.size() && stat(t.c_str(), &st) != 0) continue;
        handle = dlopen(t.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            errors += std::string("\n  ") + (e ? e : t.c_str());
        }
    }
    if (!handle) {
        fprintf(stderr, "qbx3172-ctl: cannot load the driver library:%s\n", errors.c_str());
        return false;
    }
    struct {
        const char* name;
        void** slot;
    } exports[] = {
        {"qbx3172_initial", reinterpret_cast<void**>(&lib.initial)},
        {"qbx3172_set_light", reinterpret_cast<void**>(&lib.set_light)},
        {"qbx3172_get_light", reinterpret_cast<void**>(&lib.get_light)},
        {"qbx3172_reset_timeouts", reinterpret_cast<void**>(&lib.reset_timeouts)},
        {"qbx3172_close", reinterpret_cast<void**>(&lib.close)},
    };
    for (auto& e : exports) {
        *e.slot = dlsym(handle, e.name);
        if (!*e.slot) {
            fprintf(stderr, "qbx3172-ctl: the driver library has no %s\n", e.name);
            return false;
        }
    }
    return true;
}

struct port_mapping {
    std::string path;
    std::string device; // resolved, empty when absent
};

// COM1 to COM4 as the POSIX layer names them.
std::vector<port_mapping> port_mappings()
{
    std::vector<port_mapping> ports;
    for (int n = 1; n <= 4; ++n) {
        std::string var = "QBX3172_COM" + std::to_string(n);
        const char* env = getenv(var.c_str());
        port_mapping m;
        m.path = env ? env : "/dev/ttyS" + std::to_string(n - 1);
        char real[PATH_MAX];
        if (realpath(m.path.c_str(), real)) m.device = real;
        ports.push_back(m);
    }
    return ports;
}

void print_probe_plan(const std::vector<port_mapping>& ports)
{
    printf("probing");
    for (size_t i = 0; i < ports.size(); ++i) {
        const port_mapping& m = ports[i];
        printf("%s COM%zu (", i ? "," : "", i + 1);
        printf("%s", m.device.empty() ? "absent" : m.device.c_str());
        printf(")");
    }
    printf(" ...\n");
    fflush(stdout);
}

// The port that the library kept open after a good probe, found among this
// process's open files.
int open_com_port(const std::vector<port_mapping>& ports)
{
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        for (size_t i = 0; i < ports.size() && !found; ++i)
            if (!ports[i].device.empty() && ports[i].device == target) found = int(i) + 1;
    }
    closedir(d);
    return found;
}

qbx3172_result probe(const library& lib)
{
    std::vector<port_mapping> ports = port_mappings();
    print_probe_plan(ports);
    qbx3172_result r = lib.initial(0);
    if (r == qbx3172_result_ok) {
        int n = open_com_port(ports);
        if (n) printf("probe: result %d, %s, on COM%d (%s)\n", r, probe_words(r), n, ports[n - 1].device.c_str());
        else printf("probe: result %d, %s\n", r, probe_words(r));
    } else {
        printf("probe: result %d, %s\n", r, probe_words(r));
    }
    fflush(stdout);
    return r;
}

std::vector<uint8_t> parse_set(const std::vector<std::string>& args)
{
    std::vector<uint8_t> values(light_count, 0);
    if (args.empty()) usage_error("set needs 43 values or channel=value pairs");
    bool pairs = args[0].find('=') != std::string::npos;
    if (!pairs) {
        if (args.size() != size_t(light_count))
            usage_error("set takes 43 values (channels 0 to 42), got " + std::to_string(args.size()));
        for (size_t i = 0; i < args.size(); ++i) {
            long v;
            if (args[i].find('=') != std::string::npos)
                usage_error("set: do not mix plain values and channel=value pairs");
            if (!parse_number(args[i], 0, max_host_value, v))
                usage_error("set: value " + std::to_string(i) + " is '" + args[i] + "', not a number from 0 to 255");
            values[i] = uint8_t(v);
        }
        return values;
    }
    std::vector<bool> given(light_count, false);
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        if (eq == std::string::npos) usage_error("set: '" + a + "' is not channel=value");
        long ch, v;
        if (!parse_number(a.substr(0, eq), 0, light_count - 1, ch))
            usage_error("set: channel in '" + a + "' is not a number from 0 to 42");
        if (!parse_number(a.substr(eq + 1), 0, max_host_value, v))
            usage_error("set: value in '" + a + "' is not a number from 0 to 255");
        if (given[ch]) usage_error("set: channel " + std::to_string(ch) + " given twice");
        given[ch] = true;
        values[ch] = uint8_t(v);
    }
    return values;
}

struct pattern_args {
    std::string name;
    long fps = default_fps;
    long count = 0; // 0: until Ctrl-C
};

pattern_args parse_pattern(const std::vector<std::string>& args)
{
    pattern_args p;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--fps" || a == "--count") {
            if (i + 1 >= args.size()) usage_error("pattern: " + a + " needs a number");
            long v;
            const std::string& text = args[++i];
            if (a == "--fps") {
                if (!parse_number(text, 1, 1000, v)) usage_error("pattern: --fps wants 1 to 1000, not '" + text + "'");
                p.fps = v;
            } else {
                if (!parse_number(text, 1, 1000000000, v)) usage_error("pattern: --count wants a number from 1, not '" + text + "'");
                p.count = v;
            }
        } else if (p.name.empty() && (a == "chase" || a == "fade" || a == "wave")) {
            p.name = a;
        } else {
            usage_error("pattern: unknown argument '" + a + "'");
        }
    }
    if (p.name.empty()) usage_error("pattern needs chase, fade or wave");
    return p;
}

// Frame i of a pattern, at fps frames a second.
void pattern_frame(const std::string& name, long i, long fps, uint8_t* v)
{
    const double pi = 3.14159265358979323846;
    double t = double(i) / double(fps);
    if (name == "chase") {
        // A bright light with a fading tail runs along the channels, 20 a second.
        int head = int(long(t * 20) % light_count);
        for (int n = 0; n < light_count; ++n) {
            int behind = (head - n + light_count) % light_count;
            v[n] = behind < 5 ? uint8_t(top - behind * top / 5) : 0;
        }
    } else if (name == "fade") {
        // All lights together, up and down every two seconds.
        double phase = fmod(t, 2.0);
        double level = phase < 1.0 ? phase : 2.0 - phase;
        for (int n = 0; n < light_count; ++n) v[n] = uint8_t(lround(level * top));
    } else {
        // A sine wave across the channels, once round every three seconds.
        for (int n = 0; n < light_count; ++n) {
            double s = sin(2 * pi * (double(n) / light_count - t / 3.0));
            v[n] = uint8_t(lround(top / 2.0 * (1 + s)));
        }
    }
}

qbx3172_result send(const library& lib, const std::vector<uint8_t>& values, const char* what)
{
    qbx3172_result r = lib.set_light(values.data());
    printf("%s: result %d, %s\n", what, r, send_words(r));
    fflush(stdout);
    return r;
}

qbx3172_result play(const library& lib, const pattern_args& p)
{
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (p.count) printf("pattern %s: %ld frames at %ld a second\n", p.name.c_str(), p.count, p.fps);
    else printf("pattern %s at %ld frames a second, until Ctrl-C\n", p.name.c_str(), p.fps);
    fflush(stdout);

    const int64_t period_ns = 1000000000LL / p.fps;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint8_t v[light_count];
    qbx3172_result r = qbx3172_result_ok;
    long sent = 0;
    for (long i = 0; !interrupted && (!p.count || i < p.count); ++i) {
        pattern_frame(p.name, i, p.fps, v);
        r = lib.set_light(v);
        ++sent;
        if (r != qbx3172_result_ok) break;
        // Absolute deadlines keep the rate; a late frame moves the schedule.
        int64_t ns = int64_t(next.tv_sec) * 1000000000LL + next.tv_nsec + period_ns;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t now_ns = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
        if (ns < now_ns) ns = now_ns;
        next.tv_sec = time_t(ns / 1000000000LL);
        next.tv_nsec = long(ns % 1000000000LL);
        while (!interrupted && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    printf("pattern %s: %ld frames sent%s; result %d, %s\n", p.name.c_str(), sent,
           interrupted ? " (interrupted)" : "", r, send_words(r));
    fflush(stdout);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const char* library_path = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "--library") {
            if (i + 1 >= argc) usage_error("--library needs a path");
            library_path = argv[++i];
        } else if (a.rfind("--library=", 0) == 0) {
            library_path = argv[i] + strlen("--library=");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            break;
        }
    }
    if (i >= argc) usage_error("no command given");
    std::string command = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);

    // Arguments are checked in full before anything is sent.
    std::vector<uint8_t> values(light_count, 0);
    pattern_args pattern;
    if (command == "probe" || command == "off") {
        if (!args.empty()) usage_error(command + " takes no arguments");
    } else if (command == "set") {
        values = parse_set(args);
    } else if (command == "pattern") {
        pattern = parse_pattern(args);
    } else {
        usage_error("unknown command '" + command + "'");
    }

    library lib;
    if (!load_library(library_path, lib)) return exit_library;

    setvbuf(stdout, nullptr, _IOLBF, 0);
    qbx3172_result r = probe(lib);
    if (r == qbx3172_result_ok) {
        if (command == "set") r = send(lib, values, "set");
        else if (command == "off") r = send(lib, values, "off");
        else if (command == "pattern") r = play(lib, pattern);
    }
    lib.close();
    return exit_status_of(r);
}
