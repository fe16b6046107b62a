// Cost per sample word, in CPU time: the caller's side of Tarsel_Wait_And_Transfer against
// a plain memcpy, and the writer's copy-and-write of a half against memcpy plus write(2),
// for blocks of 256 to 1,048,576 words. Each baseline copies between the very addresses
// the driver copied between, in the same iteration and in the same conditions (just after
// the board's DMA and the caller's sleep, or on a thread just woken by an event, as the
// writer's threads are): on this kind of machine memcpy's speed depends on where source
// and destination lie (glibc's rep movsb on AMD Zen), and work done just after a sleep or
// a wait costs several times what it costs in a tight loop. Each cost is fitted as a constant per
// call plus a cost per word, and the per-word parts are compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "harness.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::bench {
namespace {

using acquisition::state;

constexpr int kCallerCalls = 100;  // each call and its baseline sleep 5 ms
constexpr int kWriterHalves = 60;

// CPU time that one reading of the thread's CPU clock adds between two readings.
double clockReadNs = 0;

double MeasureClockRead() {
    std::vector<double> deltas;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t a = ThreadCpuNs();
        const std::uint64_t b = ThreadCpuNs();
        deltas.push_back(static_cast<double>(b - a));
    }
    return Median(deltas);
}

// CPU time of the driver's own fixed steps on this machine: the 5 ms sleep, and the wait
// on an event that is already signalled (as the free-running board leaves it).
double SleepCpuNs() {
    std::vector<double> samples;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t start = ThreadCpuNs();
        platform::SleepMs(5);
        samples.push_back(static_cast<double>(ThreadCpuNs() - start) - clockReadNs);
    }
    return Median(samples);
}

double SignalledWaitCpuNs() {
    const platform::Event event = platform::CreateAutoResetEvent();
    std::vector<double> samples;
    for (int i = 0; i < 1000; ++i) {
        platform::SignalEvent(event);
        const std::uint64_t start = ThreadCpuNs();
        platform::WaitEvent(event, 5000);
        samples.push_back(static_cast<double>(ThreadCpuNs() - start) - clockReadNs);
    }
    platform::CloseEvent(event);
    return Median(samples);
}

// Every sample of every repetition, by benchmark and block size, for the fits.
struct Samples {
    std::vector<double> driver, baseline;
};
std::map<std::string, std::map<std::uint32_t, Samples>> samples;

// A page-aligned array for the caller's blocks, so that where it lies is the same from run
// to run.
struct Destination {
    explicit Destination(std::size_t words)
        : data(static_cast<std::uint32_t*>(
              std::aligned_alloc(4096, (words * 4 + 4095) / 4096 * 4096))) {
        std::memset(data, 0, words * 4);
    }
    ~Destination() { std::free(data); }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    std::uint32_t* data;
};

