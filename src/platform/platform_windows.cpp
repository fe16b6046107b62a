// Windows side of the platform layer: kernel event objects, waits, threads and sleeps,
// log files, and the lookup of host functions in the process's modules.
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "platform/windows_wait.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <atomic>
#include <cstdlib>

namespace tarsel::platform {
namespace {

HANDLE AsHandle(Event event) {
    return reinterpret_cast<HANDLE>(event);
}

// What the new thread needs; it owns and frees this block. `module` is the reference to
// this library that the thread holds while it runs (null when the library is part of the
// executable).
struct ThreadStart {
    ThreadBody body;
    void* argument;
    HMODULE module;
    std::uint32_t delayMs;
};

// The thread's last step is in kernel32: FreeLibraryAndExitThread drops the thread's
// reference to this library and ends the thread without returning into it, so a host that
// unloaded the library meanwhile unmaps it only now.
DWORD WINAPI RunThread(LPVOID parameter) {
    ThreadStart start = *static_cast<ThreadStart*>(parameter);
    std::free(parameter);
    if (start.delayMs != 0) SleepMs(start.delayMs);
    start.body(start.argument);
    if (start.module != nullptr) FreeLibraryAndExitThread(start.module, 0);
    return 0;
}

// A reference to the module that holds this code, taken on the caller's thread before the
// new thread exists, so that there is no moment when the thread runs unreferenced. No
// reference is needed (nullptr, true) when the code is part of the executable.
bool ReferenceThisModule(HMODULE& module) {
    module = nullptr;
    const auto self = reinterpret_cast<LPCWSTR>(&ReferenceThisModule);
    HMODULE found = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            self, &found) == 0) {
        return false;
    }
    if (found == GetModuleHandleW(nullptr)) return true;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, self, &module) != 0;
}

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later): a timer that expires
// on time instead of at the next tick of the system timer (15.6 ms by default).
constexpr DWORD kHighResolutionTimer = 0x00000002;
std::atomic<bool> g_highResolutionRefused{false};

// One timer per sleep: creating it costs microseconds against sleeps of milliseconds,
// and no handle outlives the sleep or the thread.
bool SleepOnHighResolutionTimer(std::uint32_t ms) {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                          TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer == nullptr) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) g_highResolutionRefused.store(true);
        return false;
    }
    LARGE_INTEGER due;
    due.QuadPart = -10'000LL * static_cast<LONGLONG>(ms);  // relative, in 100 ns units
    const bool slept = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
                       WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(timer);
    return slept;
}

}  // namespace

int WaitResultOf(std::uint32_t result, std::uint32_t objects) {
    if (result == WAIT_TIMEOUT) return kWaitTimeout;
    if (result >= WAIT_OBJECT_0 + objects) return kWaitFailed;
    return result == WAIT_OBJECT_0 ? kWaitFirst : kWaitSecond;
}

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
    return WaitResultOf(WaitForSingleObject(AsHandle(event), faults::CappedTimeout(timeoutMs)), 1);
}

// Wait-all on two auto-reset events takes both signals together or neither, so a single
// signalled event stays signalled for the next wait.
int WaitBothEvents(const Event events[2], std::uint32_t timeoutMs) {
    if (events[0] == kNoEvent || events[1] == kNoEvent) return kWaitFailed;
    const HANDLE handles[2] = {AsHandle(events[0]), AsHandle(events[1])};
    return WaitResultOf(WaitForMultipleObjects(2, handles, TRUE, faults::CappedTimeout(timeoutMs)),
                        2);
}

