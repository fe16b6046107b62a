// The soak: two simulated boards in real time near the PCI bus's 133 MB/s, streamed with
// one block per half and logged with rotation for TARSEL_SOAK_SECONDS per case (default
// 6, 16 in sanitizer builds; scripts/soak.sh runs longer). Once on a quiet machine, once
// beside busy threads that it starts itself, one per core less one.
//
// Every word a board made is accounted for, each kind counted apart and printed:
//   produced = in the log files + reported lost + lost in the FIFOs
//              + cleared before the first transfer + left at the stop
// Delivered words are taken from the boards' own counts, the words in the files by
// reading the files back: each log file is a named pipe that a reader thread drains as
// the driver writes it, so that nothing of the writer's inner counts is trusted and
// nothing reaches the disk. Words lost in a FIFO (the caller did not keep up) fail the
// soak: it expects none. Words that the driver reported lost ("File Write too Slow") are
// allowed, counted and printed.
//
// The frame counters are checked from the boards to the caller with each block's place
// in the board's stream (from the board's count of delivered words), so that a block of
// a whole multiple of 65,536 frames lost or repeated is caught although the counter runs
// on: a half here is 262,144 frames, four times round the counter. The files are compared
// half by half with what the caller received.
//
// The busy threads run at the idle scheduling class: the acquisition (the caller's thread,
// the writer, the board's clock) comes first, as it must on a machine that records, and
// the load takes every cycle left. TARSEL_SOAK_LOAD=same runs them at the caller's own
// priority instead: then more runnable threads than cores can starve the caller past the
// FIFO's depth, and the soak fails loudly when a FIFO loses words.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "stream_check.h"
#include "test_support.h"

namespace tarsel::acquisition {
namespace {

// 4 channels at 30 MHz x 2/15 = 4 MS/s per board: 16 M words/s each, 128 MB/s together.
// Sanitizer builds are many times slower, so their boards run slower by this divisor.
// Their halves come 16 times less often, so their runs are longer by default, for a
// memory check over more than the few halves of the warm-up.
#if defined(TARSEL_SOAK_SANITIZER)
constexpr std::uint32_t kRateDivisor = 16;
constexpr double kDefaultSeconds = 16;
#else
constexpr std::uint32_t kRateDivisor = 1;
constexpr double kDefaultSeconds = 6;
#endif
constexpr std::uint32_t kChannels = 4;
constexpr double kSamplesPerSecond = 30e6 * 2 / 15 / kRateDivisor;
constexpr std::uint32_t kThreshold = 0x3FFFF;
constexpr std::uint32_t kBoardHalf = (kThreshold + 1) * 4;  // 1,048,576 words per board
constexpr std::uint32_t kHalf = 2 * kBoardHalf;             // one block is one half
constexpr std::uint64_t kFifoDepth = 4 * kBoardHalf;
// A file takes halves until it holds more than 750,000,000 words: 358 whole halves.
constexpr std::uint64_t kWordsPerFile = 358ull * kHalf;
constexpr long kRssGrowthBound = 16l << 20;
#if defined(__SANITIZE_THREAD__)
constexpr long kQueueResidency = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kQueueResidency = 5;
#else
constexpr long kQueueResidency = 1;
#endif
#else
constexpr long kQueueResidency = 1;
#endif
// Memory is measured from the end of a warm-up: both of these, every buffer touched.
constexpr double kWarmUpSeconds = 5;
constexpr std::uint64_t kWarmUpCalls = 8;
constexpr double kDrainSeconds = 60;  // for the files to reach their end after the stop

double SoakSeconds() {
    const char* text = std::getenv("TARSEL_SOAK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : kDefaultSeconds;
    return seconds > 0 ? seconds : kDefaultSeconds;
}

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

constexpr std::uint64_t kHashStart = 0xCBF29CE484222325ull;
inline std::uint64_t HashOn(std::uint64_t hash, std::uint32_t word) {
    return (hash ^ word) * 0x100000001B3ull;
}

std::string SoakToml() {
    std::string board =
        "[[board]]\nbuffer_threshold = " + std::to_string(kThreshold) +
        "\nfifo_depth = " + std::to_string(kFifoDepth) +
        "\nrate = { numerator = 2, denominator = 15, divisor_a = 1, divisor_b = " +
        std::to_string(kRateDivisor) +
        " }\nsignals = [{kind = \"constant\", offset = 100}, {kind = \"constant\", offset = -100}, "
        "{kind = \"square\", amplitude = 4000, frequency = 1000}, {kind = \"constant\"}]\n";
    return "clock = \"realtime\"\n" + board + board;
}

enum class Load { kNone, kIdlePriority, kSamePriority };

// Busy threads beside the acquisition, each spinning until stopped or until its own
// deadline, so that none outlives a test that failed on its way.
class CpuLoad {
public:
    CpuLoad(unsigned threads, Load load, double maxSeconds) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(maxSeconds));
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, load, deadline] { Spin(load, deadline); });
        }
    }
    ~CpuLoad() { Stop(); }
    // Stops the threads; returns the processor seconds they got.
    double Stop() {
        stop_.store(true);
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return static_cast<double>(cpuNs_.load()) / 1e9;
    }
    bool idleClassRefused() const { return refused_.load(); }

