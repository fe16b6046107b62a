// Log files and the writer: what lands in each file, rotation, the orderly stop, and every
// way a half can fail to be saved, each of which is reported.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <fstream>

#include "log_targets.h"
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

class LoggingTest : public StreamingTest {
protected:
    // One block, then a wait until the writer has saved every half handed over so far.
    void StepSaved(std::uint32_t count) {
        ASSERT_EQ(Step(count), boardCount == 2 ? 2 * count : count) << cluster.message();
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    }
    // A half whose write fails: nothing is said until the writer has failed, then the next
    // transfer reports it and the logging has stopped.
    void StepIntoAFailedWrite() {
        ASSERT_EQ(Step(4096), 4096u);
        ASSERT_TRUE(WaitUntil(
            [] { return state.writerCounts.writeFailures.load() != state.writeFailuresReported; }));
        EXPECT_FALSE(cluster.status());
        EXPECT_EQ(Step(4096), 4096u);
        EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write Failed ");
        EXPECT_EQ(cluster.code(), 513);
        EXPECT_EQ(state.handOver.writerRun.load(), 0);
        EXPECT_EQ(state.handOver.writerAlive.load(), 0);
    }
    // Blocks handed over without waiting for the writer; the words the caller received
    // are kept, in order.
    void Steps(int calls, std::uint32_t count) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_EQ(Step(count), count) << cluster.message();
            wordsGiven.insert(wordsGiven.end(), block.begin(), block.end());
        }
    }
    void KeepHeader() { headerBytes = SetupHeaderBytes(); }
    std::vector<unsigned char> Expected(std::size_t first, std::size_t end) const {
        return LogBytes(headerBytes, wordsGiven, first, end);
    }

    std::vector<std::uint32_t> wordsGiven;
    std::vector<unsigned char> headerBytes;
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
    EXPECT_EQ(LogFileCount(), 0);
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
        ASSERT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, kHalf, 0, destination.data(), cluster),
                  kHalf)
            << cluster.message();
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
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

// A single file goes on past the limit, and its count starts again at 0: a file opened
// after that is taken up only once a further limit's worth has gone to the first. A limit
// of just under four halves here (the product's is 750,000,000 words): the fifth half finds no next
// file, so the count restarts with it; the file opened after the sixth is taken up at the
// ninth, once the first file's count has passed the limit again.
TEST_F(LoggingTest, ASingleFilePastTheLimitIsLeftOnlyAfterAFurtherLimitsWorth) {
    state.testing.wordsPerFile = 4 * 4096 - 1;
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string first = File("first.tlog");
    const std::string second = File("second.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    for (int half = 0; half < 6; ++half) {
        Steps(1, 4096);
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    }
    ASSERT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 2);
    for (int half = 6; half < 10; ++half) {
        Steps(1, 4096);
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    }
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(ReadBytes(first) == Expected(0, 8 * 4096)) << FileSize(first) << " bytes";
    EXPECT_TRUE(ReadBytes(second) == Expected(8 * 4096, 10 * 4096)) << FileSize(second) << " bytes";
}

