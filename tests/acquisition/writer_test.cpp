// The writer against a disk that stalls or never answers: the staging queue absorbs the
// stall, a full queue is reported as too slow, every call returns in bounded time and a
// writer left with a stalled write releases everything once it returns; and the same bytes
// in the file whether it takes direct writes, plain ones, or is a pipe.
#include "acquisition/writer.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "log_targets.h"
#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Call>
double SecondsOf(Call&& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A call's own waits plus the second it may give a stalled disk, and room for a busy
// machine; a call that waits for the disk never returns at all.
constexpr double kSlack = 3.0;

class WriterTest : public StreamingTest {
protected:
    void TearDown() override {
        platform::testing::HoldFileWrites(false);
        // The reader drains the pipe while the driver is reset, so that a writer left
        // inside a write gets out and closes its end; only then is the pipe gone.
        if (pipe) pipe->Release();
        StreamingTest::TearDown();
        pipe.reset();
    }
    // One block per call; the words the caller received are kept, in order.
    void Steps(int calls, std::uint32_t count) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_EQ(Step(count), count) << cluster.message();
            delivered.insert(delivered.end(), block.begin(), block.end());
        }
    }
    // What the file must hold: the header the open wrote, then every word delivered.
    std::vector<unsigned char> Expected(std::size_t words) const {
        return LogBytes(headerBytes, delivered, 0, words);
    }
    void KeepHeader() { headerBytes = SetupHeaderBytes(); }
    bool WriterReleased() {
        return WaitUntil([] {
            return state.writerCounts.writersEnded.load() ==
                   state.writerCounts.writersStarted.load();
        });
    }
    // A pipe for the log whose reader reads nothing until released; its path to open.
    std::string StartPipe(const std::string& name) {
        pipe.emplace(TempPath(name));
        EXPECT_TRUE(pipe->ok()) << "cannot make the pipe " << pipe->path();
        return pipe->path();
    }

    std::vector<std::uint32_t> delivered;
    std::vector<unsigned char> headerBytes;
    std::optional<test::LogPipe> pipe;
};

// Halves of 16 KiB against a queue of 8 MiB: a disk that does not answer while 100 halves
// are handed over (many fill periods) loses nothing and reports nothing.
TEST_F(WriterTest, ADiskStallLongerThanAFillPeriodLosesNothing) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string path = File("stall.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    platform::testing::HoldFileWrites(true);
    Steps(400, 1024);
    EXPECT_FALSE(cluster.status()) << cluster.message();
    platform::testing::HoldFileWrites(false);
    Tarsel_Close_Log_File();
    EXPECT_TRUE(ReadBytes(path) == Expected(delivered.size()));
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

TEST_F(WriterTest, APipeWhoseReaderPausesLosesNothing) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    ASSERT_EQ(Tarsel_Open_Log_File(StartPipe("pause.fifo").c_str(), cluster), 1);
    Steps(400, 1024);  // 1.6 MB: far more than the pipe holds
    pipe->Release();
    Steps(40, 1024);
    Tarsel_Close_Log_File();
    const std::vector<unsigned char>& piped = pipe->Drain();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(piped == Expected(delivered.size())) << piped.size() << " bytes piped";
}

