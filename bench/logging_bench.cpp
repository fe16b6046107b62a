// Logging rate. First what limits lossless logging, for one board and for two: the caller's
// 5 ms sleep after every block caps how fast blocks come (measured per block size, with the
// caller's own time per call), and the disk caps how fast they can be written (dd with
// direct I/O and dd through the page cache with the final fdatasync, of the same size to
// the same file system, in the same run). Then the free-running simulator logs for several
// times the kernel's dirty-page limit, final fdatasync included, at a rate just under the
// lower of the two, stepping down after a report.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "harness.h"
#include "platform/platform.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::bench {
namespace {

using acquisition::state;

constexpr int kCopyHalves = 100;          // halves whose copy is timed
constexpr double kDirtyLimitsLogged = 3;  // a long run writes this many dirty-page limits
constexpr int kLongRunTries = 5;
constexpr double kStartFraction = 0.97;  // of the lower limit, the first long run's rate
constexpr double kStepDown = 0.95;       // after a report
constexpr double kLongRunFloor = kPciPeakBytesPerSecond / 4;  // words per second

double Ms(double ns) {
    return ns / 1e6;
}
double MbPerSecond(double wordsPerSecond) {
    return wordsPerSecond * 4 / 1e6;
}

std::string LogPath() {
    return DataDirectory() + "/tarsel-bench-logging.tlog";
}

// ---- What the caller's sleeps allow --------------------------------------------------

struct BlockRow {
    std::uint32_t block = 0;    // words per board and call
    double callerNs = 0;        // the driver's own time per call, besides its 5 ms sleep
    double boardNs = 0;         // the simulated board's DMA per call, on the caller's thread
    double wordsPerSecond = 0;  // the calls' ceiling: block x boards per (sleep + own time)
    // The same with the board's DMA in each call: what the free-running simulator allows.
    double withBoardWordsPerSecond = 0;
};

struct Ceiling {
    int boards = 1;
    std::vector<BlockRow> rows;
    BlockRow best;
    double copyMedianNs = 0, copyP99Ns = 0, copyMaxNs = 0;  // hand-over to copied
    double fillNs = 0;                                      // a half's fill at the best block
};

// The driver's own time per call (CPU time without the board's DMA; the caller never
// blocks besides its sleep, so this is also its wall time) and the simulated board's DMA
// time per call (it makes its words on the caller's thread), medians of a few calls.
void CallerTimes(Acquisition& acquisition, BlockRow& row, std::vector<std::uint32_t>& to) {
    std::vector<double> own, board;
    for (int call = 0; call < 12; ++call) {
        const std::uint64_t cpu = ThreadCpuNs();
        const std::uint64_t dma = DmaCpuNs();
        acquisition.Transfer(row.block, to.data());
        if (call == 0) continue;
        const auto dmaNs = static_cast<double>(DmaCpuNs() - dma);
        own.push_back(static_cast<double>(ThreadCpuNs() - cpu) - dmaNs);
        board.push_back(dmaNs);
    }
    row.callerNs = Median(own);
    row.boardNs = Median(board);
}

Ceiling DeriveCeiling(int boards, double sleepNs) {
    Ceiling c;
    c.boards = boards;
    std::vector<std::uint32_t> to(std::size_t{kBoardCapacity} * 2);
    {
        Acquisition acquisition({.boards = boards});
        for (std::uint32_t block = kBoardCapacity; block >= 256; block /= 2) {
            BlockRow row;
            row.block = block;
            CallerTimes(acquisition, row, to);
            row.wordsPerSecond =
                static_cast<double>(block) * boards * 1e9 / (sleepNs + row.callerNs);
            row.withBoardWordsPerSecond =
                static_cast<double>(block) * boards * 1e9 / (sleepNs + row.callerNs + row.boardNs);
            c.rows.push_back(row);
            if (row.wordsPerSecond > c.best.wordsPerSecond) c.best = row;
        }
    }
    c.fillNs = static_cast<double>(kBoardCapacity) * boards * 1e9 / c.best.wordsPerSecond;
    {
        // With logging: each half from its hand-over until the copier has it out.
        Acquisition acquisition({.boards = boards});
        const std::vector<pid_t> before = ThreadIds();
        if (Tarsel_Open_Log_File(LogPath().c_str(), acquisition.cluster) != 1) {
            Fail("cannot open " + LogPath() + ": " + acquisition.cluster.message());
        }
        HandoverMonitor monitor(NewWriterThreads(before).copier);
        // The halves after the copier's first pass through the queue are the ones timed, so
        // that nothing left of the open's work counts.
        const std::size_t firstPass =
            QueueCapacityBytes() /
                (std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards) * 4) +
            1;
        for (std::size_t half = 0; half < firstPass + kCopyHalves; ++half) {
            acquisition.Transfer(kBoardCapacity, to.data());
            if (!WaitForWriter()) Fail("the writer stopped: " + acquisition.cluster.message());
            WaitForFiles();
        }
        monitor.Stop();
        Tarsel_Close_Log_File();
        std::remove(LogPath().c_str());
        const CopyTimes times = CopyTimesOf(monitor);
        const std::vector<double> timed(
            times.latencies.begin() +
                static_cast<std::ptrdiff_t>(std::min(firstPass, times.latencies.size())),
            times.latencies.end());
        c.copyMedianNs = Median(timed);
        c.copyP99Ns = Percentile(timed, 99);
        c.copyMaxNs = Max(timed);
    }
    return c;
}

