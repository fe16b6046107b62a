// Logging across the calls that interrupt it: a stream set aside by a failed setup or a
// reopened board keeps its partly filled half to the end of the logging, a new stream never
// inherits the words of an acquisition already dropped, a failed open gives a hung disk no
// more than its own wait, and a loss that a call has to report survives the call's own
// failure.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/testing.h"
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

void SetThreshold(ErrorCluster* cluster, std::uint32_t threshold) {
    const std::uint32_t control = Tarsel_Read_Local32(1, cluster, regs::InputBufferControl);
    Tarsel_Write_Local32(1, cluster, regs::InputBufferControl,
                         (control & ~regs::BufferThreshold.mask()) | threshold);
}

class LoggingAcrossCallsTest : public StreamingTest {
protected:
    void TearDown() override {
        platform::testing::HoldFileWrites(false);
        WaitUntil([] {
            return state.writerCounts.writersEnded.load() ==
                   state.writerCounts.writersStarted.load();
        });
        StreamingTest::TearDown();
    }
    // Blocks of count words; what the caller received is kept while logging.
    void Steps(int calls, std::uint32_t count) {
        for (int call = 0; call < calls; ++call) {
            ASSERT_EQ(Step(count), count) << cluster.message();
            delivered.insert(delivered.end(), block.begin(), block.end());
        }
    }
    // The file holds exactly the words delivered while logging, in order, behind its header
    // (none when it was opened before any setup).
    void ExpectLogged(const std::string& path, std::size_t headerBytes = 40) {
        const auto words = ReadWords(path, headerBytes);
        EXPECT_EQ(words.size(), delivered.size());
        EXPECT_TRUE(words == delivered);
    }
    // The driver and the simulator as at the test's start, for the next case of a table.
    void Afresh() {
        StreamingTest::SetUp();
        delivered.clear();
    }

    std::vector<std::uint32_t> delivered;
};

struct SetAsideCase {
    const char* name;
    std::function<void(ErrorCluster*)> setAside;
    std::function<void(ErrorCluster*)> stop;
};

// Halves of 4096 words; six blocks of 1024 leave 2048 words in halfB when the stream is
// set aside, and the stop must save them as it saves any partly filled half.
TEST_F(LoggingAcrossCallsTest, APartlyFilledHalfSetAsideIsSavedAtTheStop) {
    const auto failedSetup = [this](ErrorCluster* c) {
        SetThreshold(c, 2047);  // larger halves while the writer reads these
        EXPECT_EQ(SetUpAcquisition(), 1);
        EXPECT_EQ(cluster.message(), "Setup Interrupts - Buffers In Use ");
        cluster.clear();
    };
    const auto reopen = [](ErrorCluster* c) { ASSERT_EQ(Tarsel_Get_Handle(c, 1), 1); };
    const auto closeLog = [](ErrorCluster*) { Tarsel_Close_Log_File(); };
    const auto closeBoard = [](ErrorCluster* c) { Tarsel_Close_Handle(1, c); };
    const SetAsideCase cases[] = {
        {"failed setup, close log", failedSetup, closeLog},
        {"failed setup, close board", failedSetup, closeBoard},
        {"reopened board, close log", reopen, closeLog},
        {"reopened board, close board", reopen, closeBoard},
    };
    for (const SetAsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1023);
        ASSERT_EQ(SetUpAcquisition(), 0);
        const std::string path = File("set-aside.tlog");
        ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1);
        Steps(6, 1024);
        c.setAside(cluster);
        ASSERT_EQ(state.dmaTarget, nullptr);
        ASSERT_EQ(state.fill, 2048u);
        c.stop(cluster);
        EXPECT_FALSE(cluster.status()) << cluster.message();
        ExpectLogged(path);
        Afresh();
    }
}

