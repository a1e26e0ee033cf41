// A host of libqbx3172.so for the long runs against the simulator.
//
//   soak_host soak --lib L --sim S --dir D [--sets N] [--seed X] [--silences-per-100k K]
//     The simulator on a pty behind D/com1 answers from a seeded random
//     script; every result must be the one the retry table gives for the
//     script, and the descriptors and the resident memory of this process
//     must be the same at the end as at the start.
//   soak_host load --lib L --sim S --dir D [--rounds N]
//     Loads and unloads the library N times with a probe in between; the
//     descriptor count must not grow, and each unload must unload.
//
// Prints its figures on stdout; exit status 0 when every check held.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "interface/qbx3172.h"

namespace {

using initial_fn = qbx3172_result (*)(int32_t);
using set_light_fn = qbx3172_result (*)(const uint8_t*);
using plain_fn = qbx3172_result (*)();

struct library {
    void* handle = nullptr;
    initial_fn initial = nullptr;
    set_light_fn set_light = nullptr;
    plain_fn reset_timeouts = nullptr;
    plain_fn close = nullptr;
};

// The simulators started and not yet stopped. Nothing this host starts may
// outlive it: a failure stops them before it exits, and each dies with the
// host if the host is killed.
std::vector<pid_t> running_simulators;

void stop_process(pid_t pid)
{
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail = "")
{
    fprintf(stderr, "soak_host: %s %s\n", what, detail.c_str());
    for (pid_t pid : running_simulators)
        stop_process(pid);
    exit(1);
}

library load(const std::string& path)
{
    library lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle)
        fail("cannot load the library:", dlerror());
    lib.initial = (initial_fn)dlsym(lib.handle, "qbx3172_initial");
    lib.set_light = (set_light_fn)dlsym(lib.handle, "qbx3172_set_light");
    lib.reset_timeouts = (plain_fn)dlsym(lib.handle, "qbx3172_reset_timeouts");
    lib.close = (plain_fn)dlsym(lib.handle, "qbx3172_close");
    if (!lib.initial || !lib.set_light || !lib.reset_timeouts || !lib.close)
        fail("an export is missing");
    return lib;
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        fail("cannot list /proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the listing's own
}

long resident_kib()
{
    long size = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld %ld", &size, &resident) != 2)
        fail("cannot read /proc/self/statm");
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The simulator on a new pty, linked from link; its stderr goes to a file.
struct simulator {
    pid_t pid = -1;
    std::string errors;

    void start(const std::string& program, const std::string& link, const std::string& dir,
               const std::vector<std::string>& extra)
    {
        errors = dir + "/sim.stderr";
        int out[2];
        if (pipe(out) != 0)
            fail("pipe");
        std::vector<std::string> args = {program, "--quiet", "--link", link};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t host = getpid();
        pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            // Ends with the host, however the host ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != host)
                _exit(127);
            dup2(out[1], 1);
            FILE* err = fopen(errors.c_str(), "w");
            if (err)
                dup2(fileno(err), 2);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        running_simulators.push_back(pid);
        close(out[1]);
        // "pty: PATH" comes first; the link follows it.
        char line[256] = {};
        size_t got = 0;
        while (got < sizeof line - 1) {
            ssize_t n = read(out[0], line + got, 1);
            if (n <= 0 || line[got] == '\n')
                break;
            got += (size_t)n;
        }
        close(out[0]);
        if (strncmp(line, "pty: ", 5) != 0)
            fail("the simulator did not start:", line);
        for (int i = 0; i < 500; ++i) {
            char target[256];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                if (strncmp(target, line + 5, strlen(target)) == 0)
                    return;
            }
            usleep(10000);
        }
        fail("the simulator's link did not appear");
    }

    // Stops it and returns its closing line "frames: N answers: M bad: K".
    std::string stop()
    {
        if (pid > 0) {
            stop_process(pid);
            running_simulators.erase(
                std::find(running_simulators.begin(), running_simulators.end(), pid));
            pid = -1;
        }
        std::string last;
        if (FILE* f = fopen(errors.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, f))
                if (strncmp(buf, "frames:", 7) == 0)
                    last = buf;
            fclose(f);
        }
        return last;
    }
};

