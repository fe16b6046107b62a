// Log files and the writer: what lands in each file, rotation, the orderly stop, and every
// way a half can fail to be saved, each of which is reported.
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>

#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

// A full device and named pipes exist on Linux only; tests that need them say SKIPPED
// elsewhere.
#if defined(_WIN32)
#define REQUIRE_POSIX_FILES() GTEST_SKIP() << "needs /dev/full or a named pipe"
#else
#define REQUIRE_POSIX_FILES() (void)0
#endif

class LoggingTest : public StreamingTest {
protected:
    void TearDown() override {
        StreamingTest::TearDown();
        for (const std::string& path : made) std::remove(path.c_str());
    }
    std::string File(const std::string& name) {
        made.push_back(TempPath(name));
        return made.back();
    }
    // One block, then a wait until the writer has saved every half handed over so far.
    void StepSaved(std::uint32_t count) {
        ASSERT_EQ(Step(count), boardCount == 2 ? 2 * count : count) << cluster.message();
        ASSERT_TRUE(WaitUntil([] { return state.halvesSaved.load() == state.handoversPublished; }));
    }
    std::vector<std::string> made;
};

TEST_F(LoggingTest, OneFileHoldsTheHeaderAndTheHalvesInTheOrderSaved) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("one.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    StepSaved(4096);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(path), 32'808u);
    const auto words = ReadWords(path, 0);
    EXPECT_EQ(words[0], 962016u);
    EXPECT_EQ(words[3], 14u);
    stream::FrameChecker checker(4);
    checker.Feed(words.data() + 10, words.size() - 10);
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.firstFrame(), 0u);
    EXPECT_EQ(checker.frames(), 2048u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_EQ(state.logFileCount.load(), 0);
    EXPECT_EQ(state.loggingActive, 0);
    EXPECT_EQ(state.header, nullptr);
}

TEST_F(LoggingTest, FilesOpenedWithoutAHeaderStartWithSampleWords) {
    Start(1023);
    const std::string never = File("never.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(never.c_str(), cluster), 1);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(never), 0u);

    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(first), 40u);
    // The close released the header; a file opened before the next setup has none.
    const std::string second = File("second.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 1);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(second), 4096u * 4u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(LoggingTest, TwoBoardsLogThePrimarysWordsThenTheSecondarysInEveryBlock) {
    Start(1023, 2);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("two.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    for (int call = 0; call < 6; ++call) StepSaved(2048);
    Tarsel_Close_Log_File();
    const auto words = ReadWords(path, 40);
    ASSERT_EQ(words.size(), 6u * 4096u);
    stream::BlockStreamChecker checker(4, 4, 2048, 2048);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
}

TEST_F(LoggingTest, TheWriterMovesToTheNextFileOncePast750MillionWords) {
    // Halves of 1,048,576 words of a cheap signal, free-running; the first file is
    // /dev/null, so passing the limit fills no disk.
    test::ConfigureSim(
        "clock = \"free\"\n[[board]]\nbuffer_threshold = 0x3FFFF\n"
        "signals = [{kind = \"constant\"}, {kind = \"constant\"}, {kind = \"constant\"}, "
        "{kind = \"constant\"}]\n");
    test::OpenBoards(1);
    Tarsel_Enable_Input_Buffer(1, cluster);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string second = File("second.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1);
    ASSERT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 2);
    EXPECT_EQ(FileSize(second), 40u);  // its header is in place before the writer gets there
    constexpr std::uint32_t kHalf = 1'048'576;
    // 716 halves take the first file past 750,000,000 words; the next half starts file 2.
    std::vector<std::uint32_t> destination(kHalf);
    for (int half = 0; half < 718; ++half) {
        ASSERT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, kHalf, 0, destination.data(), cluster), kHalf)
            << cluster.message();
        ASSERT_TRUE(WaitUntil([] { return state.halvesSaved.load() == state.handoversPublished; }));
    }
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_EQ(FileSize(second), 40u + 2u * kHalf * 4u);
    const auto words = ReadWords(second, 40);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    // The second file takes up where the first left off: 716 halves of 262,144 frames.
    EXPECT_EQ(checker.firstFrame(), static_cast<std::uint16_t>(716u * (kHalf / 4)));
}

TEST_F(LoggingTest, AFurtherFileWhileTheWriterRunsJoinsWithoutANewWriter) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File(File("a.tlog").c_str(), cluster), 1);
    const auto started = state.writersStarted.load();
    const std::string b = File("b.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(b.c_str(), cluster), 2);
    EXPECT_EQ(state.writersStarted.load(), started);
    EXPECT_EQ(FileSize(b), 40u);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(b), 40u);  // the first file is far from full
}

