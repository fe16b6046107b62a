// Real time: the simulator paced by the clock at the bus's 133 MB/s, one board and two
// boards sharing it, logging for 60 s, with the frame counters checked where the caller's
// blocks meet and in every word of the log file. Reports the words lost, the CPU share of one
// core taken by the caller's and the writer's threads (against the same copy and write done
// plainly at the same rate), and the time from a half's hand-over to the writer setting its
// idle flag back, as a share of the time the other half takes to fill.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "stream_check.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

namespace tarsel::bench {
namespace {

// 60 s, or TARSEL_BENCH_REALTIME_SECONDS.
double Seconds() {
    const char* wanted = std::getenv("TARSEL_BENCH_REALTIME_SECONDS");
    return wanted != nullptr ? std::atof(wanted) : 60;
}
constexpr double kWordsPerSecond = kPciPeakBytesPerSecond / 4;  // all boards together
constexpr unsigned kChannels = 4;

double Ms(double ns) { return ns / 1e6; }

std::string LogPath() { return DataDirectory() + "/tarsel-bench-realtime.tlog"; }

struct RealtimeResult {
    int boards = 0;
    double wordsPerSecondPerBoard = 0;
    std::uint64_t blocks = 0, words = 0, wordsInFile = 0;
    std::uint64_t simulatorLost = 0;
    bool blocksOk = false, fileOk = false, reported = false;
    std::string fault, report;
    double seconds = 0;
    double callerShare = 0, callerShareWithDma = 0, writerShare = 0;
    double latencyMedianNs = 0, latencyP99Ns = 0, latencyMaxNs = 0;
    double fillMedianNs = 0;
    double saveMedianNs = 0, saveP99Ns = 0, saveMaxNs = 0, longestSaveCpuNs = 0;
    double marginP99 = 0;  // 99th percentile latency over the time a half takes to fill
    double plainBefore = 0, plainAfter = 0;
    std::uint64_t mostDirty = 0;  // the machine's dirty and writeback bytes, at most
};

// Reads the log file back and checks the frame counters of every board's words.
bool CheckFile(int boards, std::uint64_t& words, std::string& fault) {
    std::ifstream in(LogPath(), std::ios::binary);
    in.seekg(40);
    stream::BlockStreamChecker checker(kChannels, kChannels, kBoardCapacity,
                                       boards == 2 ? kBoardCapacity : 0);
    std::vector<std::uint32_t> chunk(kBoardCapacity);
    words = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 4));
        const auto got = static_cast<std::size_t>(in.gcount()) / 4;
        checker.Feed(chunk.data(), got);
        words += got;
    }
    fault = checker.firstFault();
    return checker.ok();
}

// The machine's own cost of the writer's work at the same rate, measured just before the
// run and just after it, for as long each: a thread one step below normal priority, like the writer, that every
// fill period sleeps, copies a half into a staging array and appends it to a file laid out
// as a log file with one write(2). (Run beside the driver instead, it doubles the load on
// the page cache and the disk, and the driver's writer then falls behind.) Here the kernel's
// copy into new page-cache pages costs the first of two such runs up to half as much again
// as the second, whichever of them is the driver's, so the driver's run is compared with one
// on each side. Returns the thread's share of one core.
double PlainCopyAndWriteShare(std::size_t halfWords, double periodNs, double seconds) {
    double share = 0;
    std::thread plain([&] {
        PlainSaver saver(halfWords);
        const std::uint64_t start = MonotonicNs();
        const std::uint64_t cpu = ThreadCpuNs();
        const auto end = start + static_cast<std::uint64_t>(seconds * 1e9);
        for (auto next = start; next < end;) {
            next += static_cast<std::uint64_t>(periodNs);
            SleepUntil(next);
            saver.Save();
        }
        share = static_cast<double>(ThreadCpuNs() - cpu) / static_cast<double>(MonotonicNs() - start);
    });
    plain.join();
    return share;
}