// The move to the next file needs room for the file's alignment and header beside the
// half. Halves of 5,120 bytes in a queue of 32 KiB that the disk does not empty: after
// five halves 7,128 bytes are free, enough for the sixth half but not for it and the new
// file's start (8,192). The copier waits for the disk instead of writing over the bytes
// the file writer has not yet written, and once the disk answers both files hold exactly
// their words.
TEST_F(LoggingTest, AMoveToTheNextFileInANearlyFullQueueOverwritesNothing) {
    state.testing.queueSlotBytes = 16u << 10;
    state.testing.queueSlots = 2;
    state.testing.wordsPerFile = 4 * 1280;
    Start(319);  // halves of 1,280 words
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string first = File("first.tlog");
    const std::string second = File("second.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    ASSERT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 2);
    platform::testing::HoldFileWrites(true);
    for (int half = 0; half < 5; ++half) {
        Steps(1, 1280);
        ASSERT_TRUE(WaitUntil(
            [] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    }
    Steps(1, 1280);
    const WriterSession* session = state.handOver.session.load();
    ASSERT_TRUE(WaitUntil([session] {
        return session->queueFull.load() != 0 ||
               state.handOver.halvesCopied.load() == state.handoversPublished;
    }));
    EXPECT_EQ(session->queueFull.load(), 1);
    EXPECT_EQ(state.handOver.halvesCopied.load(), 5u);
    platform::testing::HoldFileWrites(false);
    ASSERT_TRUE(
        WaitUntil([] { return state.handOver.halvesCopied.load() == state.handoversPublished; }));
    Steps(2, 1280);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(ReadBytes(first) == Expected(0, 5 * 1280)) << FileSize(first) << " bytes";
    EXPECT_TRUE(ReadBytes(second) == Expected(5 * 1280, 8 * 1280)) << FileSize(second) << " bytes";
}

#if !defined(_WIN32)
// A file-size limit (ulimit -f) that the last write reaches in its middle: the write is
// short, which is not a complete write, so the writer goes on and fails at the limit. No
// signal ends the host (SIGXFSZ is neither delivered nor left pending, and its disposition
// and the caller's mask are as they were), the failure is reported as on a full disk, and
// the file holds the stream word for word up to the limit. Plain writes: a direct file's
// final cut to its length would fail at the limit as well and hide a short write taken
// for a whole one.
TEST_F(LoggingTest, AWriteCutShortByTheFileSizeLimitFailsAndLeavesAWordExactPrefix) {
    platform::testing::ForcePlainFiles(true);
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string path = File("limited.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    platform::testing::HoldFileWrites(true);
    Steps(3, 4096);  // the three halves go out in one write once the disk answers
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 3; }));
    constexpr std::uint64_t kLimit = 40 + 4 * 10'000;  // inside the second half
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_TRUE(before.rlim_max == RLIM_INFINITY || before.rlim_max >= kLimit);
    rlimit limited = before;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    sigset_t maskBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    platform::testing::HoldFileWrites(false);
    Tarsel_Close_Log_File();
    ASSERT_TRUE(WaitUntil([] {
        return state.writerCounts.writersEnded.load() == state.writerCounts.writersStarted.load();
    }));
    setrlimit(RLIMIT_FSIZE, &before);

    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGXFSZ), 0);
    struct sigaction disposition {};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &disposition), 0);
    EXPECT_EQ(disposition.sa_handler, SIG_DFL);
    sigset_t maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    EXPECT_EQ(sigismember(&maskAfter, SIGXFSZ), sigismember(&maskBefore, SIGXFSZ));

    EXPECT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1);
    EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write Failed ");
    Tarsel_Close_Log_File();
    EXPECT_TRUE(ReadBytes(path) == Expected(0, 10'000)) << FileSize(path) << " bytes";
}
#endif

TEST_F(LoggingTest, AFurtherFileWhileTheWriterRunsJoinsWithoutANewWriter) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File(File("a.tlog").c_str(), cluster), 1);
    const auto started = state.writerCounts.writersStarted.load();
    const std::string b = File("b.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(b.c_str(), cluster), 2);
    EXPECT_EQ(state.writerCounts.writersStarted.load(), started);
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
    EXPECT_EQ(LogFileCount(), 0);
    EXPECT_EQ(state.loggingActive, 0);
}

