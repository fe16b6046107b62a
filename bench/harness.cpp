// The shared parts of the benchmarks.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "acquisition/acquisition.h"
#include "common/register_map.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

// Handed to posix_spawnp in DdBytesPerSecond, so that dd runs with this process's environment.
extern char** environ;

namespace tarsel::bench {

using acquisition::state;

// Does not return. std::exit runs no destructors of local objects, so an Acquisition on the
// caller's stack is not closed on this path.
void Fail(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(1);
}

// ---- Simulated boards ----------------------------------------------------------------

RateFields RateFor(double framesPerSecond) {
    using regs::kReferenceHz;
    // The fallback when no numerator from 1 to 65,535 fits with any denominator: the reference
    // rate itself, whatever was asked for. Callers that need the true rate read it from the
    // result.
    RateFields best{1, 1, 1, 1, kReferenceHz};
    double bestError = 1e300;
    // Tries every 16-bit denominator with the nearest whole numerator; both divisors stay 1. For
    // half of kReferenceHz, denominator 1 rounds 0.5 up to 1 and misses by half the reference
    // rate, then denominator 2 gives 1/2 with no error and the search ends.
    for (std::uint32_t denominator = 1; denominator <= 0xFFFF; ++denominator) {
        const double numerator = std::round(framesPerSecond * denominator / kReferenceHz);
        if (numerator < 1 || numerator > 0xFFFF) continue;
        const double rate = numerator / denominator * kReferenceHz;
        const double error = std::fabs(rate - framesPerSecond);
        // Strictly less, so that among equally good fractions the one with the smallest
        // denominator stays.
        if (error < bestError) {
            bestError = error;
            best = {static_cast<std::uint32_t>(numerator), denominator, 1, 1, rate};
        }
        if (error == 0) break;
    }
    return best;
}

namespace {

// Writes one board table per board, in slots 1 upwards, the numbers by which the constructor then
// opens them. The threshold counts groups of four words, less one: a half of 1,024 words gives
// 1024 / 4 - 1 = 255. The constructor's check on the half size has to come first, since zero would
// leave nothing to subtract from.
std::string SimToml(const BoardSetup& setup) {
    std::ostringstream toml;
    toml << "clock = \"" << setup.clock << "\"\n";
    for (int b = 0; b < setup.boards; ++b) {
        toml << "[[board]]\nslot = " << (b + 1) << "\n"
             << "buffer_threshold = " << (setup.halfWordsPerBoard / 4 - 1) << "\n"
             << "fifo_depth = " << setup.fifoWords
             << "\n"
             // The cheapest signal to make: the simulator's own cost per word stays low.
             << "signals = [{kind = \"constant\"}, {kind = \"constant\"}, "
                "{kind = \"constant\"}, {kind = \"constant\"}]\n";
        // Without a rate set, the entry is left out and the simulator's own default holds. A frame
        // is one word from each of the four signals, hence the division: 4,000,000 words per
        // second ask for 1,000,000 frames.
        if (setup.wordsPerSecond > 0) {
            const RateFields rate = RateFor(setup.wordsPerSecond / 4);
            toml << "rate = { numerator = " << rate.numerator
                 << ", denominator = " << rate.denominator << ", divisor_a = " << rate.divisorA
                 << ", divisor_b = " << rate.divisorB << " }\n";
        }
    }
    return toml.str();
}

}  // namespace

// The steps build on each other: the simulator must know its boards before they are looked for,
// and each board needs its handle before its DMA channel and the interrupts are set up. Every
// failure ends the program, so a constructed object has passed all of these checks.
Acquisition::Acquisition(const BoardSetup& setup) : setup_(setup) {
    if (setup.halfWordsPerBoard % 4 != 0 || setup.halfWordsPerBoard == 0 ||
        setup.halfWordsPerBoard > kBoardCapacity) {
        Fail("a half must be 4 to 1,048,576 words per board, in steps of 4");
    }
    char error[512] = {};
    if (TarselSim_Configure(SimToml(setup).c_str(), error, sizeof error) != 0) {
        Fail(std::string("simulator configuration: ") + error);
    }
    char text[1024];
    if (Tarsel_FindBoards(text) < setup.boards) Fail("the simulated boards were not found");
    for (int board = 1; board <= setup.boards; ++board) {
        Tarsel_Get_Handle(cluster, board);
        Tarsel_Open_DMA_Channel(static_cast<std::uint32_t>(board), 0, 0, cluster);
    }
    // The second board number is 0 when there is only one board. The results of the calls in the
    // loop above are not read one by one; the cluster's status is looked at here, after the last
    // of them.
    if (Tarsel_Setup_Interrupts(1, setup.boards == 2 ? 2 : 0, 0x0001, cluster) != 0 ||
        cluster.status()) {
        Fail("acquisition setup: " + cluster.message());
    }
    // With enableBuffers unset the object is complete but the input buffers are not yet enabled,
    // and EnableBuffers remains to be called.
    if (setup.enableBuffers) EnableBuffers();
}

// Each board's buffer is cleared before it is enabled, so that clearing cannot discard words of
// the new acquisition.
void Acquisition::EnableBuffers() {
    for (int board = 1; board <= setup_.boards; ++board) {
        Tarsel_Clear_Input_Buffer(static_cast<std::uint32_t>(board), cluster);
        Tarsel_Enable_Input_Buffer(static_cast<std::uint32_t>(board), cluster);
    }
}

// Undoes the setup in reverse: the log file while the boards are still open, then the boards from
// last to first, each one's DMA channel before the handle it belongs to. A benchmark may have
// closed the log file already, as WriterSide does.
Acquisition::~Acquisition() {
    Tarsel_Close_Log_File();
    for (int board = setup_.boards; board >= 1; --board) {
        Tarsel_Close_DMA_Channel(static_cast<std::uint32_t>(board), 0, cluster);
        Tarsel_Close_Handle(static_cast<std::uint32_t>(board), cluster);
    }
}

// The count is per board, so the destination needs room for the counts of both: with two boards,
// 1,024 each make 2,048 words. With one board the second board number and its count are both 0.
std::uint32_t Acquisition::Transfer(std::uint32_t countPerBoard, std::uint32_t* destination) {
    return Tarsel_Wait_And_Transfer(1, setup_.boards == 2 ? 2 : 0, 0, 0, countPerBoard,
                                    setup_.boards == 2 ? countPerBoard : 0, destination, cluster);
}

// ---- Clocks --------------------------------------------------------------------------

namespace {

// Returns 0 when the clock cannot be read, for instance the CPU clock of a thread that has ended.
// ThreadGroupClock::Read counts on a failed reading being no larger than a real one.
std::uint64_t ReadClock(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::uint64_t MonotonicNs() {
    return ReadClock(CLOCK_MONOTONIC);
}
std::uint64_t ThreadCpuNs() {
    return ReadClock(CLOCK_THREAD_CPUTIME_ID);
}

// Linux names the CPU clock of thread tid as ~tid << 3 | per-thread | scheduler clock,
// the id that pthread_getcpuclockid returns for it.
std::uint64_t ThreadCpuNs(pid_t tid) {
    // Worked in unsigned arithmetic, then converted to the signed clock id. For tid 1000, ~1000 is
    // -1001, times 8 is -8008, and with 4 and 2 set the id is -8002.
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4u | 2u);
    return ReadClock(clock);
}

pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A snapshot in the order the directory gives, not sorted; empty when the directory cannot be
// opened. Threads that start or end during the walk may or may not be in it.
std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    return ids;
}

// The caller takes the before list ahead of starting the thread. If several have started since,
// the result is whichever is listed first; 0 means none was found.
pid_t NewThread(const std::vector<pid_t>& before) {
    for (const pid_t id : ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    }
    return 0;
}

// Tells the writer's two threads apart by id alone: the highest new id is taken as the copier, the
// next as the file writer. That rests on ids rising in the order of creation and on the copier
// being started last. With 100 and 101 before, and 105 and 106 new, the copier is 106 and the file
// writer 105. With fewer than two new threads both fields keep their defaults.
WriterThreads NewWriterThreads(const std::vector<pid_t>& before) {
    std::vector<pid_t> fresh;
    for (const pid_t id : ThreadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(id);
    }
    std::sort(fresh.begin(), fresh.end());
    WriterThreads threads;
    if (fresh.size() >= 2) {
        threads.copier = fresh[fresh.size() - 1];
        threads.fileWriter = fresh[fresh.size() - 2];
    }
    return threads;
}

ThreadGroupClock::ThreadGroupClock(std::vector<pid_t> threads)
    : threads_(std::move(threads)), most_(threads_.size(), 0) {
    // Records what the threads have used so far, so that one ending before the next Read still
    // counts with this time. most_ is sized from threads_, as the parameter has been moved from by
    // then, so threads_ must be declared first in the class.
    Read();
}

// The sum never falls, because each thread keeps its highest reading even after it ends and its
// clock reads 0. With readings of 700 and 300 ns, if the second thread ends and the first goes on
// to 900, the sum is 900 + 300 = 1,200. A thread id of 0 adds nothing.
std::uint64_t ThreadGroupClock::Read() {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (threads_[i] != 0) most_[i] = std::max(most_[i], ThreadCpuNs(threads_[i]));
        sum += most_[i];
    }
    return sum;
}

