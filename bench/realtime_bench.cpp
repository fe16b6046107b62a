// Real time: the simulator paced by the clock at the bus's 133 MB/s, one board and two
// boards sharing it, logging to a file on this file system. For each, a series of runs
// (10 of 60 s by default) with direct I/O, each checked for lost words (the board's FIFO,
// the frame counters where the caller's blocks meet and in every word of the log file);
// then one run with plain buffered writes for the CPU figure beside it; then runs whose log
// file is a named pipe whose reader pauses for a second, reading and checking every word.
// Reports the CPU share of one core taken by the caller's thread and the writer's two, and
// the time from a half's hand-over until the copier has copied it out of the double buffer,
// as a share of the time the other half takes to fill.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "harness.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "stream_check.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

namespace tarsel::bench {
namespace {

double EnvNumber(const char* name, double fallback) {
    const char* wanted = std::getenv(name);
    return wanted != nullptr && *wanted != '\0' ? std::atof(wanted) : fallback;
}
// 10 runs of 60 s, or TARSEL_BENCH_REALTIME_RUNS and TARSEL_BENCH_REALTIME_SECONDS.
int Runs() {
    return static_cast<int>(EnvNumber("TARSEL_BENCH_REALTIME_RUNS", 10));
}
double Seconds() {
    return EnvNumber("TARSEL_BENCH_REALTIME_SECONDS", 60);
}
// The stalled-pipe runs: this long, with the reader pausing for kStallSeconds after
// kStallAtSeconds.
constexpr double kStallRunSeconds = 10;
constexpr double kStallAtSeconds = 4;
constexpr double kStallSeconds = 1;

constexpr double kWordsPerSecond = kPciPeakBytesPerSecond / 4;  // all boards together
// The rate of all boards together and the block (a half) per board: the bus's peak in
// blocks of 1,048,576 words, or TARSEL_BENCH_REALTIME_MBS (one board only) in blocks of
// 16,384 words (the default board's) below 10 MB/s.
double totalWordsPerSecond = kWordsPerSecond;
std::uint32_t blockWords = kBoardCapacity;
constexpr unsigned kChannels = 4;
constexpr std::size_t kHeaderBytes = 40;

double Ms(double ns) {
    return ns / 1e6;
}

std::string LogPath() {
    return DataDirectory() + "/tarsel-bench-realtime.tlog";
}
std::string PipePath() {
    return DataDirectory() + "/tarsel-bench-realtime.fifo";
}

stream::BlockStreamChecker NewChecker(int boards) {
    return stream::BlockStreamChecker(kChannels, kChannels, blockWords,
                                      boards == 2 ? blockWords : 0);
}

// Reads a log file's words from a descriptor, after its header, into a checker of the
// frame counters; returns the words read. Pauses once for pauseS seconds when pauseAt (a
// monotonic time in ns, read as it is set) is reached.
std::uint64_t ReadAndCheck(int fd, stream::BlockStreamChecker& checker,
                           const std::atomic<std::uint64_t>* pauseAt, double pauseS,
                           std::uint64_t* pausedFrom, std::uint64_t* pausedTo) {
    std::vector<std::uint32_t> chunk(kBoardCapacity);
    auto* bytes = reinterpret_cast<char*>(chunk.data());
    std::size_t header = 0;  // header bytes still to pass over
    std::size_t have = 0;    // bytes of a partial word carried over
    std::uint64_t words = 0;
    bool paused = pauseAt == nullptr;
    for (;;) {
        if (!paused) {
            const std::uint64_t at = pauseAt->load();
            if (at != 0 && MonotonicNs() >= at) {
                *pausedFrom = MonotonicNs();
                SleepUntil(*pausedFrom + static_cast<std::uint64_t>(pauseS * 1e9));
                *pausedTo = MonotonicNs();
                paused = true;
            }
        }
        const ssize_t got = read(fd, bytes + have, chunk.size() * 4 - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::size_t total = have + static_cast<std::size_t>(got);
        std::size_t from = 0;
        if (header < kHeaderBytes) {
            const std::size_t skip = std::min(kHeaderBytes - header, total);
            header += skip;
            from = skip;
        }
        const std::size_t whole = (total - from) / 4;
        if (from != 0) std::memmove(bytes, bytes + from, total - from);
        total -= from;
        checker.Feed(chunk.data(), whole);
        words += whole;
        have = total - whole * 4;
        if (have != 0) std::memmove(bytes, bytes + whole * 4, have);
    }
    return words;
}

// The caller's blocks, checked where they meet: each board's part of a block starts at the
// frame after the one its part of the last block ended with, and spans whole frames. A
// full check of every word on the caller's thread would take it from the writer; the
// words inside the blocks are checked in the log file, which holds every block.
struct BlockBoundaries {
    explicit BlockBoundaries(int boardCount) : boards(boardCount) {}
    void Check(const std::uint32_t* block) {
        for (int board = 0; board < boards; ++board) {
            const std::uint32_t* part =
                block + std::size_t{blockWords} * static_cast<std::size_t>(board);
            const std::uint16_t first = stream::FrameOf(part[0]);
            const std::uint16_t last = stream::FrameOf(part[blockWords - 1]);
            const auto span = static_cast<std::uint16_t>(blockWords / kChannels - 1);
            if (started && first != static_cast<std::uint16_t>(lastFrame[board] + 1) &&
                fault.empty()) {
                fault = "block " + std::to_string(blocks) + ", board " + std::to_string(board + 1) +
                        ": frame " + std::to_string(first) + " follows frame " +
                        std::to_string(lastFrame[board]);
            }
            if (static_cast<std::uint16_t>(last - first) != span && fault.empty()) {
                fault = "block " + std::to_string(blocks) + ", board " + std::to_string(board + 1) +
                        " does not span whole frames";
            }
            lastFrame[board] = last;
        }
        started = true;
        ++blocks;
    }
    int boards;
    bool started = false;
    std::uint64_t blocks = 0;
    std::uint16_t lastFrame[2] = {};
    std::string fault;
};

enum class Target { kDirect, kBuffered, kStalledPipe };

struct RealtimeResult {
    int boards = 0;
    Target target = Target::kDirect;
    double wordsPerSecondPerBoard = 0;
    std::uint64_t blocks = 0, words = 0, wordsInFile = 0;
    std::uint64_t simulatorLost = 0;
    std::uint64_t handovers = 0, copied = 0, missed = 0;
    bool direct = false;  // the log file took direct writes
    bool blocksOk = false, fileOk = false, reported = false;
    std::string fault, report;
    double seconds = 0;
    double callerShare = 0, callerShareWithDma = 0, writerShare = 0, copierShare = 0;
    double latencyMedianNs = 0, latencyP99Ns = 0, latencyMaxNs = 0;
    double fillMedianNs = 0;
    double copyMedianNs = 0, copyP99Ns = 0, copyMaxNs = 0, longestCopyCpuNs = 0;
    double wakeMedianNs = 0, wakeP99Ns = 0, wakeMaxNs = 0;
    double gapP99Ns = 0, gapMaxNs = 0;
    double marginP99 = 0;  // 99th percentile latency over the time a half takes to fill
    // The same after the copier's first pass through the queue (the start of a run, where
    // the disk's writeback begins): the margin, and the CPU share of caller and writer.
    double steadyMarginP99 = 0, steadyShare = 0;
    std::uint64_t mostQueued = 0, queueBytes = 0;
    std::uint64_t mostDirty = 0;       // the machine's dirty and writeback bytes, at most
    double pausedS = 0, pauseAtS = 0;  // the pipe's reader: its pause, and when it began
    std::vector<double> latencies;     // every half's, for the series
    bool lossless() const { return simulatorLost == 0 && blocksOk && fileOk && !reported; }
};

RealtimeResult Run(int boards, Target target, double seconds) {
    RealtimeResult r;
    r.boards = boards;
    r.target = target;
    r.wordsPerSecondPerBoard = totalWordsPerSecond / boards;
    Acquisition acquisition({.boards = boards,
                             .halfWordsPerBoard = blockWords,
                             .clock = "realtime",
                             .wordsPerSecond = r.wordsPerSecondPerBoard,
                             .fifoWords = 8 * kBoardCapacity,
                             .enableBuffers = false});
    const bool pipe = target == Target::kStalledPipe;
    const std::string path = pipe ? PipePath() : LogPath();

    // The pipe's reader: it opens the pipe (meeting the driver's open), reads and checks
    // every word, pausing once for kStallSeconds.
    std::atomic<std::uint64_t> pauseAt{0};
    std::uint64_t pausedFrom = 0, pausedTo = 0;
    stream::BlockStreamChecker pipeChecker = NewChecker(boards);
    std::thread reader;
    if (pipe) {
        std::remove(path.c_str());
        if (mkfifo(path.c_str(), 0644) != 0) Fail("cannot make the named pipe " + path);
        reader = std::thread([&] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) Fail("cannot open " + path + " for reading");
            r.wordsInFile =
                ReadAndCheck(fd, pipeChecker, &pauseAt, kStallSeconds, &pausedFrom, &pausedTo);
            close(fd);
        });
    }