void PrintCeiling(const Ceiling& c) {
    std::printf("\n%d board%s, halves of %u words (%u per board):\n", c.boards,
                c.boards == 1 ? "" : "s", kBoardCapacity * static_cast<std::uint32_t>(c.boards),
                kBoardCapacity);
    std::printf("  %9s %12s %14s %12s %20s\n", "block", "caller/call", "ceiling", "board/call",
                "with the board");
    for (const BlockRow& row : c.rows) {
        std::printf("  %9u %9.1f us %9.1f MB/s %9.1f us %15.1f MB/s\n", row.block,
                    row.callerNs / 1000, MbPerSecond(row.wordsPerSecond), row.boardNs / 1000,
                    MbPerSecond(row.withBoardWordsPerSecond));
    }
    std::printf(
        "  the caller's sleeps allow %.1f MB/s = %.2f x 133 MB/s (block %u words per board; a half"
        " fills in %.2f ms)\n",
        MbPerSecond(c.best.wordsPerSecond),
        MbPerSecond(c.best.wordsPerSecond) * 1e6 / kPciPeakBytesPerSecond, c.best.block,
        Ms(c.fillNs));
    std::printf(
        "  with the simulated board's DMA in each call (%.1f us at that block), %.1f MB/s\n",
        c.best.boardNs / 1000, MbPerSecond(c.best.withBoardWordsPerSecond));
    std::printf(
        "  a half from its hand-over until copied out, %d halves after the queue's first pass: "
        "median %.3f ms, 99th percentile"
        " %.3f ms, longest %.3f ms (%.3f of the fill)\n",
        kCopyHalves, Ms(c.copyMedianNs), Ms(c.copyP99Ns), Ms(c.copyMaxNs), c.copyMaxNs / c.fillNs);
}

// ---- Logging runs --------------------------------------------------------------------

struct RunResult {
    double pacedWordsPerSecond = 0;  // 0: as fast as the caller goes
    int halves = 0;                  // handed over
    bool direct = false;
    bool reported = false;
    std::string report;
    std::uint64_t words = 0;  // in the file
    double loopNs = 0, syncNs = 0;
    double latencyP99Ns = 0, latencyMaxNs = 0;
    std::uint64_t mostQueued = 0, queueBytes = 0;
    std::uint64_t mostDirty = 0;  // the machine's dirty and writeback bytes, at most
    double loopWordsPerSecond() const { return static_cast<double>(words) * 1e9 / loopNs; }
    double syncedWordsPerSecond() const {
        return static_cast<double>(words) * 1e9 / (loopNs + syncNs);
    }
};