// Where the system has no high-resolution timers, the timer resolution is raised to 1 ms
// for the length of each sleep: the short sleeps of the acquisition then last at most a
// millisecond longer than asked, not a whole 15.6 ms tick, and the raised resolution, which
// costs the whole system power, is not left on between them.
void SleepMs(std::uint32_t ms) {
    faults::CountSleep(ms);
    if (ms == 0) {
        Sleep(0);
        return;
    }
    if (!faults::SleepFallbackForced() && !g_highResolutionRefused.load() &&
        SleepOnHighResolutionTimer(ms)) {
        return;
    }
    const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;
    Sleep(ms);
    if (raised) timeEndPeriod(1);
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
// The thread holds a reference to this library for as long as it runs (see RunThread).
bool StartDetachedThread(ThreadBody body, void* argument) {
    if (faults::Take(faults::kThreadStart)) return false;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    start->body = body;
    start->argument = argument;
    start->delayMs = faults::ThreadStartDelayMs();
    if (!ReferenceThisModule(start->module)) {
        std::free(start);
        return false;
    }
    const HMODULE module = start->module;
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, CREATE_SUSPENDED, nullptr);
    bool started = thread != nullptr;
    if (started) {
        SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
        started = ResumeThread(thread) != static_cast<DWORD>(-1);
        if (!started) TerminateThread(thread, 0);
        CloseHandle(thread);
    }
    if (!started) {
        std::free(start);
        if (module != nullptr) FreeLibrary(module);
    }
    return started;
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

void* AllocatePages(std::size_t bytes) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    return VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleasePages(void* block, std::size_t /*bytes*/) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

// The committed private regions of the address space, as the system lists them: the
// process's private commit, which Wine's memory counters leave at 0.
std::uint64_t testing::PrivateBytes() {
    std::uint64_t bytes = 0;
    MEMORY_BASIC_INFORMATION region{};
    const auto* at = static_cast<const unsigned char*>(nullptr);
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
        const auto* next =
            static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return bytes;
}

std::uint64_t testing::HeldBytes(const void* block, std::size_t bytes) {
    if (block == nullptr || bytes == 0) return 0;
    const auto* at = static_cast<const unsigned char*>(block);
    const unsigned char* const end = at + bytes;
    std::uint64_t held = 0;
    MEMORY_BASIC_INFORMATION region{};
    while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
        const auto* next =
            static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        const unsigned char* const to = next < end ? next : end;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            held += static_cast<std::uint64_t>(to - at);
        at = to;
    }
    return held;
}

namespace {

HANDLE AsFileHandle(File file) {
    return reinterpret_cast<HANDLE>(file);
}

// Shared for reading and writing, as the C run-time's streams open files: readers can
// follow a log as it grows, and a second, buffered handle to the file can be opened.
constexpr DWORD kShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool IdentityOfHandle(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file, &information) == 0) return false;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// The sector size of the volume that holds `path`, which unbuffered I/O must be aligned
// to; 4096 when the volume does not say.
std::uint32_t SectorSize(const char* path) {
    char root[MAX_PATH + 1] = {};
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    if (GetVolumePathNameA(path, root, MAX_PATH) == 0 ||
        GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) ==
            0 ||
        bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) {
        return 4096;
    }
    return bytesPerSector;
}

bool Aligned(const LogFileHandle& handle, std::uint64_t offset, const void* data,
             std::size_t bytes) {
    const std::uint64_t block = handle.alignment;
    return offset % block == 0 && bytes % block == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % block == 0;
}

// Writes everything through `file`, at `offset` on a disk file and appended on any other.
bool WriteAll(HANDLE file, bool seekable, std::uint64_t offset, const unsigned char* next,
              std::size_t bytes, DWORD& error) {
    error = ERROR_SUCCESS;
    while (bytes > 0) {
        // At most 1 GiB per call, a multiple of any sector size.
        const DWORD chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (WriteFile(file, next, chunk, &written, seekable ? &position : nullptr) == 0) {
            error = GetLastError();
            return false;
        }
        if (written == 0) return false;
        next += written;
        offset += written;
        bytes -= written;
    }
    return true;
}

// The same bytes through a buffered handle of the same file, for what an unbuffered
// handle cannot take.
bool WriteBuffered(const LogFileHandle& handle, std::uint64_t offset, const unsigned char* next,
                   std::size_t bytes) {
    HANDLE buffered = ReOpenFile(AsFileHandle(handle.file), GENERIC_WRITE, kShareMode, 0);
    if (buffered == INVALID_HANDLE_VALUE) return false;
    DWORD error = ERROR_SUCCESS;
    const bool written = WriteAll(buffered, true, offset, next, bytes, error);
    CloseHandle(buffered);
    return written;
}

