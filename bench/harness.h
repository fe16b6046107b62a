// What the benchmarks share: simulated boards set up for streaming, per-thread CPU clocks,
// the time the simulated board spends in its DMA, a monitor of the hand-over words, small
// statistics, and the file system the log files go to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lv_host.h"

namespace tarsel::bench {

// Words per board at the largest input-buffer threshold, and so the largest half.
inline constexpr std::uint32_t kBoardCapacity = 1'048'576;
// The 32-bit 33 MHz PCI bus at its peak, in bytes per second.
inline constexpr double kPciPeakBytesPerSecond = 133e6;
// The driver's fixed pauses.
inline constexpr double kCallerSleepNs = 5e6;
inline constexpr double kWriterSleepNs = 10e6;

// ---- Simulated boards ----------------------------------------------------------------

struct BoardSetup {
    int boards = 1;
    std::uint32_t halfWordsPerBoard = kBoardCapacity;  // 4 x (threshold + 1)
    // "free" (words on demand, interrupts at once) or "realtime".
    std::string clock = "free";
    // Realtime: words per second per board (four channels); the rate registers are set to
    // the nearest rate they can select.
    double wordsPerSecond = 0;
    std::uint32_t fifoWords = 4 * kBoardCapacity;
    // Whether the set-up enables the input buffers; in real time a caller that opens a log
    // file first (and waits for the writer) enables them just before its loop.
    bool enableBuffers = true;
};

// The sample rate registers' fields for a frame rate; the rate they select is returned.
struct RateFields {
    std::uint32_t numerator, denominator, divisorA, divisorB;
    double framesPerSecond;
};
RateFields RateFor(double framesPerSecond);

// Boards configured, found, opened, buffers enabled, DMA channel 0 open, acquisition set up;
// all undone again on destruction.
class Acquisition {
public:
    explicit Acquisition(const BoardSetup& setup);
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Clears and enables every board's input buffer.
    void EnableBuffers();
    // One Tarsel_Wait_And_Transfer of count words from each board.
    std::uint32_t Transfer(std::uint32_t countPerBoard, std::uint32_t* destination);
    int boards() const { return setup_.boards; }
    const BoardSetup& setup() const { return setup_; }
    lvhost::Cluster cluster;

private:
    BoardSetup setup_;
};

// Fails loudly: prints the message and ends the program with status 1.
[[noreturn]] void Fail(const std::string& message);

// ---- Clocks --------------------------------------------------------------------------

std::uint64_t MonotonicNs();
std::uint64_t ThreadCpuNs();             // the calling thread
std::uint64_t ThreadCpuNs(pid_t tid);    // any thread of this process
pid_t CurrentTid();
std::vector<pid_t> ThreadIds();          // every thread of this process
// The thread that appeared in the process since `before` was taken (the writer).
pid_t NewThread(const std::vector<pid_t>& before);
// Sleeps until the monotonic clock reads deadlineNs.
void SleepUntil(std::uint64_t deadlineNs);

// CPU and wall time the calling thread has spent inside the simulated board's DMA
// (PlxPci_DmaTransferUserBuffer): the board's own work, which a real board does on the
// bus, not the driver's.
std::uint64_t DmaCpuNs();
std::uint64_t DmaWallNs();

// ---- The hand-over, watched from outside ----------------------------------------------

// One half from its hand-over to the writer's idle flag set back.
struct HalfSaved {
    std::uint64_t handedNs = 0;   // the caller published the count
    std::uint64_t takenNs = 0;    // the writer set the idle flag to 0
    std::uint64_t doneNs = 0;     // ... and back to 1
    std::uint64_t cpuTaken = 0;   // the writer's CPU clock at those two moments
    std::uint64_t cpuDone = 0;
};

// Polls the shared words of the acquisition from a thread of its own, so that nothing is
// added to the driver's path. The writer's CPU clock is read at each idle flag change
// when a writer thread is given. It spins, so that it never misses a change and never wakes
// up in front of the writer; in the background it spins at idle priority, where it runs
// only on a CPU that has nothing else to do and never takes one from the driver's threads.
class HandoverMonitor {
public:
    explicit HandoverMonitor(pid_t writerTid, bool background = false);
    ~HandoverMonitor();
    HandoverMonitor(const HandoverMonitor&) = delete;
    HandoverMonitor& operator=(const HandoverMonitor&) = delete;
    // Stops polling.
    void Stop();
    // Records so far; each one is complete once counted. At most kRecords are kept.
    std::size_t savedCount() const { return savedCount_.load(); }
    const HalfSaved& saved(std::size_t i) const { return saves_[i]; }
    std::size_t handoverCount() const { return handoverCount_.load(); }
    std::uint64_t handover(std::size_t i) const { return handovers_[i]; }
    std::vector<HalfSaved> saves() const;

