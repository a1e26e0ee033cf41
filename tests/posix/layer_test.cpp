// The POSIX layer: the lock, error texts, the warning box, the clock, and
// the library that it is linked into.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/win32_posix_internal.h"
#include "tests/posix/stderr_capture.h"
#include "tests/support/pty_line.h"

namespace {

TEST(lock, critical_section_is_reentrant_and_excludes_other_threads)
{
    CRITICAL_SECTION lock{};
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);
    EnterCriticalSection(&lock);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&lock);
        entered = true;
        LeaveCriticalSection(&lock);
    });
    usleep(50000);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&lock);
    usleep(50000);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&lock);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&lock);
    EXPECT_EQ(lock.layer_state, nullptr);
}

TEST(error_text, every_code_the_layer_sets_has_a_text)
{
    for (DWORD code :
         {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
          ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED, ERROR_IO_PENDING,
          ERROR_DEVICE_NOT_CONNECTED, ERROR_IO_INCOMPLETE}) {
        SCOPED_TRACE(code);
        char* text = nullptr;
        DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      (LPSTR)&text, 0, nullptr);
        ASSERT_GT(length, 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), length);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    char* text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             12345, 0, (LPSTR)&text, 0, nullptr),
              0u);
}

// Each case starts from a process that has warned of nothing: no text kept,
// no count pending from an earlier test.
struct warning_box : testing::Test {
    void SetUp() override { qbx3172_posix::reset_warnings(); }
};

void show(const char* text)
{
    MessageBoxA(nullptr, text, "Application Error", MB_OK | MB_ICONERROR);
}

