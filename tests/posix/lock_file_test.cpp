// The layer's UUCP lock files on ptys: a port whose lock file names a live
// process is not opened; a stale one (its process gone, or started after the
// file was written) is removed; the layer takes one while it
// holds a port and removes it at close; flock still holds without one.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32.h"
#include "tests/support/pty_line.h"

namespace {

// A lock folder of the test's own, in place of the one ctest names.
struct lock_folder {
    std::string path;
    std::string before;
    explicit lock_folder(bool exists = true)
    {
        char name[] = "/tmp/qbx3172-locks.XXXXXX";
        path = mkdtemp(name);
        if (!exists) {
            rmdir(path.c_str());
            path += "/missing";
        }
        const char* set = getenv("QBX3172_LOCK_DIR");
        before = set ? set : "";
        setenv("QBX3172_LOCK_DIR", path.c_str(), 1);
    }
    ~lock_folder()
    {
        setenv("QBX3172_LOCK_DIR", before.c_str(), 1);
        std::string cleanup = "rm -rf '" + path + "'";
        (void)!system(cleanup.c_str());
    }
    std::string file_for(const pty_line& line) const
    {
        std::string name = line.path.substr(5); // after /dev/
        for (char& c : name)
            if (c == '/')
                c = '_';
        return path + "/LCK.." + name;
    }
};

std::string read_all(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string("(none)");
}

void write_lock(const std::string& file, pid_t pid)
{
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%10d\n", int(pid));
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

} // namespace

TEST(lock_files, each_kind_of_lock)
{
    // A live process other than this one, and the pid of one that has gone.
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);

    enum class lock { none, live_file, stale_file, reused_pid, flock_elsewhere };
    struct lock_case {
        const char* what;
        lock kind;
        bool opens;
    } cases[] = {
        {"no lock", lock::none, true},
        {"a lock file of a live process", lock::live_file, false},
        {"a stale lock file", lock::stale_file, true},
        // Written an hour before its live process started: the pid of a
        // holder that has gone, given to another process since.
        {"a lock file older than its process", lock::reused_pid, true},
        {"flock by another opener", lock::flock_elsewhere, false},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        pty_line line;
        ASSERT_FALSE(line.path.empty());
        lock_folder folder;
        std::string file = folder.file_for(line);
        int other = -1;
        if (c.kind == lock::live_file)
            write_lock(file, live);
        if (c.kind == lock::stale_file)
            write_lock(file, gone);
        if (c.kind == lock::reused_pid) {
            write_lock(file, live);
            timeval an_hour_ago[2];
            gettimeofday(&an_hour_ago[0], nullptr);
            an_hour_ago[0].tv_sec -= 3600;
            an_hour_ago[1] = an_hour_ago[0];
            ASSERT_EQ(utimes(file.c_str(), an_hour_ago), 0);
        }
        if (c.kind == lock::flock_elsewhere) {
            other = line.open_port_side();
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        }
        com1_mapping mapped(line.path);
        HANDLE port = open_com1();
        if (c.opens) {
            ASSERT_NE(port, INVALID_HANDLE_VALUE);
            // Held: the lock file names this process, as ten digits and a newline.
            EXPECT_EQ(read_all(file), ten_digits(getpid()));
            DWORD written = 0;
            OVERLAPPED o{};
            o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            EXPECT_TRUE(WriteFile(port, "x", 1, &written, &o) || GetLastError() == ERROR_IO_PENDING);
            EXPECT_EQ(line.receive(1), std::vector<uint8_t>{'x'});
            CloseHandle(o.hEvent);
            EXPECT_TRUE(CloseHandle(port));
            EXPECT_EQ(read_all(file), "(none)") << "the lock file outlived the port";
        } else {
            EXPECT_EQ(port, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
            // Another's lock file is left as it was; none of this process's is left behind.
            EXPECT_EQ(read_all(file), c.kind == lock::live_file ? ten_digits(live) : "(none)");
        }
        if (other >= 0)
            close(other);
    }
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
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
