// Windows side of the platform layer: kernel event objects, waits, threads and sleeps,
// and the lookup of host functions in the process's modules.
#include "platform/faults.h"
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace tarsel::platform {
namespace {

HANDLE AsHandle(Event event) {
    return reinterpret_cast<HANDLE>(event);
}

int WaitResult(DWORD result) {
    if (result == WAIT_OBJECT_0) return kWaitFirst;
    if (result == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

// What the new thread needs; it owns and frees this block.
struct ThreadStart {
    ThreadBody body;
    void* argument;
};

DWORD WINAPI RunThread(LPVOID parameter) {
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    std::free(parameter);
    const std::uint32_t delay = faults::ThreadStartDelayMs();
    if (delay != 0) Sleep(delay);
    start.body(start.argument);
    return 0;
}

}  // namespace

static_assert(kWaitTimeout == WAIT_TIMEOUT);
static_assert(sizeof(Event) == sizeof(HANDLE));

Event CreateAutoResetEvent() {
    if (faults::Take(faults::kEventCreation)) return kNoEvent;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event == nullptr ? kNoEvent : reinterpret_cast<Event>(event);
}

void CloseEvent(Event event) {
    if (event != kNoEvent) CloseHandle(AsHandle(event));
}

bool SignalEvent(Event event) {
    return event != kNoEvent && SetEvent(AsHandle(event)) != 0;
}

int WaitEvent(Event event, std::uint32_t timeoutMs) {
    if (event == kNoEvent) return kWaitFailed;
    return WaitResult(WaitForSingleObject(AsHandle(event), faults::CappedTimeout(timeoutMs)));
}

// Wait-all on two auto-reset events takes both signals together or neither, so a single
// signalled event stays signalled for the next wait.
int WaitBothEvents(const Event events[2], std::uint32_t timeoutMs) {
    if (events[0] == kNoEvent || events[1] == kNoEvent) return kWaitFailed;
    const HANDLE handles[2] = {AsHandle(events[0]), AsHandle(events[1])};
    return WaitResult(WaitForMultipleObjects(2, handles, TRUE, faults::CappedTimeout(timeoutMs)));
}

void SleepMs(std::uint32_t ms) {
    Sleep(ms);
}

std::uint64_t MonotonicNs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

// The thread is created suspended and lowered before it runs, so its body never runs at
// normal priority; its handle is closed at once, which leaves the thread running.
bool StartDetachedThread(ThreadBody body, void* argument) {
    if (faults::Take(faults::kThreadStart)) return false;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    start->body = body;
    start->argument = argument;
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        std::free(start);
        return false;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        TerminateThread(thread, 0);
        CloseHandle(thread);
        std::free(start);
        return false;
    }
    CloseHandle(thread);
    return true;
}

// Without a module from the host, the function is looked for in the executable (the
// LabVIEW development system exports it) and then in lvrt.dll (which a built LabVIEW
// application has loaded). lvrt.dll is never loaded here: a run-time that the host did
// not load is not the memory manager that owns the host's handles.
void* FindHostSymbol(void* module, const char* name) {
    if (module != nullptr) {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
    }
    if (FARPROC found = GetProcAddress(GetModuleHandleA(nullptr), name)) {
        return reinterpret_cast<void*>(found);
    }
    HMODULE runtime = GetModuleHandleA("lvrt.dll");
    return runtime == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(runtime, name));
}

void* AllocateZeroed(std::size_t bytes) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    return std::calloc(1, bytes);
}

void Release(void* block) {
    std::free(block);
}

namespace {

HANDLE AsFileHandle(File file) { return reinterpret_cast<HANDLE>(file); }

bool IdentityOfHandle(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file, &information) == 0) return false;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                     information.nFileIndexLow;
    return true;
}

}  // namespace

static_assert(sizeof(File) == sizeof(HANDLE));

bool OpenLogFile(const char* path, LogFileHandle& handle) {
    handle = LogFileHandle{};
    if (path == nullptr) return false;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle.file = reinterpret_cast<File>(file);
    handle.seekable = GetFileType(file) == FILE_TYPE_DISK;
    return true;
}

bool WriteLogFile(const LogFileHandle& handle, std::uint64_t offset, const void* data,
                  std::size_t bytes) {
    faults::WaitWhileWritesHeld();
    if (faults::Take(faults::kFileWrite)) return false;
    const auto* next = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const DWORD chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        const BOOL done = WriteFile(AsFileHandle(handle.file), next, chunk, &written,
                                    handle.seekable ? &position : nullptr);
        if (done == 0 || written == 0) return false;
        next += written;
        offset += written;
        bytes -= written;
    }
    return true;
}

bool SetLogFileLength(const LogFileHandle& handle, std::uint64_t length) {
    if (!handle.seekable) return true;
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(length);
    HANDLE file = AsFileHandle(handle.file);
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
}

void CloseLogFile(LogFileHandle& handle) {
    if (handle.file != kNoFile) CloseHandle(AsFileHandle(handle.file));
    handle.file = kNoFile;
}

bool IdentityOfFile(const LogFileHandle& handle, FileIdentity& identity) {
    return handle.file != kNoFile && IdentityOfHandle(AsFileHandle(handle.file), identity);
}

bool IdentityOfPath(const char* path, FileIdentity& identity) {
    if (path == nullptr) return false;
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool told = IdentityOfHandle(file, identity);
    CloseHandle(file);
    return told;
}

void RaiseOpenFileLimit() {}

void* AllocateAlignedZeroed(std::size_t bytes, std::size_t alignment) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    if (bytes == 0) bytes = 1;
    void* block = _aligned_malloc(bytes, alignment);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void ReleaseAligned(void* block) {
    _aligned_free(block);
}

}  // namespace tarsel::platform
