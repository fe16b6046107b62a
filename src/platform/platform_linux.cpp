// Linux side of the platform layer: events are eventfd descriptors in counter mode, waits
// are poll(2), threads are detached pthreads.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARSEL_ADDRESS_SANITIZER 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define TARSEL_ADDRESS_SANITIZER 1
#endif
#if defined(TARSEL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace tarsel::platform {

namespace {

bool IsValid(Event event) {
    return event >= 0 && event <= 0x7FFFFFFF;
}

int ToFd(Event event) {
    return static_cast<int>(event);
}

// Reads the counter, which resets it: any number of signals before count as one.
bool Consume(Event event) {
    std::uint64_t value = 0;
    return read(ToFd(event), &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// Polls the descriptors for readability until all are ready or the deadline passes.
// Returns 1 when all are ready, 0 on time-out, -1 on failure.
int PollAll(pollfd* fds, int count, std::uint64_t deadlineNs) {
    for (;;) {
        int pending = 0;
        pollfd waiting[2];
        for (int i = 0; i < count; ++i) {
            fds[i].revents = 0;
            pollfd probe{fds[i].fd, POLLIN, 0};
            if (poll(&probe, 1, 0) < 0 && errno != EINTR) return -1;
            if ((probe.revents & (POLLERR | POLLNVAL)) != 0) return -1;
            if ((probe.revents & POLLIN) == 0) waiting[pending++] = probe;
        }
        if (pending == 0) return 1;
        const std::uint64_t now = MonotonicNs();
        if (now >= deadlineNs) return 0;
        const std::uint64_t leftMs = (deadlineNs - now + 999'999) / 1'000'000;
        const int result = poll(waiting, static_cast<nfds_t>(pending), static_cast<int>(leftMs));
        if (result < 0 && errno != EINTR) return -1;
        for (int i = 0; i < pending; ++i) {
            if ((waiting[i].revents & (POLLERR | POLLNVAL)) != 0) return -1;
        }
    }
}

struct ThreadStart {
    ThreadBody body;
    void* argument;
    std::uint32_t delayMs;
};

std::atomic<bool> g_libraryPinned{false};

// Marks the shared library that holds this code as never to be unloaded, so that a host's
// dlclose cannot unmap the code of a thread it started. glibc offers no way for a thread to
// drop its last reference to its own library and end without returning into it, so the
// mark is for good, and it is made only when the first thread starts: a host that never
// starts one can still unload and load the library afresh. Nothing to do when the code is
// part of the executable.
bool PinThisLibrary() {
    if (g_libraryPinned.load()) return true;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&PinThisLibrary), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr || map->l_name == nullptr) {
        return false;
    }
    if (map->l_name[0] != '\0') {
        void* self = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (self == nullptr) return false;
        dlclose(self);  // drops the reference this dlopen took; the mark stays
    }
    g_libraryPinned.store(true);
    return true;
}

void* ThreadTrampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    // One step below normal: a nice value one higher than the process's own. Linux keeps
    // nice values per thread, so this touches this thread only.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + 1);
    if (start.delayMs != 0) SleepMs(start.delayMs);
    start.body(start.argument);
    return nullptr;
}

}  // namespace

Event CreateAutoResetEvent() {
    if (faults::Take(faults::kEventCreation)) return kNoEvent;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? kNoEvent : static_cast<Event>(fd);
}

void CloseEvent(Event event) {
    if (IsValid(event)) close(ToFd(event));
}