// The deadline is a time on MonotonicNs's clock. Being absolute, it does not move when a signal
// interrupts the sleep and the loop starts it again; a deadline already past returns at once.
void SleepUntil(std::uint64_t deadlineNs) {
    const timespec deadline{static_cast<time_t>(deadlineNs / 1'000'000'000ull),
                            static_cast<long>(deadlineNs % 1'000'000'000ull)};
    // clock_nanosleep returns its error code directly instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// ---- The hand-over, watched from outside ----------------------------------------------

HandoverMonitor::HandoverMonitor(pid_t copierTid) : copier_(copierTid), halves_(kRecords) {
    // Started in the body, once the members are constructed, because Run uses them from its first
    // line. halves_ has its full size by now and is not resized later, so records stay in place
    // while other threads read them.
    thread_ = std::thread([this] { Run(); });
}

HandoverMonitor::~HandoverMonitor() {
    Stop();
}

// Can be called again, as the destructor does after an explicit Stop: once joined, the thread is
// no longer joinable.
void HandoverMonitor::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

// Only records up to the copied count, each of which is complete; a half handed over but not yet
// copied is left out. Run writes hand-over times only at or beyond that count, so it does not
// touch what is copied here.
std::vector<HalfCopied> HandoverMonitor::halves() const {
    return {halves_.begin(), halves_.begin() + static_cast<std::ptrdiff_t>(copiedCount())};
}

// Compares each look at the shared hand-over state with the one before and turns the changes into
// records: a pending count leaving zero opens a record, an idle flag going to 0 marks the start of
// a copy, and a higher copied count completes records in order. It only reads the driver's state,
// so the driver does not wait for it.
void HandoverMonitor::Run() {
    // It spins at normal priority, yielding at each look to any thread that waits for its
    // CPU: on a machine with a core to spare it looks every microsecond or so, and a busy
    // one neither starves it of looks (as idle priority would) nor loses a CPU to it.
    std::uint32_t lastPending[2] = {state.handOver.pendingA.load(), state.handOver.pendingB.load()};
    std::int32_t lastIdle[2] = {state.handOver.halfAIdle.load(), state.handOver.halfBIdle.load()};
    std::uint64_t lastLook = MonotonicNs();
    // The copy in progress: its idle flag went to 0 at this time and CPU reading.
    std::uint64_t takenNs = 0, cpuTaken = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::uint32_t pending[2] = {state.handOver.pendingA.load(),
                                          state.handOver.pendingB.load()};
        const std::int32_t idle[2] = {state.handOver.halfAIdle.load(),
                                      state.handOver.halfBIdle.load()};
        const std::uint32_t copiedNow = state.handOver.halvesCopied.load();
        const acquisition::WriterSession* session = state.handOver.session.load();
        // Read after the flags, so whatever this look finds new had happened by this time. The gap
        // to the last look says how late the stamp may be; it is capped at the 32-bit maximum,
        // about 4.29 s.
        const std::uint64_t now = MonotonicNs();
        const auto gap =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(now - lastLook, UINT32_MAX));
        for (int half = 0; half < 2; ++half) {
            // A hand-over of this half makes its count nonzero (the other's goes to 0).
            if (pending[half] != 0 && lastPending[half] == 0) {
                const std::size_t i = handoverCount_.load();
                // Hand-overs beyond kRecords are not recorded. The count goes up only after the
                // record is filled in.
                if (i < kRecords) {
                    halves_[i].handedNs = now;
                    halves_[i].handedGapNs = gap;
                    handoverCount_.store(i + 1);
                }
            }
            if (idle[half] == 0 && lastIdle[half] != 0) {
                takenNs = now;
                // Read at once, since the copier's CPU time runs on while it copies.
                if (copier_ != 0) cpuTaken = ThreadCpuNs(copier_);
            }
            lastPending[half] = pending[half];
            lastIdle[half] = idle[half];
        }
        // More halves copied than hand-overs seen: hand-overs came and went between two
        // looks. Their records stay without a time and are left out.
        while (handoverCount_.load() < copiedNow && handoverCount_.load() < kRecords) {
            // With 5 hand-overs seen and 7 halves copied, records 5 and 6 are left blank and
            // missed_ grows by 2. This keeps record i the i-th half, so later halves are matched
            // with their own hand-over.
            halves_[handoverCount_.load()] = HalfCopied{};
            handoverCount_.store(handoverCount_.load() + 1);
            missed_.store(missed_.load() + 1);
        }
        // Halves counted as copied since the last look; a copy whose idle flag the monitor
        // saw go to 0 is timed with it.
        for (std::size_t i = copiedCount_.load(); i < copiedNow && i < handoverCount_.load(); ++i) {
            HalfCopied& record = halves_[i];
            record.doneNs = now;
            record.doneGapNs = gap;
            // Only one start time is held, so it can belong only to the newest half copied. If the
            // count went from 3 to 5 between looks, records 3 and 4 both get an end time, but only
            // record 4 may get a start. The start must also not lie before the hand-over, or it
            // would be from an earlier copy.
            if (takenNs != 0 && record.handedNs != 0 && takenNs >= record.handedNs &&
                i + 1 == copiedNow) {
                record.takenNs = takenNs;
                record.cpuTaken = cpuTaken;
                if (copier_ != 0) record.cpuDone = ThreadCpuNs(copier_);
                // Used up, so that the next half cannot be timed with this start.
                takenNs = 0;
            }
            // Raised last, because halves() takes records below this count as finished.
            copiedCount_.store(i + 1);
        }
        if (session != nullptr) {
            const std::uint64_t held = session->queued.load() - session->drained.load();
            if (held > mostQueued_.load(std::memory_order_relaxed)) mostQueued_.store(held);
        }
        lastLook = now;
        sched_yield();
    }
}

// Splits each latency where the start of the copy was seen: handed over at 1,000 ns, taken at
// 4,000 and done at 10,000 gives a wake of 3,000, a copy of 6,000 and a latency of 9,000. Halves
// without a start still count as latencies, so the three lists may differ in length and do not
// match by index.
CopyTimes CopyTimesOf(const HandoverMonitor& monitor) {
    CopyTimes times;
    std::vector<double> gaps;
    for (const HalfCopied& h : monitor.halves()) {
        if (h.handedNs == 0) continue;
        times.latencies.push_back(static_cast<double>(h.doneNs - h.handedNs));
        // Both ends of a latency are uncertain by the gap between looks, so both gaps go into the
        // figures that tell how far the times can be relied on.
        gaps.push_back(h.handedGapNs);
        gaps.push_back(h.doneGapNs);
        if (h.takenNs == 0) continue;
        const auto copy = static_cast<double>(h.doneNs - h.takenNs);
        times.copies.push_back(copy);
        times.wakes.push_back(static_cast<double>(h.takenNs - h.handedNs));
        if (copy > times.longestNs) {
            times.longestNs = copy;
            // From the same half as the longest copy: wall time well above this CPU time means the
            // copier was off the CPU during it.
            times.longestCpuNs = static_cast<double>(h.cpuDone - h.cpuTaken);
        }
    }
    times.gapMedianNs = Median(gaps);
    times.gapP99Ns = Percentile(gaps, 99);
    times.gapMaxNs = Max(gaps);
    return times;
}

DirtySampler::DirtySampler() {
    thread_ = std::thread([this] {
        const sched_param none{};
        // Idle priority keeps the sampler from taking CPU time from the threads being measured. A
        // refusal is ignored, and it then samples at normal priority.
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        while (!stop_.load()) {
            std::ifstream meminfo("/proc/meminfo");
            std::string key, unit;
            std::uint64_t kb = 0, bytes = 0;
            // Reads lines of name, number and unit. The HugePages_ counts have no unit and throw
            // the pattern off, which ends the loop; Dirty and Writeback stand before them.
            while (meminfo >> key >> kb >> unit) {
                if (key == "Dirty:" || key == "Writeback:") bytes += kb * 1024;
            }
            most_ = std::max(most_, bytes);
            // A peak that comes and goes within 50 ms can be missed, and Stop may wait about that
            // long for the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

DirtySampler::~DirtySampler() {
    Stop();
}

// Joins before it reads most_, so the sampler has finished writing it.
std::uint64_t DirtySampler::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return most_;
}

bool WaitForWriter() {
    // The counts are compared before the writer is checked, so a writer that stopped after copying
    // every half still gives true. False means it stopped with halves outstanding.
    while (state.handOver.halvesCopied.load() != state.handoversPublished) {
        if (state.handOver.writerAlive.load() == 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool WaitForFiles() {
    // Gives up after 10 s, so a stalled disk yields false instead of a hang.
    const std::uint64_t deadline = MonotonicNs() + 10'000'000'000ull;
    for (;;) {
        const acquisition::WriterSession* session = state.handOver.session.load();
        if (session == nullptr) return true;
        // Less than one 4,096-byte block may stay queued, since direct writes take whole blocks:
        // with 10,240 bytes queued and 8,192 drained, the remaining 2,048 do not hold up the wait.
        if (session->queued.load() - session->drained.load() < 4096) return true;
        if (MonotonicNs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::uint64_t QueueCapacityBytes() {
    const acquisition::WriterSession* session = state.handOver.session.load();
    // 0 when no log file is open.
    return session != nullptr ? session->queueBytes : 0;
}

// ---- Statistics ----------------------------------------------------------------------

double Percentile(std::vector<double> values, double p) {
    // An empty list gives 0; without this, size() - 1 below would wrap around.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Interpolates between the two nearest sorted values; p must lie from 0 to 100. For 10, 20, 40
    // and p = 75 the rank is 1.5, halfway between the second and third values, so the result is
    // 30. The list is sorted in the function's own copy.
    const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const auto high = static_cast<std::size_t>(std::ceil(rank));
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

double Median(const std::vector<double>& values) {
    return Percentile(values, 50);
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Takes the spread from the quartiles, so a few wild samples hardly move it. The error falls with
// the square root of the count: four times the samples halve it. Fewer than two samples give 0,
// which FitLine replaces with its own minimum.
double MedianError(const std::vector<double>& samples) {
    if (samples.size() < 2) return 0;
    const double spread = (Percentile(samples, 75) - Percentile(samples, 25)) / 1.349;
    return 1.2533 * spread / std::sqrt(static_cast<double>(samples.size()));
}

// Least squares with each point weighted by 1 over its error squared, so the large blocks with
// their larger absolute errors do not drown the small ones. The three lists must be equally long;
// with fewer than two points the fit keeps its defaults.
LineFit FitLine(const std::vector<double>& x, const std::vector<double>& y,
                const std::vector<double>& error) {
    LineFit fit;
    if (x.size() < 2) return fit;
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A point measured with no spread at all still counts as known to 0.1 %.
        const double e = std::max(error[i], 1e-3 * std::fabs(y[i]));
        // e is 0 only where both the error and y are 0; such a point gets weight 1 in place of a
        // division by zero.
        const double w = e > 0 ? 1 / (e * e) : 1;
        sw += w;
        sx += w * x[i];
        sy += w * y[i];
        sxx += w * x[i] * x[i];
        sxy += w * x[i] * y[i];
    }
    // x needs at least two different values, or the divisor is 0. For points (1, 3) and (3, 7)
    // with errors of 1, the sums are sw 2, sx 4, sy 10, sxx 10 and sxy 24: slope (48 - 40) / (20 -
    // 16) = 2, intercept (10 - 8) / 2 = 1.
    fit.slope = (sw * sxy - sx * sy) / (sw * sxx - sx * sx);
    fit.intercept = (sy - fit.slope * sx) / sw;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double predicted = fit.intercept + fit.slope * x[i];
        // The deviation is relative to y, so points at or below zero, which a difference of two
        // costs can give, are passed over.
        if (y[i] > 0) {
            fit.worstDeviation = std::max(fit.worstDeviation, std::fabs(y[i] - predicted) / y[i]);
        }
    }
    return fit;
}

// ---- Files ---------------------------------------------------------------------------

std::string DataDirectory() {
    const char* dir = std::getenv("TARSEL_BENCH_DIR");
    // A variable that is set but empty counts as unset: the current directory.
    return dir != nullptr && *dir != '\0' ? dir : ".";
}

std::uint64_t FreeBytes(const std::string& directory) {
    struct statvfs fs {};
    if (statvfs(directory.c_str(), &fs) != 0) return 0;
    // f_bavail is what an unprivileged process may use, without the blocks reserved for root, and
    // is counted in units of f_frsize. A failed query reports 0 bytes.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

namespace {

std::uint64_t ReadNumber(const std::string& path) {
    std::ifstream in(path);
    // Stays 0 when the file cannot be opened, which DirtyLimitSource takes as not set.
    std::uint64_t value = 0;
    in >> value;
    return value;
}

}  // namespace

namespace {

std::uint64_t VmstatPages(const std::string& name) {
    std::ifstream vmstat("/proc/vmstat");
    std::string key;
    std::uint64_t value = 0;
    while (vmstat >> key >> value) {
        // The kernel gives these thresholds in pages: 1,000 pages of 4,096 bytes are 4,096,000
        // bytes. A name that is not listed gives 0.
        if (key == name) return value * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    }
    return 0;
}

}  // namespace

std::uint64_t DirtyLimitBytes() {
    return VmstatPages("nr_dirty_threshold");
}
std::uint64_t DirtyBackgroundBytes() {
    return VmstatPages("nr_dirty_background_threshold");
}

std::string DirtyLimitSource() {
    const std::uint64_t bytes = ReadNumber("/proc/sys/vm/dirty_bytes");
    // The kernel keeps only one of the two settings in force and shows the other as 0, so a
    // nonzero byte limit is the one that applies.
    if (bytes != 0) return "vm.dirty_bytes = " + std::to_string(bytes);
    return "vm.dirty_ratio = " + std::to_string(ReadNumber("/proc/sys/vm/dirty_ratio")) +
           " % of dirtyable memory";
}

std::string FileSystemOf(const std::string& path) {
    char resolved[PATH_MAX];
    // Symbolic links are resolved first, as the mount table holds real paths; the path must exist.
    if (realpath(path.c_str(), resolved) == nullptr) return "unknown file system";
    const std::string full = resolved;
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, rest, best = "unknown file system";
    std::size_t longest = 0;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        // The character after the mount point must be a slash or the end, or /data would also
        // claim /database.
        const bool inside =
            full.rfind(point, 0) == 0 &&
            (point == "/" || full.size() == point.size() || full[point.size()] == '/');
        // The longest mount point wins: /data/run belongs to /data, not to /. On equal length the
        // later entry wins, as a later mount on the same point hides the earlier one.
        if (inside && point.size() >= longest) {
            longest = point.size();
            best = type + " on " + device + " (" + point + ")";
        }
    }
    return best;
}

void SyncFile(const std::string& path) {
    // Read access is enough: fdatasync flushes the file's data, whichever descriptor wrote it.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) Fail("cannot open " + path + " to flush it");
    if (fdatasync(fd) != 0) Fail("fdatasync of " + path + " failed");
    close(fd);
}

double DdBytesPerSecond(const std::string& path, std::uint64_t bytes, bool direct) {
    constexpr std::uint64_t kBlock = 4u << 20;
    const std::string of = "of=" + path;
    // Rounded up to whole 4 MiB blocks: 10,000,000 bytes become 3 blocks, 12,582,912 bytes, and
    // the rate is worked out from that amount.
    const std::string count = "count=" + std::to_string((bytes + kBlock - 1) / kBlock);
    // The pointers reach into of and count, which must live until the spawn. Without direct I/O,
    // conv=fdatasync makes dd flush before it exits, so the time includes the write to the device
    // and not just the page cache.
    const char* argv[] = {"dd",          "if=/dev/zero", of.c_str(),
                          "bs=4M",       count.c_str(),  direct ? "oflag=direct" : "conv=fdatasync",
                          "status=none", nullptr};
    pid_t child = 0;
    const std::uint64_t start = MonotonicNs();
    // posix_spawnp returns an error number, not -1, so any nonzero result is a failure.
    if (posix_spawnp(&child, "dd", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        Fail("cannot run dd");
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::uint64_t elapsed = MonotonicNs() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("dd failed");
    const std::uint64_t written = (bytes + kBlock - 1) / kBlock * kBlock;
    return static_cast<double>(written) * 1e9 / static_cast<double>(elapsed);
}

// ---- Output --------------------------------------------------------------------------

std::string Mb(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

std::string MachineLine() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it. Where the kernel lists no model name, the
            // default text stays.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname names{};
    uname(&names);
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE)) / (1u << 30);
    char text[256];
    // A longer description is cut to the 255 characters that fit.
    std::snprintf(text, sizeof text, "%s, %ld cores, %.1f GiB memory, Linux %s", cpu.c_str(),
                  sysconf(_SC_NPROCESSORS_ONLN), memory, names.release);
    return text;
}

void Heading(const std::string& title) {
    std::printf("\n== %s\n", title.c_str());
    // Flushed so that the heading shows before a long measurement even when the output goes to a
    // file.
    std::fflush(stdout);
}

}  // namespace tarsel::bench
