// Logging rate. First the design's bound on lossless logging, for one board and for two:
// a half must take longer to fill than the writer's longest round (10 ms of sleep plus the
// copy and write of a half, measured here), and the caller's 5 ms sleep after every block
// bounds how fast a half fills. Then the free-running simulator logs to a file on this file
// system at paced rates around that bound, to find where the writer begins to fall behind,
// and once for several times the kernel's dirty-page limit at the highest lossless rate,
// final fdatasync included, against dd writing as much to the same place in the same run.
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

constexpr int kBoundHalves = 100;         // halves whose save is timed for the bound
constexpr int kSweepHalves = 150;         // halves of each run of the sweep
constexpr double kDirtyLimitsLogged = 3;  // a long run writes this many dirty-page limits
constexpr int kLongRunTries = 5;
constexpr double kLongRunFloor = kPciPeakBytesPerSecond / 4;  // words per second

double Ms(double ns) { return ns / 1e6; }
double MbPerSecond(double wordsPerSecond) { return wordsPerSecond * 4 / 1e6; }

std::string LogPath() { return DataDirectory() + "/tarsel-bench-logging.tlog"; }

// ---- The design's bound --------------------------------------------------------------

struct BlockRow {
    std::uint32_t block = 0;   // words per board and call
    std::uint32_t blocksPerHalf = 0;
    double callerNs = 0;       // the driver's own time per call, besides its 5 ms sleep
    double fillNs = 0;         // shortest time to fill a half: blocks x (5 ms + own time)
    double wordsPerSecond = 0; // lossless ceiling at this block size
    bool writerBound = false;
};

struct Bound {
    int boards = 1;
    std::vector<BlockRow> rows;
    BlockRow best;
    double sleepNs = 0;        // the writer's 10 ms sleep as it lasts here
    double saveMedianNs = 0, saveP99Ns = 0, saveMaxNs = 0;  // copy and write of a half
    double roundNs = 0;        // the writer's longest round: its sleep and the longest save
    double wordsPerSecond = 0;
    double medianRoundWordsPerSecond = 0;  // the same with the median save
};

// The driver's own time per call (CPU time without the board's DMA; the caller never
// blocks besides its sleep, so this is also its wall time), median of a few calls.
double CallerOwnNs(Acquisition& acquisition, std::uint32_t block, std::vector<std::uint32_t>& to) {
    std::vector<double> samples;
    for (int call = 0; call < 12; ++call) {
        const std::uint64_t cpu = ThreadCpuNs();
        const std::uint64_t dma = DmaCpuNs();
        acquisition.Transfer(block, to.data());
        if (call > 0) samples.push_back(static_cast<double>(ThreadCpuNs() - cpu - (DmaCpuNs() - dma)));
    }
    return Median(samples);
}

Bound DeriveBound(int boards, double sleepNs) {
    Bound bound;
    bound.boards = boards;
    bound.sleepNs = sleepNs;
    std::vector<std::uint32_t> to(std::size_t{kBoardCapacity} * 2);
    {
        // Without logging: the caller's time per call at each block size.
        Acquisition acquisition({.boards = boards});
        for (std::uint32_t block = kBoardCapacity; block >= 256; block /= 2) {
            BlockRow row;
            row.block = block;
            row.blocksPerHalf = kBoardCapacity / block;
            row.callerNs = CallerOwnNs(acquisition, block, to);
            row.fillNs = row.blocksPerHalf * (kCallerSleepNs + row.callerNs);
            bound.rows.push_back(row);
        }
    }
    {
        // With logging: the writer's copy and write of full halves, one at a time.
        Acquisition acquisition({.boards = boards});
        const std::vector<pid_t> before = ThreadIds();
        if (Tarsel_Open_Log_File(LogPath().c_str(), acquisition.cluster) != 1) {
            Fail("cannot open " + LogPath() + ": " + acquisition.cluster.message());
        }
        HandoverMonitor monitor(NewThread(before), true);
        for (int half = 0; half < kBoundHalves; ++half) {
            acquisition.Transfer(kBoardCapacity, to.data());
            if (!WaitForWriter()) Fail("the writer stopped: " + acquisition.cluster.message());
        }
        monitor.Stop();
        Tarsel_Close_Log_File();
        std::remove(LogPath().c_str());
        const SaveTimes times = SaveTimesOf(monitor);
        bound.saveMedianNs = Median(times.saves);
        bound.saveP99Ns = Percentile(times.saves, 99);
        bound.saveMaxNs = times.longestNs;
    }
    // A hand-over that comes just after the writer has looked waits a whole sleep, and then
    // the save: the half must take longer to fill than that, every time.
    bound.roundNs = sleepNs + bound.saveMaxNs;
    const double halfWords = static_cast<double>(kBoardCapacity) * boards;
    for (BlockRow& row : bound.rows) {
        row.writerBound = bound.roundNs > row.fillNs;
        row.wordsPerSecond = halfWords * 1e9 / std::max(row.fillNs, bound.roundNs);
        if (row.wordsPerSecond > bound.best.wordsPerSecond) bound.best = row;  // ties: the larger
    }
    bound.wordsPerSecond = bound.best.wordsPerSecond;
    bound.medianRoundWordsPerSecond =
        halfWords * 1e9 / std::max(bound.best.fillNs, sleepNs + bound.saveMedianNs);
    return bound;
}