    static constexpr std::size_t kRecords = 1 << 17;

private:
    void Run();
    pid_t writer_;
    bool background_;
    std::atomic<bool> stop_{false};
    std::vector<HalfSaved> saves_;
    std::vector<std::uint64_t> handovers_;
    std::atomic<std::size_t> savedCount_{0};
    std::atomic<std::size_t> handoverCount_{0};
    std::thread thread_;
};

// What a monitor recorded of the saves, in ns: each save from the writer's idle flag going
// to 0 to its return to 1, each half from its hand-over to that return, and the longest
// save with the writer's CPU time in it.
struct SaveTimes {
    std::vector<double> saves, latencies;
    double longestNs = 0, longestCpuNs = 0;
};
SaveTimes SaveTimesOf(const HandoverMonitor& monitor);

// The most dirty and under-writeback page-cache bytes of the whole machine seen while it
// runs, sampled every 50 ms from /proc/meminfo by a thread at idle priority.
class DirtySampler {
public:
    DirtySampler();
    ~DirtySampler();
    DirtySampler(const DirtySampler&) = delete;
    DirtySampler& operator=(const DirtySampler&) = delete;
    std::uint64_t Stop();  // returns the most seen, in bytes

private:
    std::atomic<bool> stop_{false};
    std::uint64_t most_ = 0;
    std::thread thread_;
};

// Waits until the writer has saved every half handed over; false when the writer is gone.
bool WaitForWriter();

// ---- Statistics ----------------------------------------------------------------------

double Percentile(std::vector<double> values, double p);  // p in 0..100
double Median(const std::vector<double>& values);
double Max(const std::vector<double>& values);

// The standard error of the median of the samples, from their interquartile range.
double MedianError(const std::vector<double>& samples);

// y = intercept + slope * x by least squares, each point weighted by 1 / error^2, and the
// largest deviation of a point from the line as a share of the point's y.
struct LineFit {
    double intercept = 0, slope = 0, worstDeviation = 0;
};
LineFit FitLine(const std::vector<double>& x, const std::vector<double>& y,
                const std::vector<double>& error);

// ---- Files ---------------------------------------------------------------------------

// The directory for log files: TARSEL_BENCH_DIR, else build-bench/bench-data.
std::string DataDirectory();
std::uint64_t FreeBytes(const std::string& directory);
// The kernel's dirty-page limit now (/proc/vmstat nr_dirty_threshold), in bytes, and how
// vm.dirty_bytes / vm.dirty_ratio set it.
std::uint64_t DirtyLimitBytes();
// Where the kernel starts writing dirty pages back in the background (nr_dirty_background_threshold).
std::uint64_t DirtyBackgroundBytes();
std::string DirtyLimitSource();
// The file system that holds path: "ext4 on /dev/vda (/)".
std::string FileSystemOf(const std::string& path);
// Flushes a file's data to the disk (fdatasync through a descriptor of its own).
void SyncFile(const std::string& path);
// What the kernel's write(2) of 4 MiB costs here, in bytes per second of CPU time, each
// write after a 10 ms sleep as the writer's are: appending to a file (new page-cache pages)
// and writing over the same file again (pages already cached).
struct PageCacheSpeeds {
    double append = 0, rewrite = 0;
};
PageCacheSpeeds MeasurePageCache(const std::string& directory);
// The writer's copy and write without the driver, on a thread one step below the caller's
// priority as the writer runs: a half and a staging array of halfWords words, and a file in
// the data directory that starts with 40 header bytes as a log file does. Construct it on
// the thread that saves; the file is closed and deleted on destruction.
class PlainSaver {
public:
    explicit PlainSaver(std::size_t halfWords);
    ~PlainSaver();
    PlainSaver(const PlainSaver&) = delete;
    PlainSaver& operator=(const PlainSaver&) = delete;
    // memcpy of the half into staging, then one write(2) of staging.
    void Save();
    void Sync();  // fdatasync

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::uint32_t> half_, staging_;
};
// Runs dd bs=4M conv=fdatasync of bytes to path; returns bytes per second (wall time).
double DdBytesPerSecond(const std::string& path, std::uint64_t bytes);

// ---- Output --------------------------------------------------------------------------

std::string Mb(double bytesPerSecond);  // "123.4 MB/s"
std::string MachineLine();              // CPU, cores, memory, kernel, file system
void Heading(const std::string& title);

}  // namespace tarsel::bench
