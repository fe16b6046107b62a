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
std::uint64_t ThreadCpuNs();           // the calling thread
std::uint64_t ThreadCpuNs(pid_t tid);  // any thread of this process
pid_t CurrentTid();
std::vector<pid_t> ThreadIds();  // every thread of this process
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

// The writer's two threads: the copier, which takes each handed-over half into the staging
// queue, and the file writer, which writes the queue to the log files. Both start with the
// first log file, the file writer first; thread ids are handed out in order, so of the
// threads that appeared since `before` the newest is the copier and the one before it the
// file writer. Zero when they were not found.
struct WriterThreads {
    pid_t copier = 0, fileWriter = 0;
};
WriterThreads NewWriterThreads(const std::vector<pid_t>& before);

// The CPU time of a set of threads together, each thread's clock read as often as asked and
// its largest reading kept: a thread's clock reads 0 once the thread has ended.
class ThreadGroupClock {
public:
    explicit ThreadGroupClock(std::vector<pid_t> threads);
    std::uint64_t Read();  // the sum of the largest readings so far
    std::uint64_t Of(std::size_t thread) const { return most_[thread]; }  // as of the last Read

private:
    std::vector<pid_t> threads_;
    std::vector<std::uint64_t> most_;
};

// One half from its hand-over until it is copied out of the double buffer.
struct HalfCopied {
    std::uint64_t handedNs = 0;  // the caller published the half's count
    std::uint64_t takenNs = 0;   // the copier set the half's idle flag to 0 (0: not seen)
    std::uint64_t doneNs = 0;    // the copier's count of halves copied included it
    std::uint64_t cpuTaken = 0;  // the copier's CPU clock at those two moments
    std::uint64_t cpuDone = 0;
    // How long before each of the moments above the monitor had looked last: each time is
    // known to within its gap.
    std::uint32_t handedGapNs = 0, doneGapNs = 0;
};

// Polls the shared words of the acquisition from a thread of its own, so that nothing is
// added to the driver's path: the hand-overs (a half's count turning nonzero), the copier's
// idle flags and its count of halves copied, which count from 0 at the writer's start as
// the hand-overs do, so hand-over i is copied when the count reaches i + 1. Also the most
// bytes the staging queue held. The copier's CPU clock is read at each change when its
// thread is given. It spins, yielding its CPU to any thread that waits for one (each
// moment is known to within the gap since its last look, recorded with it). Stop it before the log
// is closed: the session it reads is released at the close.
class HandoverMonitor {
public:
    explicit HandoverMonitor(pid_t copierTid);
    ~HandoverMonitor();
    HandoverMonitor(const HandoverMonitor&) = delete;
    HandoverMonitor& operator=(const HandoverMonitor&) = delete;
    // Stops polling.
    void Stop();
    // Halves copied so far, each record complete once counted; at most kRecords are kept.
    std::size_t copiedCount() const { return copiedCount_.load(); }
    const HalfCopied& copied(std::size_t i) const { return halves_[i]; }
    std::size_t handoverCount() const { return handoverCount_.load(); }
    std::uint64_t handover(std::size_t i) const { return halves_[i].handedNs; }
    std::vector<HalfCopied> halves() const;
    std::uint64_t mostQueuedBytes() const { return mostQueued_.load(); }
    // Hand-overs that came and went between two looks, left out of the records.
    std::size_t missedHandovers() const { return missed_.load(); }

    static constexpr std::size_t kRecords = 1 << 17;

private:
    void Run();
    pid_t copier_;
    std::atomic<bool> stop_{false};
    std::vector<HalfCopied> halves_;
    std::atomic<std::size_t> copiedCount_{0};
    std::atomic<std::size_t> handoverCount_{0};
    std::atomic<std::uint64_t> mostQueued_{0};
    std::atomic<std::size_t> missed_{0};
    std::thread thread_;
};

// What a monitor recorded, in ns: each copy from the idle flag going to 0 until it was
// counted, each half from its hand-over until it was copied, the longest copy with the
// copier's CPU time in it, and the monitor's resolution (the gaps before the moments
// measured: median, 99th percentile and longest).
struct CopyTimes {
    std::vector<double> copies, latencies;
    std::vector<double> wakes;  // from the hand-over until the idle flag went to 0
    double longestNs = 0, longestCpuNs = 0;
    double gapMedianNs = 0, gapP99Ns = 0, gapMaxNs = 0;
};
CopyTimes CopyTimesOf(const HandoverMonitor& monitor);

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

// Waits until the copier has copied every half handed over; false when the writer is gone.
bool WaitForWriter();
// Waits until the file writer has written what the queue holds, but for a direct file's
// last partial block (written at the close); false after 10 s.
bool WaitForFiles();
// The bytes the staging queue can hold, 0 without a logging session.
std::uint64_t QueueCapacityBytes();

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
// Where the kernel starts writing dirty pages back in the background
// (nr_dirty_background_threshold).
std::uint64_t DirtyBackgroundBytes();
std::string DirtyLimitSource();
// The file system that holds path: "ext4 on /dev/vda (/)".
std::string FileSystemOf(const std::string& path);
// Flushes a file's data to the disk (fdatasync through a descriptor of its own).
void SyncFile(const std::string& path);
// Runs dd bs=4M of bytes to path, with oflag=direct (direct) or conv=fdatasync; returns
// bytes per second (wall time).
double DdBytesPerSecond(const std::string& path, std::uint64_t bytes, bool direct);

// ---- Output --------------------------------------------------------------------------

std::string Mb(double bytesPerSecond);  // "123.4 MB/s"
std::string MachineLine();              // CPU, cores, memory, kernel, file system
void Heading(const std::string& title);

}  // namespace tarsel::bench