// A failed open ends the logging of every file, but keeps the setup's header: the retry
// that a program makes (open again, with no new setup) writes a file that starts with it.
TEST_F(LoggingTest, AFailedOpenEndsTheWholeLoggingAndTheRetryKeepsTheHeader) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    const std::string paths[] = {"/nonexistent-folder/x.tlog", ".", ""};
    for (const std::string& bad : paths) {
        EXPECT_EQ(Tarsel_Open_Log_File(bad.c_str(), cluster), 0) << bad;
        EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
        EXPECT_EQ(cluster.code(), 513);
        EXPECT_EQ(state.loggingActive, 0);
        EXPECT_EQ(state.handOver.writerRun.load(), 0);
        EXPECT_EQ(state.handOver.writerAlive.load(), 0);
        EXPECT_EQ(LogFileCount(), 0);
    }
    EXPECT_EQ(Tarsel_Open_Log_File(nullptr, cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - File Open ");

    cluster.clear();
    const std::string retry = File("retry.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(retry.c_str(), cluster), 1) << cluster.message();
    Steps(2, 4096);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(ReadBytes(retry) == Expected(0, wordsGiven.size())) << FileSize(retry) << " bytes";
}

TEST_F(LoggingTest, AWriterThatCannotStartIsReported) {
    Start(1023);
    // The open's own thread starts; the writer's does not.
    platform::testing::FailThreadStarts(1, 1);
    EXPECT_EQ(Tarsel_Open_Log_File(File("a.tlog").c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Create Thread ");
    EXPECT_EQ(LogFileCount(), 0);
    EXPECT_EQ(state.writerCounts.writersStarted.load(), state.writerCounts.writersEnded.load());
}

TEST_F(LoggingTest, AWriterThatStartsTooLateLeavesTheTableAloneAndNoTwoWritersRun) {
    Start(1023);
    platform::testing::DelayThreadStarts(900, 1);  // the open's own thread is not late
    EXPECT_EQ(Tarsel_Open_Log_File(File("late.tlog").c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Worker Thread ");
    platform::testing::DelayThreadStarts(0);
    // The next open starts a writer of its own only once the late one has ended.
    cluster.clear();
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("next.tlog");
    EXPECT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    EXPECT_EQ(state.writerCounts.writersStarted.load(), state.writerCounts.writersEnded.load() + 1);
    EXPECT_EQ(state.handOver.writerAlive.load(), 1);
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(path), 40u + 4096u * 4u);
}

TEST_F(LoggingTest, AFileTableThatIsFullTakesNoFurtherFile) {
    Start(1023);
    for (int i = 0; i < kMaxLogFiles; ++i) {
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), i + 1) << cluster.message();
    }
    EXPECT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Too Many Files ");
    // Logging goes on with the files it has.
    EXPECT_EQ(LogFileCount(), kMaxLogFiles);
    EXPECT_EQ(state.handOver.writerRun.load(), 1);
    Tarsel_Close_Log_File();
    EXPECT_EQ(LogFileCount(), 0);
}

// Opening a file that the table holds would empty it under the writer.
TEST_F(LoggingTest, AFileAlreadyInTheTableIsRefusedAndKeepsItsWords) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("twice.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    StepSaved(4096);
    EXPECT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Already Open ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.loggingActive, 1);
    EXPECT_EQ(LogFileCount(), 1);
    cluster.clear();
    StepSaved(4096);
    Tarsel_Close_Log_File();
    EXPECT_EQ(FileSize(path), 40u + 2u * 4096u * 4u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(LoggingTest, AHeaderThatCannotBeWrittenFailsTheOpen) {
    const std::string full = test::FullDevicePath();
    if (full.empty()) GTEST_SKIP() << "no device here is always full";
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    EXPECT_EQ(Tarsel_Open_Log_File(full.c_str(), cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
    EXPECT_EQ(cluster.code(), 513);
    // As any failed open, it ends the logging.
    EXPECT_EQ(state.loggingActive, 0);
    EXPECT_EQ(LogFileCount(), 0);
    EXPECT_EQ(state.handOver.writerAlive.load(), 0);
}

TEST_F(LoggingTest, AFailedWriteIsReportedAtTheNextTransferAndTheWordsBeforeItStay) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("failing.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    StepSaved(4096);
    // With direct writes the last 40 bytes wait for a whole block.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(path) >= 4096u * 4u; }));
    platform::testing::FailFileWrites(1000);
    StepIntoAFailedWrite();
    // Nothing further is reported while the logging stays stopped.
    cluster.clear();
    EXPECT_EQ(Step(4096), 4096u);
    EXPECT_FALSE(cluster.status());
    Tarsel_Close_Log_File();
    platform::testing::FailFileWrites(0);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, 40);
    ASSERT_GE(words.size(), 4096u - 10u);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.firstFrame(), 0u);
}

// A full disk that takes the open (a file opened with no header) refuses the first half.
TEST_F(LoggingTest, AHalfThatAFullDiskRefusesIsReportedAtTheNextTransfer) {
    const std::string full = test::FullDevicePath();
    if (full.empty()) GTEST_SKIP() << "no device here is always full";
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File(File("first.tlog").c_str(), cluster), 1);
    Tarsel_Close_Log_File();  // releases the header
    ASSERT_EQ(Tarsel_Open_Log_File(full.c_str(), cluster), 1) << cluster.message();
    StepIntoAFailedWrite();
}

// A write that fails in the writer's last rounds, when no transfer follows, is reported
// by the next call that takes a cluster, whichever it is.
TEST_F(LoggingTest, AFailedWriteAtTheCloseIsReportedByTheNextCall) {
    const std::function<void()> nextCalls[] = {
        [this] { Step(4096); },
        [this] { Tarsel_Open_Log_File(kNullDevice, cluster); },
        [this] { SetUpAcquisition(); },
    };
    Start(1023);
    for (const auto& next : nextCalls) {
        ASSERT_EQ(SetUpAcquisition(), 0);
        ASSERT_EQ(Tarsel_Open_Log_File(File("last.tlog").c_str(), cluster), 1);
        ASSERT_EQ(Step(1024), 1024u);
        platform::testing::FailFileWrites(1);
        Tarsel_Close_Log_File();
        EXPECT_FALSE(cluster.status());
        next();
        EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write Failed ");
        EXPECT_EQ(cluster.code(), 513);
        // Once only.
        cluster.clear();
        Tarsel_Close_Log_File();
        Step(4096);
        EXPECT_FALSE(cluster.status()) << cluster.message();
        platform::testing::ResetFaults();
    }
}

TEST_F(LoggingTest, APartlyFilledHalfIsSavedAtTheClose) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("partial.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    for (int call = 0; call < 6; ++call) ASSERT_EQ(Step(1024), 1024u);  // a half and a half
    Tarsel_Close_Log_File();
    const auto words = ReadWords(path, 40);
    ASSERT_EQ(words.size(), 6u * 1024u);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    // The saved words are not handed over again: the next logging starts behind them.
    const std::string next = File("next.tlog");
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File(next.c_str(), cluster), 1);
    for (int call = 0; call < 4; ++call) ASSERT_EQ(Step(1024), 1024u);
    Tarsel_Close_Log_File();
    const auto after = ReadWords(next, 40);
    ASSERT_EQ(after.size(), 4096u);
    EXPECT_EQ(stream::FrameOf(after[0]),
              static_cast<std::uint16_t>(stream::FrameOf(words.back()) + 1));
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

// Whatever the writer's timing, a half is either in the file or reported.
// Halves of 4 words, one a call: each lasts the call's 5 ms sleep, far less than the
// copier's 10 ms look. Every one of them reaches the file and nothing is reported: a
// copier that is merely behind is no reason for a too-slow stop, only a full queue is.
TEST_F(LoggingTest, HalvesFarShorterThanTheWritersLookAreAllLogged) {
    Start(0);  // 4 words a half: every block is a half
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("fast.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    constexpr int kCalls = 200;
    for (int call = 0; call < kCalls; ++call) ASSERT_EQ(Step(4), 4u) << cluster.message();
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, 40);
    EXPECT_EQ(words.size(), static_cast<std::size_t>(kCalls) * 4u);
    stream::FrameChecker checker(4);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
}

TEST_F(LoggingTest, ClosingTheBoardEndsTheLoggingAndANewOpenStartsAfresh) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string first = File("first.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    StepSaved(4096);
    Tarsel_Close_Handle(1, cluster);
    EXPECT_EQ(state.handOver.writerAlive.load(), 0);
    EXPECT_EQ(state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(state.loggingActive, 0);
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

// Reopening a board while logging keeps the writer and the stream: after the next setup
// the log holds exactly the words delivered.
TEST_F(LoggingTest, ReopeningABoardWhileLoggingKeepsTheStreamGoing) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("reopen.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    stream::FrameChecker delivered(4);
    for (int call = 0; call < 6; ++call) {  // one half and a half in halfB
        ASSERT_EQ(Step(1024), 1024u);
        delivered.Feed(block.data(), block.size());
    }
    ASSERT_EQ(Tarsel_Get_Handle(cluster, 1), 1);
    EXPECT_EQ(state.handOver.writerRun.load(), 1);
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.fill, 2048u);
    EXPECT_EQ(state.dmaTarget, state.handOver.halfB.load());
    for (int call = 0; call < 6; ++call) {
        ASSERT_EQ(Step(1024), 1024u);
        delivered.Feed(block.data(), block.size());
    }
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, 40);
    EXPECT_EQ(words.size(), delivered.words());
    stream::FrameChecker logged(4);
    logged.Feed(words.data(), words.size());
    EXPECT_TRUE(logged.ok()) << logged.firstFault();
}

// A setup while logging, good or failed, keeps the half being filled and the order of the
// halves: no gap in the file and no false report.
TEST_F(LoggingTest, ASetupWhileLoggingKeepsThePartlyFilledHalf) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    const std::string path = File("resetup.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    std::uint64_t delivered = 0;
    auto steps = [&](int calls) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_EQ(Step(1024), 1024u);
            delivered += 1024;
        }
    };
    steps(5);
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.fill, 1024u);
    steps(5);
    // A failed setup, then a good one: the stream resumes at the half it was on.
    platform::testing::FailEventCreations(1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    cluster.clear();
    ASSERT_EQ(SetUpAcquisition(), 0);
    steps(9);
    // Halves made smaller than the words in the one being filled: it is handed over first.
    ASSERT_EQ(state.fill, 3072u);
    const std::uint32_t control = Tarsel_Read_Local32(1, cluster, regs::InputBufferControl);
    Tarsel_Write_Local32(1, cluster, regs::InputBufferControl,
                         (control & ~regs::BufferThreshold.mask()) | 255u);
    ASSERT_EQ(SetUpAcquisition(), 0);
    EXPECT_EQ(state.capacity, 1024u);
    EXPECT_EQ(state.fill, 0u);
    steps(3);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    const auto words = ReadWords(path, 40);
    EXPECT_EQ(words.size(), delivered);
    stream::FrameChecker logged(4);
    logged.Feed(words.data(), words.size());
    EXPECT_TRUE(logged.ok()) << logged.firstFault();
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
        ASSERT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, kBlock, 0, destination.data(), cluster),
                  kBlock);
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