// The caller's side: CPU time of the call on the caller's thread, without the time spent in
// the simulated board's DMA (and without the clock readings around it). The 5 ms sleep
// costs no CPU time beyond its system call. The baseline is a memcpy of the same block to
// the same destination, just after a DMA of it. One benchmark iteration is kCallerCalls
// calls and reports the median one, so that a moment of noise on a shared machine does
// not count.
void CallerSide(benchmark::State& st) {
    const auto n = static_cast<std::uint32_t>(st.range(0));
    Acquisition acquisition({});
    Destination destination(n);
    acquisition.Transfer(n, destination.data);
    Samples& all = samples["CallerSide"][n];
    for (auto _ : st) {
        std::vector<double> driver;
        for (int call = 0; call < kCallerCalls; ++call) {
            // Where this call's block lands: behind the words already in the half, or at
            // the start of the half when it has no room left.
            std::uint32_t* const block =
                state.fill > state.capacity - n ? state.dmaTarget : state.dmaTarget + state.fill;
            const std::uint64_t cpu = ThreadCpuNs();
            const std::uint64_t dma = DmaCpuNs();
            const std::uint32_t moved = acquisition.Transfer(n, destination.data);
            const std::uint64_t spent = ThreadCpuNs() - cpu - (DmaCpuNs() - dma);
            if (moved != n) st.SkipWithError("a transfer moved nothing");
            driver.push_back(static_cast<double>(spent) - clockReadNs);

            // The baseline in the driver's conditions: after the 5 ms sleep that ended the
            // call, the board's DMA puts a block at the same place, then the copy.
            Tarsel_DMA_FROM_Buffer(1, 0, n, block, acquisition.cluster);
            const std::uint64_t copyStart = ThreadCpuNs();
            std::memcpy(destination.data, block, n * sizeof(std::uint32_t));
            benchmark::ClobberMemory();
            all.baseline.push_back(static_cast<double>(ThreadCpuNs() - copyStart));
            // And the next call, like every call in a loop, after a sleep of 5 ms.
            platform::SleepMs(5);
        }
        st.SetIterationTime(Median(driver) * 1e-9);
        all.driver.insert(all.driver.end(), driver.begin(), driver.end());
    }
    if (acquisition.cluster.status()) st.SkipWithError(acquisition.cluster.message().c_str());
}

std::string DataFile(const char* name) {
    return DataDirectory() + "/tarsel-bench-" + name;
}