    platform::testing::ForcePlainFiles(target == Target::kBuffered);
    const std::vector<pid_t> before = ThreadIds();
    const std::int32_t opened = Tarsel_Open_Log_File(path.c_str(), acquisition.cluster);
    platform::testing::ForcePlainFiles(false);
    if (opened != 1) Fail("cannot open " + path + ": " + acquisition.cluster.message());
    r.direct = acquisition::state.handOver.session.load() != nullptr &&
               acquisition::state.handOver.session.load()->files[0].handle.direct;
    const WriterThreads writers = NewWriterThreads(before);
    if (writers.copier == 0) Fail("the writer's threads were not found");
    HandoverMonitor monitor(writers.copier);
    DirtySampler dirty;
    BlockBoundaries boundaries(boards);
    std::vector<std::uint32_t> to(std::size_t{blockWords} * static_cast<std::size_t>(boards));
    r.queueBytes = QueueCapacityBytes();

    acquisition.EnableBuffers();
    ThreadGroupClock writerClock({writers.copier, writers.fileWriter});
    const std::uint64_t start = MonotonicNs();
    const std::uint64_t callerStart = ThreadCpuNs();
    const std::uint64_t dmaStart = DmaCpuNs();
    const std::uint64_t writerStart = writerClock.Read();
    const std::uint64_t copierStart = writerClock.Of(0);
    if (pipe) pauseAt.store(start + static_cast<std::uint64_t>(kStallAtSeconds * 1e9));
    const auto end = start + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t checkCpu = 0;  // the benchmark's own checking, not the driver's
    // Clocks once the queue has been filled once over.
    std::uint64_t steadyAt = 0, steadyCaller = 0, steadyDma = 0, steadyWriter = 0, steadyCheck = 0;
    while (MonotonicNs() < end) {
        const std::uint32_t n = acquisition.Transfer(blockWords, to.data());
        if (n != to.size()) Fail("a transfer moved " + std::to_string(n) + " words");
        const std::uint64_t checkStart = ThreadCpuNs();
        boundaries.Check(to.data());
        writerClock.Read();
        checkCpu += ThreadCpuNs() - checkStart;
        ++r.blocks;
        r.words += n;
        if (steadyAt == 0 && r.words * 4 > r.queueBytes + to.size() * 4) {
            steadyAt = MonotonicNs();
            steadyCaller = ThreadCpuNs();
            steadyDma = DmaCpuNs();
            steadyWriter = writerClock.Read();
            steadyCheck = checkCpu;
        }
        if (acquisition.cluster.status() && !r.reported) {
            r.reported = true;
            r.report = acquisition.cluster.message();
        }
    }
    const std::uint64_t loopEnd = MonotonicNs();
    const std::uint64_t callerEnd = ThreadCpuNs() - checkCpu;
    const std::uint64_t dmaEnd = DmaCpuNs();
    const auto elapsed = static_cast<double>(loopEnd - start);
    const auto caller = static_cast<double>(callerEnd - callerStart);
    const auto dma = static_cast<double>(dmaEnd - dmaStart);
    for (int device = 0; device < boards; ++device) {
        Tarsel_Disable_Input_Buffer(static_cast<std::uint32_t>(device + 1), acquisition.cluster);
        r.simulatorLost += TarselSim_WordsLost(device);
    }
    // The writer's work for the words of the run: every half copied and written (but for a
    // direct file's last partial block), then its threads' clocks.
    WaitForWriter();
    WaitForFiles();
    const std::uint64_t writerEnd = writerClock.Read();
    const auto writerCpu = static_cast<double>(writerEnd - writerStart);
    if (steadyAt != 0) {
        // The caller's clock here has the checking before steadyAt taken off already.
        const auto steadyCallerCpu =
            static_cast<double>(callerEnd - (steadyCaller - steadyCheck) - (dmaEnd - steadyDma));
        r.steadyShare = (steadyCallerCpu + static_cast<double>(writerEnd - steadyWriter)) /
                        static_cast<double>(loopEnd - steadyAt);
    }
    monitor.Stop();
    r.mostQueued = monitor.mostQueuedBytes();
    Tarsel_Close_Log_File();
    if (acquisition.cluster.status() && !r.reported) {
        r.reported = true;
        r.report = acquisition.cluster.message();
    }
    r.mostDirty = dirty.Stop();
    r.seconds = elapsed / 1e9;
    r.callerShare = (caller - dma) / elapsed;
    r.callerShareWithDma = caller / elapsed;
    r.writerShare = writerCpu / elapsed;
    r.copierShare = static_cast<double>(writerClock.Of(0) - copierStart) / elapsed;
    r.blocksOk = boundaries.fault.empty();
    if (!r.blocksOk) r.fault = "caller's blocks: " + boundaries.fault;