// Logs `halves` halves with calls paced at no more than `wordsPerSecond` (0: as fast as the
// driver goes), closes the log file and flushes it to the disk; the time runs from the
// first call to the end of the fdatasync. Stops at the first report.
RunResult LogRun(int boards, double wordsPerSecond, int halves) {
    RunResult result;
    result.pacedWordsPerSecond = wordsPerSecond;
    Acquisition acquisition({.boards = boards});
    std::vector<std::uint32_t> to(std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards));
    const std::vector<pid_t> before = ThreadIds();
    if (Tarsel_Open_Log_File(LogPath().c_str(), acquisition.cluster) != 1) {
        Fail("cannot open " + LogPath() + ": " + acquisition.cluster.message());
    }
    result.direct = state.handOver.session.load() != nullptr &&
                    state.handOver.session.load()->files[0].handle.direct;
    result.queueBytes = QueueCapacityBytes();
    HandoverMonitor monitor(NewWriterThreads(before).copier);
    DirtySampler dirty;
    const double halfWords = static_cast<double>(to.size());
    const auto periodNs =
        static_cast<std::uint64_t>(wordsPerSecond > 0 ? halfWords * 1e9 / wordsPerSecond : 0);
    const std::uint64_t start = MonotonicNs();
    std::uint64_t callStart = start;
    for (int half = 0; half < halves; ++half) {
        // No call starts sooner than one period after the one before.
        if (half > 0 && periodNs > 0) {
            callStart = std::max(callStart + periodNs, MonotonicNs());
            SleepUntil(callStart);
        }
        acquisition.Transfer(kBoardCapacity, to.data());
        ++result.halves;
        if (acquisition.cluster.status()) {
            result.reported = true;
            result.report = acquisition.cluster.message();
            break;
        }
    }
    WaitForWriter();
    monitor.Stop();           // before the close releases the session it reads
    Tarsel_Close_Log_File();  // the last half is handed over and written first
    const std::uint64_t closed = MonotonicNs();
    SyncFile(LogPath());
    const std::uint64_t synced = MonotonicNs();
    result.mostDirty = dirty.Stop();
    result.mostQueued = monitor.mostQueuedBytes();
    result.loopNs = static_cast<double>(closed - start);
    result.syncNs = static_cast<double>(synced - closed);
    struct stat info {};
    stat(LogPath().c_str(), &info);
    result.words = info.st_size > 40 ? static_cast<std::uint64_t>(info.st_size - 40) / 4 : 0;
    std::remove(LogPath().c_str());
    if (!result.reported && result.words != static_cast<std::uint64_t>(result.halves) * to.size()) {
        Fail("the log file holds " + std::to_string(result.words) + " words of " +
             std::to_string(static_cast<std::uint64_t>(result.halves) * to.size()) +
             " handed over");
    }
    const CopyTimes times = CopyTimesOf(monitor);
    result.latencyP99Ns = Percentile(times.latencies, 99);
    result.latencyMaxNs = Max(times.latencies);
    return result;
}

struct Logging {
    double limitWordsPerSecond = 0;
    RunResult longRun;  // the last long run
    std::vector<double> reportedAt;
};