// A named pipe: \\.\pipe\NAME, \\?\pipe\NAME or \\SERVER\pipe\NAME, either slash.
// Opening one, even only to ask who it is, connects to it and takes the instance that the
// log file's own open needs; a pipe is never refused as open twice, so it is not asked.
bool IsPipePath(const char* path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (!separator(path[0]) || !separator(path[1])) return false;
    const char* component = path + 2;
    while (*component != '\0' && !separator(*component)) ++component;
    if (*component == '\0') return false;
    ++component;
    static constexpr char kPipe[] = "pipe";
    for (int i = 0; i < 4; ++i) {
        if ((component[i] | 0x20) != kPipe[i]) return false;
    }
    return separator(component[4]);
}

}  // namespace

static_assert(sizeof(File) == sizeof(HANDLE));

// The file is created buffered first, which tells its kind: only a file on a disk volume
// is opened again unbuffered (pipes, the console and NUL take plain writes). Where the
// volume refuses unbuffered I/O, the buffered handle stays.
bool CreateLogFile(const char* path, LogFileHandle& handle) {
    handle = LogFileHandle{};
    if (path == nullptr) return false;
    faults::TakeFileOpen();
    HANDLE file = CreateFileA(path, GENERIC_WRITE, kShareMode, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle.seekable = GetFileType(file) == FILE_TYPE_DISK;
    if (handle.seekable && !faults::PlainFilesForced()) {
        HANDLE unbuffered = ReOpenFile(file, GENERIC_WRITE, kShareMode, FILE_FLAG_NO_BUFFERING);
        if (unbuffered != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            file = unbuffered;
            handle.direct = true;
            handle.alignment = SectorSize(path);
        }
    }
    handle.file = reinterpret_cast<File>(file);
    return true;
}

// A write to an unbuffered file that is not aligned, or that the volume refuses although
// it is, goes through a buffered handle of the same file; the bytes are the same.
bool WriteLogFile(const LogFileHandle& handle, std::uint64_t offset, const void* data,
                  std::size_t bytes) {
    if (faults::TakeFileWrite()) return false;
    if (handle.file == kNoFile || (data == nullptr && bytes != 0)) return false;
    const auto* first = static_cast<const unsigned char*>(data);
    if (handle.direct && !Aligned(handle, offset, data, bytes)) {
        return WriteBuffered(handle, offset, first, bytes);
    }
    DWORD error = ERROR_SUCCESS;
    if (WriteAll(AsFileHandle(handle.file), handle.seekable, offset, first, bytes, error)) {
        return true;
    }
    return handle.direct && error == ERROR_INVALID_PARAMETER &&
           WriteBuffered(handle, offset, first, bytes);
}

// Through the file's information rather than its file pointer, which unbuffered handles
// may only place on sector boundaries.
bool SetLogFileLength(const LogFileHandle& handle, std::uint64_t length) {
    if (handle.file == kNoFile) return false;
    if (!handle.seekable) return true;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(AsFileHandle(handle.file), FileEndOfFileInfo, &end,
                                      sizeof end) != 0;
}

void CloseLogFile(LogFileHandle& handle) {
    if (handle.file != kNoFile) CloseHandle(AsFileHandle(handle.file));
    handle.file = kNoFile;
}

bool IdentityOfFile(const LogFileHandle& handle, FileIdentity& identity) {
    return handle.file != kNoFile && IdentityOfHandle(AsFileHandle(handle.file), identity);
}

bool IdentityOfPath(const char* path, FileIdentity& identity) {
    if (path == nullptr || IsPipePath(path)) return false;
    HANDLE file = CreateFileA(path, 0, kShareMode | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool told = IdentityOfHandle(file, identity);
    CloseHandle(file);
    return told;
}

void RaiseOpenFileLimit() {}

}  // namespace tarsel::platform
