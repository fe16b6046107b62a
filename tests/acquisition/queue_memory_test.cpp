// The staging queue's size and memory: sized by the stream that the setup found, given back
// to the system when the logging ends, and large enough at the default board's rate to ride
// out a long stall of the disk without losing a word.
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

constexpr std::uint64_t kLargestQueue = std::uint64_t{kQueueSlots} * kQueueSlotBytes;
// The default board's half: an interrupt every 16384 words.
constexpr std::uint32_t kDefaultThreshold = 0xFFF;
constexpr std::uint32_t kDefaultHalfWords = 16'384;

class QueueMemoryTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        // Sized by the stream, as outside tests.
        state.testing.queueSlotBytes = 0;
        state.testing.queueSlots = 0;
    }
    const WriterSession& Session() const { return *state.handOver.session.load(); }
};

// Rates by the sim's rate registers: 30 MHz x numerator / denominator / (divisor_a x
// divisor_b) per channel, four bytes a word.
TEST_F(QueueMemoryTest, TheQueueHoldsTenSecondsOfTheStreamOrAFewHalvesUpToTheLargest) {
    const struct {
        const char* name;
        std::uint32_t threshold;
        int boards;
        std::string board;
        std::uint64_t queueBytes;
    } cases[] = {
        // 4 x 100 kS/s: 1.6 MB/s, 16 MB in 10 s, in four slots of 62 x 64 KiB.
        {"default board", kDefaultThreshold, 1, "", 16'252'928},
        // Two of them on one clock: 3.2 MB/s.
        {"two default boards", kDefaultThreshold, 2, "", 32'505'856},
        // 1 x 1 kS/s: 40 kB in 10 s is less than four halves of 64 KiB and a file's slack.
        {"slow stream", kDefaultThreshold, 1,
         "channels = 0x1\nrate = { numerator = 1, denominator = 1, divisor_a = 30, divisor_b = "
         "1000 }\n",
         5 * 64 * 1024},
        // The same stream with the largest halves, 4 MiB: four of them.
        {"slow stream, largest halves", 0x3FFFF, 1,
         "channels = 0x1\nrate = { numerator = 1, denominator = 1, divisor_a = 30, divisor_b = "
         "1000 }\n",
         5 * 3'407'872},
        // 4 x 1 MS/s: 16 MB/s, 160 MB in 10 s, just under the largest queue.
        {"fast stream", kDefaultThreshold, 1,
         "rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 30 }\n",
         39 * 4'128'768},
        // 4 x 10 MS/s: 160 MB/s, the bus's 133 MB/s and more.
        {"bus speed", kDefaultThreshold, 1,
         "rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 3 }\n",
         kLargestQueue},
        // A rate that the driver cannot know.
        {"external clock", kDefaultThreshold, 1, "external_clock = true\n", kLargestQueue},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Start(row.threshold, row.boards, row.board);
        ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
        EXPECT_EQ(Session().queueBytes, row.queueBytes);
        EXPECT_LE(Session().slotBytes, kQueueSlotBytes);
        EXPECT_EQ(Session().slotBytes % kQueueSlotUnit, 0u);
        Tarsel_Close_Log_File();
        test::ResetDriver();
    }
}

// Nothing set up yet: no rate and no halves to go by, so the largest queue.
TEST_F(QueueMemoryTest, AnOpenBeforeAnySetupTakesTheLargestQueue) {
    Start(kDefaultThreshold);
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
    EXPECT_EQ(Session().queueBytes, kLargestQueue);
}

// Each close gives the queue's memory back to the system, cycle after cycle, rather than
// keeping it for a later allocation. Measured on the queue's own pages, so that memory the
// rest of the process takes or gives back meanwhile counts for nothing.
TEST_F(QueueMemoryTest, TheCloseGivesTheQueuesMemoryBack) {
    Start(kDefaultThreshold);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
        const WriterSession& session = Session();
        const std::vector<unsigned char*> slots(session.slots, session.slots + session.slotCount);
        const std::size_t slotBytes = session.slotBytes;
        auto held = [&] {
            std::uint64_t bytes = 0;
            for (const unsigned char* slot : slots)
                bytes += platform::testing::HeldBytes(slot, slotBytes);
            return bytes;
        };
        EXPECT_EQ(held(), session.queueBytes) << "the queue is made resident at the open";
        Tarsel_Close_Log_File();
        ASSERT_TRUE(WaitUntil([] {
            return state.writerCounts.writersEnded.load() ==
                   state.writerCounts.writersStarted.load();
        }));
        EXPECT_EQ(held(), 0u) << "the close gives the queue's pages back";
    }
}

// At the default board's rate the disk may stall for ten seconds of the stream: every half
// waits in the queue, nothing is reported, and the file holds every word once the disk
// answers again.
TEST_F(QueueMemoryTest, TenSecondsOfTheDefaultStreamRideOutAStalledDisk) {
    Start(kDefaultThreshold);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    const std::string path = File("stall.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
    platform::testing::HoldFileWrites(true);
    // 10 s at 1.6 MB/s: 4,000,000 words, 244 whole halves.
    constexpr int kHalves = 244;
    for (int half = 0; half < kHalves; ++half) {
        ASSERT_EQ(Step(kDefaultHalfWords), kDefaultHalfWords);
        ASSERT_FALSE(cluster.status()) << "half " << half << ": " << cluster.message();
        if (half == 0) {
            ASSERT_TRUE(WaitUntil([] { return platform::testing::HeldFileWrites() != 0; }));
        }
    }
    ASSERT_TRUE(
        WaitUntil([] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    EXPECT_NE(platform::testing::HeldFileWrites(), 0) << "the disk was stalled throughout";
    platform::testing::HoldFileWrites(false);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, sizeof(StreamHeader));
    EXPECT_EQ(words.size(), std::size_t{kHalves} * kDefaultHalfWords);
    stream::FrameChecker logged(4);
    logged.Feed(words.data(), words.size());
    EXPECT_TRUE(logged.ok()) << logged.firstFault();
}

// A setup while logging that raises the rate keeps the running queue: the halves are the
// ones it was sized for, so every half is still copied and saved. The next logging run is
// sized for the new rate.
TEST_F(QueueMemoryTest, ASetupThatRaisesTheRateWhileLoggingKeepsTheQueueAndLosesNothing) {
    Start(kDefaultThreshold);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    const std::string path = File("raised.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
    const WriterSession* session = &Session();
    const std::uint64_t queue = session->queueBytes;
    for (int half = 0; half < 4; ++half) ASSERT_EQ(Step(kDefaultHalfWords), kDefaultHalfWords);
    // 30 MHz / 3: 10 MS/s per channel, 160 MB/s.
    const std::uint32_t divisors = Tarsel_Read_Local32(1, cluster, regs::RateDivisorB);
    Tarsel_Write_Local32(1, cluster, regs::RateDivisorB,
                         (divisors & ~regs::DivisorB.mask()) | 3u << regs::DivisorB.shift);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    EXPECT_EQ(state.handOver.session.load(), session);
    EXPECT_EQ(Session().queueBytes, queue);
    for (int half = 0; half < 8; ++half) ASSERT_EQ(Step(kDefaultHalfWords), kDefaultHalfWords);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, sizeof(StreamHeader));
    EXPECT_EQ(words.size(), 12u * kDefaultHalfWords);
    stream::FrameChecker logged(4);
    logged.Feed(words.data(), words.size());
    EXPECT_TRUE(logged.ok()) << logged.firstFault();

    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
    EXPECT_EQ(Session().queueBytes, kLargestQueue);
}

}  // namespace
}  // namespace tarsel::acquisition