void PrintBound(const Bound& b) {
    std::printf("\n%d board%s, halves of %u words (%u per board):\n", b.boards, b.boards == 1 ? "" : "s",
                kBoardCapacity * static_cast<std::uint32_t>(b.boards), kBoardCapacity);
    std::printf("  writer's copy and write of a half, %d halves: median %.2f ms, 99th percentile %.2f ms,"
                " longest %.2f ms\n", kBoundHalves, Ms(b.saveMedianNs), Ms(b.saveP99Ns), Ms(b.saveMaxNs));
    std::printf("  writer's longest round: its sleep %.2f ms + the longest save %.2f ms = %.2f ms\n",
                Ms(b.sleepNs), Ms(b.saveMaxNs), Ms(b.roundNs));
    std::printf("  %9s %8s %12s %14s %14s %s\n", "block", "blocks", "caller/call", "fill of half",
                "ceiling", "set by");
    for (const BlockRow& row : b.rows) {
        std::printf("  %9u %8u %9.1f us %11.2f ms %9.1f MB/s %s\n", row.block, row.blocksPerHalf,
                    row.callerNs / 1000, Ms(row.fillNs), MbPerSecond(row.wordsPerSecond),
                    row.writerBound ? "the writer's round" : "the caller's sleeps");
    }
    std::printf("  design's bound: %.1f M words/s = %.1f MB/s = %.2f x 133 MB/s (block %u words per board)\n",
                b.wordsPerSecond / 1e6, MbPerSecond(b.wordsPerSecond),
                MbPerSecond(b.wordsPerSecond) * 1e6 / kPciPeakBytesPerSecond, b.best.block);
    std::printf("  (with the median save instead of the longest it would be %.1f MB/s)\n",
                MbPerSecond(b.medianRoundWordsPerSecond));
}

// ---- Logging runs --------------------------------------------------------------------

struct RunResult {
    double pacedWordsPerSecond = 0;  // 0: free-running
    int halves = 0;                  // handed over
    bool reported = false;
    std::string report;
    std::uint64_t words = 0;         // saved to the file
    double loopNs = 0, syncNs = 0;
    double saveP99Ns = 0, saveMaxNs = 0, latencyP99Ns = 0;
    double longestSaveCpuNs = 0;     // the writer's CPU time in its longest save
    std::uint64_t mostDirty = 0;     // the machine's dirty and writeback bytes, at most
    double loopWordsPerSecond() const { return static_cast<double>(words) * 1e9 / loopNs; }
    double syncedWordsPerSecond() const { return static_cast<double>(words) * 1e9 / (loopNs + syncNs); }
};

