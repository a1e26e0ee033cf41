// The layer's UUCP lock files on ptys, as a hostile user of the lock folder
// would try them: a port whose lock file names a live process is not opened,
// and what else may lie at the lock file's name (a FIFO, a link, a file of a
// user who does not run the process it names, one that holds no pid) neither
// holds the port nor blocks the opening; a stale one is removed, and never a
// file that a rival has just made in its place; files planted at names the
// layer might use are left alone; a folder that refuses writing hands on to
// the next; flock still holds without a lock file.
//
// Each opening is made by a child process (an opener), so that one that
// blocks fails the case instead of hanging the test.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/support/pty_line.h"

// The race aided: in an opener that sets it, this runs before every removal
// of a lock file (unlink, or rename away), as on a loaded machine when the
// process loses its core between its look at the file and its removal. The
// layer is linked into this program, so its calls come here.
static std::function<void()> before_removal;

namespace {
void spin_for(long ns);

bool names_a_lock_file(const char* path)
{
    return path && strstr(path, "/LCK..") != nullptr;
}
} // namespace

extern "C" int unlink(const char* path)
{
    static auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
    if (before_removal && names_a_lock_file(path))
        before_removal();
    return real(path);
}

extern "C" int rename(const char* from, const char* to)
{
    static auto real =
        reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    if (before_removal && names_a_lock_file(from))
        before_removal();
    return real(from, to);
}

namespace {

// A spin, not a sleep: a race's offsets are finer than a sleep's.
void spin_for(long ns)
{
    for (double until = seconds_now() + ns / 1e9; seconds_now() < until;) {
    }
}

// The user a hostile file belongs to, and a test opener runs as: nobody.
constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

bool is_root()
{
    return geteuid() == 0;
}

// This process's root no longer writes where a file's mode forbids it.
bool drop_dac_override()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    return syscall(SYS_capset, &header, data) == 0;
}

// A lock folder of the test's own, in place of the one ctest names; more
// than one when asked.
struct lock_folder {
    std::string path;
    std::string before;
    explicit lock_folder(bool exists = true, std::string second = "")
    {
        char name[] = "/tmp/qbx3172-locks.XXXXXX";
        path = mkdtemp(name);
        if (!exists) {
            rmdir(path.c_str());
            path += "/missing";
        }
        const char* set = getenv("QBX3172_LOCK_DIR");
        before = set ? set : "";
        setenv("QBX3172_LOCK_DIR", (second.empty() ? path : path + ":" + second).c_str(), 1);
    }
    ~lock_folder()
    {
        setenv("QBX3172_LOCK_DIR", before.c_str(), 1);
        std::string cleanup = "rm -rf '" +
                              (path.size() > 8 && path.substr(path.size() - 8) == "/missing"
                                   ? path.substr(0, path.size() - 8)
                                   : path) +
                              "'";
        (void)!system(cleanup.c_str());
    }
    std::string file_for(const pty_line& line) const { return file_in(path, line); }
    static std::string file_in(const std::string& folder, const pty_line& line)
    {
        std::string name = line.path.substr(5); // after /dev/
        for (char& c : name)
            if (c == '/')
                c = '_';
        return folder + "/LCK.." + name;
    }
};

