/* Shows, without qbx3172.dll, a fault of Wine 8: after a few overlapped
 * WaitCommEvent calls, each ended cleanly, loading a DLL with a TLS directory
 * never returns and burns a whole core.
 *
 *   comm_wait_then_load.exe PORT ENDING...
 *
 * Opens PORT overlapped and configures it as the driver does (38400 8N1, raw,
 * EV_RXCHAR), then for each ENDING issues one overlapped WaitCommEvent and, if
 * Wine has not ended it itself within 200 ms (on a pty it ends each at once,
 * with error 995), ends it:
 *
 *   mask     SetCommMask(port, 0)
 *   cancel   CancelIo(port)
 *   data     one byte written to the port, which the far end sends back
 *   close    CloseHandle(port), then the port is opened again
 *
 * Then LoadLibraryA("tls_module.dll") (found beside this program) and a call
 * of its export. Prints one line per step; "loading tls_module.dll" comes
 * right before the load, "loaded" after it. Exit status 0 when every step
 * held. With no ENDING it only loads the DLL: the control run.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*count_fn)(void);

static void fail(const char* what)
{
    printf("FAIL: %s: error %lu\n", what, (unsigned long)GetLastError());
    fflush(stdout);
    exit(1);
}

static HANDLE open_port(const char* name)
{
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\%s", name);
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE)
        fail("CreateFileA");
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        fail("GetCommState");
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(port, &dcb))
        fail("SetCommState");
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 1000};
    if (!SetCommTimeouts(port, &timeouts))
        fail("SetCommTimeouts");
    if (!PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT))
        fail("PurgeComm");
    if (!SetCommMask(port, EV_RXCHAR))
        fail("SetCommMask");
    return port;
}

/* Writes one byte and waits until it has gone out. */
static void send_byte(HANDLE port)
{
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD done = 0;
    if (!WriteFile(port, "x", 1, &done, &ov) && GetLastError() != ERROR_IO_PENDING)
        fail("WriteFile");
    if (!GetOverlappedResult(port, &ov, &done, TRUE) || done != 1)
        fail("GetOverlappedResult of the write");
    CloseHandle(ov.hEvent);
}

static const char* const endings[] = {"mask", "cancel", "data", "close"};

/* Ends a pending comm wait the given way. */
static void end_wait(HANDLE port, const char* ending)
{
    if (strcmp(ending, "mask") == 0) {
        if (!SetCommMask(port, 0))
            fail("SetCommMask(0)");
    } else if (strcmp(ending, "cancel") == 0) {
        if (!CancelIo(port))
            fail("CancelIo");
    } else if (strcmp(ending, "data") == 0) {
        send_byte(port);
    } else if (!CloseHandle(port)) {
        fail("CloseHandle");
    }
}

/* After a wait ended that way: the port open and armed again. */
static void rearm(HANDLE* port, const char* name, const char* ending)
{
    if (strcmp(ending, "close") == 0) {
        *port = open_port(name);
        return;
    }
    if (!PurgeComm(*port, PURGE_RXCLEAR) || !SetCommMask(*port, EV_RXCHAR))
        fail("PurgeComm and SetCommMask");
}

int main(int argc, char** argv)
{
    if (argc < 2)
        fail("usage: comm_wait_then_load.exe PORT ENDING...");
    const char* name = argv[1];
    for (int i = 2; i < argc; ++i) {
        size_t k = 0;
        while (k < sizeof endings / sizeof endings[0] && strcmp(argv[i], endings[k]) != 0)
            ++k;
        if (k == sizeof endings / sizeof endings[0])
            fail(argv[i]);
    }
    HANDLE port = argc > 2 ? open_port(name) : INVALID_HANDLE_VALUE;
    for (int i = 2; i < argc; ++i) {
        const char* ending = argv[i];
        OVERLAPPED ov;
        memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        DWORD mask = 0;
        if (WaitCommEvent(port, &mask, &ov))
            fail("WaitCommEvent completed at once");
        if (GetLastError() != ERROR_IO_PENDING)
            fail("WaitCommEvent");
        // On a pty Wine ends the wait itself at once, with error 995.
        BOOL pending = WaitForSingleObject(ov.hEvent, 200) == WAIT_TIMEOUT;
        if (pending)
            end_wait(port, ending);
        if (WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0)
            fail("the wait did not end");
        DWORD done = 0;
        BOOL ok = GetOverlappedResult(port, &ov, &done, FALSE);
        printf("wait %d ended by %s: %s %lu, mask %lu\n", i - 1, pending ? ending : "itself",
               ok ? "done" : "error", ok ? 0ul : (unsigned long)GetLastError(),
               (unsigned long)mask);
        fflush(stdout);
        CloseHandle(ov.hEvent);
        if (pending)
            rearm(&port, name, ending);
    }
    printf("loading tls_module.dll\n");
    fflush(stdout);
    HMODULE module = LoadLibraryA("tls_module.dll");
    if (!module)
        fail("LoadLibraryA(tls_module.dll)");
    count_fn count = (count_fn)(void*)GetProcAddress(module, "tls_module_count");
    if (!count)
        fail("GetProcAddress(tls_module_count)");
    if (count() != 1 || count() != 2)
        fail("the thread-local counter");
    printf("loaded\n");
    fflush(stdout);
    FreeLibrary(module);
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    return 0;
}