// The caller's blocks, checked where they meet: each board's part of a block starts at the
// frame after the one its part of the last block ended with, and spans whole frames. A
// full check of every word on the caller's thread would take it from the writer, which
// runs one step below it; the words inside the blocks are checked in the log file, which
// holds every block.
struct BlockBoundaries {
    explicit BlockBoundaries(int boardCount) : boards(boardCount) {}
    void Check(const std::uint32_t* block) {
        for (int board = 0; board < boards; ++board) {
            const std::uint32_t* part = block + std::size_t{kBoardCapacity} * static_cast<std::size_t>(board);
            const std::uint16_t first = stream::FrameOf(part[0]);
            const std::uint16_t last = stream::FrameOf(part[kBoardCapacity - 1]);
            const auto span = static_cast<std::uint16_t>(kBoardCapacity / kChannels - 1);
            if (started && first != static_cast<std::uint16_t>(lastFrame[board] + 1) && fault.empty()) {
                fault = "block " + std::to_string(blocks) + ", board " + std::to_string(board + 1) +
                        ": frame " + std::to_string(first) + " follows frame " + std::to_string(lastFrame[board]);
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

RealtimeResult Run(int boards) {
    RealtimeResult r;
    r.boards = boards;
    r.wordsPerSecondPerBoard = kWordsPerSecond / boards;
    const RateFields rate = RateFor(r.wordsPerSecondPerBoard / kChannels);
    Acquisition acquisition({.boards = boards,
                             .clock = "realtime",
                             .wordsPerSecond = r.wordsPerSecondPerBoard,
                             .fifoWords = 8 * kBoardCapacity,
                             .enableBuffers = false});
    const std::vector<pid_t> before = ThreadIds();
    if (Tarsel_Open_Log_File(LogPath().c_str(), acquisition.cluster) != 1) {
        Fail("cannot open " + LogPath() + ": " + acquisition.cluster.message());
    }
    const pid_t writer = NewThread(before);
    HandoverMonitor monitor(writer, true);
    DirtySampler dirty;
    BlockBoundaries boundaries(boards);
    std::vector<std::uint32_t> to(std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards));

    acquisition.EnableBuffers();
    const std::uint64_t start = MonotonicNs();
    const std::uint64_t callerStart = ThreadCpuNs();
    const std::uint64_t dmaStart = DmaCpuNs();
    const std::uint64_t writerStart = ThreadCpuNs(writer);
    std::uint64_t writerNow = writerStart;  // the writer's clock reads 0 once it has ended
    const auto end = start + static_cast<std::uint64_t>(Seconds() * 1e9);
    std::uint64_t checkCpu = 0;  // the benchmark's own checking, not the driver's
    while (MonotonicNs() < end) {
        const std::uint32_t n = acquisition.Transfer(kBoardCapacity, to.data());
        if (n != to.size()) Fail("a transfer moved " + std::to_string(n) + " words");
        const std::uint64_t checkStart = ThreadCpuNs();
        boundaries.Check(to.data());
        checkCpu += ThreadCpuNs() - checkStart;
        ++r.blocks;
        r.words += n;
        if (const std::uint64_t cpu = ThreadCpuNs(writer); cpu > writerNow) writerNow = cpu;
        if (acquisition.cluster.status() && !r.reported) {
            r.reported = true;
            r.report = acquisition.cluster.message();
        }
    }
    const double elapsed = static_cast<double>(MonotonicNs() - start);
    const auto caller = static_cast<double>(ThreadCpuNs() - callerStart - checkCpu);
    const auto dma = static_cast<double>(DmaCpuNs() - dmaStart);
    writerNow = std::max(writerNow, ThreadCpuNs(writer));
    const auto writerCpu = static_cast<double>(writerNow - writerStart);
    for (int device = 0; device < boards; ++device) {
        r.simulatorLost += TarselSim_WordsLost(device);
        Tarsel_Disable_Input_Buffer(static_cast<std::uint32_t>(device + 1), acquisition.cluster);
    }
    Tarsel_Close_Log_File();
    monitor.Stop();
    r.mostDirty = dirty.Stop();
    r.seconds = elapsed / 1e9;
    r.callerShare = (caller - dma) / elapsed;
    r.callerShareWithDma = caller / elapsed;
    r.writerShare = writerCpu / elapsed;
    r.blocksOk = boundaries.fault.empty();
    if (!r.blocksOk) r.fault = "caller's blocks: " + boundaries.fault;

    std::string fileFault;
    r.fileOk = CheckFile(boards, r.wordsInFile, fileFault) && r.wordsInFile == r.words;
    if (!fileFault.empty() && r.fault.empty()) r.fault = "log file: " + fileFault;
    std::remove(LogPath().c_str());

    std::vector<double> fills;
    const std::size_t handovers = monitor.handoverCount();
    for (std::size_t i = 1; i < handovers; ++i) {
        fills.push_back(static_cast<double>(monitor.handover(i) - monitor.handover(i - 1)));
    }
    const double fillMedian = Median(fills);
    const SaveTimes times = SaveTimesOf(monitor);
    r.fillMedianNs = fillMedian;
    r.latencyMedianNs = Median(times.latencies);
    r.latencyP99Ns = Percentile(times.latencies, 99);
    r.latencyMaxNs = Max(times.latencies);
    r.saveMedianNs = Median(times.saves);
    r.saveP99Ns = Percentile(times.saves, 99);
    r.saveMaxNs = times.longestNs;
    r.longestSaveCpuNs = times.longestCpuNs;
    r.marginP99 = r.latencyP99Ns / fillMedian;
    std::printf("\n%d board%s at %.1f MB/s each (rate registers %u/%u x 30 MHz, %u channels), %.0f s:\n",
                boards, boards == 1 ? "" : "s", r.wordsPerSecondPerBoard * 4 / 1e6, rate.numerator,
                rate.denominator, kChannels, r.seconds);
    return r;
}

void Print(const RealtimeResult& r) {
    std::printf("  blocks %llu, words %llu (%.2f GB); in the log file %llu\n",
                static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.words),
                static_cast<double>(r.words) * 4 / 1e9, static_cast<unsigned long long>(r.wordsInFile));
    const bool lossless = r.simulatorLost == 0 && r.blocksOk && r.fileOk && !r.reported;
    std::printf("  words lost: %llu in the board's FIFO; frame counters %s in the caller's blocks, %s in"
                " the log file%s%s\n",
                static_cast<unsigned long long>(r.simulatorLost), r.blocksOk ? "unbroken" : "BROKEN",
                r.fileOk ? "unbroken and complete" : "BROKEN OR SHORT",
                r.fault.empty() ? "" : "; ", r.fault.c_str());
    if (r.reported) std::printf("  REPORTED: \"%s\"\n", r.report.c_str());
    std::printf("  CPU, share of one core: caller %.2f %% (%.2f %% with the board's DMA), writer %.2f %%,"
                " together %.2f %% (target: under 5 %%)\n",
                100 * r.callerShare, 100 * r.callerShareWithDma, 100 * r.writerShare,
                100 * (r.callerShare + r.writerShare));
    std::printf("  the same copy and write done plainly, at the same rate for as long: %.2f %% of a core just"
                " before the run, %.2f %% just after it\n", 100 * r.plainBefore, 100 * r.plainAfter);
    std::printf("  a half fills in %.2f ms; the writer's save takes %.2f ms (99th percentile %.2f ms,"
                " longest %.2f ms, of it %.2f ms on the CPU)\n", Ms(r.fillMedianNs), Ms(r.saveMedianNs),
                Ms(r.saveP99Ns), Ms(r.saveMaxNs), Ms(r.longestSaveCpuNs));
    std::printf("  the machine's dirty pages at most %.2f GB (background writeback from %.2f GB)\n",
                static_cast<double>(r.mostDirty) / 1e9, static_cast<double>(DirtyBackgroundBytes()) / 1e9);
    std::printf("  hand-over to idle flag back: median %.2f ms, 99th percentile %.2f ms, longest %.2f ms\n",
                Ms(r.latencyMedianNs), Ms(r.latencyP99Ns), Ms(r.latencyMaxNs));
    std::printf("  margin, 99th percentile over the fill of the other half: %.3f (target: under 0.25)\n",
                r.marginP99);
    std::printf("  of it the writer's sleep alone: up to %.3f; the longest margin %.3f\n",
                kWriterSleepNs / r.fillMedianNs, r.latencyMaxNs / r.fillMedianNs);
    std::printf("  targets: %s zero loss, %s CPU, %s margin\n", lossless ? "met," : "MISSED,",
                r.callerShare + r.writerShare < 0.05 ? "met" : "MISSED",
                r.marginP99 < 0.25 ? "met" : "MISSED");
    std::fflush(stdout);
}

}  // namespace
}  // namespace tarsel::bench