private:
    void Spin(Load load, std::chrono::steady_clock::time_point deadline) {
        if (load == Load::kIdlePriority) {
            sched_param param{};
            param.sched_priority = 0;
            if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
                refused_.store(true);
        }
        std::uint64_t x = 88172645463325252ull;
        while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 100000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        sink_.fetch_xor(x);
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpuNs_.fetch_add(static_cast<std::uint64_t>(cpu.tv_sec) * 1000000000ull +
                         static_cast<std::uint64_t>(cpu.tv_nsec));
    }

    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> refused_{false};
    std::atomic<std::uint64_t> cpuNs_{0};
    std::atomic<std::uint64_t> sink_{0};
};

// The log files as named pipes in a private folder, drained by one thread as the driver
// writes them (the writer keeps every file open until it stops, so all are read at once).
// Each file's header is kept, its words frame-checked and hashed half by half.
class LogReader {
public:
    struct File {
        int fd = -1;
        bool ended = false;
        std::uint32_t header[10] = {};
        std::size_t headerBytes = 0;
        std::uint64_t words = 0;
        std::vector<std::uint64_t> halves;  // hash of each whole half
        std::uint64_t hash = kHashStart;
        std::uint64_t inHalf = 0;
        unsigned char carry[4] = {};
        int carryBytes = 0;
        stream::BlockStreamChecker checker{kChannels, kChannels, kBoardHalf, kBoardHalf};
    };

    explicit LogReader(int count) : files_(static_cast<std::size_t>(count)) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarsel-soak-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        for (int i = 0; i < count; ++i) {
            const std::string path = Path(i);
            if (mkfifo(path.c_str(), 0600) != 0) return;
            // Opened for reading before the driver opens them for writing, without waiting.
            File& file = files_[static_cast<std::size_t>(i)];
            file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (file.fd < 0) return;
            fcntl(file.fd, F_SETPIPE_SZ, 1 << 20);
        }
        ready_ = true;
    }
    ~LogReader() {
        // A soak that failed on its way leaves the writer running: stop it while the files
        // are still drained, so that it never writes into a pipe without a reader.
        Tarsel_Close_Log_File();
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].fd >= 0) close(files_[i].fd);
            std::remove(Path(static_cast<int>(i)).c_str());
        }
        if (!folder_.empty()) rmdir(folder_.c_str());
    }
    bool ready() const { return ready_; }
    std::string Path(int i) const { return folder_ + "/log-" + std::to_string(i + 1) + ".tlog"; }
    // Once every file is open for writing: a file whose writers are all gone has ended.
    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    // Waits until every file has ended; false when they did not within the time.
    bool Finish(double seconds) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done_.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return done_.load();
    }
    const std::vector<File>& files() const { return files_; }
    const std::string& error() const { return error_; }