// An acquisition dropped while no writer ran (its board reopened) leaves no words behind:
// the setup after the next open starts its stream empty, whether its halves are as large
// as before or far smaller than the words the dropped one held.
TEST_F(LoggingAcrossCallsTest, ASetupAfterADroppedAcquisitionStartsItsStreamEmpty) {
    const struct {
        std::uint32_t threshold;
        std::uint32_t block;
    } cases[] = {{1023, 1024}, {0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        Start(1023);
        ASSERT_EQ(SetUpAcquisition(), 0);
        for (int call = 0; call < 3; ++call) ASSERT_EQ(Step(1024), 1024u);
        ASSERT_EQ(Tarsel_Get_Handle(cluster, 1), 1);
        SetThreshold(cluster, c.threshold);
        // Opened with no acquisition set up: the file has no header.
        const std::string path = File("after-drop.tlog");
        ASSERT_EQ(Tarsel_Open_Log_File(path.c_str(), cluster), 1) << cluster.message();
        ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
        EXPECT_EQ(state.fill, 0u);
        Steps(6, c.block);
        Tarsel_Close_Log_File();
        EXPECT_FALSE(cluster.status()) << cluster.message();
        ExpectLogged(path, 0);
        Afresh();
    }
}

// A further open while the file writer hangs inside a write: the header of the new file
// cannot be written, and the open fails within its own wait of at most a second. Its stop
// of the logging gets no second wait of its own (that took it past two seconds).
TEST_F(LoggingAcrossCallsTest, AFailedFurtherOpenWhileTheDiskHangsKeepsToItsBound) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0);
    ASSERT_EQ(Tarsel_Open_Log_File(File("first.tlog").c_str(), cluster), 1);
    Steps(6, 1024);
    ASSERT_TRUE(WaitUntil([] { return state.handOver.halvesCopied.load() == 1; }));
    platform::testing::HoldFileWrites(true);
    Steps(6, 1024);
    ASSERT_TRUE(WaitUntil([] { return platform::testing::HeldFileWrites() > 0; }));

    const std::string second = File("second.tlog");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Tarsel_Open_Log_File(second.c_str(), cluster), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(cluster.message(), "Open Log File - File Open ");
    EXPECT_EQ(cluster.code(), 513);
    // The open's stated bound is 1.5 s; half a second more is left for a busy machine,
    // short of the 2.3 s that a second wait for the hung writer takes.
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(state.handOver.session.load(), nullptr);
    EXPECT_EQ(state.loggingActive, 0);
}

// The last write of a closed log fails; the next call that reports losses fails on its
// own account too. The cluster ends with the loss, once.
TEST_F(LoggingAcrossCallsTest, ALossToReportSurvivesTheCallsOwnFailure) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    const struct {
        const char* name;
        std::function<std::int64_t()> call;
    } cases[] = {
        {"open of no path", [this] { return Tarsel_Open_Log_File(nullptr, cluster); }},
        {"open of a folder", [&] { return Tarsel_Open_Log_File(folder.c_str(), cluster); }},
        {"transfer without its second board's setup",
         [this] { return Tarsel_Wait_And_Transfer(1, 2, 0, 0, 16, 16, block.data(), cluster); }},
        {"transfer of a block too large",
         [this] {
             Arrive(1024);
             return Tarsel_Wait_And_Transfer(1, 0, 0, 0, state.capacity + 1, 0, block.data(),
                                             cluster);
         }},
        {"transfer without a destination",
         [this] {
             Arrive(1024);
             return Tarsel_Wait_And_Transfer(1, 0, 0, 0, 1024, 0, nullptr, cluster);
         }},
    };
    Start(1023);
    block.assign(8192, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetUpAcquisition(), 0);
        ASSERT_EQ(Tarsel_Open_Log_File(File("last.tlog").c_str(), cluster), 1);
        ASSERT_EQ(Step(1024), 1024u);
        platform::testing::FailFileWrites(1);
        Tarsel_Close_Log_File();
        ASSERT_FALSE(cluster.status());
        block.assign(8192, 0);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(cluster.message(), "Wait & Xfer - File Write Failed ");
        EXPECT_EQ(cluster.code(), 513);
        cluster.clear();
        Step(1024);
        EXPECT_FALSE(cluster.status()) << cluster.message();
        cluster.clear();
        platform::testing::ResetFaults();
    }
}

}  // namespace
}  // namespace tarsel::acquisition