Logging MeasureLogging(const Ceiling& ceiling, double diskWordsPerSecond, std::uint64_t bytes) {
    Logging logging;
    const int boards = ceiling.boards;
    const double halfWords = static_cast<double>(kBoardCapacity) * boards;
    logging.limitWordsPerSecond = std::min(ceiling.best.wordsPerSecond, diskWordsPerSecond);
    // As fast as the caller goes when its sleeps are the limit; otherwise paced just under
    // the disk's rate, so that the queue does not fill at a rate the disk cannot take.
    double rate =
        ceiling.best.wordsPerSecond <= diskWordsPerSecond ? 0 : kStartFraction * diskWordsPerSecond;
    const int halves =
        static_cast<int>((static_cast<double>(bytes) / 4 + halfWords - 1) / halfWords);
    std::printf(
        "\n%d board%s, long runs: %d halves, %.1f GB, final fdatasync included; the lower limit "
        "%.1f MB/s"
        " (%s)\n",
        boards, boards == 1 ? "" : "s", halves, halves * halfWords * 4 / 1e9,
        MbPerSecond(logging.limitWordsPerSecond), rate == 0 ? "the caller's sleeps" : "the disk");
    for (int attempt = 0; attempt < kLongRunTries; ++attempt) {
        logging.longRun = LogRun(boards, rate, halves);
        const RunResult& r = logging.longRun;
        std::printf(
            "  %s %7.1f MB/s: %5d halves, %s; %.2f GB in %.1f s + fdatasync %.2f s = %.1f MB/s"
            " (%.3f of the limit)\n",
            rate > 0 ? "paced at" : "free   ",
            MbPerSecond(rate > 0 ? rate : r.loopWordsPerSecond()), r.halves,
            r.reported ? "REPORTED" : "lossless", static_cast<double>(r.words) * 4 / 1e9,
            r.loopNs / 1e9, r.syncNs / 1e9, MbPerSecond(r.syncedWordsPerSecond()),
            r.syncedWordsPerSecond() / logging.limitWordsPerSecond);
        std::printf(
            "      %s; queue at most %.1f of %.1f MiB; hand-over to copied p99 %.3f ms, longest "
            "%.3f ms;"
            " dirty pages at most %.2f GB\n",
            r.direct ? "direct I/O" : "PLAIN WRITES", static_cast<double>(r.mostQueued) / (1 << 20),
            static_cast<double>(r.queueBytes) / (1 << 20), Ms(r.latencyP99Ns), Ms(r.latencyMaxNs),
            static_cast<double>(r.mostDirty) / 1e9);
        std::fflush(stdout);
        if (!r.reported) break;
        std::printf("      report: \"%s\"\n", r.report.c_str());
        const double at = rate > 0 ? rate : r.loopWordsPerSecond();
        logging.reportedAt.push_back(at);
        if (at <= kLongRunFloor * 1.001) break;
        rate = std::max(kStepDown * at, kLongRunFloor);
    }
    return logging;
}

// The disk's raw rate, just before the long runs: the better of dd with direct I/O and dd
// through the page cache with the final fdatasync, of the same size.
struct Disk {
    double direct = 0, synced = 0;
    double best() const { return std::max(direct, synced); }
};

Disk MeasureDisk(const std::string& dir, std::uint64_t bytes) {
    const std::string path = dir + "/tarsel-bench-dd.raw";
    Disk disk;
    disk.direct = DdBytesPerSecond(path, bytes, true);
    std::remove(path.c_str());
    disk.synced = DdBytesPerSecond(path, bytes, false);
    std::remove(path.c_str());
    std::printf(
        "dd bs=4M oflag=direct %s; dd bs=4M conv=fdatasync %s (%.1f GB each, to the same file "
        "system)\n",
        Mb(disk.direct).c_str(), Mb(disk.synced).c_str(), static_cast<double>(bytes) / 1e9);
    std::fflush(stdout);
    return disk;
}