    std::string fileFault;
    if (pipe) {
        reader.join();
        std::remove(path.c_str());
        r.fileOk = pipeChecker.ok() && r.wordsInFile == r.words;
        fileFault = pipeChecker.firstFault();
        r.pauseAtS = static_cast<double>(pausedFrom - start) / 1e9;
        r.pausedS = static_cast<double>(pausedTo - pausedFrom) / 1e9;
    } else {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Fail("cannot read " + path + " back");
        stream::BlockStreamChecker checker = NewChecker(boards);
        r.wordsInFile = ReadAndCheck(fd, checker, nullptr, 0, nullptr, nullptr);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
        std::remove(path.c_str());
        r.fileOk = checker.ok() && r.wordsInFile == r.words;
        fileFault = checker.firstFault();
    }
    if (!fileFault.empty() && r.fault.empty()) r.fault = "log file: " + fileFault;
    if (fileFault.empty() && r.wordsInFile != r.words && r.fault.empty()) {
        r.fault =
            "log file: " + std::to_string(r.wordsInFile) + " words of " + std::to_string(r.words);
    }

    std::vector<double> fills;
    r.handovers = monitor.handoverCount();
    r.copied = monitor.copiedCount();
    r.missed = monitor.missedHandovers();
    for (std::size_t i = 1; i < r.handovers; ++i) {
        fills.push_back(static_cast<double>(monitor.handover(i) - monitor.handover(i - 1)));
    }
    const CopyTimes times = CopyTimesOf(monitor);
    r.fillMedianNs = Median(fills);
    r.latencies = times.latencies;
    r.latencyMedianNs = Median(times.latencies);
    r.latencyP99Ns = Percentile(times.latencies, 99);
    r.latencyMaxNs = Max(times.latencies);
    r.copyMedianNs = Median(times.copies);
    r.copyP99Ns = Percentile(times.copies, 99);
    r.wakeMedianNs = Median(times.wakes);
    r.wakeP99Ns = Percentile(times.wakes, 99);
    r.wakeMaxNs = Max(times.wakes);
    r.copyMaxNs = times.longestNs;
    r.longestCopyCpuNs = times.longestCpuNs;
    r.gapP99Ns = times.gapP99Ns;
    r.gapMaxNs = times.gapMaxNs;
    r.marginP99 = r.latencyP99Ns / r.fillMedianNs;
    const std::size_t firstPass = static_cast<std::size_t>(r.queueBytes / (to.size() * 4)) + 1;
    if (r.latencies.size() > firstPass) {
        const std::vector<double> steady(
            r.latencies.begin() + static_cast<std::ptrdiff_t>(firstPass), r.latencies.end());
        r.steadyMarginP99 = Percentile(steady, 99) / r.fillMedianNs;
    }
    return r;
}

// The floor beside the driver, in the same conditions: one board at the same rate through
// the same API call, and after each block the benchmark's own work on it, timed on this
// thread's CPU clock: one memcpy into a buffer and one direct write of it (the least a
// writer must do), and a second memcpy (the API's copy to the caller and the writer's copy
// out of its half: two copies and one write). The buffers come from the driver's own page
// allocation, huge pages included, and the file lies beside the log file.
struct FloorResult {
    double oneCopyShare = 0, twoCopiesShare = 0;
    bool direct = false;
};

FloorResult Floor(double seconds) {
    FloorResult f;
    Acquisition acquisition({.boards = 1,
                             .halfWordsPerBoard = blockWords,
                             .clock = "realtime",
                             .wordsPerSecond = totalWordsPerSecond,
                             .fifoWords = 8 * kBoardCapacity,
                             .enableBuffers = true});
    const std::string path = DataDirectory() + "/tarsel-bench-floor.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
    f.direct = fd >= 0;
    if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot open " + path);
    const std::size_t bytes = std::size_t{blockWords} * 4;
    std::vector<std::uint32_t> to(blockWords);
    auto* first = static_cast<unsigned char*>(platform::AllocatePages(bytes));
    auto* second = static_cast<unsigned char*>(platform::AllocatePages(bytes));
    if (first == nullptr || second == nullptr) Fail("no memory for the floor's buffers");
    platform::TouchPages(first, bytes);
    platform::TouchPages(second, bytes);
    std::uint64_t copyAndWrite = 0, secondCopy = 0, offset = 0;
    const std::uint64_t start = MonotonicNs();
    const auto end = start + static_cast<std::uint64_t>(seconds * 1e9);
    while (MonotonicNs() < end) {
        if (acquisition.Transfer(blockWords, to.data()) != blockWords) Fail("a short transfer");
        const std::uint64_t t0 = ThreadCpuNs();
        std::memcpy(first, to.data(), bytes);
        if (pwrite(fd, first, bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes)) {
            Fail("the floor's write failed");
        }
        const std::uint64_t t1 = ThreadCpuNs();
        std::memcpy(second, first, bytes);
        const std::uint64_t t2 = ThreadCpuNs();
        copyAndWrite += t1 - t0;
        secondCopy += t2 - t1;
        offset += bytes;
    }
    const auto elapsed = static_cast<double>(MonotonicNs() - start);
    close(fd);
    std::remove(path.c_str());
    platform::ReleasePages(first, bytes);
    platform::ReleasePages(second, bytes);
    f.oneCopyShare = static_cast<double>(copyAndWrite) / elapsed;
    f.twoCopiesShare = static_cast<double>(copyAndWrite + secondCopy) / elapsed;
    return f;
}

void PrintFloor(const FloorResult& f) {
    std::printf(
        "\nfloor, the same board and rate: one memcpy + one %s write %.2f %% of a core; two "
        "copies + one write %.2f %%\n",
        f.direct ? "direct" : "plain (direct I/O refused)", 100 * f.oneCopyShare,
        100 * f.twoCopiesShare);
    std::fflush(stdout);
}

const char* TargetName(const RealtimeResult& r) {
    switch (r.target) {
        case Target::kDirect:
            return r.direct ? "file, direct I/O" : "file, plain writes (direct I/O REFUSED)";
        case Target::kBuffered:
            return "file, plain buffered writes";
        case Target::kStalledPipe:
            return "named pipe, reader paused";
    }
    return "";
}

void Print(const RealtimeResult& r, const std::string& title) {
    std::printf("\n%s: %d board%s at %.1f MB/s each, %s, %.1f s\n", title.c_str(), r.boards,
                r.boards == 1 ? "" : "s", r.wordsPerSecondPerBoard * 4 / 1e6, TargetName(r),
                r.seconds);
    std::printf(
        "  blocks %llu, words %llu (%.2f GB); %s %llu; halves handed over %llu, copied %llu\n",
        static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.words),
        static_cast<double>(r.words) * 4 / 1e9,
        r.target == Target::kStalledPipe ? "read from the pipe" : "in the log file",
        static_cast<unsigned long long>(r.wordsInFile),
        static_cast<unsigned long long>(r.handovers), static_cast<unsigned long long>(r.copied));
    std::printf(
        "  words lost: %llu in the board's FIFO; frame counters %s in the caller's blocks, %s in"
        " every word %s%s%s\n",
        static_cast<unsigned long long>(r.simulatorLost), r.blocksOk ? "unbroken" : "BROKEN",
        r.fileOk ? "unbroken and complete" : "BROKEN OR SHORT",
        r.target == Target::kStalledPipe ? "read" : "of the file", r.fault.empty() ? "" : "; ",
        r.fault.c_str());
    std::printf("  %s\n",
                r.reported ? ("REPORTED: \"" + r.report + "\"").c_str() : "nothing reported");
    if (r.target == Target::kStalledPipe) {
        std::printf(
            "  the reader paused %.3f s from %.2f s; the staging queue held at most %.1f MiB of "
            "%.1f MiB\n",
            r.pausedS, r.pauseAtS, static_cast<double>(r.mostQueued) / (1 << 20),
            static_cast<double>(r.queueBytes) / (1 << 20));
    } else {
        std::printf(
            "  the staging queue held at most %.1f MiB of %.1f MiB; the machine's dirty pages at "
            "most"
            " %.2f GB\n",
            static_cast<double>(r.mostQueued) / (1 << 20),
            static_cast<double>(r.queueBytes) / (1 << 20), static_cast<double>(r.mostDirty) / 1e9);
    }
    std::printf(
        "  CPU, share of one core: caller %.2f %% (%.2f %% with the board's DMA) + writer's two "
        "threads"
        " %.2f %% (copier %.2f %%, file writer %.2f %%) = %.2f %%\n",
        100 * r.callerShare, 100 * r.callerShareWithDma, 100 * r.writerShare, 100 * r.copierShare,
        100 * (r.writerShare - r.copierShare), 100 * (r.callerShare + r.writerShare));
    std::printf(
        "  a half fills in %.2f ms; from its hand-over the copier starts on it after %.3f ms (99th"
        " percentile %.3f ms, longest %.3f ms)\n",
        Ms(r.fillMedianNs), Ms(r.wakeMedianNs), Ms(r.wakeP99Ns), Ms(r.wakeMaxNs));
    std::printf(
        "  and copies it in %.3f ms (99th percentile %.3f ms, longest %.3f ms, of it %.3f ms on the"
        " CPU)\n",
        Ms(r.copyMedianNs), Ms(r.copyP99Ns), Ms(r.copyMaxNs), Ms(r.longestCopyCpuNs));
    std::printf(
        "  hand-over to copied: median %.3f ms, 99th percentile %.3f ms, longest %.3f ms (each "
        "within"
        " the monitor's gap: 99th percentile %.1f us, longest %.1f us; hand-overs it missed: "
        "%llu)\n",
        Ms(r.latencyMedianNs), Ms(r.latencyP99Ns), Ms(r.latencyMaxNs), r.gapP99Ns / 1e3,
        r.gapMaxNs / 1e3, static_cast<unsigned long long>(r.missed));
    std::printf("  margin, 99th percentile over the fill of the other half: %.4f (longest %.4f)\n",
                r.marginP99, r.latencyMaxNs / r.fillMedianNs);
    std::printf(
        "  after the copier's first pass through the queue: margin %.4f,"
        " CPU %.2f %%\n",
        r.steadyMarginP99, 100 * r.steadyShare);
    std::fflush(stdout);
}

