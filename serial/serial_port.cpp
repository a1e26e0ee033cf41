// The port object: construction, opening and configuring the line, closing,
// and the warning box for failed serial-port calls.
#include "serial/serial_port.h"

#include <stdio.h>

#include <new>

namespace qbx3172 {

namespace {
constexpr int text_size = 50;

// Replaces an event with a fresh one: not signalled, manual reset, unnamed.
// The old one is reset first, so that nothing still waiting on it sees it
// signalled, and then released.
void renew_event(HANDLE& event)
{
    HANDLE old = event;
    if (old)
        ResetEvent(old);
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (old)
        CloseHandle(old);
}
} // namespace

serial_port the_port;

serial_port::serial_port()
    : write_length(1), handle(nullptr), reply(), awaiting_reply(true), request_written(false),
      lock(), write_event(nullptr), shutdown_event(nullptr), wait_events(), overlapped(),
      transfer(), timeouts(), line_state(), port_number(0), write_buffer(nullptr), event_mask(0),
      write_capacity(0), reply_pos(0), reply_limit_ms(default_reply_limit_ms), comm_events(0),
      lock_set_up(false)
{
}

serial_port::~serial_port()
{
    if (shutdown_event)
        SetEvent(shutdown_event);
    close_port();
    release_events();
    if (lock_set_up)
        DeleteCriticalSection(&lock);
    delete[] write_buffer;
}

void serial_port::release_events()
{
    HANDLE* events[] = {&overlapped.hEvent, &write_event, &shutdown_event, &transfer.hEvent};
    for (HANDLE* event : events) {
        if (*event)
            CloseHandle(*event);
        *event = nullptr;
    }
    for (HANDLE& entry : wait_events)
        entry = nullptr;
}

int32_t serial_port::open_port(int32_t number, int32_t baud_rate, char parity, int32_t data_bits,
                               int32_t stop_bits, DWORD mask, DWORD capacity)
{
    renew_event(overlapped.hEvent);
    renew_event(write_event);
    renew_event(shutdown_event);
    renew_event(transfer.hEvent);
    // The wait of an exchange tells the three apart by these positions.
    wait_events[0] = shutdown_event;
    wait_events[1] = overlapped.hEvent;
    wait_events[2] = write_event;

    if (!lock_set_up) {
        InitializeCriticalSection(&lock);
        lock_set_up = true;
    }

    delete[] write_buffer;
    write_buffer = new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1];
    port_number = number;
    write_capacity = write_buffer ? capacity : 0;
    event_mask = mask;

    char device_name[text_size];
    char settings[text_size];

    EnterCriticalSection(&lock);
    if (handle) {
        CloseHandle(handle);
        handle = nullptr;
    }
    if (!write_buffer) {
        LeaveCriticalSection(&lock);
        return 0;
    }

    snprintf(device_name, sizeof device_name, "COM%d", (int)number);
    snprintf(settings, sizeof settings, "baud=%d parity=%c data=%d stop=%d", (int)baud_rate, parity,
             (int)data_bits, (int)stop_bits);

    HANDLE opened = CreateFileA(device_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        LeaveCriticalSection(&lock);
        return 0;
    }
    handle = opened;

    timeouts.ReadIntervalTimeout = port_timeout_ms;
    timeouts.ReadTotalTimeoutMultiplier = port_timeout_ms;
    timeouts.ReadTotalTimeoutConstant = port_timeout_ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_timeout_ms;

    // Windows wants the record's size in it before GetCommState fills it.
    line_state.DCBlength = sizeof line_state;

    // The chain stops at its first failed call, which is the one reported.
    if (!SetCommTimeouts(handle, &timeouts)) {
        report_failure(failed_call::set_comm_timeouts);
    } else if (!SetCommMask(handle, mask)) {
        report_failure(failed_call::set_comm_mask);
    } else if (!GetCommState(handle, &line_state)) {
        report_failure(failed_call::get_comm_state);
    } else {
        line_state.EvtChar = event_char;
        line_state.fRtsControl = RTS_CONTROL_ENABLE;
        if (!BuildCommDCBA(settings, &line_state))
            report_failure(failed_call::build_comm_dcb);
        else if (!SetCommState(handle, &line_state))
            report_failure(failed_call::set_comm_state);
    }

    PurgeComm(handle, purge_all);
    LeaveCriticalSection(&lock);
    return 1;
}

void serial_port::close_port()
{
    if (!handle)
        return;
    CloseHandle(handle);
    handle = nullptr;
}

void serial_port::report_failure(const char* call_name)
{
    // First, before anything can change the thread's last error.
    DWORD error = GetLastError();

    char* system_text = nullptr;
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&system_text, 0, nullptr);
    char fallback[40];
    const char* shown = system_text;
    if (length == 0 || !system_text) {
        snprintf(fallback, sizeof fallback, "Unknown error %lu.", (unsigned long)error);
        shown = fallback;
    }

    // snprintf cuts a longer text after its 199th character.
    char warning[warning_size];
    snprintf(warning, sizeof warning, warning_format, call_name, shown, (int)port_number);
    MessageBoxA(nullptr, warning, warning_caption, MB_OK | MB_ICONERROR);

    if (length != 0 && system_text)
        LocalFree(system_text);
}

} // namespace qbx3172