// The file's text, "(none)" when there is none; what is no regular file
// is not opened (a FIFO would block the test).
std::string read_all(const std::string& file)
{
    struct stat st = {};
    if (lstat(file.c_str(), &st) != 0)
        return "(none)";
    if (!S_ISREG(st.st_mode))
        return "(no regular file)";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& file, const std::string& text)
{
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr) << file;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string ten_digits(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

HANDLE open_com1()
{
    return CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// A child that pauses until killed: a live process, as root or as the other user.
struct live_process {
    pid_t pid;
    explicit live_process(bool as_other = false)
    {
        pid = fork();
        if (pid == 0) {
            if (as_other && (setgid(other_gid) != 0 || setuid(other_uid) != 0))
                _exit(1);
            for (;;)
                pause();
        }
    }
    ~live_process()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

pid_t gone_pid()
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    return gone;
}

// How an opener starts: what runs in the child first, a shared start (the
// reading end of a pipe that the test closes to let several go at once), a
// delay after the start, and descriptors of the test's that the child keeps.
struct opener_start {
    std::function<void()> before;
    int shared_go = -1;
    long delay_ns = 0;
    std::vector<int> keep;
};

// A child process that opens COM1 when told to, says what it got, and holds
// the port until it is told to close it.
class opener {
public:
    explicit opener(opener_start start = {})
    {
        int go[2], said[2], end[2];
        if (pipe(go) != 0 || pipe(said) != 0 || pipe(end) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own ends: a copy of another opener's (or of the shared
            // start's writing end) would keep that one from seeing its EOF.
            std::vector<int> own = start.keep;
            own.insert(own.end(), {go[0], said[1], end[0], start.shared_go});
            for (int fd = 3; fd < 1024; ++fd)
                if (std::find(own.begin(), own.end(), fd) == own.end())
                    close(fd);
            if (start.before)
                start.before();
            char byte;
            (void)!read(start.shared_go >= 0 ? start.shared_go : go[0], &byte, 1);
            spin_for(start.delay_ns);
            HANDLE port = open_com1();
            char result = port != INVALID_HANDLE_VALUE            ? 'o'
                          : GetLastError() == ERROR_ACCESS_DENIED ? 'd'
                                                                  : 'f';
            (void)!write(said[1], &result, 1);
            (void)!read(end[0], &byte, 1);
            if (port != INVALID_HANDLE_VALUE)
                CloseHandle(port);
            _exit(0);
        }
        close(go[0]);
        close(said[1]);
        close(end[0]);
        go_ = go[1];
        said_ = said[0];
        end_ = end[1];
    }
    ~opener() { finish(); }
    opener(const opener&) = delete;
    opener& operator=(const opener&) = delete;

    pid_t pid() const { return pid_; }
    void go() { (void)!write(go_, "g", 1); }
    // 'o' opened, 'd' denied (ERROR_ACCESS_DENIED), 'f' failed otherwise;
    // 'h' when it has not said within the bound: it hangs.
    char result(int bound_ms = 10000)
    {
        if (said_result_)
            return said_result_;
        pollfd entry{said_, POLLIN, 0};
        char byte = 'h';
        if (poll(&entry, 1, bound_ms) > 0 && read(said_, &byte, 1) != 1)
            byte = 'h';
        said_result_ = byte;
        return byte;
    }
    // Closes the port and ends the child; a hanging one is killed.
    void finish()
    {
        if (pid_ <= 0)
            return;
        if (result(0) == 'h')
            kill(pid_, SIGKILL);
        close(end_);
        waitpid(pid_, nullptr, 0);
        close(go_);
        close(said_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, said_ = -1, end_ = -1;
    char said_result_ = 0;
};

// What an opener of COM1 got, with its lock file while it held the port.
struct opening {
    char result;
    std::string lock_text;
    pid_t pid;
};

opening open_in_child(const std::string& lock_file, std::function<void()> before = {})
{
    opener_start start;
    start.before = std::move(before);
    opener o(start);
    o.go();
    opening got{o.result(), "", o.pid()};
    got.lock_text = read_all(lock_file);
    o.finish();
    return got;
}

} // namespace

TEST(lock_files, what_holds_a_port_and_what_does_not)
{
    live_process live;
    live_process live_other(true);
    const pid_t gone = gone_pid();

    enum class lock {
        none,
        live_file,
        stale_file,
        older_than_its_process,
        flock_elsewhere,
        fifo,
        link_to_a_live_file,
        no_pid,
        owner_runs_other_process,
        owner_runs_the_process,
    };
    struct lock_case {
        const char* what;
        lock kind;
        bool opens;
        bool left; // another's file stays as it was
    } cases[] = {
        {"no lock", lock::none, true, false},
        {"a lock file of a live process", lock::live_file, false, true},
        {"a stale lock file", lock::stale_file, true, false},
        // Its file dates from before the process started, as a step of the
        // wall clock after the file was written makes it look: it still holds.
        {"a live holder's file older than its process", lock::older_than_its_process, false, true},
        {"flock by another opener", lock::flock_elsewhere, false, false},
        // No kind of file blocks the opening; what is no regular file is no lock.
        {"a FIFO", lock::fifo, true, true},
        {"a link to a live process's file", lock::link_to_a_live_file, true, true},
        {"a file that holds no pid", lock::no_pid, true, true},
        // echo 1 > /run/lock/LCK..ttyUSB0: a user names a process not theirs.
        {"a file whose owner does not run the process it names", lock::owner_runs_other_process,
         true, true},
        {"a file of the user who runs the process", lock::owner_runs_the_process, false, true},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.kind == lock::owner_runs_the_process) && !is_root()) {
            // Only root makes a file of another user; as one user the live
            // file case is the same rule.
            continue;
        }
        pty_line line;
        ASSERT_FALSE(line.path.empty());
        lock_folder folder;
        std::string file = folder.file_for(line);
        int other = -1;
        switch (c.kind) {
        case lock::none:
            break;
        case lock::live_file:
            write_file(file, ten_digits(live.pid));
            break;
        case lock::stale_file:
            write_file(file, ten_digits(gone));
            break;
        case lock::older_than_its_process: {
            write_file(file, ten_digits(live.pid));
            timeval an_hour_ago[2];
            gettimeofday(&an_hour_ago[0], nullptr);
            an_hour_ago[0].tv_sec -= 3600;
            an_hour_ago[1] = an_hour_ago[0];
            ASSERT_EQ(utimes(file.c_str(), an_hour_ago), 0);
            break;
        }
        case lock::flock_elsewhere:
            other = line.open_port_side();
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
            break;
        case lock::fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
            break;
        case lock::link_to_a_live_file: {
            std::string target = folder.path + "/elsewhere";
            write_file(target, ten_digits(live.pid));
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
            break;
        }
        case lock::no_pid:
            write_file(file, "uucp\n");
            break;
        case lock::owner_runs_other_process:
            if (is_root()) {
                write_file(file, ten_digits(live.pid));
                ASSERT_EQ(chown(file.c_str(), other_uid, other_gid), 0);
            } else {
                write_file(file, ten_digits(1)); // init, root's
            }
            break;
        case lock::owner_runs_the_process:
            write_file(file, ten_digits(live_other.pid));
            ASSERT_EQ(chown(file.c_str(), other_uid, other_gid), 0);
            break;
        }
        struct stat before_st = {};
        lstat(file.c_str(), &before_st);
        std::string before_text = read_all(file);

        com1_mapping mapped(line.path);
        opening got = open_in_child(file);
        // Each case judged in full, so that one fault does not hide the next.
        EXPECT_EQ(got.result, c.opens ? 'o' : 'd');
        if (c.opens && !c.left) { // the name was free: the lock file named the opener
            EXPECT_EQ(got.lock_text, ten_digits(got.pid));
        }
        if (c.left) {
            struct stat after_st = {};
            EXPECT_EQ(lstat(file.c_str(), &after_st), 0) << "another's file was removed";
            EXPECT_EQ(after_st.st_ino, before_st.st_ino);
            EXPECT_EQ(read_all(file), before_text);
        } else {
            EXPECT_EQ(read_all(file), "(none)") << "a lock file outlived its opener";
        }
        if (other >= 0)
            close(other);
    }
}

// Files planted at the name of the layer's temporary file of old
// (.LCK..NAME.<pid>, the opener's pid): a FIFO would hang the opening, a
// hard link to another file would have that file truncated and its mode
// changed.
TEST(lock_files, files_planted_beside_the_lock_file_are_left_alone)
{
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a hard link to another file");
        pty_line line;
        lock_folder folder;
        std::string file = folder.file_for(line);
        std::string victim = folder.path + "/victim";
        write_file(victim, "precious\n");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        com1_mapping mapped(line.path);
        // The child's pid is known once it is forked: planted before it is let go.
        opener o;
        std::string planted = folder.path + "/." + file.substr(folder.path.size() + 1) + "." +
                              std::to_string(o.pid());
        ASSERT_EQ(fifo ? mkfifo(planted.c_str(), 0666) : link(victim.c_str(), planted.c_str()), 0);
        o.go();
        char result = o.result();
        std::string lock_text = read_all(file);
        pid_t pid = o.pid();
        o.finish();
        ASSERT_EQ(result, 'o') << "the opening hung or failed";
        EXPECT_EQ(lock_text, ten_digits(pid));
        EXPECT_EQ(read_all(victim), "precious\n");
        struct stat st = {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(lstat(planted.c_str(), &st), 0) << "the planted file was removed";
    }
}

// Two openers race for a port whose lock file is stale, round after round:
// one holds the port, and its lock file is there while it does (a rival
// that removes the stale file late must not remove the new one).
TEST(lock_files, a_race_over_a_stale_lock_file_leaves_the_winners_file)
{
    pty_line line;
    lock_folder folder;
    std::string file = folder.file_for(line);
    com1_mapping mapped(line.path);
    constexpr int rounds = 200;
    int lost_files = 0, both = 0, neither = 0;
    for (int round = 0; round < rounds; ++round) {
        write_file(file, ten_digits(gone_pid()));
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        // One starts up to 400 us after the other, and the removals of both
        // come 2 ms late: the first may have made its own file by the time
        // the second removes what it judged stale.
        opener_start first, second;
        first.shared_go = second.shared_go = go[0];
        second.delay_ns = (round % 50) * 8000;
        first.before = second.before = [] { before_removal = [] { spin_for(2000000); }; };
        opener a(first), b(second);
        close(go[0]);
        close(go[1]); // both wake at once
        char ra = a.result(), rb = b.result();
        ASSERT_NE(ra, 'h');
        ASSERT_NE(rb, 'h');
        std::string text = read_all(file);
        if (ra == 'o' && rb == 'o')
            ++both;
        else if (ra != 'o' && rb != 'o')
            ++neither;
        else if (text != ten_digits(ra == 'o' ? a.pid() : b.pid()))
            ++lost_files;
        a.finish();
        b.finish();
        unlink(file.c_str());
    }
    EXPECT_EQ(both, 0);
    EXPECT_EQ(neither, 0);
    EXPECT_EQ(lost_files, 0) << "of " << rounds << " rounds, the holder's lock file was gone in "
                             << lost_files;
}

// A rival that is no opener of this library (it takes no flock) puts its
// lock file in place of the stale one while an opener is about to remove
// that: the opener leaves the new file and counts the port as held.
TEST(lock_files, a_stale_file_replaced_before_its_removal_is_left_and_holds)
{
    live_process rival;
    pty_line line;
    lock_folder folder;
    std::string file = folder.file_for(line);
    write_file(file, ten_digits(gone_pid()));
    com1_mapping mapped(line.path);
    int removing[2], go_on[2];
    ASSERT_EQ(pipe(removing), 0);
    ASSERT_EQ(pipe(go_on), 0);
    opener_start start;
    start.keep = {removing[1], go_on[0]};
    start.before = [&] {
        before_removal = [&] {
            before_removal = nullptr; // once
            (void)!write(removing[1], "r", 1);
            char byte;
            (void)!read(go_on[0], &byte, 1);
        };
    };
    opener o(start);
    o.go();
    pollfd entry{removing[0], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the opener never came to remove the stale file";
    // The rival's file, made as the convention makes it: in place, by rename.
    std::string made = folder.path + "/rival";
    write_file(made, ten_digits(rival.pid));
    ASSERT_EQ(::rename(made.c_str(), file.c_str()), 0);
    (void)!write(go_on[1], "g", 1);
    EXPECT_EQ(o.result(), 'd');
    o.finish();
    EXPECT_EQ(read_all(file), ten_digits(rival.pid)) << "the rival's new lock file was removed";
    for (int fd : {removing[0], removing[1], go_on[0], go_on[1]})
        close(fd);
}

// A folder that refuses writing, or whose name for the port is taken by
// something that is no lock file, hands on to the next folder.
TEST(lock_files, the_next_folder_takes_the_lock_file_where_the_first_cannot)
{
    enum class first { read_only, fifo };
    for (first kind : {first::read_only, first::fifo}) {
        SCOPED_TRACE(kind == first::read_only ? "read-only" : "a FIFO at the name");
        pty_line line;
        char second_name[] = "/tmp/qbx3172-locks2.XXXXXX";
        std::string second = mkdtemp(second_name);
        {
            lock_folder folder(true, second);
            std::string file = folder.file_for(line);
            std::string second_file = lock_folder::file_in(second, line);
            std::function<void()> before;
            if (kind == first::fifo) {
                ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
            } else {
                ASSERT_EQ(chmod(folder.path.c_str(), 0555), 0);
                // Root writes into any folder that its mode closes: an opener
                // run by root gives up that power first. (A read-only mount in
                // a mount namespace of its own would need / to be a mount
                // point, which it is not in a chroot.)
                if (is_root())
                    before = [] {
                        if (!drop_dac_override())
                            _exit(2);
                    };
            }
            com1_mapping mapped(line.path);
            opening got = open_in_child(second_file, before);
            chmod(folder.path.c_str(), 0700);
            ASSERT_EQ(got.result, 'o');
            EXPECT_EQ(got.lock_text, ten_digits(got.pid));
            EXPECT_EQ(read_all(second_file), "(none)") << "the lock file outlived its opener";
        }
        std::string cleanup = "rm -rf '" + second + "'";
        (void)!system(cleanup.c_str());
    }
}

TEST(lock_files, a_port_is_held_by_flock_alone_where_no_lock_folder_is)
{
    pty_line line;
    lock_folder folder(false);
    com1_mapping mapped(line.path);
    HANDLE port = open_com1();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    HANDLE second = open_com1();
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(port));
    // Given back at close: the port opens again.
    port = open_com1();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

TEST(lock_files, a_second_opening_in_this_process_leaves_the_first_ones_lock_file)
{
    pty_line line;
    lock_folder folder;
    std::string file = folder.file_for(line);
    // Through a link: the lock file is the device's, by its name below /dev.
    std::string link = folder.path + "/com1";
    ASSERT_EQ(symlink(line.path.c_str(), link.c_str()), 0);
    com1_mapping mapped(link);
    HANDLE port = open_com1();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com1(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_all(file), ten_digits(getpid()));
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(read_all(file), "(none)");
}