private:
    void Run() {
        std::vector<unsigned char> buffer(1 << 20);
        std::vector<std::uint32_t> words(buffer.size() / 4 + 1);
        while (!stop_.load()) {
            std::vector<pollfd> fds;
            std::vector<File*> open;
            for (File& file : files_) {
                if (file.ended) continue;
                fds.push_back(pollfd{file.fd, POLLIN, 0});
                open.push_back(&file);
            }
            if (fds.empty()) {
                done_.store(true);
                return;
            }
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                for (;;) {
                    const ssize_t n = read(open[i]->fd, buffer.data(), buffer.size());
                    if (n > 0) {
                        Consume(*open[i], buffer.data(), static_cast<std::size_t>(n), words);
                        continue;
                    }
                    if (n == 0) {
                        open[i]->ended = true;
                    } else if (errno != EAGAIN && errno != EINTR) {
                        error_ = std::strerror(errno);
                        open[i]->ended = true;
                    }
                    break;
                }
            }
        }
    }

    static void Consume(File& file, const unsigned char* bytes, std::size_t n,
                        std::vector<std::uint32_t>& words) {
        std::size_t i = 0;
        while (file.headerBytes < sizeof file.header && i < n) {
            reinterpret_cast<unsigned char*>(file.header)[file.headerBytes++] = bytes[i++];
        }
        std::size_t count = 0;
        if (file.carryBytes > 0) {
            while (file.carryBytes < 4 && i < n) file.carry[file.carryBytes++] = bytes[i++];
            if (file.carryBytes < 4) return;
            std::memcpy(&words[count++], file.carry, 4);
            file.carryBytes = 0;
        }
        const std::size_t whole = (n - i) / 4;
        std::memcpy(&words[count], bytes + i, whole * 4);
        count += whole;
        i += whole * 4;
        while (i < n) file.carry[file.carryBytes++] = bytes[i++];

        file.checker.Feed(words.data(), count);
        file.words += count;
        for (std::size_t w = 0; w < count; ++w) {
            file.hash = HashOn(file.hash, words[w]);
            if (++file.inHalf == kHalf) {
                file.halves.push_back(file.hash);
                file.hash = kHashStart;
                file.inHalf = 0;
            }
        }
    }

    std::vector<File> files_;
    std::string folder_;
    std::string error_;
    bool ready_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
};

struct BoardCounts {
    std::uint64_t produced = 0, delivered = 0, fifoLost = 0, cleared = 0, waiting = 0;
    static BoardCounts Of(int device) {
        return {TarselSim_WordsProduced(device), TarselSim_WordsDelivered(device),
                TarselSim_WordsLost(device), TarselSim_WordsCleared(device),
                TarselSim_FifoLevel(device)};
    }
};

class SoakTest : public test::DriverTest {
protected:
    void Soak(Load load);
};