// The figures of a series of runs with the same boards and target.
void Summarize(const std::vector<RealtimeResult>& runs) {
    if (runs.empty()) return;
    int lossless = 0;
    std::uint64_t missing = 0, words = 0;
    std::vector<double> cpu, margins, latencies, steadyCpu, steadyMargins;
    double fill = 0;
    for (const RealtimeResult& r : runs) {
        lossless += r.lossless() ? 1 : 0;
        missing += r.words > r.wordsInFile ? r.words - r.wordsInFile : 0;
        words += r.wordsInFile;
        cpu.push_back(r.callerShare + r.writerShare);
        margins.push_back(r.marginP99);
        steadyCpu.push_back(r.steadyShare);
        steadyMargins.push_back(r.steadyMarginP99);
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
        fill += r.fillMedianNs / static_cast<double>(runs.size());
    }
    const RealtimeResult& first = runs.front();
    std::printf(
        "\n%d board%s, %s, %zu run%s: %d lossless; %llu words (%.1f GB) checked, %llu missing\n",
        first.boards, first.boards == 1 ? "" : "s", TargetName(first), runs.size(),
        runs.size() == 1 ? "" : "s", lossless, static_cast<unsigned long long>(words),
        static_cast<double>(words) * 4 / 1e9, static_cast<unsigned long long>(missing));
    std::printf(
        "  CPU, caller + writer: median %.2f %%, from %.2f %% to %.2f %% of a core (target: under "
        "5 %%)\n",
        100 * Median(cpu), 100 * *std::min_element(cpu.begin(), cpu.end()), 100 * Max(cpu));
    std::printf(
        "  margin, 99th percentile per run: from %.4f to %.4f; over every half of the series %.4f"
        " (target: under 0.05)\n",
        *std::min_element(margins.begin(), margins.end()), Max(margins),
        Percentile(latencies, 99) / fill);
    std::printf(
        "  after the queue's first pass: CPU median %.2f %% (at most %.2f %%), margin at most "
        "%.4f\n",
        100 * Median(steadyCpu), 100 * Max(steadyCpu), Max(steadyMargins));
    std::printf("  targets: %s zero loss, %s CPU in every run, %s margin in every run\n",
                lossless == static_cast<int>(runs.size()) ? "met," : "MISSED,",
                Max(cpu) < 0.05 ? "met" : "MISSED", Max(margins) < 0.05 ? "met" : "MISSED");
    std::fflush(stdout);
}

}  // namespace
}  // namespace tarsel::bench