void map_ports(const std::string& dir, const std::string& com1)
{
    setenv("QBX3172_COM1", com1.c_str(), 1);
    for (int n = 2; n <= 4; ++n) {
        std::string absent = dir + "/absent-com" + std::to_string(n);
        setenv(("QBX3172_COM" + std::to_string(n)).c_str(), absent.c_str(), 1);
    }
}

// ---- The script and the retry table ----

// What the simulator sends for a frame, and what the first reply byte
// then is: a status letter, "V" after eleven bytes without one, or the "T"
// of "TIMEOUT" after silence.
struct answer_kind {
    const char* item; // as --replies takes it
    char first;
};
const answer_kind answer_r{"R", 'R'}, answer_e{"E", 'E'}, answer_o{"O", 'O'}, answer_t{"T", 'T'};
// Eleven bytes, none a status letter: an overflow.
const answer_kind answer_garbage{"ABCDFGHIJKL", 'V'};
const answer_kind answer_silence{".", 'T'};

struct model {
    const std::vector<answer_kind>& script;
    size_t next = 0;
    bool ready = true;

    // The result of one set, and the frames it takes from the script.
    int32_t set()
    {
        if (!ready)
            return qbx3172_result_not_ready;
        char first = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            first = script.at(next++).first;
            if (first == 'R')
                return qbx3172_result_ok;
        }
        switch (first) {
        case 'E':
            return qbx3172_result_reply_e;
        case 'O':
            return qbx3172_result_reply_o;
        case 'T':
            ready = false;
            return qbx3172_result_not_ready;
        default:
            return qbx3172_result_reply_other;
        }
    }
};

struct options {
    std::string mode, lib, sim, dir;
    long sets = 3000;
    long rounds = 1000;
    uint64_t seed = 3172;
    long silences_per_100k = 0;
};

options parse(int argc, char** argv)
{
    options o;
    if (argc < 2)
        fail("usage: soak_host soak|load --lib L --sim S --dir D [options]");
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--lib")
            o.lib = v;
        else if (a == "--sim")
            o.sim = v;
        else if (a == "--dir")
            o.dir = v;
        else if (a == "--sets")
            o.sets = atol(v.c_str());
        else if (a == "--rounds")
            o.rounds = atol(v.c_str());
        else if (a == "--seed")
            o.seed = strtoull(v.c_str(), nullptr, 10);
        else if (a == "--silences-per-100k")
            o.silences_per_100k = atol(v.c_str());
        else
            fail("unknown option", a);
    }
    if (o.lib.empty() || o.sim.empty() || o.dir.empty())
        fail("--lib, --sim and --dir are needed");
    return o;
}