// The writer's side: the CPU time of its two threads per half, the copier's copy into the
// staging queue and the file writer's write of it, read from their thread clocks around
// each hand-over once the half is copied and written. Halves of n words, one per call; a
// direct file takes whole blocks, and halves of 1,024 words and more are whole blocks each,
// so every half is written before the next. With plain set, the log file takes plain
// buffered writes, as it does where direct I/O is refused. The baseline runs as the
// writer's threads do, on a thread that waits for an event and works as soon as it is
// signalled: memcpy from the same half into a buffer and one plain write(2) of it, appended
// to a file of its own on the same file system, on that thread's CPU clock. Each side is
// idle while the other works, so both start from a wait of about the same length.
class BaselineWriter {
public:
    BaselineWriter(int file, std::size_t bytes)
        : file_(file),
          copy_(bytes / sizeof(std::uint32_t)),
          bytes_(bytes),
          go_(platform::CreateAutoResetEvent()),
          done_(platform::CreateAutoResetEvent()),
          thread_([this] { Run(); }) {}
    ~BaselineWriter() {
        half_ = nullptr;
        platform::SignalEvent(go_);
        thread_.join();
        platform::CloseEvent(go_);
        platform::CloseEvent(done_);
    }
    BaselineWriter(const BaselineWriter&) = delete;
    BaselineWriter& operator=(const BaselineWriter&) = delete;
    // Copies and writes half on the baseline's thread; its CPU time in ns, or -1 when the
    // write failed or the thread did not answer.
    double Save(const std::uint32_t* half) {
        half_ = half;
        platform::SignalEvent(go_);
        if (platform::WaitEvent(done_, 60'000) != platform::kWaitFirst) return -1;
        return written_.load() ? cpuNs_.load() : -1;
    }

private:
    void Run() {
        for (;;) {
            if (platform::WaitEvent(go_, 60'000) != platform::kWaitFirst) continue;
            const std::uint32_t* const half = half_.load();
            if (half == nullptr) return;
            const std::uint64_t cpu = ThreadCpuNs();
            std::memcpy(copy_.data(), half, bytes_);
            written_ = write(file_, copy_.data(), bytes_) == static_cast<ssize_t>(bytes_);
            cpuNs_ = static_cast<double>(ThreadCpuNs() - cpu);
            platform::SignalEvent(done_);
        }
    }
    int file_;
    std::vector<std::uint32_t> copy_;
    std::size_t bytes_;
    std::atomic<const std::uint32_t*> half_{nullptr};
    std::atomic<bool> written_{false};
    std::atomic<double> cpuNs_{0};
    platform::Event go_;
    platform::Event done_;
    std::thread thread_;
};

void WriterSide(benchmark::State& st, const std::string& name, bool plain) {
    const auto n = static_cast<std::uint32_t>(st.range(0));
    Acquisition acquisition({.halfWordsPerBoard = n});
    const std::string path = DataFile("writer.tlog");
    const std::string baselinePath = DataFile("baseline.raw");
    const int baselineFile = open(baselinePath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // The baseline file starts with 40 bytes as a log file does with its header, so that
    // its writes fall at the same file offsets (the page cache treats aligned and
    // unaligned writes differently).
    const std::uint8_t header[40] = {};
    if (baselineFile >= 0 && write(baselineFile, header, sizeof header) != sizeof header) {
        st.SkipWithError("cannot write the baseline file");
        return;
    }
    const std::vector<pid_t> before = ThreadIds();
    platform::testing::ForcePlainFiles(plain);
    const bool opened =
        baselineFile >= 0 && Tarsel_Open_Log_File(path.c_str(), acquisition.cluster) == 1;
    platform::testing::ForcePlainFiles(false);
    if (!opened) {
        st.SkipWithError("cannot open the log file or the baseline file");
        return;
    }
    const WriterThreads threads = NewWriterThreads(before);
    ThreadGroupClock writers({threads.copier, threads.fileWriter});
    Destination destination(n);
    BaselineWriter baseline(baselineFile, std::size_t{n} * sizeof(std::uint32_t));
    Samples& all = samples[name][n];
    std::vector<double> driver;
    // One half handed over, copied and written, then the baseline; false when something
    // failed.
    auto save = [&] {
        const std::uint32_t* half = state.dmaTarget;
        const std::uint64_t start = writers.Read();
        acquisition.Transfer(n, destination.data);
        if (!WaitForWriter() || !WaitForFiles()) return false;
        driver.push_back(static_cast<double>(writers.Read() - start));
        const double baselineNs = baseline.Save(half);
        if (baselineNs < 0) return false;
        all.baseline.push_back(baselineNs);
        return true;
    };
    save();  // the first half, not counted
    driver.clear();
    if (!all.baseline.empty()) all.baseline.pop_back();
    for (auto _ : st) {
        driver.clear();
        for (int half = 0; half < kWriterHalves; ++half) {
            if (!save()) {
                st.SkipWithError("the writer stopped or a write failed");
                break;
            }
        }
        st.SetIterationTime(Median(driver) * 1e-9);
        all.driver.insert(all.driver.end(), driver.begin(), driver.end());
    }
    Tarsel_Close_Log_File();
    close(baselineFile);
    std::remove(path.c_str());
    std::remove(baselinePath.c_str());
    if (acquisition.cluster.status()) st.SkipWithError(acquisition.cluster.message().c_str());
}

void Sizes(benchmark::internal::Benchmark* b, std::int64_t from) {
    for (std::int64_t n = from; n <= kBoardCapacity; n *= 4) b->Arg(n);
    b->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(CallerSide)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 256); });

void RegisterWriterSide() {
    for (const bool plain : {false, true}) {
        const std::string name = plain ? "WriterSidePlain" : "WriterSide";
        benchmark::RegisterBenchmark(name.c_str(), WriterSide, name, plain)
            ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 1024); });
    }
}

// Prints the runs as usual, without colour (the output goes to files), and notes failures.
class FailureWatch : public benchmark::ConsoleReporter {
public:
    FailureWatch() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) failed = failed || run.error_occurred;
        ConsoleReporter::ReportRuns(runs);
    }
    bool failed = false;
};