// The queue full is the disk too slow: reported at the hand-over that finds the half
// before it not yet copied; the file then holds every word before the loss, and the
// writer, stopped, still writes out what it held.
TEST_F(WriterTest, AFullQueueIsReportedAsTooSlowWithTheWordsBeforeItInTheFile) {
    state.testing.queueSlotBytes = 64u << 10;
    state.testing.queueSlots = 2;  // 128 KiB: seven halves and the header
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string path = File("full.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    platform::testing::HoldFileWrites(true);
    int halves = 0;
    for (; halves < 40 && !cluster.status(); ++halves) Steps(1, 4096);
    ASSERT_TRUE(cluster.status());
    EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(state.handOver.writerAlive.load(), 0);
    const std::uint32_t copied = state.handOver.halvesCopied.load();
    EXPECT_GE(copied, 6u);
    EXPECT_EQ(copied, static_cast<std::uint32_t>(halves) - 2);
    platform::testing::HoldFileWrites(false);
    Tarsel_Close_Log_File();
    EXPECT_TRUE(ReadBytes(path) == Expected(std::size_t{copied} * 4096u));
}

// The way back after the queue has run full: a new open while the transfers go on logs on
// into a new file. While the stopped writer still writes out its queue, each try is refused
// as busy without making the caller wait at all and without creating its file; once the
// writer has finished, the open takes its queue over (no allocation of a new one for the
// transfer loop to wait for) and returns once the new writer is up, not after a fixed half
// second. The earlier file holds the stream's first words, the new one its last words, and
// the words between are exactly those the caller can count as lost.
TEST_F(WriterTest, AfterTooSlowANewOpenLogsOnAndTheGapIsWhatTheFilesMiss) {
    state.testing.queueSlotBytes = 64u << 10;
    state.testing.queueSlots = 2;
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string first = File("before.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(first.c_str(), cluster), 1);
    platform::testing::HoldFileWrites(true);
    for (int halves = 0; halves < 40 && !cluster.status(); ++halves) Steps(1, 4096);
    ASSERT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    const std::size_t kept = std::size_t{state.handOver.halvesCopied.load()} * 4096u;
    const WriterSession* stopped = state.handOver.session.load();
    ASSERT_NE(stopped, nullptr);
    const unsigned char* queue = stopped->slots[0];
    const std::string second = File("after.tlog");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        cluster.clear();
        const std::uint64_t slept = platform::testing::SleptMs();
        EXPECT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 0);
        EXPECT_EQ(platform::testing::SleptMs(), slept);
        EXPECT_EQ(cluster.message(), "Open Log File - Writer Busy ");
        EXPECT_FALSE(std::filesystem::exists(second));
        Steps(1, 1024);
    }
    platform::testing::HoldFileWrites(false);
    ASSERT_TRUE(WaitUntil([stopped] { return WriterFinished(*stopped); }));
    Steps(1, 1024);
    cluster.clear();
    platform::testing::TakeLongestSleepMs();
    ASSERT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 1) << cluster.message();
    // Its waits (for the file's calls, for the writer) poll for what they wait for; none
    // is a fixed sleep of the writer's half second.
    EXPECT_LT(platform::testing::TakeLongestSleepMs(), 500u);
    EXPECT_EQ(state.handOver.session.load()->slots[0], queue);
    Steps(10, 1024);
    Tarsel_Close_Log_File();
    EXPECT_FALSE(cluster.status()) << cluster.message();
    EXPECT_TRUE(ReadBytes(first) == Expected(kept));
    const std::vector<unsigned char> after = ReadBytes(second);
    ASSERT_GE(after.size(), 40u + 10u * 1024u * 4u);
    const std::size_t tail = (after.size() - 40) / 4;
    const auto expected =
        LogBytes(headerBytes, delivered, delivered.size() - tail, delivered.size());
    EXPECT_TRUE(after == expected);
    EXPECT_GT(delivered.size() - kept - tail, 0u);
}

// A write that never returns: every call comes back within its own waits and a second;
// a close hands the files and the queue to the writer, a new open is refused while it
// lingers, and once the write returns the writer finishes the file and releases it all.
TEST_F(WriterTest, AWriteThatNeverReturnsHoldsUpNoCall) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    const std::string path = File("hung.tlog");
    ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
    Steps(9, 1024);  // two halves and a partly filled one
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 2; }));
    platform::testing::HoldFileWrites(true);
    EXPECT_LT(SecondsOf([] { Tarsel_Close_Log_File(); }), 1.5 + kSlack);
    EXPECT_EQ(state.handOver.session.load(), nullptr);
    EXPECT_EQ(state.loggingActive, 0);
    ASSERT_TRUE(WaitUntil([] { return platform::testing::HeldFileWrites() > 0; }));
    EXPECT_NE(state.writerCounts.writersEnded.load(), state.writerCounts.writersStarted.load());

    const std::uint64_t slept = platform::testing::SleptMs();
    EXPECT_EQ(Tarsel_Open_Log_File(File("next.tlog").c_str(), cluster), 0);
    EXPECT_EQ(platform::testing::SleptMs(), slept) << "refused as busy at once";
    EXPECT_EQ(cluster.message(), "Open Log File - Writer Busy ");
    EXPECT_EQ(cluster.code(), 513);
    cluster.clear();
    EXPECT_LT(SecondsOf([&] { EXPECT_EQ(SetUpAcquisition(), 0); }), 1.0 + kSlack);
    EXPECT_LT(SecondsOf([&] { Steps(4, 1024); }), 1.0 + kSlack);
    EXPECT_LT(SecondsOf([&] { Tarsel_Get_Handle(cluster, 1); }), 1.0 + kSlack);
    EXPECT_LT(SecondsOf([&] { Tarsel_Close_Handle(1, cluster); }), 1.3 + kSlack);
    EXPECT_FALSE(cluster.status()) << cluster.message();

    platform::testing::HoldFileWrites(false);
    ASSERT_TRUE(WriterReleased());
    // Everything handed to the log before the close, the partly filled half included.
    EXPECT_TRUE(ReadBytes(path) == Expected(9u * 1024u));
}

