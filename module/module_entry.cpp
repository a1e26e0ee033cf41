// The module's entry routine on Windows: accepts every notice and does
// nothing else. the_port is built and torn down by static construction.
#ifdef _WIN32
#include "platform/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
