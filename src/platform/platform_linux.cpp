// Linux side of the platform layer: events are eventfd descriptors in counter mode, waits
// are poll(2), threads are detached pthreads.
#include "platform/platform.h"

#include "platform/faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace tarsel::platform {

namespace {

bool IsValid(Event event) { return event >= 0 && event <= 0x7FFFFFFF; }

int ToFd(Event event) { return static_cast<int>(event); }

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
};

void* ThreadTrampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    // One step below normal: a nice value one higher than the process's own. Linux keeps
    // nice values per thread, so this touches this thread only.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + 1);
    const std::uint32_t delay = faults::ThreadStartDelayMs();
    if (delay != 0) SleepMs(delay);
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
    if (faults::Take(faults::kThreadStart)) return false;
    auto* start = new (std::nothrow) ThreadStart{body, argument};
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

void Release(void* block) { std::free(block); }

bool OpenLogFile(const char* path, LogFileHandle& handle) {
    handle = LogFileHandle{};
    if (path == nullptr) return false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat status {};
    handle.file = fd;
    handle.seekable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    return true;
}

bool WriteLogFile(const LogFileHandle& handle, std::uint64_t offset, const void* data,
                  std::size_t bytes) {
    faults::WaitWhileWritesHeld();
    if (faults::Take(faults::kFileWrite)) return false;
    const int fd = static_cast<int>(handle.file);
    const auto* next = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t written = handle.seekable
                                    ? pwrite(fd, next, bytes, static_cast<off_t>(offset))
                                    : write(fd, next, bytes);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        offset += static_cast<std::uint64_t>(written);
        bytes -= static_cast<std::size_t>(written);
    }
    return true;
}

bool SetLogFileLength(const LogFileHandle& handle, std::uint64_t length) {
    if (!handle.seekable) return true;
    return ftruncate(static_cast<int>(handle.file), static_cast<off_t>(length)) == 0;
}

void CloseLogFile(LogFileHandle& handle) {
    if (handle.file != kNoFile) close(static_cast<int>(handle.file));
    handle.file = kNoFile;
}

namespace {
FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}
}  // namespace

bool IdentityOfFile(const LogFileHandle& handle, FileIdentity& identity) {
    struct stat status {};
    if (handle.file == kNoFile || fstat(static_cast<int>(handle.file), &status) != 0) return false;
    identity = IdentityOf(status);
    return true;
}

bool IdentityOfPath(const char* path, FileIdentity& identity) {
    struct stat status {};
    if (path == nullptr || stat(path, &status) != 0) return false;
    identity = IdentityOf(status);
    return true;
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void* AllocateAlignedZeroed(std::size_t bytes, std::size_t alignment) {
    if (faults::Take(faults::kAllocation)) return nullptr;
    void* block = nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (bytes == 0) bytes = 1;
    if (posix_memalign(&block, alignment, bytes) != 0) return nullptr;
    std::memset(block, 0, bytes);
    return block;
}

void ReleaseAligned(void* block) { std::free(block); }

}  // namespace tarsel::platform