int main() {
    using namespace tarsel::bench;
    std::printf("machine: %s\n", MachineLine().c_str());
    std::printf("log files in %s, %s\n", DataDirectory().c_str(),
                FileSystemOf(DataDirectory()).c_str());
    Heading("4. Real time at 133 MB/s");
    // The simulated board's own thread fills the FIFO by the clock, about a quarter of a core
    // at this rate. A real board takes no CPU time; so that the simulated one takes little
    // from the driver's threads, its thread runs a few steps below them (the lowest step
    // would starve it on a busy machine, and its FIFO would overflow for that alone).
    const pid_t self = CurrentTid();
    TarselSim_DeviceCount();
    for (const pid_t tid : ThreadIds()) {
        if (tid != self) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 5);
    }
    const int runs = Runs();
    const double seconds = Seconds();
    if (const double mbs = EnvNumber("TARSEL_BENCH_REALTIME_MBS", 0); mbs > 0) {
        // One board at the rate asked for, a series with direct I/O only.
        totalWordsPerSecond = mbs * 1e6 / 4;
        if (mbs < 10) blockWords = 16'384;
        std::printf("%d runs of %.0f s, one board at %.2f MB/s, blocks of %u words\n", runs,
                    seconds, mbs, blockWords);
        // The driver's runs and the floor's, alternating.
        std::vector<RealtimeResult> series;
        std::vector<double> one, two;
        for (int i = 0; i < runs; ++i) {
            series.push_back(Run(1, Target::kDirect, seconds));
            Print(series.back(), "run " + std::to_string(i + 1) + " of " + std::to_string(runs));
            const FloorResult floor = Floor(seconds);
            PrintFloor(floor);
            one.push_back(floor.oneCopyShare);
            two.push_back(floor.twoCopiesShare);
        }
        Summarize(series);
        std::vector<double> cpu;
        for (const RealtimeResult& r : series) cpu.push_back(r.callerShare + r.writerShare);
        std::printf(
            "  beside the floor of the same runs: one copy + one write %.2f %%, two copies + one "
            "write %.2f %% (medians); the driver at %.2f x the two-copy floor\n",
            100 * Median(one), 100 * Median(two), Median(cpu) / Median(two));
        return 0;
    }
    std::printf(
        "%d runs of %.0f s per board count with direct I/O, then one with buffered writes; then "
        "%.0f s"
        " into a named pipe whose reader pauses %.0f s\n",
        runs, seconds, kStallRunSeconds, kStallSeconds);
    std::vector<RealtimeResult> series[2], buffered[2], stalled[2];
    for (const int boards : {1, 2}) {
        for (int i = 0; i < runs; ++i) {
            series[boards - 1].push_back(Run(boards, Target::kDirect, seconds));
            Print(series[boards - 1].back(),
                  "run " + std::to_string(i + 1) + " of " + std::to_string(runs));
        }
    }
    const FloorResult floor = Floor(seconds);
    PrintFloor(floor);
    for (const int boards : {1, 2}) {
        buffered[boards - 1].push_back(Run(boards, Target::kBuffered, seconds));
        Print(buffered[boards - 1].back(), "buffered");
    }
    Heading("4b. A disk that stalls for a second");
    for (const int boards : {1, 2}) {
        stalled[boards - 1].push_back(Run(boards, Target::kStalledPipe, kStallRunSeconds));
        Print(stalled[boards - 1].back(), "stall");
    }
    Heading("Summary of 4");
    for (int b = 0; b < 2; ++b) {
        Summarize(series[b]);
        Summarize(buffered[b]);
        Summarize(stalled[b]);
    }
    PrintFloor(floor);
    return 0;
}