// Logs up to `halves` halves with calls paced at no more than `wordsPerSecond` (0: as fast
// as the driver goes), and, when asked, flushes the file to the disk at the end. Stops at
// the first report.
RunResult LogRun(int boards, double wordsPerSecond, int halves, bool sync) {
    RunResult result;
    result.pacedWordsPerSecond = wordsPerSecond;
    Acquisition acquisition({.boards = boards});
    std::vector<std::uint32_t> to(std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards));
    const std::vector<pid_t> before = ThreadIds();
    if (Tarsel_Open_Log_File(LogPath().c_str(), acquisition.cluster) != 1) {
        Fail("cannot open " + LogPath() + ": " + acquisition.cluster.message());
    }
    HandoverMonitor monitor(NewThread(before), true);
    DirtySampler dirty;
    const double halfWords = static_cast<double>(to.size());
    const auto periodNs = static_cast<std::uint64_t>(wordsPerSecond > 0 ? halfWords * 1e9 / wordsPerSecond : 0);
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
    Tarsel_Close_Log_File();  // the writer saves the last half before it stops
    const std::uint64_t closed = MonotonicNs();
    if (sync) SyncFile(LogPath());
    const std::uint64_t synced = MonotonicNs();
    monitor.Stop();
    result.mostDirty = dirty.Stop();
    result.loopNs = static_cast<double>(closed - start);
    result.syncNs = static_cast<double>(synced - closed);
    struct stat info {};
    stat(LogPath().c_str(), &info);
    result.words = info.st_size > 40 ? static_cast<std::uint64_t>(info.st_size - 40) / 4 : 0;
    std::remove(LogPath().c_str());
    if (!result.reported && result.words != static_cast<std::uint64_t>(result.halves) * to.size()) {
        Fail("the log file holds " + std::to_string(result.words) + " words of " +
             std::to_string(static_cast<std::uint64_t>(result.halves) * to.size()) + " handed over");
    }
    const SaveTimes times = SaveTimesOf(monitor);
    result.saveP99Ns = Percentile(times.saves, 99);
    result.saveMaxNs = times.longestNs;
    result.longestSaveCpuNs = times.longestCpuNs;
    result.latencyP99Ns = Percentile(times.latencies, 99);
    return result;
}

void PrintRun(const char* what, const RunResult& r, double boundWordsPerSecond) {
    const double rate = r.pacedWordsPerSecond > 0 ? r.pacedWordsPerSecond : r.loopWordsPerSecond();
    std::printf("  %-10s %8.1f MB/s %6.2f x bound %6d halves  %-9s save p99 %6.2f ms, longest %6.2f ms;"
                " hand-over to saved p99 %6.2f ms\n",
                what, MbPerSecond(rate), rate / boundWordsPerSecond, r.halves,
                r.reported ? "REPORTED" : "lossless", Ms(r.saveP99Ns), Ms(r.saveMaxNs), Ms(r.latencyP99Ns));
    std::fflush(stdout);
}

struct Logging {
    double onsetWordsPerSecond = 0;   // the lowest rate of the sweep with a report (0: none)
    double cleanWordsPerSecond = 0;   // the highest rate of the sweep without one
    double freeWordsPerSecond = 0;    // the caller running free, when it reached that far
    RunResult longRun;                // the last long run
    double longestSaveNs = 0, longestSaveCpuNs = 0;  // over every long run
};