int main() {
    using namespace tarsel::bench;
    std::printf("machine: %s\n", MachineLine().c_str());
    std::printf("log files in %s, %s\n", DataDirectory().c_str(), FileSystemOf(DataDirectory()).c_str());
    Heading("4. Real time at 133 MB/s");
    // The simulated board's own thread fills the FIFO by the clock, about a quarter of a core
    // at this rate. A real board takes no CPU time; so that the simulated one takes none from
    // the driver's threads, its thread runs at the lowest priority.
    const pid_t self = CurrentTid();
    TarselSim_DeviceCount();
    for (const pid_t tid : ThreadIds()) {
        if (tid != self) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    }
    const PageCacheSpeeds speeds = MeasurePageCache(DataDirectory());
    std::printf("the kernel's write of 4 MiB here, in CPU time: %.2f GB/s into new page-cache pages,"
                " %.2f GB/s over cached ones\n", speeds.append / 1e9, speeds.rewrite / 1e9);
    for (const int boards : {1, 2}) {
        const std::size_t halfWords = std::size_t{kBoardCapacity} * static_cast<std::size_t>(boards);
        const double periodNs = static_cast<double>(halfWords) / kWordsPerSecond * 1e9;
        const double before = PlainCopyAndWriteShare(halfWords, periodNs, Seconds());
        RealtimeResult r = Run(boards);
        r.plainBefore = before;
        r.plainAfter = PlainCopyAndWriteShare(halfWords, periodNs, Seconds());
        Print(r);
    }
    return 0;
}
