// Injected faults: per kind, a number of calls to let pass and a number to fail.
#include "platform/faults.h"

#include <atomic>

#include "platform/platform.h"
#include "platform/testing.h"

namespace tarsel::platform {

namespace {

struct Fault {
    std::atomic<int> skip{0};
    std::atomic<int> count{0};
};

Fault g_faults[faults::kKinds];
std::atomic<std::uint32_t> g_waitCapMs{0};
std::atomic<std::uint32_t> g_threadStartDelayMs{0};
std::atomic<int> g_threadStartDelaySkip{0};
std::atomic<bool> g_plainFiles{false};
std::atomic<bool> g_sleepFallback{false};
std::atomic<bool> g_holdWrites{false};
std::atomic<int> g_holdNextWrites{0};
std::atomic<int> g_heldWrites{0};
// Raised by each release, so that a write held by count waits for the release only.
std::atomic<unsigned> g_writeReleases{0};
std::atomic<bool> g_holdOpens{false};
std::atomic<int> g_heldOpens{0};
// Milliseconds each thread has asked SleepMs for, and the longest single sleep since the
// thread last asked for it.
thread_local std::uint64_t t_sleptMs = 0;
thread_local std::uint32_t t_longestSleepMs = 0;

// Takes one from a counter that is above zero; false when it is zero.
bool TakeOne(std::atomic<int>& counter) {
    int left = counter.load();
    while (left > 0) {
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void Arm(faults::Kind kind, int count, int skip) {
    g_faults[kind].count.store(0);
    g_faults[kind].skip.store(skip);
    g_faults[kind].count.store(count);
}

}  // namespace

namespace faults {

bool Take(Kind kind) {
    Fault& fault = g_faults[kind];
    if (fault.count.load() == 0) return false;
    if (TakeOne(fault.skip)) return false;
    return TakeOne(fault.count);
}

std::uint32_t CappedTimeout(std::uint32_t timeoutMs) {
    const std::uint32_t cap = g_waitCapMs.load();
    return (cap != 0 && cap < timeoutMs) ? cap : timeoutMs;
}

std::uint32_t ThreadStartDelayMs() {
    if (TakeOne(g_threadStartDelaySkip)) return 0;
    return g_threadStartDelayMs.load();
}

bool PlainFilesForced() {
    return g_plainFiles.load();
}

bool SleepFallbackForced() {
    return g_sleepFallback.load();
}

// A held write polls for its release: only tests hold writes, and a millisecond's delay
// after the release does not matter to them.
bool TakeFileWrite() {
    const unsigned releases = g_writeReleases.load();
    if (g_holdWrites.load() || TakeOne(g_holdNextWrites)) {
        g_heldWrites.fetch_add(1);
        while (g_writeReleases.load() == releases) SleepMs(1);
        g_heldWrites.fetch_sub(1);
    }
    return Take(kFileWrite);
}

void CountSleep(std::uint32_t ms) {
    t_sleptMs += ms;
    if (ms > t_longestSleepMs) t_longestSleepMs = ms;
}

void TakeFileOpen() {
    if (!g_holdOpens.load()) return;
    g_heldOpens.fetch_add(1);
    while (g_holdOpens.load()) SleepMs(1);
    g_heldOpens.fetch_sub(1);
}

}  // namespace faults

namespace testing {
void FailEventCreations(int count, int skip) {
    Arm(faults::kEventCreation, count, skip);
}
void FailThreadStarts(int count, int skip) {
    Arm(faults::kThreadStart, count, skip);
}
void FailAllocations(int count, int skip) {
    Arm(faults::kAllocation, count, skip);
}
void SetWaitCapMs(std::uint32_t capMs) {
    g_waitCapMs.store(capMs);
}
void DelayThreadStarts(std::uint32_t ms, int skip) {
    g_threadStartDelaySkip.store(skip);
    g_threadStartDelayMs.store(ms);
}
void FailFileWrites(int count, int skip) {
    Arm(faults::kFileWrite, count, skip);
}
void ForcePlainFiles(bool plain) {
    g_plainFiles.store(plain);
}
void ForceSleepFallback(bool fallback) {
    g_sleepFallback.store(fallback);
}
void HoldFileWrites(bool hold) {
    g_holdWrites.store(hold);
    if (!hold) ReleaseFileWrites();
}
void HoldNextFileWrites(int count) {
    g_holdNextWrites.store(count);
}
void ReleaseFileWrites() {
    g_holdNextWrites.store(0);
    g_writeReleases.fetch_add(1);
}
int HeldFileWrites() {
    return g_heldWrites.load();
}
void HoldFileOpens(bool hold) {
    g_holdOpens.store(hold);
}
int HeldFileOpens() {
    return g_heldOpens.load();
}
std::uint64_t SleptMs() {
    return t_sleptMs;
}
std::uint32_t TakeLongestSleepMs() {
    const std::uint32_t longest = t_longestSleepMs;
    t_longestSleepMs = 0;
    return longest;
}
void ResetFaults() {
    for (Fault& fault : g_faults) {
        fault.count.store(0);
        fault.skip.store(0);
    }
    g_waitCapMs.store(0);
    g_threadStartDelayMs.store(0);
    g_threadStartDelaySkip.store(0);
    g_plainFiles.store(false);
    g_sleepFallback.store(false);
    g_holdWrites.store(false);
    ReleaseFileWrites();
    g_holdOpens.store(false);
}
}  // namespace testing

}  // namespace tarsel::platform
