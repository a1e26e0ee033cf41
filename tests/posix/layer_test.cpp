// The POSIX layer: the lock, error texts, the warning box, the clock, and
// the library that it is linked into.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pty_line.h"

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
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                       ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER,
                       ERROR_OPERATION_ABORTED, ERROR_IO_PENDING, ERROR_DEVICE_NOT_CONNECTED,
                       ERROR_IO_INCOMPLETE}) {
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

TEST(warning_box, caption_and_text_go_to_standard_error)
{
    testing::internal::CaptureStderr();
    int answer = MessageBoxA(nullptr, "WARNING:  ReadFile() Failed\nPort: 2\n", "Application Error",
                             MB_OK | MB_ICONERROR);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(shown, "Application Error: WARNING:  ReadFile() Failed\nPort: 2\n");
}

TEST(warning_box, a_run_of_identical_warnings_is_written_once_then_counted)
{
    auto show = [](const char* text) { MessageBoxA(nullptr, text, "Application Error", MB_OK | MB_ICONERROR); };
    testing::internal::CaptureStderr();
    show("WARNING:  A\n");
    show("WARNING:  A\n");
    show("WARNING:  A\n");
    show("WARNING:  B\n"); // a different one writes the count first
    show("WARNING:  B\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    show("WARNING:  B\n"); // more than a second after the last one written
    show("WARNING:  C\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Application Error: WARNING:  A\n"
              "(the last warning repeated 2 times)\n"
              "Application Error: WARNING:  B\n"
              "(the last warning repeated 1 times)\n"
              "Application Error: WARNING:  B\n"
              "Application Error: WARNING:  C\n");

    // At unload (here the exit of a child) the count of the last run is written.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        for (int i = 0; i < 4; ++i)
            show("WARNING:  D\n");
        exit(0);
    }
    close(pipe_ends[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, size_t(n));
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(written, "Application Error: WARNING:  D\n(the last warning repeated 3 times)\n");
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