// The same with a running writer that the transfer loop keeps feeding: the hand-overs
// and the stop of a board return at once, and the queue fills and is reported.
TEST_F(WriterTest, APipeThatIsNeverReadHoldsUpNoCall) {
    state.testing.queueSlotBytes = 64u << 10;
    state.testing.queueSlots = 4;
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    KeepHeader();
    ASSERT_EQ(Tarsel_Open_Log_File(StartPipe("never.fifo").c_str(), cluster), 1);
    int halves = 0;
    EXPECT_LT(SecondsOf([&] {
                  for (; halves < 100 && !cluster.status(); ++halves) Steps(1, 4096);
              }),
              100 * 0.1 + kSlack);
    EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write too Slow ");
    const std::uint32_t copied = state.handOver.halvesCopied.load();
    EXPECT_LT(SecondsOf([&] { Tarsel_Close_Handle(1, cluster); }), 1.3 + kSlack);
    EXPECT_LT(SecondsOf([] { Tarsel_Close_Log_File(); }), 1.5 + kSlack);
    EXPECT_NE(state.writerCounts.writersEnded.load(), state.writerCounts.writersStarted.load());
    const std::vector<unsigned char>& piped = pipe->Drain();
    ASSERT_TRUE(WriterReleased());
    EXPECT_TRUE(piped == Expected(std::size_t{copied} * 4096u)) << piped.size() << " bytes piped";
}

// What the writer needs before it starts: its queue and its events. Each failure is
// reported, and nothing is left behind or counted as a writer.
TEST_F(WriterTest, AWriterThatCannotBeMadeFailsTheOpen) {
    const struct {
        const char* name;
        std::function<void()> fault;
        const char* message;
    } cases[] = {
        {"queue", [] { platform::testing::FailAllocations(1, 1); },
         "Open Log File - Mem Allocation "},
        {"event", [] { platform::testing::FailEventCreations(1); },
         "Open Log File - Create Event "},
    };
    Start(1023);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1);  // the writer's own event is made
        Tarsel_Close_Log_File();
        cluster.clear();
        row.fault();
        EXPECT_EQ(Tarsel_Open_Log_File(File("a.tlog").c_str(), cluster), 0);
        EXPECT_EQ(cluster.message(), row.message);
        EXPECT_EQ(cluster.code(), 513);
        EXPECT_EQ(state.handOver.session.load(), nullptr);
        EXPECT_EQ(state.handOver.writerRun.load(), 0);
        EXPECT_EQ(state.writerCounts.writersEnded.load(), state.writerCounts.writersStarted.load());
        platform::testing::ResetFaults();
        cluster.clear();
        EXPECT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
        Tarsel_Close_Log_File();
    }
}

// A close ends the writer before it returns: the open right after it never finds the
// writer's threads still letting go of their session, however the threads are scheduled.
TEST_F(WriterTest, AnOpenRightAfterACloseIsNeverRefusedAsBusy) {
    Start(1023);
    for (int round = 0; round < 200; ++round) {
        cluster.clear();
        ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1)
            << "round " << round << ": " << cluster.message();
        Tarsel_Close_Log_File();
    }
}

// Blocks of 300 words into halves of 1000: halves of 900 words and a partly filled one at
// the close, so that neither the halves nor the file end on a block of the disk.
TEST_F(WriterTest, DirectPlainAndPipedFilesHoldTheSameBytes) {
    struct Target {
        const char* name;
        bool forcePlain;
        bool pipe;
        bool expectDirect;
    };
    const Target targets[] = {
        {"direct", false, false, true},
        {"plain", true, false, false},
        {"tmpfs", false, false, false},
        {"pipe", false, true, false},
    };
    std::string skipped;
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        const bool tmpfs = std::string(target.name) == "tmpfs";
#if defined(_WIN32)
        if (tmpfs) {
            skipped += " tmpfs (no file system here refuses unbuffered writes)";
            continue;
        }
#endif
        std::string path =
            target.pipe ? StartPipe("same.fifo") : File(std::string(target.name) + ".tlog");
        if (tmpfs) path = "/dev/shm/" + path.substr(path.rfind('/') + 1);
        if (tmpfs) made.push_back(path);
        if (target.expectDirect) {
            platform::LogFileHandle probe;
            ASSERT_TRUE(platform::CreateLogFile(path.c_str(), probe));
            const bool direct = probe.direct;
            platform::CloseLogFile(probe);
            if (!direct) {
                skipped += " direct (the temporary folder's file system refuses direct I/O)";
                continue;
            }
        }
        Start(249);  // 1000 words a half
        ASSERT_EQ(SetUpAcquisition(), 0);
        KeepHeader();
        delivered.clear();
        platform::testing::ForcePlainFiles(target.forcePlain);
        if (target.pipe) pipe->Release();
        ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
        const platform::LogFileHandle& handle = state.handOver.session.load()->files[0].handle;
        EXPECT_EQ(handle.direct, target.expectDirect);
        EXPECT_EQ(handle.seekable, !target.pipe);
        Steps(3 * 7 + 2, 300);
        Tarsel_Close_Log_File();
        EXPECT_FALSE(cluster.status()) << cluster.message();
        std::vector<unsigned char> bytes;
        if (target.pipe) {
            bytes = pipe->Drain();
        } else {
            bytes = ReadBytes(path);
        }
        EXPECT_EQ(bytes.size(), 40u + delivered.size() * 4u);
        EXPECT_TRUE(bytes == Expected(delivered.size()));
        platform::testing::ForcePlainFiles(false);
    }
    if (!skipped.empty()) GTEST_SKIP() << "not run:" << skipped;
}

}  // namespace
}  // namespace tarsel::acquisition
