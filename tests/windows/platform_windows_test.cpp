// The Windows platform layer on the kernel's own objects: its events are plain auto-reset
// event handles that any Win32 code (the device library) can signal, a wait-all that
// reports either object's index succeeded, its thread runs one step below normal priority, and host functions are looked up in the named module, then
// the executable, then an lvrt.dll that the process has loaded, never one it loads itself.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "platform/platform.h"
#include "platform/windows_wait.h"

// Exported by this executable and by the stand-in lvrt.dll, to show which one wins.
extern "C" __declspec(dllexport) int TarselHostProbe() {
    return 1;
}

namespace tarsel::platform {
namespace {

TEST(WindowsPlatform, EventsAreAutoResetKernelEventsThatStartUnsignalled) {
    const Event event = CreateAutoResetEvent();
    ASSERT_NE(event, kNoEvent);
    HANDLE handle = reinterpret_cast<HANDLE>(event);
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Signalled the way the device library does it, consumed by the driver's wait.
    ASSERT_NE(SetEvent(handle), 0);
    EXPECT_EQ(WaitEvent(event, 30000), kWaitFirst);
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // And the other way round: one signal, one wait, then reset.
    ASSERT_TRUE(SignalEvent(event));
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseEvent(event);
}

// A wait-all on two objects may return the index of either once both are signalled; only
// an index outside the wait, an abandoned object or a failure is a failed wait.
TEST(WindowsPlatform, WaitResultsOfOneAndTwoObjects) {
    struct Case {
        DWORD result;
        std::uint32_t objects;
        int expected;
    };
    const Case cases[] = {
        {WAIT_OBJECT_0, 1, kWaitFirst},
        {WAIT_OBJECT_0 + 1, 1, kWaitFailed},
        {WAIT_OBJECT_0, 2, kWaitFirst},
        {WAIT_OBJECT_0 + 1, 2, kWaitSecond},
        {WAIT_OBJECT_0 + 2, 2, kWaitFailed},
        {WAIT_ABANDONED_0, 2, kWaitFailed},
        {WAIT_ABANDONED_0 + 1, 2, kWaitFailed},
        {WAIT_TIMEOUT, 2, kWaitTimeout},
        {WAIT_FAILED, 2, kWaitFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaitResultOf(c.result, c.objects), c.expected)
            << "result " << c.result << " of " << c.objects;
    }
}

TEST(WindowsPlatform, ThreadBodyRunsOneStepBelowNormalPriority) {
    struct Seen {
        HANDLE done;
        std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    } seen;
    seen.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(seen.done, nullptr);
    ASSERT_TRUE(StartDetachedThread(
        [](void* raw) {
            auto* s = static_cast<Seen*>(raw);
            s->priority.store(GetThreadPriority(GetCurrentThread()));
            SetEvent(s->done);
        },
        &seen));
    ASSERT_EQ(WaitForSingleObject(seen.done, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(seen.priority.load(), THREAD_PRIORITY_BELOW_NORMAL);
    CloseHandle(seen.done);
}

std::string FakeRunTimeDirectory() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string directory(path, length);
    directory.erase(directory.find_last_of("\\/") + 1);
    return directory + "fake-lvrt";
}

void* ProcIn(HMODULE module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

TEST(WindowsPlatform, HostSymbolsComeFromTheNamedModuleThenTheExecutableThenALoadedLvrt) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(FindHostSymbol(kernel, "GetTickCount"), ProcIn(kernel, "GetTickCount"));
    EXPECT_EQ(FindHostSymbol(kernel, "DSSetHandleSize"), nullptr);

    // No host module, nothing in the executable, no run-time loaded: nothing found. An
    // lvrt.dll is on the DLL search path, and the lookup has still not loaded it.
    const std::string directory = FakeRunTimeDirectory();
    ASSERT_NE(SetDllDirectoryA(directory.c_str()), 0);
    ASSERT_EQ(GetModuleHandleA("lvrt.dll"), nullptr);
    EXPECT_EQ(FindHostSymbol(nullptr, "DSSetHandleSize"), nullptr);
    EXPECT_EQ(GetModuleHandleA("lvrt.dll"), nullptr);

    HMODULE runTime = LoadLibraryA("lvrt.dll");
    SetDllDirectoryA(nullptr);
    ASSERT_NE(runTime, nullptr) << directory << ": error " << GetLastError();
    EXPECT_EQ(FindHostSymbol(nullptr, "DSSetHandleSize"), ProcIn(runTime, "DSSetHandleSize"));
    // The executable comes first when both have the function.
    HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(ProcIn(self, "TarselHostProbe"), nullptr);
    EXPECT_EQ(FindHostSymbol(nullptr, "TarselHostProbe"), ProcIn(self, "TarselHostProbe"));
    EXPECT_NE(FindHostSymbol(nullptr, "TarselHostProbe"), ProcIn(runTime, "TarselHostProbe"));
    FreeLibrary(runTime);
}

// The driver's own lookup, when the host names a module that lacks the function: the
// search goes on as when no module is named, down to a loaded lvrt.dll.
TEST(WindowsPlatform, ANamedModuleWithoutTheHostFunctionFallsBackToALoadedRunTime) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    ASSERT_EQ(GetModuleHandleA("lvrt.dll"), nullptr);
    SetLVRTModule(kernel);
    EXPECT_EQ(host::FindSetHandleSize(), nullptr);

    const std::string directory = FakeRunTimeDirectory();
    ASSERT_NE(SetDllDirectoryA(directory.c_str()), 0);
    HMODULE runTime = LoadLibraryA("lvrt.dll");
    SetDllDirectoryA(nullptr);
    ASSERT_NE(runTime, nullptr) << directory << ": error " << GetLastError();
    // A lookup that found nothing is made again at the next report.
    EXPECT_EQ(reinterpret_cast<void*>(host::FindSetHandleSize()), ProcIn(runTime, "DSSetHandleSize"));
    SetLVRTModule(nullptr);
    FreeLibrary(runTime);
}

}  // namespace
}  // namespace tarsel::platform