bool SignalEvent(Event event) {
    if (!IsValid(event)) return false;
    const std::uint64_t one = 1;
    return write(ToFd(event), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

int WaitEvent(Event event, std::uint32_t timeoutMs) {
    if (!IsValid(event)) return kWaitFailed;
    pollfd fd{ToFd(event), POLLIN, 0};
    const std::uint64_t deadline = MonotonicNs() + faults::CappedTimeout(timeoutMs) * 1'000'000ull;
    const int ready = PollAll(&fd, 1, deadline);
    if (ready < 0) return kWaitFailed;
    if (ready == 0) return kWaitTimeout;
    return Consume(event) ? kWaitFirst : kWaitFailed;
}

int WaitBothEvents(const Event events[2], std::uint32_t timeoutMs) {
    if (events == nullptr || !IsValid(events[0]) || !IsValid(events[1])) return kWaitFailed;
    pollfd fds[2] = {{ToFd(events[0]), POLLIN, 0}, {ToFd(events[1]), POLLIN, 0}};
    const std::uint64_t deadline = MonotonicNs() + faults::CappedTimeout(timeoutMs) * 1'000'000ull;
    const int ready = PollAll(fds, 2, deadline);
    if (ready < 0) return kWaitFailed;
    if (ready == 0) return kWaitTimeout;
    // Both are signalled: consume both, as a wait-all on two auto-reset events does.
    const bool first = Consume(events[0]);
    const bool second = Consume(events[1]);
    return (first && second) ? kWaitFirst : kWaitFailed;
}

void SleepMs(std::uint32_t ms) {
    faults::CountSleep(ms);
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

bool StartDetachedThread(ThreadBody body, void* argument) {
    if (faults::Take(faults::kThreadStart) || !PinThisLibrary()) return false;
    auto* start = new (std::nothrow) ThreadStart{body, argument, faults::ThreadStartDelayMs()};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, ThreadTrampoline, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        return false;
    }
    return true;
}

void* FindHostSymbol(void* module, const char* name) {
    if (name == nullptr) return nullptr;
    return dlsym(module != nullptr ? module : RTLD_DEFAULT, name);
}

void* AllocateZeroed(std::size_t bytes) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void Release(void* block) {
    std::free(block);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(TARSEL_ADDRESS_SANITIZER)
// Under AddressSanitizer a block's mapping runs a page on, and everything past its bytes
// is poisoned: a read or write beyond a block's end is reported as on the heap, rather
// than landing in the mapping next to it.
constexpr std::size_t kGuardBytes = 4096;
#else
constexpr std::size_t kGuardBytes = 0;
#endif

// The length mapped for a block of bytes: blocks of a huge page or more are mapped in whole
// huge pages, so that the system places them on a huge page's boundary.
std::size_t MappedLength(std::size_t bytes) {
    // A size no mapping can have stays one: its mapping fails.
    if (bytes > SIZE_MAX - kGuardBytes - 1) return SIZE_MAX;
    const std::size_t length = (bytes == 0 ? 1 : bytes) + kGuardBytes;
    if (length < kHugePage || length > SIZE_MAX - kHugePage) return length;
    return (length + kHugePage - 1) / kHugePage * kHugePage;
}

void PoisonBeyond(void* block, std::size_t bytes) {
#if defined(TARSEL_ADDRESS_SANITIZER)
    ASAN_POISON_MEMORY_REGION(static_cast<unsigned char*>(block) + bytes,
                              MappedLength(bytes) - bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

// The poison goes before the unmap: a later mapping at the same addresses starts clean.
void UnpoisonAll(void* block, std::size_t bytes) {
#if defined(TARSEL_ADDRESS_SANITIZER)
    ASAN_UNPOISON_MEMORY_REGION(block, MappedLength(bytes));
#else
    (void)block;
    (void)bytes;
#endif
}

void* MapAnonymous(std::size_t length) {
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

}  // namespace

void* AllocatePages(std::size_t bytes) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    // A block of a huge page or more starts at a huge page's boundary and asks for huge
    // pages where the system gives them (transparent huge pages, "madvise" or "always"):
    // the staging queue's slots, whose every page a direct write pins, take a 512th of the
    // pinning. Only its whole huge pages ask: a last part smaller than one stays in small
    // pages, so that the block takes no more memory than its bytes once touched. The
    // mapping runs on to the next huge page's boundary (never touched); ReleasePages unmaps
    // the same length.
    const std::size_t length = MappedLength(bytes);
    if (length < kHugePage || length > SIZE_MAX - kHugePage) {
        void* block = MapAnonymous(length);
        if (block != nullptr) PoisonBeyond(block, bytes);
        return block;
    }
    void* block = MapAnonymous(length);
    if (block == nullptr) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(block);
    if (start % kHugePage != 0) {
        // A system that does not place it so: map a huge page more and cut the mapping to
        // the boundary.
        munmap(block, length);
        block = MapAnonymous(length + kHugePage);
        if (block == nullptr) return nullptr;
        const auto raw = reinterpret_cast<std::uintptr_t>(block);
        start = (raw + kHugePage - 1) / kHugePage * kHugePage;
        if (start != raw) munmap(block, start - raw);
        if (raw + kHugePage != start) {
            munmap(reinterpret_cast<void*>(start + length), raw + kHugePage - start);
        }
    }
    // A refusal (no transparent huge pages here) is no error: small pages, as before.
    madvise(reinterpret_cast<void*>(start), bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    PoisonBeyond(reinterpret_cast<void*>(start), bytes);
    return reinterpret_cast<void*>(start);
}

void ReleasePages(void* block, std::size_t bytes) {
    if (block == nullptr) return;
    UnpoisonAll(block, bytes);
    munmap(block, MappedLength(bytes));
}

std::uint64_t testing::PrivateBytes() {
    std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (rollup == nullptr) return 0;
    std::uint64_t kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, rollup) != nullptr) {
        unsigned long long value = 0;
        // Anonymous memory only: the pages of mapped files (the program's own code among
        // them) come and go as the system reclaims them, whatever the process does.
        if (std::sscanf(line, "Anonymous: %llu", &value) == 1 ||
            std::sscanf(line, "Swap: %llu", &value) == 1) {
            kib += value;
        }
    }
    std::fclose(rollup);
    return kib * 1024;
}

std::uint64_t testing::HeldBytes(const void* block, std::size_t bytes) {
    if (block == nullptr || bytes == 0) return 0;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start / page * page;
    const std::uintptr_t end = start + bytes;
    std::uint64_t held = 0;
    unsigned char resident[256];
    // In pieces of 256 pages; a piece no longer mapped holds nothing.
    for (std::uintptr_t at = first; at < end; at += sizeof resident * page) {
        const std::uintptr_t length =
            end - at < sizeof resident * page ? end - at : sizeof resident * page;
        if (mincore(reinterpret_cast<void*>(at), length, resident) != 0) continue;
        for (std::uintptr_t i = 0; i * page < length; ++i) {
            if ((resident[i] & 1) == 0) continue;
            const std::uintptr_t from = at + i * page < start ? start : at + i * page;
            const std::uintptr_t to = at + (i + 1) * page > end ? end : at + (i + 1) * page;
            held += to - from;
        }
    }
    return held;
}

namespace {

int ToDescriptor(File file) {
    return static_cast<int>(file);
}

// Turns direct I/O on or off for an open descriptor; false when the kernel refuses.
bool SetDirect(int fd, bool direct) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = direct ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool IsDirect(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// The direct-I/O block of an open file: the larger of its buffer and offset alignments
// where the kernel tells them (statx), 4096 where it cannot. 0 when the file takes no
// direct I/O: the kernel says so, or the file lives in memory (tmpfs, which since Linux
// 6.6 accepts O_DIRECT and goes through the page cache all the same).
std::uint32_t DirectAlignment(int fd) {
    struct statfs volume {};
    if (fstatfs(fd, &volume) == 0 && volume.f_type == TMPFS_MAGIC) return 0;
#if defined(STATX_DIOALIGN)
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &status) == 0 &&
        (status.stx_mask & STATX_DIOALIGN) != 0) {
        if (status.stx_dio_offset_align == 0) return 0;
        return status.stx_dio_mem_align > status.stx_dio_offset_align ? status.stx_dio_mem_align
                                                                      : status.stx_dio_offset_align;
    }
#else
    (void)fd;
#endif
    return 4096;
}

bool Aligned(const LogFileHandle& handle, std::uint64_t offset, const void* data,
             std::size_t bytes) {
    const std::uint64_t block = handle.alignment;
    return offset % block == 0 && bytes % block == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % block == 0;
}

// The signals a log file's write or cut can raise, each of which ends the process unless
// the host handles it: SIGPIPE (a pipe or socket whose reader has gone), SIGXFSZ (past the
// file-size limit, RLIMIT_FSIZE) and SIGTTOU (a terminal written from a background job
// while the terminal stops such writes: it would stop the whole process group). The host
// owns its signal dispositions, so none is changed: the three are blocked on the calling
// thread for the call only, and a SIGPIPE or SIGXFSZ that the call raised is taken back,
// so that the call only fails (EPIPE, EFBIG), as on a full disk. A blocked SIGTTOU is not
// raised at all: the terminal takes the write.
struct WriteSignalsBlocked {
    sigset_t blocked;
    sigset_t before;
    sigset_t pendingBefore;
};

void BlockWriteSignals(WriteSignalsBlocked& guard) {
    sigemptyset(&guard.blocked);
    sigaddset(&guard.blocked, SIGPIPE);
    sigaddset(&guard.blocked, SIGXFSZ);
    sigaddset(&guard.blocked, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &guard.blocked, &guard.before);
    if (sigpending(&guard.pendingBefore) != 0) sigfillset(&guard.pendingBefore);
}

void TakeBackSignal(const WriteSignalsBlocked& guard, int signal) {
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, signal) != 1 ||
        sigismember(&guard.pendingBefore, signal) == 1) {
        return;
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const timespec none{};
    while (sigtimedwait(&one, nullptr, &none) < 0 && errno == EINTR) {
    }
}

void RestoreWriteSignals(const WriteSignalsBlocked& guard) {
    const int error = errno;
    TakeBackSignal(guard, SIGPIPE);
    TakeBackSignal(guard, SIGXFSZ);
    pthread_sigmask(SIG_SETMASK, &guard.before, nullptr);
    errno = error;
}

// Writes everything, at `offset` on a seekable file and appended on any other. A direct
// write that the file system refuses although it is aligned (some refuse only at the
// first write) turns direct I/O off for good and is made again through the page cache.
bool WriteAll(const LogFileHandle& handle, std::uint64_t offset, const unsigned char* next,
              std::size_t bytes) {
    const int fd = ToDescriptor(handle.file);
    while (bytes > 0) {
        const ssize_t written = handle.seekable
                                    ? pwrite(fd, next, bytes, static_cast<off_t>(offset))
                                    : write(fd, next, bytes);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EINVAL && IsDirect(fd) && SetDirect(fd, false)) continue;
        if (written <= 0) return false;
        next += written;
        offset += static_cast<std::uint64_t>(written);
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

// O_DIRECT is asked for only where the path is a regular file or not there yet; tmpfs
// (before Linux 6.6) and some others refuse it at open (EINVAL), and the file is opened
// again without it. A named pipe is never opened with it: the kernel refuses the flag
// there only after the open has met the reader, whose read then ends at once, and a pipe
// that takes the flag turns into packet mode. Whatever the path turns out to be once
// open, only a regular file keeps the flag.
bool CreateLogFile(const char* path, LogFileHandle& handle) {
    handle = LogFileHandle{};
    if (path == nullptr) return false;
    faults::TakeFileOpen();
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    struct stat existing {};
    const bool mayBeDirect =
        !faults::PlainFilesForced() && (stat(path, &existing) != 0 || S_ISREG(existing.st_mode));
    int fd = mayBeDirect ? open(path, kFlags | O_DIRECT, 0666) : -1;
    if (fd < 0) fd = open(path, kFlags, 0666);
    if (fd < 0) return false;
    handle.file = fd;
    struct stat status {};
    handle.seekable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (IsDirect(fd)) {
        const std::uint32_t alignment = handle.seekable ? DirectAlignment(fd) : 0;
        if (alignment != 0) {
            handle.direct = true;
            handle.alignment = alignment;
        } else if (!SetDirect(fd, false)) {
            CloseLogFile(handle);
            return false;
        }
    }
    return true;
}

// A write to a direct file that is not aligned (the caller's slip, or a short write's
// rest) is made through the page cache for this call; the bytes are the same.
bool WriteLogFile(const LogFileHandle& handle, std::uint64_t offset, const void* data,
                  std::size_t bytes) {
    if (faults::TakeFileWrite()) return false;
    if (handle.file == kNoFile || (data == nullptr && bytes != 0)) return false;
    const auto* first = static_cast<const unsigned char*>(data);
    const int fd = ToDescriptor(handle.file);
    WriteSignalsBlocked guard;
    BlockWriteSignals(guard);
    bool written = false;
    if (!handle.direct || Aligned(handle, offset, data, bytes) || !IsDirect(fd)) {
        written = WriteAll(handle, offset, first, bytes);
    } else if (SetDirect(fd, false)) {
        written = WriteAll(handle, offset, first, bytes);
        SetDirect(fd, true);
    }
    RestoreWriteSignals(guard);
    return written;
}

// A length past the file-size limit raises SIGXFSZ as a write does.
bool SetLogFileLength(const LogFileHandle& handle, std::uint64_t length) {
    if (handle.file == kNoFile) return false;
    if (!handle.seekable) return true;
    WriteSignalsBlocked guard;
    BlockWriteSignals(guard);
    const bool cut = ftruncate(ToDescriptor(handle.file), static_cast<off_t>(length)) == 0;
    RestoreWriteSignals(guard);
    return cut;
}

void CloseLogFile(LogFileHandle& handle) {
    if (handle.file != kNoFile) close(ToDescriptor(handle.file));
    handle.file = kNoFile;
}

bool IdentityOfFile(const LogFileHandle& handle, FileIdentity& identity) {
    struct stat status {};
    if (handle.file == kNoFile || fstat(ToDescriptor(handle.file), &status) != 0) return false;
    identity = IdentityOf(status);
    return true;
}

bool IdentityOfPath(const char* path, FileIdentity& identity) {
    struct stat status {};
    if (path == nullptr || stat(path, &status) != 0) return false;
    identity = IdentityOf(status);
    return true;
}

// An unlimited hard limit cannot be the soft limit for descriptors; the kernel's own
// ceiling (fs.nr_open) is used then.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 || wanted != RLIM_INFINITY) return;
    const int fd = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[32] = {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return;
    limit.rlim_cur = static_cast<rlim_t>(std::strtoull(text, nullptr, 10));
    if (limit.rlim_cur != 0) setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarsel::platform
