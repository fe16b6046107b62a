// The soak: two simulated boards in real time near the PCI bus's 133 MB/s, streamed with
// one block per half and logged with rotation (the early files on /dev/null, the last
// one real) for TARSEL_SOAK_SECONDS (default 30). Every word the boards made is accounted
// for (logged, or lost with a report), every frame counter is checked from the boards to
// the caller and through the last log file, and memory stays flat.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "stream_check.h"
#include "test_support.h"

namespace tarsel::acquisition {
namespace {

// 4 channels at 30 MHz x 2/15 = 4 MS/s per board: 16 M words/s each, 128 MB/s together.
// Sanitizer builds are many times slower, so their boards run slower by this divisor.
#if defined(TARSEL_SOAK_SANITIZER)
constexpr std::uint32_t kRateDivisor = 16;
#else
constexpr std::uint32_t kRateDivisor = 1;
#endif
constexpr std::uint32_t kChannels = 4;
constexpr double kSamplesPerSecond = 30e6 * 2 / 15 / kRateDivisor;
constexpr std::uint32_t kThreshold = 0x3FFFF;
constexpr std::uint32_t kBoardHalf = (kThreshold + 1) * 4;  // 1,048,576 words per board
constexpr std::uint32_t kHalf = 2 * kBoardHalf;             // one block is one half
constexpr std::uint64_t kFifoDepth = 4 * kBoardHalf;
// A file takes halves until it holds more than 750,000,000 words: 358 whole halves.
constexpr std::uint64_t kWordsPerNullFile = 358ull * kHalf;
constexpr double kWarmUpSeconds = 5;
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

double SoakSeconds() {
    const char* text = std::getenv("TARSEL_SOAK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 30;
    return seconds > 0 ? seconds : 30;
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

std::uint64_t HashOf(const std::uint32_t* words, std::size_t count) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < count; ++i) hash = (hash ^ words[i]) * 0x100000001B3ull;
    return hash;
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

class SoakTest : public test::DriverTest {
protected:
    void TearDown() override {
        test::DriverTest::TearDown();
        std::remove(lastFile.c_str());
    }
    std::string lastFile;
};

TEST_F(SoakTest, TwoBoardsInRealTimeLoseNothingUnreportedAndKeepMemoryFlat) {
    const double seconds = SoakSeconds();
    const double wordsPerSecond = 2 * kChannels * kSamplesPerSecond;
    test::ConfigureSim(SoakToml());
    test::OpenBoards(2);
    lvhost::Cluster cluster;
    for (std::uint32_t board = 1; board <= 2; ++board)
        Tarsel_Open_DMA_Channel(board, 0, 0, cluster);
    ASSERT_EQ(Tarsel_Setup_Interrupts(1, 2, 0x0001, cluster), 0) << cluster.message();

    // Enough early files on /dev/null that the real one is reached for the last stretch of
    // the run (a fifth of it, at most 20 s); should the real one fill up, a last /dev/null
    // takes the rest, so that a file of at most 3 GB is written however long the run.
    const double lastStretch = std::min(20.0, 0.2 * seconds);
    const auto nullFiles =
        static_cast<int>(std::floor((seconds - lastStretch) * wordsPerSecond / kWordsPerNullFile));
    for (int file = 0; file < nullFiles; ++file) {
        ASSERT_EQ(Tarsel_Open_Log_File("/dev/null", cluster), file + 1) << cluster.message();
    }
    const char* tmp = std::getenv("TMPDIR");
    lastFile = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarsel-soak-" +
               std::to_string(getpid()) + ".tlog";
    ASSERT_EQ(Tarsel_Open_Log_File(lastFile.c_str(), cluster), nullFiles + 1) << cluster.message();
    ASSERT_EQ(Tarsel_Open_Log_File("/dev/null", cluster), nullFiles + 2) << cluster.message();

    std::vector<std::uint32_t> block(kHalf);
    std::vector<std::uint64_t> hashes;
    hashes.reserve(static_cast<std::size_t>(seconds * wordsPerSecond / kHalf) + 1024);
    stream::BlockStreamChecker received(kChannels, kChannels, kBoardHalf, kBoardHalf);
    std::uint64_t calls = 0;
    std::uint64_t loggedCalls = 0;  // calls handed over before the writer was stopped
    bool tooSlow = false;
    long rssAfterWarmUp = 0;
    long rssHighest = 0;

    for (std::uint32_t board = 1; board <= 2; ++board) Tarsel_Enable_Input_Buffer(board, cluster);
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
            loggedCalls = calls;
            cluster.clear();
        }
        received.Feed(block.data(), block.size());
        hashes.push_back(HashOf(block.data(), block.size()));
        ++calls;
        const long rss = ResidentBytes();
        if (elapsed() < kWarmUpSeconds || rssAfterWarmUp == 0) {
            rssAfterWarmUp = std::max(rssAfterWarmUp, rss);
        }
        rssHighest = std::max(rssHighest, rss);
    }
    const double ran = elapsed();
    for (std::uint32_t board = 1; board <= 2; ++board) Tarsel_Disable_Input_Buffer(board, cluster);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    if (!tooSlow) loggedCalls = calls;