TEST_F(LoggingTest, CloseWithoutAWriterClosesTheFilesAndReleasesTheHeader) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    Tarsel_Close_Log_File();
    EXPECT_EQ(state.header, nullptr);
    EXPECT_EQ(state.logFileCount.load(), 0);
    EXPECT_EQ(state.loggingActive, 0);
}

TEST_F(LoggingTest, AFailedOpenEndsTheWholeLogging) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    const std::string paths[] = {"/nonexistent-folder/x.tlog", ".", ""};
    for (const std::string& bad : paths) {
        EXPECT_EQ(Tarsel_Open_Log_File(bad.c_str(), cluster), 0) << bad;
        EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
        EXPECT_EQ(cluster.code(), 513);
        EXPECT_EQ(state.loggingActive, 0);
        EXPECT_EQ(state.writerRun.load(), 0);
        EXPECT_EQ(state.writerAlive.load(), 0);
        EXPECT_EQ(state.logFileCount.load(), 0);
    }
    EXPECT_EQ(Tarsel_Open_Log_File(nullptr, cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
}

TEST_F(LoggingTest, AWriterThatCannotStartIsReported) {
    Start(1023);
    platform::testing::FailThreadStarts(1);
    EXPECT_EQ(Tarsel_Open_Log_File(File("a.tlog").c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Create Thread ");
    EXPECT_EQ(state.logFileCount.load(), 0);
    EXPECT_EQ(state.writersStarted.load(), state.writersEnded.load());
}

TEST_F(LoggingTest, AWriterThatStartsTooLateLeavesTheTableAloneAndNoTwoWritersRun) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    platform::testing::DelayThreadStarts(900);
    EXPECT_EQ(Tarsel_Open_Log_File(File("late.tlog").c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Worker Thread ");
    platform::testing::DelayThreadStarts(0);
    // The next open waits for the late thread to end before it starts a writer of its own.
    const std::string path = File("next.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    EXPECT_EQ(state.writersStarted.load(), state.writersEnded.load() + 1);
    EXPECT_EQ(state.writerAlive.load(), 1);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    // The failed open's close released the header, so this file has none.
    EXPECT_EQ(FileSize(path), 4096u * 4u);
}

TEST_F(LoggingTest, AFileTableThatIsFullTakesNoFurtherFile) {
    Start(1023);
    std::vector<std::string> paths;
    for (int i = 0; i < kMaxLogFiles; ++i) {
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), i + 1) << cluster.message();
    }
    EXPECT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Too Many Files ");
    // Logging goes on with the files it has.
    EXPECT_EQ(state.logFileCount.load(), kMaxLogFiles);
    EXPECT_EQ(state.writerRun.load(), 1);
    Tarsel_Close_Log_File();
    EXPECT_EQ(state.logFileCount.load(), 0);
}

TEST_F(LoggingTest, AFailedWriteIsReportedAtTheNextTransferAndTheWordsBeforeItStay) {
    REQUIRE_POSIX_FILES();
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File("/dev/full", cluster), 1);
    ASSERT_EQ(Step(4096), 4096u);
    ASSERT_TRUE(WaitUntil([] { return state.writeFailed.load() != 0; }));
    EXPECT_FALSE(cluster.status());
    EXPECT_EQ(Step(4096), 4096u);
    EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write Failed ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.writerRun.load(), 0);
    EXPECT_EQ(state.writerAlive.load(), 0);
    // Nothing further is reported while the logging stays stopped.
    cluster.clear();
    EXPECT_EQ(Step(4096), 4096u);
    EXPECT_FALSE(cluster.status());
    Tarsel_Close_Log_File();
}

// A writer stuck in a write (a disk that stalls) falls behind; the hand-over that would
// overwrite a half it has not saved reports it and stops the writer first.
TEST_F(LoggingTest, AWriterStuckInAWriteIsReportedAsTooSlow) {
    REQUIRE_POSIX_FILES();
    Start(16383);  // 65,536 words a half: one half fills the pipe
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string pipe = File("stall.fifo");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
#endif
    // A reader keeps the pipe open and drains it only once the writer is told to stop.
    std::atomic<bool> drained{false};
    std::thread reader([&] {
        std::ifstream in(pipe, std::ios::binary);
        WaitUntil([] { return state.writerRun.load() == 0; }, 120);
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        }
        drained = true;
    });
    ASSERT_EQ(Tarsel_Open_Log_File(pipe.c_str(), cluster), 1);
    const std::uint32_t half = 65'536;
    std::vector<std::uint32_t> words(half);
    ASSERT_EQ(Step(half), half);  // the writer blocks writing this half
    ASSERT_TRUE(WaitUntil([] { return state.halfAIdle.load() == 0; }));
    EXPECT_EQ(Step(half), half);  // halfB over: halfA is not saved yet
    EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.writerAlive.load(), 0);
    // After the stop nothing further is reported; halves alternate on.
    cluster.clear();
    EXPECT_EQ(Step(half), half);
    EXPECT_EQ(Step(half), half);
    EXPECT_FALSE(cluster.status());
    EXPECT_EQ(state.loggingActive, 1);
    // The writer closed its files itself; the close does not wait.
    Tarsel_Close_Log_File();
    reader.join();
    EXPECT_TRUE(drained);
}