Logging MeasureLogging(const Bound& bound, double ddWordsPerSecond, std::uint64_t bytes) {
    Logging logging;
    const int boards = bound.boards;
    const double halfWords = static_cast<double>(kBoardCapacity) * boards;
    std::printf("\n%d board%s, sweep of %d halves per rate (the caller paced; in the page cache):\n",
                boards, boards == 1 ? "" : "s", kSweepHalves);
    // Upwards from well below the bound, until the first report; lower first if even the
    // lowest rate reports.
    std::vector<double> fractions = {0.70, 0.80, 0.85, 0.90, 0.95, 1.00, 1.05, 1.10, 1.20, 1.35, 1.50, 0.0};
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        const double fraction = fractions[i];
        const double rate = fraction * bound.wordsPerSecond;
        const RunResult r = LogRun(boards, rate, kSweepHalves, false);
        PrintRun(fraction > 0 ? "paced" : "free", r, bound.wordsPerSecond);
        const double achieved = fraction > 0 ? rate : r.loopWordsPerSecond();
        if (fraction == 0) logging.freeWordsPerSecond = achieved;
        if (!r.reported) {
            logging.cleanWordsPerSecond = achieved;
            continue;
        }
        std::printf("  report: \"%s\"\n", r.report.c_str());
        logging.onsetWordsPerSecond = achieved;
        if (logging.cleanWordsPerSecond > 0 || fraction < 0.2) break;
        fractions.insert(fractions.begin() + static_cast<std::ptrdiff_t>(i) + 1, fraction * 0.7);
    }

    // The long run: at the highest lossless rate of the sweep, or just under the disk's.
    double rate = std::min(logging.cleanWordsPerSecond, 0.95 * ddWordsPerSecond);
    if (rate <= 0) rate = 0.1 * bound.wordsPerSecond;
    const int halves = static_cast<int>((static_cast<double>(bytes) / 4 + halfWords - 1) / halfWords);
    std::printf("\n%d board%s, long run: %d halves, %.1f GB, final fdatasync included:\n", boards,
                boards == 1 ? "" : "s", halves, halves * halfWords * 4 / 1e9);
    for (int attempt = 0; attempt < kLongRunTries; ++attempt) {
        logging.longRun = LogRun(boards, rate, halves, true);
        const RunResult& r = logging.longRun;
        PrintRun("long", r, bound.wordsPerSecond);
        std::printf("             logged %.2f GB in %.1f s, fdatasync %.1f s; the longest save %.2f ms, of it"
                    " %.2f ms on the CPU; dirty pages at most %.2f GB\n", static_cast<double>(r.words) * 4 / 1e9,
                    r.loopNs / 1e9, r.syncNs / 1e9, Ms(r.saveMaxNs), Ms(r.longestSaveCpuNs),
                    static_cast<double>(r.mostDirty) / 1e9);
        if (r.saveMaxNs > logging.longestSaveNs) {
            logging.longestSaveNs = r.saveMaxNs;
            logging.longestSaveCpuNs = r.longestSaveCpuNs;
        }
        if (!r.reported) break;
        std::printf("             report: \"%s\"\n", r.report.c_str());
        if (logging.onsetWordsPerSecond == 0 || rate < logging.onsetWordsPerSecond) {
            logging.onsetWordsPerSecond = rate;
        }
        // Next, a rate at which even that longest save would have been in time, but no more
        // than a fifth lower, and not below the bus's peak: lower rates answer no question
        // about this board.
        if (rate <= kLongRunFloor * 1.001) break;
        const double inTime = halfWords * 1e9 / (bound.sleepNs + 5e5 + 1.1 * r.saveMaxNs);
        rate = std::max({std::min(0.93 * rate, inTime), 0.8 * rate, kLongRunFloor});
    }
    return logging;
}

// The writer's work without the driver: a thread one step below the caller's priority, as
// the writer is, copies a half into staging and appends it to a file that starts with a
// 40-byte header, once per fill period of the half at the given rate, for as many bytes as
// a long run, with the final fdatasync. Each save is timed; a save longer than the period
// less the writer's sleep is one that the driver's writer, looking once per round, could
// not have finished before the next hand-over.
struct PlainRun {
    int saves = 0, overRoom = 0;
    double roomNs = 0, p99Ns = 0, maxNs = 0, maxCpuNs = 0, firstOverS = -1;
    std::uint64_t mostDirty = 0;
};

PlainRun PlainLongRun(std::size_t halfWords, double wordsPerSecond, std::uint64_t bytes, double sleepNs) {
    PlainRun result;
    const double periodNs = static_cast<double>(halfWords) * 1e9 / wordsPerSecond;
    result.roomNs = periodNs - sleepNs;
    const int halves = static_cast<int>((bytes / 4 + halfWords - 1) / halfWords);
    DirtySampler dirty;
    std::thread plain([&] {
        PlainSaver saver(halfWords);
        std::vector<double> saves;
        const std::uint64_t start = MonotonicNs();
        std::uint64_t next = start;
        for (int i = 0; i < halves; ++i) {
            next += static_cast<std::uint64_t>(periodNs);
            SleepUntil(next);
            const std::uint64_t t0 = MonotonicNs();
            const std::uint64_t c0 = ThreadCpuNs();
            saver.Save();
            const double took = static_cast<double>(MonotonicNs() - t0);
            saves.push_back(took);
            if (took > result.maxNs) {
                result.maxNs = took;
                result.maxCpuNs = static_cast<double>(ThreadCpuNs() - c0);
            }
            if (took > result.roomNs && result.overRoom++ == 0) {
                result.firstOverS = static_cast<double>(t0 - start) / 1e9;
            }
        }
        saver.Sync();
        result.saves = static_cast<int>(saves.size());
        result.p99Ns = Percentile(saves, 99);
    });
    plain.join();
    result.mostDirty = dirty.Stop();
    return result;
}