    // Words: each board's are in the caller's blocks, lost in its FIFO (and counted by
    // it), or still in the FIFO when it stopped; what was handed over before any stop is
    // in the files.
    std::uint64_t produced = 0;
    std::uint64_t lost = 0;
    std::uint64_t waiting = 0;
    for (int device = 0; device < 2; ++device) {
        const std::uint64_t delivered = calls * kBoardHalf;
        EXPECT_EQ(TarselSim_WordsDelivered(device), delivered) << "board " << device + 1;
        EXPECT_EQ(TarselSim_WordsProduced(device), delivered + TarselSim_WordsLost(device) +
                                                       TarselSim_FifoLevel(device) +
                                                       TarselSim_WordsCleared(device))
            << "board " << device + 1;
        produced += TarselSim_WordsProduced(device);
        lost += TarselSim_WordsLost(device) + TarselSim_WordsCleared(device);
        waiting += TarselSim_FifoLevel(device);
    }
    const std::uint64_t logged = static_cast<std::uint64_t>(state.halvesCopied.load()) * kHalf;
    const std::uint64_t unloggedAfterReport = (calls - loggedCalls) * kHalf;
    EXPECT_EQ(logged, loggedCalls * kHalf);
    EXPECT_EQ(logged + unloggedAfterReport + lost + waiting, produced);

    // Frame counters from the boards to the caller: unbroken unless a board lost words.
    if (lost == 0) {
        EXPECT_TRUE(received.ok()) << received.firstFault();
    }

    // The real file: its header, then exactly the halves logged after those that went to
    // the early files, in order, unbroken.
    std::ifstream in(lastFile, std::ios::binary);
    ASSERT_TRUE(in) << lastFile;
    std::uint32_t header[10] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(header[0], kStreamSignature);
    EXPECT_EQ(header[2], kChannels);
    std::uint64_t halvesInFile = 0;
    stream::BlockStreamChecker inFile(kChannels, kChannels, kBoardHalf, kBoardHalf);
    std::vector<std::uint64_t> fileHashes;
    while (in.read(reinterpret_cast<char*>(block.data()),
                   static_cast<std::streamsize>(block.size() * 4))) {
        inFile.Feed(block.data(), block.size());
        fileHashes.push_back(HashOf(block.data(), block.size()));
        ++halvesInFile;
    }
    EXPECT_EQ(in.gcount(), 0) << "the file ends inside a half";
    // Each early file took at least 358 halves; the real file starts where they ended.
    std::uint64_t first = static_cast<std::uint64_t>(nullFiles) * (kWordsPerNullFile / kHalf);
    if (halvesInFile != 0) {
        while (first < loggedCalls && hashes[first] != fileHashes[0]) ++first;
    }
    ASSERT_LE(first + halvesInFile, loggedCalls)
        << "the real file holds halves that were never logged";
    for (std::uint64_t i = 0; i < halvesInFile; ++i) {
        ASSERT_EQ(fileHashes[i], hashes[first + i]) << "half " << i << " of the real file";
    }
    if (lost == 0) {
        EXPECT_TRUE(inFile.ok()) << inFile.firstFault();
    }
    if (!tooSlow) {
        EXPECT_GT(halvesInFile, 0u) << "the writer never reached the last file";
    }
    if (nullFiles == 0) {
        EXPECT_EQ(first, 0u);
    }

    // The writer's staging queue is allocated whole at the open, but its pages (and, under
    // ThreadSanitizer, their shadow, four times as large) may become resident only as the
    // writer first goes round it.
    const long queueBytes = static_cast<long>(acquisition::kQueueSlots) * acquisition::kQueueSlotBytes;
    EXPECT_LE(rssHighest - rssAfterWarmUp, kRssGrowthBound + kQueueResidency * queueBytes)
        << "resident memory grew from " << rssAfterWarmUp << " to " << rssHighest << " bytes";

    std::printf(
        "soak: %.0f s, boards at %.1f M words/s together; %llu words produced, %llu logged "
        "(%d files on /dev/null, then %llu halves in the real file), %llu lost in the FIFOs, %llu "
        "unlogged "
        "after a too-slow report, %llu left in the FIFOs; resident memory %ld -> %ld kB\n",
        ran, wordsPerSecond / 1e6, static_cast<unsigned long long>(produced),
        static_cast<unsigned long long>(logged), nullFiles,
        static_cast<unsigned long long>(halvesInFile), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(unloggedAfterReport),
        static_cast<unsigned long long>(waiting), rssAfterWarmUp / 1024, rssHighest / 1024);
}

}  // namespace
}  // namespace tarsel::acquisition