// Per size the median of all samples and its error, the driver's cost beyond its baseline,
// and the fitted lines. The driver's own cost per word is the slope of what it costs beyond
// the baseline, taken from paired samples, so that noise common to both cancels.
void Compare(const std::string& name, const char* title, const char* baselineName) {
    std::vector<double> words, driver, driverError, base, baseError, extra, extraError;
    for (const auto& [n, s] : samples[name]) {
        words.push_back(n);
        driver.push_back(Median(s.driver));
        driverError.push_back(MedianError(s.driver));
        base.push_back(Median(s.baseline));
        baseError.push_back(MedianError(s.baseline));
        extra.push_back(driver.back() - base.back());
        extraError.push_back(std::hypot(driverError.back(), baseError.back()));
    }
    const LineFit f = FitLine(words, driver, driverError);
    const LineFit b = FitLine(words, base, baseError);
    const LineFit e = FitLine(words, extra, extraError);
    std::printf("\n%s\n", title);
    std::printf("  %9s %18s %18s %18s %10s %10s\n", "words", "driver (us)", baselineName,
                "beyond (us)", "drv/word", "base/word");
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::printf("  %9.0f %9.1f +- %5.1f %9.1f +- %5.1f %9.1f +- %5.1f %7.3f ns %7.3f ns\n",
                    words[i], driver[i] / 1000, driverError[i] / 1000, base[i] / 1000,
                    baseError[i] / 1000, extra[i] / 1000, extraError[i] / 1000,
                    driver[i] / words[i], base[i] / words[i]);
    }
    std::printf(
        "  driver:   %6.1f us per call + %.4f ns per word (points within %.0f %% of the line)\n",
        f.intercept / 1000, f.slope, 100 * f.worstDeviation);
    std::printf(
        "  baseline: %6.1f us per call + %.4f ns per word (points within %.0f %% of the line)\n",
        b.intercept / 1000, b.slope, 100 * b.worstDeviation);
    std::printf("  beyond:   %6.1f us per call + %.4f ns per word\n", e.intercept / 1000, e.slope);
    std::printf("  per-word cost, driver / baseline: %.2f (target: 1.25 or less)\n",
                (b.slope + e.slope) / b.slope);
    std::printf("  constant per call: %.1f us, of it %.1f us beyond the baseline's\n",
                f.intercept / 1000, e.intercept / 1000);
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
    using namespace tarsel::bench;
    // Repetitions interleaved, so that a noisy moment spreads over every size.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    RegisterWriterSide();
    benchmark::Initialize(&count, args.data());
    std::printf("machine: %s\n", MachineLine().c_str());
    std::printf("files in %s\n", DataDirectory().c_str());
    clockReadNs = MeasureClockRead();
    const double sleepNs = SleepCpuNs();
    const double waitNs = SignalledWaitCpuNs();
    FailureWatch watch;
    benchmark::RunSpecifiedBenchmarks(&watch);
    benchmark::Shutdown();
    if (watch.failed) Fail("a benchmark failed");
    Heading("Cost per word, CPU time (medians of every call of 3 repetitions, +- their error)");
    if (samples.count("CallerSide") != 0) {
        Compare(
            "CallerSide",
            "Caller: Tarsel_Wait_And_Transfer on the caller's thread, without the board's DMA,\n"
            "against memcpy of the same block to the same destination",
            "memcpy (us)");
        std::printf(
            "  of the constant, on this machine: the 5 ms sleep %.1f us, the wait on a signalled\n"
            "  event %.1f us (a system call costs about %.1f us here)\n",
            sleepNs / 1000, waitNs / 1000, clockReadNs / 1000);
    }
    for (const bool plain : {false, true}) {
        const std::string name = plain ? "WriterSidePlain" : "WriterSide";
        if (samples.count(name) == 0) continue;
        Compare(
            name,
            plain ? "Writer, plain buffered writes: its two threads' CPU time per half (the copy "
                    "into the\n"
                    "queue and the write of it), against memcpy plus one write(2) of the same bytes"
                  : "Writer, direct I/O: its two threads' CPU time per half (the copy into the "
                    "queue and\n"
                    "the write of it), against memcpy plus one buffered write(2) of the same bytes",
            "memcpy+write (us)");
    }
    return 0;
}