void Summary(const Ceiling& ceiling, const Logging& logging, const Disk& disk) {
    const RunResult& r = logging.longRun;
    const double synced = r.syncedWordsPerSecond();
    std::printf("\n%d board%s:\n", ceiling.boards, ceiling.boards == 1 ? "" : "s");
    if (r.reported) std::printf("  NO LOSSLESS LONG RUN: every try was reported\n");
    std::printf(
        "  lossless logging of %.1f GB with the final fdatasync: %.1f MB/s (%.1f MB/s while "
        "logging)\n",
        static_cast<double>(r.words) * 4 / 1e9, MbPerSecond(synced),
        MbPerSecond(r.loopWordsPerSecond()));
    std::printf("  the caller's sleeps allow %.1f MB/s: %.3f of it\n",
                MbPerSecond(ceiling.best.wordsPerSecond), synced / ceiling.best.wordsPerSecond);
    std::printf("  the disk: dd oflag=direct %s (%.3f of it), dd conv=fdatasync %s (%.3f of it)\n",
                Mb(disk.direct).c_str(), synced * 4 / disk.direct, Mb(disk.synced).c_str(),
                synced * 4 / disk.synced);
    const double limit = std::min(ceiling.best.wordsPerSecond, disk.best() / 4);
    const double target = synced / limit;
    std::printf("  target, 0.9 of the lower limit (%.1f MB/s, %s): %.3f, %s\n", MbPerSecond(limit),
                ceiling.best.wordsPerSecond <= disk.best() / 4 ? "the caller's sleeps" : "the disk",
                target, target >= 0.9 && !r.reported ? "met" : "MISSED");
    // The free-running simulator makes each block's words inside the call; a real board's
    // DMA takes bus time instead. Against what the sleeps and the simulated board allow
    // together, the ratio is the driver's alone.
    const double withBoard = std::min(ceiling.best.withBoardWordsPerSecond, disk.best() / 4);
    std::printf(
        "  against the caller's sleeps with the simulated board's DMA (%.1f MB/s) or the disk, "
        "the lower: %.3f\n",
        MbPerSecond(ceiling.best.withBoardWordsPerSecond), synced / withBoard);
}

}  // namespace
}  // namespace tarsel::bench

int main() {
    using namespace tarsel::bench;
    const std::string dir = DataDirectory();
    std::printf("machine: %s\n", MachineLine().c_str());
    std::printf("log files in %s, %s, %.1f GB free\n", dir.c_str(), FileSystemOf(dir).c_str(),
                static_cast<double>(FreeBytes(dir)) / 1e9);
    const std::uint64_t dirtyLimit = DirtyLimitBytes();
    std::uint64_t bytes =
        static_cast<std::uint64_t>(kDirtyLimitsLogged * static_cast<double>(dirtyLimit));
    if (const char* wanted = std::getenv("TARSEL_BENCH_LOG_BYTES"))
        bytes = std::strtoull(wanted, nullptr, 10);
    std::printf(
        "dirty-page limit %.2f GB (%s), background writeback from %.2f GB; long runs write"
        " %.1f GB each (%.1f x the limit)\n",
        static_cast<double>(dirtyLimit) / 1e9, DirtyLimitSource().c_str(),
        static_cast<double>(DirtyBackgroundBytes()) / 1e9, static_cast<double>(bytes) / 1e9,
        static_cast<double>(bytes) / static_cast<double>(dirtyLimit));
    const std::uint64_t reserve = 2ull << 30;
    if (FreeBytes(dir) < bytes + reserve) {
        Fail("not enough free space in " + dir + " for runs of " + std::to_string(bytes) +
             " bytes; set TARSEL_BENCH_LOG_BYTES lower");
    }

    Heading("1. What limits lossless logging");
    std::vector<double> sleeps;
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t start = MonotonicNs();
        tarsel::platform::SleepMs(5);
        sleeps.push_back(static_cast<double>(MonotonicNs() - start));
    }
    const double sleepNs = Median(sleeps);
    std::printf("the caller's 5 ms sleep lasts %.3f ms here (median; 99th percentile %.3f ms)\n",
                Ms(sleepNs), Ms(Percentile(sleeps, 99)));
    const Ceiling ceilings[2] = {DeriveCeiling(1, sleepNs), DeriveCeiling(2, sleepNs)};
    for (const Ceiling& c : ceilings) PrintCeiling(c);
    std::printf("\n");
    const Disk disk = MeasureDisk(dir, bytes);

    Heading("2. Lossless long runs against the lower limit");
    Logging logging[2];
    for (int b = 0; b < 2; ++b) logging[b] = MeasureLogging(ceilings[b], disk.best() / 4, bytes);
    Heading("Summary of 1 and 2");
    for (int b = 0; b < 2; ++b) Summary(ceilings[b], logging[b], disk);
    return 0;
}