int soak(const options& o)
{
    std::mt19937_64 random(o.seed);
    // Enough script for every set to take three frames.
    std::vector<answer_kind> script;
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<long> per_100k(0, 99999);
    for (long i = 0; i < 3 * o.sets; ++i) {
        int p = percent(random);
        if (per_100k(random) < o.silences_per_100k)
            script.push_back(answer_silence);
        else
            script.push_back(p < 55   ? answer_r
                             : p < 70 ? answer_e
                             : p < 80 ? answer_o
                             : p < 90 ? answer_t
                                      : answer_garbage);
    }
    // The probe's two frames, then the script, in arguments well under the
    // kernel's limit for one.
    std::vector<std::string> sim_args = {"--replies", "R,R"};
    std::string list;
    for (const answer_kind& a : script) {
        if (list.size() > 60000) {
            sim_args.push_back("--replies");
            sim_args.push_back(list);
            list.clear();
        }
        list += list.empty() ? "" : ",";
        list += a.item;
    }
    sim_args.push_back("--replies");
    sim_args.push_back(list);
    sim_args.push_back("--then");
    sim_args.push_back("accept");

    std::string link = o.dir + "/com1";
    simulator sim;
    sim.start(o.sim, link, o.dir, sim_args);
    map_ports(o.dir, link);
    library lib = load(o.lib);
    if (lib.initial(0) != qbx3172_result_ok)
        fail("the probe did not find the simulator");

    const size_t fds_start = open_descriptors();
    // Resident memory is measured from the end of a warm-up, half of the
    // sets: what the allocator and a sanitizer's runtime map once, in the
    // first sets, is no leak (3.5 MB under Debian 13's AddressSanitizer,
    // over some 3000 sets).
    const long warm_up = o.sets / 2;
    long rss_start = resident_kib();
    const double start = now_s();
    model m{script};
    long counts[11] = {};
    std::uniform_int_distribution<int> value(0, 255);
    uint8_t values[QBX3172_LIGHT_COUNT];
    for (long i = 0; i < o.sets; ++i) {
        if (i == warm_up)
            rss_start = resident_kib();
        for (uint8_t& v : values)
            v = (uint8_t)value(random);
        int32_t want = m.set();
        int32_t got = lib.set_light(values);
        if (got != want)
            fail("a result differs from the retry table at set",
                 std::to_string(i) + ": got " + std::to_string(got) + ", want " +
                     std::to_string(want));
        ++counts[got];
        if (got == qbx3172_result_not_ready) {
            // Unarmed, a set sends nothing; re-arming lets the next one send.
            if (lib.set_light(values) != qbx3172_result_not_ready)
                fail("a set on a disarmed link was sent");
            lib.reset_timeouts();
            m.ready = true;
        }
    }
    const double took = now_s() - start;
    const size_t fds_end = open_descriptors();
    const long rss_end = resident_kib();
    lib.close();
    std::string summary = sim.stop();
    unsigned long frames = 0;
    sscanf(summary.c_str(), "frames: %lu", &frames);

    printf("soak: %ld sets in %.1f s, %zu frames after the probe; results 0:%ld 1:%ld 2:%ld 3:%ld "
           "4:%ld\n",
           o.sets, took, m.next, counts[0], counts[1], counts[2], counts[3], counts[4]);
    printf("soak: descriptors %zu at the start, %zu at the end; resident %ld KiB at the start, %ld "
           "KiB at the end\n",
           fds_start, fds_end, rss_start, rss_end);
    int status = 0;
    if (frames != m.next + 2) {
        fprintf(stderr, "soak_host: the simulator saw %lu frames, the table %zu\n", frames,
                m.next + 2);
        status = 1;
    }
    if (fds_end != fds_start) {
        fprintf(stderr, "soak_host: descriptors grew\n");
        status = 1;
    }
    // A few pages for the allocator's own moves; a leak per set would be MBs.
    if (rss_end - rss_start > 256) {
        fprintf(stderr, "soak_host: resident memory grew by %ld KiB\n", rss_end - rss_start);
        status = 1;
    }
    return status;
}

bool still_loaded(const std::string& path)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

int load_unload(const options& o)
{
    std::string link = o.dir + "/com1";
    simulator sim;
    sim.start(o.sim, link, o.dir, {});
    map_ports(o.dir, link);
    // The first round may set up what the loader keeps for good.
    library first = load(o.lib);
    first.initial(0);
    dlclose(first.handle);
    const size_t fds_start = open_descriptors();
    int status = 0;
    long found = 0;
    for (long i = 0; i < o.rounds; ++i) {
        library lib = load(o.lib);
        // The probe leaves the controller's port open: the unload closes it.
        found += lib.initial(0) == qbx3172_result_ok;
        dlclose(lib.handle);
        if (still_loaded(o.lib)) {
            fprintf(stderr, "soak_host: round %ld: the library stayed loaded after dlclose\n", i);
            status = 1;
            break;
        }
    }
    const size_t fds_end = open_descriptors();
    std::string summary = sim.stop();
    printf("load: %ld rounds of dlopen, probe, dlclose; probes that found the simulator: %ld\n",
           o.rounds, found);
    printf("load: descriptors %zu at the start, %zu at the end; simulator %s", fds_start, fds_end,
           summary.empty() ? "(no summary)\n" : summary.c_str());
    if (found != o.rounds) {
        fprintf(stderr, "soak_host: a probe after a reload did not find the simulator\n");
        status = 1;
    }
    if (fds_end != fds_start) {
        fprintf(stderr, "soak_host: descriptors grew\n");
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    options o = parse(argc, argv);
    mkdir(o.dir.c_str(), 0700);
    if (o.mode == "soak")
        return soak(o);
    if (o.mode == "load")
        return load_unload(o);
    fail("mode is soak or load, not", o.mode);
}
