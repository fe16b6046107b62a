// Every call that can block, run against a board that never answers: each returns within
// its own bound (the DMA's 2 s, the interrupt wait's 5 s, fifty initialization polls, the
// calibration's 10 s) with its report and result. Only an upper bound is checked, a
// generous one: these tests wait in real time but never guess how fast the machine is.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../acquisition/streaming_fixture.h"
#include "report_check.h"

namespace tarsel::acquisition {
namespace {

// What every bound allows beyond the call's own time-out: a slow or loaded machine, a
// sanitizer, Wine's timers.
constexpr std::int64_t kSlackMs = 8000;

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct BlockingCase {
    const char* name;
    int boards;
    const char* extra;  // board configuration beyond the fixture's
    std::int64_t boundMs;
    // Runs the call after the setup (when wanted) and returns its result.
    std::function<std::int64_t(ErrorCluster*)> run;
    const char* message;  // nullptr: nothing is reported
    std::int32_t code;
    std::int64_t result;
    std::function<void()> check = [] {};
};

void PrintTo(const BlockingCase& c, std::ostream* out) { *out << c.name; }

class BlockingPathsTest : public StreamingTest, public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(BlockingPathsTest, ReturnsWithinItsBound) {
    const BlockingCase& c = GetParam();
    Start(1023, c.boards, c.extra);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t result = c.run(cluster);
    EXPECT_LT(MillisecondsSince(start), c.boundMs + kSlackMs);
    test::ExpectReport(cluster, c.message, c.code);
    EXPECT_EQ(result, c.result);
    c.check();
}

std::uint32_t g_words[1024];

std::int32_t SetUp(std::uint32_t secondary, ErrorCluster* cluster) {
    return Tarsel_Setup_Interrupts(1, secondary, 0x0001, cluster);
}

const BlockingCase kCases[] = {
    {"DmaWhoseWordsNeverCome", 1, "", 2000,
     [](ErrorCluster* c) {
         TarselSim_PushWords(0, 512);
         return std::int64_t{Tarsel_DMA_FROM_Buffer(1, 0, 1024, g_words, c)};
     },
     // The library gives up after the time-out it was passed and takes nothing.
     "DMA Transfer ", kSimTimeout, 0,
     [] {
         TarselSimDmaRecord dma{};
         ASSERT_EQ(TarselSim_LastDma(0, &dma), 0);
         EXPECT_EQ(dma.timeoutMs, 2000u);
         EXPECT_EQ(TarselSim_FifoLevel(0), 512u);
     }},
    {"InterruptThatNeverComes", 1, "", 5000,
     [](ErrorCluster* c) {
         EXPECT_EQ(SetUp(0, c), 0);
         TarselSim_PushWords(0, 1024);
         return std::int64_t{Tarsel_Wait_And_Transfer(1, 0, 0, 0, 1024, 0, g_words, c)};
     },
     nullptr, 0, 0,
     [] {
         EXPECT_EQ(state.fill, 0u);
         EXPECT_EQ(TarselSim_FifoLevel(0), 1024u);
     }},
    {"SecondBoardsInterruptThatNeverComes", 2, "", 5000,
     [](ErrorCluster* c) {
         EXPECT_EQ(SetUp(2, c), 0);
         TarselSim_PushWords(0, 4096);
         return std::int64_t{Tarsel_Wait_For_Interrupt(1, 2)};
     },
     nullptr, 0, 0,
     [] {
         // The primary's signal was left for the next wait.
         EXPECT_EQ(TarselSim_InterruptsDelivered(0), 1u);
         EXPECT_EQ(platform::WaitEvent(state.primaryEvent, 0), platform::kWaitFirst);
     }},
    {"InitializationBusyForever", 1, "init_busy_forever = true\n", 50 * 2,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Initialize(1, c) & 0x20}; }, nullptr, 0, 0x20},
    {"CalibrationThatNeverEnds", 1, "autocal_never = true\n", 10'000,
     [](ErrorCluster* c) {
         TarselSim_SetClock(kSimClockRealTime);
         return std::int64_t{Tarsel_Autocal(1, c)};
     },
     nullptr, 0, 170,
     [] {
         EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
         EXPECT_EQ(TarselSim_PeekRegister(0, 0x04) & 0x100u, 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(NeverAnswering, BlockingPathsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BlockingCase>& param) { return std::string(param.param.name); });

class DmaTimeoutTest : public StreamingTest {};

// A block whose words do not come within the DMA's 2 s: the call reports the library's
// time-out, counts the block as moved, and the next call gets the words in order.
TEST_F(DmaTimeoutTest, ABlockThatTakesTheWholeTimeOutIsReportedAndTheStreamGoesOn) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_PushWords(0, 512);
    TarselSim_FireSource(0, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Transfer(1024), 1024u);
    EXPECT_LT(MillisecondsSince(start), 2000 + kSlackMs);
    test::ExpectReport(cluster, "DMA Transfer ", kSimTimeout);
    EXPECT_EQ(state.fill, 1024u);
    EXPECT_EQ(TarselSim_FifoLevel(0), 512u);

    cluster.clear();
    ASSERT_EQ(Step(512), 512u);
    test::ExpectReport(cluster, nullptr, 0);
    stream::FrameChecker checker(4);
    checker.Feed(block.data(), block.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.firstFrame(), 0u);
}

// Words that come while the DMA waits, within its time-out, complete the block.
TEST_F(DmaTimeoutTest, WordsThatComeWhileTheDmaWaitsCompleteTheBlock) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    TarselSim_FireSource(0, 0);
    const std::uint64_t transfers = TarselSim_CallCount(kSimDmaTransfer);
    std::thread board([transfers] {
        // Once the transfer has been asked for, its words arrive.
        WaitUntil([transfers] { return TarselSim_CallCount(kSimDmaTransfer) > transfers; });
        TarselSim_PushWords(0, 1024);
    });
    const std::uint32_t moved = Transfer(1024);
    board.join();
    ASSERT_EQ(moved, 1024u);
    test::ExpectReport(cluster, nullptr, 0);
    stream::FrameChecker checker(4);
    checker.Feed(block.data(), block.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.frames(), 256u);
}

}  // namespace
}  // namespace tarsel::acquisition