void PrintPlain(int boards, double wordsPerSecond, const PlainRun& r) {
    std::printf("  %s halves at %.1f MB/s: %d saves, p99 %.2f ms, longest %.2f ms (%.2f ms on the"
                " CPU); %d longer than the %.2f ms of room", boards == 1 ? "1 board's" : "2 boards'",
                MbPerSecond(wordsPerSecond), r.saves, Ms(r.p99Ns), Ms(r.maxNs), Ms(r.maxCpuNs), r.overRoom,
                Ms(r.roomNs));
    if (r.overRoom > 0) std::printf(", the first after %.1f s", r.firstOverS);
    std::printf("; dirty pages at most %.2f GB\n", static_cast<double>(r.mostDirty) / 1e9);
    std::fflush(stdout);
}

// The driver and the plain saves in turn, one board at 133 MB/s, each for as many bytes:
// whether the driver's saves meet the kernel's stalls more often than plain ones do.
void Compare(int pairs, std::uint64_t bytes, double sleepNs, double boundWordsPerSecond) {
    const int halves = static_cast<int>((bytes / 4 + kBoardCapacity - 1) / kBoardCapacity);
    std::printf("\n%d pairs of long runs, 1 board at 133 MB/s, %.1f GB each, the driver first:\n", pairs,
                static_cast<double>(bytes) / 1e9);
    for (int i = 0; i < pairs; ++i) {
        const RunResult r = LogRun(1, kLongRunFloor, halves, true);
        PrintRun("driver", r, boundWordsPerSecond);
        PrintPlain(1, kLongRunFloor, PlainLongRun(kBoardCapacity, kLongRunFloor, bytes, sleepNs));
    }
}

void Summary(const Bound& bound, const Logging& logging, double ddWordsPerSecond) {
    const RunResult& r = logging.longRun;
    const double loopRate = r.loopWordsPerSecond();
    const double syncedRate = r.syncedWordsPerSecond();
    const bool diskLower = ddWordsPerSecond < bound.wordsPerSecond;
    std::printf("\n%d board%s:\n", bound.boards, bound.boards == 1 ? "" : "s");
    if (r.reported) {
        std::printf("  NO LOSSLESS LONG RUN down to %.1f MB/s: every try was reported; the last one:\n",
                    MbPerSecond(r.pacedWordsPerSecond));
    }
    std::printf("  lossless logging, %.1f GB:    %.1f M words/s = %.1f MB/s while logging;"
                " %.1f MB/s with the final fdatasync\n", static_cast<double>(r.words) * 4 / 1e9,
                loopRate / 1e6, MbPerSecond(loopRate), MbPerSecond(syncedRate));
    std::printf("  against the design's bound:   %.2f (%.1f MB/s; %.2f against the bound with the median"
                " save)\n", loopRate / bound.wordsPerSecond, MbPerSecond(bound.wordsPerSecond),
                loopRate / bound.medianRoundWordsPerSecond);
    std::printf("  against dd, both synced:      %.2f (%.1f MB/s)\n", syncedRate / ddWordsPerSecond,
                MbPerSecond(ddWordsPerSecond));
    if (logging.onsetWordsPerSecond > 0) {
        std::printf("  reports begin at:             %.1f MB/s = %.2f x the bound\n",
                    MbPerSecond(logging.onsetWordsPerSecond), logging.onsetWordsPerSecond / bound.wordsPerSecond);
    } else {
        std::printf("  reports begin at:             none, up to the caller running free at %.1f MB/s\n",
                    MbPerSecond(logging.freeWordsPerSecond));
    }
    std::printf("  the writer's longest save:     %.2f ms among the bound's %d halves; %.2f ms in the long"
                " runs, of it %.2f ms on the CPU\n", Ms(bound.saveMaxNs), kBoundHalves,
                Ms(logging.longestSaveNs), Ms(logging.longestSaveCpuNs));
    const double target = diskLower ? syncedRate / ddWordsPerSecond : loopRate / bound.wordsPerSecond;
    std::printf("  target, 0.9 of the lower limit (%s): %.2f, %s\n", diskLower ? "the disk" : "the design",
                target, target >= 0.9 && !r.reported ? "met" : "MISSED");
}

}  // namespace
}  // namespace tarsel::bench