// A close that finds the writer stuck in a write waits for it past its 500 polls: no
// stream is closed under a writer that can still use it.
TEST_F(LoggingTest, CloseWaitsForAWriterStuckInAWrite) {
    REQUIRE_POSIX_FILES();
    Start(16383);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string pipe = File("close.fifo");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
#endif
    std::atomic<std::uint64_t> bytes{0};
    std::thread reader([&] {
        std::ifstream in(pipe, std::ios::binary);
        WaitUntil([] { return state.writerRun.load() == 0; }, 120);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes += static_cast<std::uint64_t>(in.gcount());
    });
    ASSERT_EQ(Tarsel_Open_Log_File(pipe.c_str(), cluster), 1);
    ASSERT_EQ(Step(65'536), 65'536u);
    ASSERT_TRUE(WaitUntil([] { return state.halfAIdle.load() == 0; }));
    Tarsel_Close_Log_File();
    EXPECT_EQ(state.writerAlive.load(), 0);
    EXPECT_EQ(state.logFileCount.load(), 0);
    reader.join();
    // Header and the whole half went through, and the stream was closed (the reader saw
    // the end).
    EXPECT_EQ(bytes.load(), 40u + 65'536u * 4u);
}

// Whatever the writer's timing, a half is either in the file or reported.
TEST_F(LoggingTest, HalvesHandedOverFasterThanTheWriterLooksAreNeverLostUnreported) {
    Start(255);  // 1024 words a half: every block is a half
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("fast.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    int calls = 0;
    for (; calls < 40 && !cluster.status(); ++calls) ASSERT_EQ(Step(1024), 1024u);
    Tarsel_Close_Log_File();
    const auto words = ReadWords(path, 40);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    if (cluster.status()) {
        EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    } else {
        EXPECT_EQ(words.size(), static_cast<std::size_t>(calls) * 1024u);
    }
}

TEST_F(LoggingTest, ClosingTheBoardStopsTheWriterAndANewOpenStartsAfresh) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    StepSaved(4096);
    Tarsel_Close_Handle(1, cluster);
    EXPECT_EQ(state.writerAlive.load(), 0);
    EXPECT_EQ(state.halfA.load(), nullptr);
    // The writer closed its file; the table still counts it until the next open.
    EXPECT_EQ(FileSize(first), 40u + 4096u * 4u);
    ASSERT_EQ(Tarsel_Get_Handle(cluster, 1), 1);
    Tarsel_Enable_Input_Buffer(1, cluster);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string second = File("second.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 1);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(second), 40u + 4096u * 4u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

// The caller and the writer at full speed, with every word checked end to end.
TEST_F(LoggingTest, StressAtFullSpeedKeepsEveryWordInOrder) {
    test::ConfigureSim("clock = \"free\"\n[[board]]\nbuffer_threshold = 0x3FFF\n");
    test::OpenBoards(1);
    Tarsel_Enable_Input_Buffer(1, cluster);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("stress.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    constexpr std::uint32_t kBlock = 16'384;  // four blocks a half
    std::vector<std::uint32_t> destination(kBlock);
    stream::FrameChecker caller(4);
    int calls = 0;
    for (; calls < 400 && !cluster.status(); ++calls) {
        ASSERT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, kBlock, 0, destination.data(), cluster), kBlock);
        caller.Feed(destination.data(), kBlock);
    }
    Tarsel_Close_Log_File();
    EXPECT_TRUE(caller.ok()) << caller.firstFault();
    const auto words = ReadWords(path, 40);
    stream::FrameChecker logged(4);
    logged.Feed(words.data(), words.size());
    EXPECT_TRUE(logged.ok()) << logged.firstFault();
    if (!cluster.status()) {
        EXPECT_EQ(words.size(), static_cast<std::size_t>(calls / 4) * 4u * kBlock);
    } else {
        EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    }
}

}  // namespace
}  // namespace tarsel::acquisition
