// The Win32 subset that the serial code calls, by the system's own names.
//
// On Windows this is <windows.h> itself. Everywhere else the project supplies
// these declarations and one of its own layers behind them:
//   platform/posix/     termios and poll, for real serial lines and ptys;
//   platform/scripted/  an in-process line with a virtual clock, for tests.
// The serial code compiles unchanged against either side. Only what the
// serial code uses is declared here, each name once.
#ifndef QBX3172_PLATFORM_WIN32_H
#define QBX3172_PLATFORM_WIN32_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// After <windows.h>, whose types it takes.
#include <mmsystem.h>

#else

#include <stdint.h>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HWND;
typedef void* HLOCAL;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef uintptr_t ULONG_PTR;
typedef unsigned int UINT;

#define TRUE 1
#define FALSE 0
#define WINAPI

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// CreateFileA
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// Comm events, purge flags, line state
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u
#define RTS_CONTROL_DISABLE 0u
#define RTS_CONTROL_ENABLE 1u
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

// Waits
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

// Error codes that the layers set and the serial code tests
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_DEVICE_NOT_CONNECTED 1167u

// Error text and message box
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;

// The line state. Only the members that the serial code and the layers use;
// the layers keep every other line setting as the device has it.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary;
    DWORD fParity;
    DWORD fRtsControl;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    CHAR EvtChar;
};
typedef DCB* LPDCB;

struct COMSTAT {
    DWORD cbInQue;
    DWORD cbOutQue;
};
typedef COMSTAT* LPCOMSTAT;

// Opaque to the serial code; the layer behind these calls owns what it points to.
struct CRITICAL_SECTION {
    void* layer_state;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Serial and file calls
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE object);
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
BOOL SetCommMask(HANDLE port, DWORD event_mask);
BOOL GetCommMask(HANDLE port, LPDWORD event_mask);
BOOL GetCommState(HANDLE port, LPDCB line_state);
BOOL BuildCommDCBA(LPCSTR settings, LPDCB line_state);
BOOL SetCommState(HANDLE port, LPDCB line_state);
BOOL PurgeComm(HANDLE port, DWORD flags);
BOOL WaitCommEvent(HANDLE port, LPDWORD events, LPOVERLAPPED overlapped);
BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait);
// Caller relies on: what this thread has under way on the port (a read or
// write, a comm wait) ends at once as cancelled, so GetOverlappedResult then
// returns for it.
BOOL CancelIo(HANDLE file);

// Events and the lock
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initially_signalled,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD timeout_ms);
void InitializeCriticalSection(LPCRITICAL_SECTION lock);
void EnterCriticalSection(LPCRITICAL_SECTION lock);
void LeaveCriticalSection(LPCRITICAL_SECTION lock);
void DeleteCriticalSection(LPCRITICAL_SECTION lock);

// Error text and the warning box
DWORD GetLastError(void);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, void* arguments);
HLOCAL LocalFree(HLOCAL memory);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// The multimedia clock
DWORD timeGetTime(void);

#endif // _WIN32

#endif // QBX3172_PLATFORM_WIN32_H