// With --compare N, only N pairs of long runs at 133 MB/s, the driver's and the plain saves'.
int main(int argc, char** argv) {
    using namespace tarsel::bench;
    const int comparePairs = argc == 3 && std::string(argv[1]) == "--compare" ? std::atoi(argv[2]) : 0;
    if (argc != 1 && comparePairs <= 0) Fail("usage: bench_logging [--compare PAIRS]");
    const std::string dir = DataDirectory();
    std::printf("machine: %s\n", MachineLine().c_str());
    std::printf("log files in %s, %s, %.1f GB free\n", dir.c_str(), FileSystemOf(dir).c_str(),
                static_cast<double>(FreeBytes(dir)) / 1e9);
    const std::uint64_t dirtyLimit = DirtyLimitBytes();
    std::uint64_t bytes = static_cast<std::uint64_t>(kDirtyLimitsLogged * static_cast<double>(dirtyLimit));
    if (const char* wanted = std::getenv("TARSEL_BENCH_LOG_BYTES")) bytes = std::strtoull(wanted, nullptr, 10);
    std::printf("dirty-page limit %.2f GB (%s), background writeback from %.2f GB; long runs write"
                " %.1f GB each (%.1f x the limit)\n", static_cast<double>(dirtyLimit) / 1e9,
                DirtyLimitSource().c_str(), static_cast<double>(DirtyBackgroundBytes()) / 1e9,
                static_cast<double>(bytes) / 1e9, static_cast<double>(bytes) / static_cast<double>(dirtyLimit));
    const std::uint64_t reserve = 2ull << 30;
    if (FreeBytes(dir) < bytes + reserve) {
        Fail("not enough free space in " + dir + " for runs of " + std::to_string(bytes) +
             " bytes; set TARSEL_BENCH_LOG_BYTES lower");
    }

    Heading("1. The design's bound on lossless logging");
    std::vector<double> sleeps;
    for (int i = 0; i < 30; ++i) {
        const std::uint64_t start = MonotonicNs();
        tarsel::platform::SleepMs(10);
        sleeps.push_back(static_cast<double>(MonotonicNs() - start));
    }
    std::printf("a 10 ms sleep lasts %.3f ms here (median; 99th percentile %.3f ms)\n", Ms(Median(sleeps)),
                Ms(Percentile(sleeps, 99)));
    const double sleepNs = Median(sleeps);
    if (comparePairs > 0) {
        const Bound bound = DeriveBound(1, sleepNs);
        PrintBound(bound);
        Compare(comparePairs, bytes, sleepNs, bound.wordsPerSecond);
        return 0;
    }
    const Bound bounds[2] = {DeriveBound(1, sleepNs), DeriveBound(2, sleepNs)};
    for (const Bound& b : bounds) PrintBound(b);

    Heading("2. Logging rate against the bound and the disk");
    const std::string ddPath = dir + "/tarsel-bench-dd.raw";
    const double ddBytesPerSecond = DdBytesPerSecond(ddPath, bytes);
    std::remove(ddPath.c_str());
    const double ddWords = ddBytesPerSecond / 4;
    std::printf("dd bs=4M conv=fdatasync of %.1f GB to the same file system: %s\n",
                static_cast<double>(bytes) / 1e9, Mb(ddBytesPerSecond).c_str());
    Logging logging[2];
    for (int b = 0; b < 2; ++b) logging[b] = MeasureLogging(bounds[b], ddWords, bytes);
    Heading("The same saves without the driver, for as long");
    std::printf("memcpy into staging and one write(2) per half, paced at 133 MB/s, %.1f GB and the final"
                " fdatasync:\n", static_cast<double>(bytes) / 1e9);
    for (int boards = 1; boards <= 2; ++boards) {
        const std::size_t halfWords = std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards);
        PrintPlain(boards, kLongRunFloor, PlainLongRun(halfWords, kLongRunFloor, bytes, sleepNs));
    }
    Heading("Summary of 1 and 2");
    for (int b = 0; b < 2; ++b) Summary(bounds[b], logging[b], ddWords);
    return 0;
}