// What a child process writes to standard error, on a terminal, and that it
// exited with 0.
std::string child_stderr(const std::function<void()>& body)
{
    std::string written;
    pid_t child = -1;
    {
        stderr_capture terminal(stderr_capture::onto::terminal);
        child = fork();
        if (child == 0) {
            body();
            exit(0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            child = -1;
        written = terminal.text();
    }
    return child < 0 ? written + "(the child failed)" : written;
}

TEST_F(warning_box, caption_and_text_go_to_standard_error)
{
    stderr_capture terminal(stderr_capture::onto::terminal);
    int answer = MessageBoxA(nullptr, "WARNING:  ReadFile() Failed\nPort: 2\n", "Application Error",
                             MB_OK | MB_ICONERROR);
    std::string shown = terminal.text();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(shown, "Application Error: WARNING:  ReadFile() Failed\nPort: 2\n");
}

TEST_F(warning_box, repeats_of_recent_texts_are_counted)
{
    struct collapse_case {
        const char* what;
        std::vector<const char*> shown; // "600", "1200": a pause of so many ms
        const char* written;            // then the counts written at unload
    };
    const collapse_case cases[] = {
        {"a run of one text",
         {"WARNING:  A\n", "WARNING:  A\n", "WARNING:  A\n"},
         "Application Error: WARNING:  A\n"
         "(the last warning repeated 2 times)\n"},
        // A line that has gone: the write's warning and the comm wait's in turn.
        {"two texts in turn",
         {"WARNING:  A \nPort: 1\n", "WARNING:  B\nPort: 1\n", "WARNING:  A \nPort: 1\n",
          "WARNING:  B\nPort: 1\n", "WARNING:  A \nPort: 1\n", "WARNING:  B\nPort: 1\n"},
         "Application Error: WARNING:  A \nPort: 1\n"
         "Application Error: WARNING:  B\nPort: 1\n"
         "(the warning \"WARNING:  A\" repeated 2 times)\n"
         "(the last warning repeated 2 times)\n"},
        // The oldest text gives way to a fifth, its count written first.
        {"more texts than are kept",
         {"WARNING:  A\n", "WARNING:  A\n", "WARNING:  B\n", "WARNING:  C\n", "WARNING:  D\n",
          "WARNING:  E\n", "WARNING:  A\n"},
         "Application Error: WARNING:  A\n"
         "Application Error: WARNING:  B\n"
         "Application Error: WARNING:  C\n"
         "Application Error: WARNING:  D\n"
         "(the warning \"WARNING:  A\" repeated 1 times)\n"
         "Application Error: WARNING:  E\n"
         "Application Error: WARNING:  A\n"},
        // A pause of more than a second ends the run: its counts first, then
        // the text in full again.
        {"after the window",
         {"WARNING:  A\n", "WARNING:  A\n", "WARNING:  A\n", "WARNING:  B\n", "WARNING:  B\n",
          "1200", "WARNING:  B\n", "WARNING:  C\n"},
         "Application Error: WARNING:  A\n"
         "Application Error: WARNING:  B\n"
         "(the warning \"WARNING:  A\" repeated 2 times)\n"
         "(the last warning repeated 1 times)\n"
         "Application Error: WARNING:  B\n"
         "Application Error: WARNING:  C\n"},
        // Each warning within a second of the one before: one run, however
        // long, and however long between two of one text.
        {"a run longer than a second",
         {"WARNING:  A\n", "WARNING:  B\n", "600", "WARNING:  B\n", "600", "WARNING:  A\n"},
         "Application Error: WARNING:  A\n"
         "Application Error: WARNING:  B\n"
         "(the last warning repeated 1 times)\n"
         "(the warning \"WARNING:  A\" repeated 1 times)\n"},
        // Named by its caption.
        {"an empty text",
         {"", "WARNING:  A\n", ""},
         "Application Error: \n"
         "Application Error: WARNING:  A\n"
         "(the warning \"Application Error\" repeated 1 times)\n"},
    };
    for (const collapse_case& c : cases) {
        SCOPED_TRACE(c.what);
        qbx3172_posix::reset_warnings();
        stderr_capture terminal(stderr_capture::onto::terminal);
        for (const char* text : c.shown) {
            if (isdigit((unsigned char)text[0]))
                std::this_thread::sleep_for(std::chrono::milliseconds(atoi(text)));
            else
                show(text);
        }
        qbx3172_posix::reset_warnings(); // as at unload
        EXPECT_EQ(terminal.text(), c.written);
    }
}

TEST_F(warning_box, counts_are_written_at_unload_and_by_the_parent_alone)
{
    // At unload (here the exit of a child) the count of the last run is written.
    EXPECT_EQ(child_stderr([] {
                  for (int i = 0; i < 4; ++i)
                      show("WARNING:  D\n");
              }),
              "Application Error: WARNING:  D\n(the last warning repeated 3 times)\n");

    // A count pending at fork: the child neither writes it nor counts its
    // text as seen; the parent still has it.
    std::string parent;
    {
        stderr_capture terminal(stderr_capture::onto::terminal);
        show("WARNING:  E\n");
        show("WARNING:  E\n");
        parent = terminal.text();
    }
    EXPECT_EQ(child_stderr([] {}), "");
    EXPECT_EQ(child_stderr([] { show("WARNING:  E\n"); }), "Application Error: WARNING:  E\n");
    stderr_capture terminal(stderr_capture::onto::terminal);
    qbx3172_posix::reset_warnings();
    EXPECT_EQ(parent + terminal.text(),
              "Application Error: WARNING:  E\n(the last warning repeated 1 times)\n");
}

TEST_F(warning_box, into_a_file_each_warning_and_count_is_one_line_after_the_program)
{
    const std::string program = program_invocation_short_name;
    stderr_capture file(stderr_capture::onto::file);
    show("WARNING:  A \nPort: 1\n");
    show("WARNING:  A \nPort: 1\n");
    show("");
    qbx3172_posix::reset_warnings(); // as at unload
    EXPECT_EQ(file.text(), program + ": Application Error: WARNING:  A Port: 1\n" + program +
                               ": Application Error:\n" + program +
                               ": (the warning \"WARNING:  A\" repeated 1 times)\n");
}

// The warning after a call that failed on the device names the POSIX call
// and its errno after the Win32 text; one that made no POSIX call, nothing.
TEST_F(warning_box, a_failed_posix_call_is_named_after_the_win32_text)
{
    const char* text =
        "WARNING:  GetCommState() Failed with the following error: \nThe device.\nPort: 1\n";
    const std::string program = program_invocation_short_name;
    struct row {
        stderr_capture::onto where;
        std::string after_a_posix_call, after_none;
    };
    const row rows[] = {
        {stderr_capture::onto::terminal,
         std::string("Application Error: ") + text +
             "tcgetattr() failed: EIO (Input/output error)\n",
         std::string("Application Error: ") + text},
        {stderr_capture::onto::file,
         program + ": Application Error: WARNING:  GetCommState() Failed with the following "
                   "error: The device. Port: 1; tcgetattr() failed: EIO (Input/output error)\n",
         program + ": Application Error: WARNING:  GetCommState() Failed with the following "
                   "error: The device. Port: 1\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.where == stderr_capture::onto::terminal ? "terminal" : "file");
        pty_line line;
        com1_mapping mapped(line.path);
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        line.hang_up();
        DCB state{};
        for (const std::string& expected : {r.after_a_posix_call, r.after_none}) {
            // First tcgetattr fails on the hung-up tty; then the port is
            // known gone, and the call fails before any POSIX call.
            qbx3172_posix::reset_warnings();
            stderr_capture capture(r.where);
            EXPECT_FALSE(GetCommState(port, &state));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
            show(text);
            EXPECT_EQ(capture.text(), expected);
        }
        CloseHandle(port);
    }
}

TEST(clock, milliseconds_follow_the_monotonic_clock)
{
    DWORD before = timeGetTime();
    usleep(120000);
    DWORD elapsed = timeGetTime() - before;
    EXPECT_GE(elapsed, 115u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(library, loads_with_dlopen_and_resolves_the_exports)
{
    void* library = dlopen(QBX3172_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"qbx3172_initial", "qbx3172_set_light", "qbx3172_get_light",
                             "qbx3172_reset_timeouts", "qbx3172_close"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "CreateFileA"), nullptr);
    auto get_light = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(library, "qbx3172_get_light"));
    ASSERT_NE(get_light, nullptr);
    EXPECT_EQ(get_light(0), 0);
    dlclose(library);
}

} // namespace
