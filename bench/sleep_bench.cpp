// How long the platform's SleepMs(1, 2, 5, 10) lasts: mean, p99 and max over back-to-back
// sleeps, as the acquisition's loops make them. On Windows also the fallback path (for
// systems without high-resolution timers), measured, and two computed figures: what a
// plain Sleep gives at the system timer's default 15.625 ms tick, and at the 1 ms tick
// that the fallback asks for. Under Wine the measured rows are Wine's, whose sleeps follow
// the host's clock; the computed rows are what real Windows does with its tick.
// Usage: bench_sleep [samples per length, default 200]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

namespace platform = tarsel::platform;

constexpr std::uint32_t kLengthsMs[] = {1, 2, 5, 10};

struct Sample {
    double sleptNs;  // from the call to its return
    double gapNs;    // from the previous sleep's return to this call
};

std::vector<Sample> Measure(std::uint32_t ms, int count) {
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(count));
    std::uint64_t previousEnd = platform::MonotonicNs();
    for (int i = 0; i < count; ++i) {
        const std::uint64_t start = platform::MonotonicNs();
        platform::SleepMs(ms);
        const std::uint64_t end = platform::MonotonicNs();
        samples.push_back(
            {static_cast<double>(end - start), static_cast<double>(start - previousEnd)});
        previousEnd = end;
    }
    return samples;
}

void PrintRow(const char* path, std::uint32_t ms, std::vector<double> ns) {
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (const double value : ns) sum += value;
    const std::size_t p99 =
        std::min(ns.size() - 1,
                 static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ns.size()))) - 1);
    std::printf("%-38s %4u ms  mean %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu sleeps)\n", path, ms,
                sum / static_cast<double>(ns.size()) / 1e6, ns[p99] / 1e6, ns.back() / 1e6,
                ns.size());
}

std::vector<double> Slept(const std::vector<Sample>& samples) {
    std::vector<double> ns;
    for (const Sample& sample : samples) ns.push_back(sample.sleptNs);
    return ns;
}

#if defined(_WIN32)
// A plain Sleep on Windows ends at the first tick of the system timer at or after its due
// time. The same back-to-back sleeps with the gaps measured between them, on a timeline
// that starts on a tick: each sleep starts a gap after the previous one ended, is due `ms`
// later, and ends at the next multiple of the tick. This is the long side: some Windows
// versions end a sleep up to a tick sooner.
std::vector<double> OnTicks(const std::vector<Sample>& samples, std::uint32_t ms, double tickNs) {
    std::vector<double> ns;
    double now = 0;
    for (const Sample& sample : samples) {
        const double start = now + sample.gapNs;
        const double wake = std::ceil((start + ms * 1e6) / tickNs) * tickNs;
        ns.push_back(wake - start);
        now = wake;
    }
    return ns;
}

bool HighResolutionTimersAccepted() {
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002, TIMER_ALL_ACCESS);
    if (timer == nullptr) return false;
    CloseHandle(timer);
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_sleep [samples per length]\n");
        return 2;
    }
#if defined(_WIN32)
    std::printf("high-resolution waitable timers: %s\n",
                HighResolutionTimersAccepted() ? "accepted (SleepMs uses them)"
                                               : "refused (SleepMs takes the fallback)");
#endif
    for (const std::uint32_t ms : kLengthsMs) {
        platform::testing::ForceSleepFallback(false);
        const std::vector<Sample> samples = Measure(ms, count);
        PrintRow("SleepMs, measured", ms, Slept(samples));
#if defined(_WIN32)
        platform::testing::ForceSleepFallback(true);
        const std::vector<Sample> fallback = Measure(ms, count);
        platform::testing::ForceSleepFallback(false);
        PrintRow("fallback path, measured", ms, Slept(fallback));
        PrintRow("fallback, 1 ms tick, computed", ms, OnTicks(fallback, ms, 1e6));
        PrintRow("plain Sleep, 15.625 ms tick, computed", ms, OnTicks(samples, ms, 15.625e6));
#endif
    }
    return 0;
}