void SoakTest::Soak(Load load) {
    const double seconds = SoakSeconds();
    const double wordsPerSecond = 2 * kChannels * kSamplesPerSecond;
    test::ConfigureSim(SoakToml());
    test::OpenBoards(2);
    lvhost::Cluster cluster;
    for (std::uint32_t board = 1; board <= 2; ++board)
        Tarsel_Open_DMA_Channel(board, 0, 0, cluster);
    ASSERT_EQ(Tarsel_Setup_Interrupts(1, 2, 0x0001, cluster), 0) << cluster.message();

    // Files enough for the whole run with room to spare; those not reached end empty.
    const int fileCount = static_cast<int>(seconds * wordsPerSecond * 1.1 / kWordsPerFile) + 2;
    LogReader reader(fileCount);
    ASSERT_TRUE(reader.ready()) << "cannot make the named pipes: " << std::strerror(errno);
    for (int file = 0; file < fileCount; ++file) {
        ASSERT_EQ(Tarsel_Open_Log_File(reader.Path(file).c_str(), cluster), file + 1)
            << cluster.message();
    }
    reader.Start();

    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned loadThreads = load == Load::kNone ? 0 : cores - 1;
    CpuLoad cpuLoad(loadThreads, load, seconds + kDrainSeconds);

    std::vector<std::uint32_t> block(kHalf);
    std::vector<std::uint64_t> hashes;
    hashes.reserve(static_cast<std::size_t>(seconds * wordsPerSecond / kHalf) + 1024);
    stream::BlockStreamChecker received(kChannels, kChannels, kBoardHalf, kBoardHalf);
    std::uint64_t calls = 0;
    std::uint64_t reportCall = 0;  // the call that reported the writer too slow
    bool tooSlow = false;
    long rssAfterWarmUp = 0;
    long rssHighest = 0;
    bool memoryWatched = false;  // some calls came after the warm-up

    for (std::uint32_t board = 1; board <= 2; ++board) Tarsel_Enable_Input_Buffer(board, cluster);
    const std::uint64_t clearedAtStart[2] = {TarselSim_WordsCleared(0), TarselSim_WordsCleared(1)};
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < seconds) {
        // Every interrupt comes within the 5 s wait; a call that returns 0 is a fault.
        ASSERT_EQ(
            Tarsel_Wait_And_Transfer(1, 2, 0, 0, kBoardHalf, kBoardHalf, block.data(), cluster),
            kHalf)
            << "call " << calls << ": " << cluster.message();
        if (cluster.status()) {
            // The one report the soak allows: the writer fell behind and was stopped.
            ASSERT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ") << "call " << calls;
            ASSERT_FALSE(tooSlow) << "a second report after the writer had stopped";
            tooSlow = true;
            reportCall = calls;
            cluster.clear();
        }
        // Where this block stands in each board's stream, by the board's own count: the
        // block's part of a board begins the frame after the words it had delivered before.
        received.At((TarselSim_WordsDelivered(0) - kBoardHalf) / kChannels,
                    (TarselSim_WordsDelivered(1) - kBoardHalf) / kChannels);
        received.Feed(block.data(), block.size());
        std::uint64_t hash = kHashStart;
        for (const std::uint32_t word : block) hash = HashOn(hash, word);
        hashes.push_back(hash);
        ++calls;
        const long rss = ResidentBytes();
        if (elapsed() < kWarmUpSeconds || calls <= kWarmUpCalls || rssAfterWarmUp == 0) {
            rssAfterWarmUp = std::max(rssAfterWarmUp, rss);
        } else {
            memoryWatched = true;
        }
        rssHighest = std::max(rssHighest, rss);
    }
    const double ran = elapsed();
    for (std::uint32_t board = 1; board <= 2; ++board) Tarsel_Disable_Input_Buffer(board, cluster);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const bool filesEnded = reader.Finish(kDrainSeconds);
    const double loadSeconds = cpuLoad.Stop();
    if (cpuLoad.idleClassRefused()) {
        GTEST_SKIP() << "the system refused the idle scheduling class for the load threads";
    }

    // What reached the files: their halves, in file order, are the first halves the caller
    // received, in order; every half after them was handed over at or after a report.
    std::uint64_t halvesInFiles = 0;
    int filesReached = 0;
    for (std::size_t f = 0; f < reader.files().size(); ++f) {
        const LogReader::File& file = reader.files()[f];
        EXPECT_EQ(file.headerBytes, sizeof file.header) << "file " << f + 1;
        EXPECT_EQ(file.header[0], kStreamSignature) << "file " << f + 1;
        EXPECT_EQ(file.header[2], kChannels) << "file " << f + 1;
        EXPECT_EQ(file.inHalf, 0u) << "file " << f + 1 << " ends inside a half";
        EXPECT_EQ(file.carryBytes, 0) << "file " << f + 1 << " ends inside a word";
        EXPECT_TRUE(file.checker.ok()) << "file " << f + 1 << ": " << file.checker.firstFault();
        for (std::size_t h = 0; h < file.halves.size(); ++h, ++halvesInFiles) {
            ASSERT_LT(halvesInFiles, calls) << "file " << f + 1 << " holds halves never received";
            ASSERT_EQ(file.halves[h], hashes[halvesInFiles])
                << "half " << h << " of file " << f + 1 << " is not the caller's half "
                << halvesInFiles;
        }
        if (!file.halves.empty()) filesReached = static_cast<int>(f) + 1;
    }
    EXPECT_TRUE(filesEnded) << "the log files did not reach their end within " << kDrainSeconds
                            << " s of the stop";
    EXPECT_EQ(reader.error(), "");
    if (tooSlow) {
        EXPECT_GE(halvesInFiles, reportCall) << "halves handed over before the report are missing";
    } else {
        EXPECT_EQ(halvesInFiles, calls) << "halves are missing from the files without a report";
    }

    // Every word each board made, by kind.
    BoardCounts total;
    std::uint64_t clearedBefore = 0;
    for (int device = 0; device < 2; ++device) {
        const BoardCounts board = BoardCounts::Of(device);
        EXPECT_EQ(board.delivered, calls * kBoardHalf) << "board " << device + 1;
        EXPECT_EQ(board.produced, board.delivered + board.fifoLost + board.cleared + board.waiting)
            << "board " << device + 1;
        total.produced += board.produced;
        total.delivered += board.delivered;
        total.fifoLost += board.fifoLost;
        total.cleared += board.cleared;
        total.waiting += board.waiting;
        clearedBefore += clearedAtStart[device];
    }
    const std::uint64_t inFiles = halvesInFiles * kHalf;
    const std::uint64_t reported = total.delivered - std::min(total.delivered, inFiles);
    const std::uint64_t leftAtStop = total.waiting + total.cleared - clearedBefore;
    EXPECT_EQ(inFiles + reported + total.fifoLost + clearedBefore + leftAtStop, total.produced);

    const char* name = load == Load::kNone           ? "quiet"
                       : load == Load::kIdlePriority ? "under load at idle priority"
                                                     : "under load at the caller's priority";
    std::printf("soak, %s: %.1f s, boards at %.1f M words/s together", name, ran,
                wordsPerSecond / 1e6);
    if (loadThreads != 0) {
        std::printf(", %u busy threads that got %.1f CPU-s", loadThreads, loadSeconds);
    }
    const auto line = [](const char* kind, std::uint64_t words, const std::string& note) {
        std::printf("  %-32s %15llu%s\n", kind, static_cast<unsigned long long>(words),
                    note.c_str());
    };
    std::printf("\n");
    line("produced", total.produced, "");
    line("in the log files (read back)", inFiles,
         "  (" + std::to_string(halvesInFiles) + " halves in " + std::to_string(filesReached) +
             " of " + std::to_string(fileCount) + " files)");
    line("reported lost", reported,
         tooSlow ? "  (File Write too Slow at call " + std::to_string(reportCall) + ")" : "");
    line("lost in the FIFOs", total.fifoLost, total.fifoLost != 0 ? "  UNEXPECTED" : "");
    line("cleared before the first block", clearedBefore, "");
    line("left at the stop", leftAtStop, "");
    std::printf("  resident memory %ld -> %ld kB%s\n", rssAfterWarmUp / 1024, rssHighest / 1024,
                memoryWatched ? "" : " (not watched: the run ended within its warm-up)");

    EXPECT_EQ(total.fifoLost, 0u) << "the boards' FIFOs lost words: the caller did not keep up";
    // Unbroken counters, each block where the board's count puts it.
    EXPECT_TRUE(received.ok()) << received.firstFault();
    // The writer's staging queue is made resident at the open, before the warm-up; under
    // ThreadSanitizer its shadow, four times as large, may still become resident only as
    // the writer first goes round it.
    const long queueBytes =
        static_cast<long>(acquisition::kQueueSlots) * acquisition::kQueueSlotBytes;
    EXPECT_LE(rssHighest - rssAfterWarmUp, kRssGrowthBound + kQueueResidency * queueBytes)
        << "resident memory grew from " << rssAfterWarmUp << " to " << rssHighest << " bytes";
}

TEST_F(SoakTest, TwoBoardsInRealTimeLoseNothingUnreportedAndKeepMemoryFlat) {
    Soak(Load::kNone);
}

TEST_F(SoakTest, TwoBoardsBesideABusyThreadOnEveryOtherCoreLoseNothingUnreported) {
    const char* load = std::getenv("TARSEL_SOAK_LOAD");
    Soak(load != nullptr && std::string(load) == "same" ? Load::kSamePriority
                                                        : Load::kIdlePriority);
}

}  // namespace
}  // namespace tarsel::acquisition
