// Holds the end of a test program back until no thread of the process is still starting.
//
// When a process ends, Windows terminates its other threads. Wine does the same with a
// signal to each thread, and a thread that receives it before Wine has finished setting
// the thread up takes the whole process down with a segmentation fault, after every test
// has passed. googletest's Windows port starts such a thread itself: the first time the
// main thread uses googletest's per-thread state (SCOPED_TRACE, SUCCEED, a failure), it
// starts a thread that watches the main thread, and a short test ends within moments of
// that. So at exit this waits until every thread of the process is either gone or has
// been announced by the loader (DLL_THREAD_ATTACH), which happens only once the thread
// is set up and about to run its own code. Threads that run, wait or sleep are ended by
// the process's exit without harm.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdlib>

namespace {

// Threads announced by the loader and not yet ended; the main thread is not among them.
volatile LONG threadsUp = 0;

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&threadsUp);
    if (reason == DLL_THREAD_DETACH) InterlockedDecrement(&threadsUp);
}

// Threads of this process as the system lists them, starting ones included; -1 when the
// list cannot be taken.
int ThreadsOfProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// A thread is set up in well under a millisecond when the machine is idle; the bound is
// only there so that a thread stuck for another reason cannot hold the program forever.
void WaitUntilNoThreadIsStarting() {
    constexpr DWORD kBoundMs = 60'000;
    const DWORD start = GetTickCount();
    for (;;) {
        const int listed = ThreadsOfProcess();
        if (listed < 0 || listed <= 1 + threadsUp) return;
        if (GetTickCount() - start > kBoundMs) return;
        Sleep(1);
    }
}

// Registered while the program's statics are made, so it runs after every exit handler
// registered later: googletest's own state is gone by then.
const int registered = std::atexit(WaitUntilNoThreadIsStarting);

}  // namespace

// The loader calls an executable's TLS callbacks for every thread that starts or ends.
extern "C" __attribute__((section(".CRT$XLT"), used)) const PIMAGE_TLS_CALLBACK tarselThreadEvents =
    OnThreadEvent;
