// The tarsel program run as a user runs it, against the simulated board: listing, streaming
// into log files (one board and two, stopped by count, duration, Ctrl-C, a stall and a
// driver report), the log files it leaves, and info, plot and export on good and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "readers/logfile.h"
#include "readers/sidecar.h"
#include "stream_check.h"
#include "tool_runner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// One board at 2500 S/s on four channels with an interrupt every 1024 words: a block about
// every 100 ms, slow enough for the disk writer on a loaded machine.
const std::string kOneBoard = R"(
clock = "realtime"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 12, divisor_b = 1000 }
buffer_threshold = 0xFF
)";

// Two boards on one clock; the second has two channels and half the words per interrupt,
// so both interrupt together.
constexpr const char* kTwoBoards = R"(
clock = "realtime"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 12, divisor_b = 1000 }
buffer_threshold = 0xFF
[[board]]
channels = 0x3
input_range = 1
rate = { numerator = 1, denominator = 1, divisor_a = 12, divisor_b = 1000 }
buffer_threshold = 0x7F
signals = [ { kind = "triangle", amplitude = 7000, frequency = 10 },
            { kind = "constant", offset = -1234 } ]
)";

// A board whose rate registers select no rate: it never fills its buffer.
constexpr const char* kRatelessBoard = R"(
[[board]]
rate = { numerator = 1, denominator = 0, divisor_a = 1, divisor_b = 300 }
)";

// A board on an external clock that never ticks: the tool cannot know that no block comes.
constexpr const char* kSilentBoard = R"(
[[board]]
external_clock = true
external_clock_hz = 0
)";

constexpr std::uint32_t kOneBoardBlock = 1024;

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarsel-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        UseConfig(kOneBoard);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    void UseConfig(const std::string& toml) {
        std::ofstream(Path("sim.toml"), std::ios::trunc) << toml;
        env_["TARSEL_SIM_CONFIG"] = Path("sim.toml");
        env_["TARSEL_GNUPLOT"] = std::nullopt;
    }

    ToolResult Run(const std::vector<std::string>& args, double timeout = 120) {
        return RunTool(args, env_, dir_, timeout);
    }

    // Frame counters of a log file checked with the shared checker, block layout given.
    static std::string CheckFrames(const std::string& path, std::uint32_t countA,
                                   std::uint32_t countB, unsigned channelsB) {
        const logfile::LogFile file(path);
        stream::BlockStreamChecker checker(file.header().channelCount, channelsB, countA, countB);
        file.ForEachChunk(0, file.words(), [&](const std::uint32_t* words, std::size_t n) {
            checker.Feed(words, n);
            return true;
        });
        return checker.ok() ? "" : checker.firstFault();
    }

    std::string dir_;
    Environment env_;
};

std::string Describe(const ToolResult& r) {
    return "exit " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Waits for a condition, two minutes at most; whether it came.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// What a running tool has written to its standard error so far.
std::string ErrorsSoFar(const ToolProcess& tool) {
    std::ifstream in(tool.errPath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log file that holds no word, and its sidecar, complete, saying why: the run's failure
// begins with `failure`.
void ExpectNoWordAndASidecarThatSaysWhy(const std::string& log, const std::string& failure) {
    EXPECT_EQ(logfile::LogFile(log).words(), 0u);
    const auto recording = sidecar::Read(log);
    ASSERT_TRUE(recording.has_value());
    EXPECT_FALSE(recording->inProgress);
    EXPECT_EQ(recording->wordsDelivered, std::optional<std::uint64_t>(0));
    ASSERT_TRUE(recording->failure.has_value());
    EXPECT_EQ(recording->failure->rfind(failure, 0), 0u) << *recording->failure;
}

TEST_F(ToolTest, ListPrintsTheDriversListing) {
    auto r = Run({"list"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out.rfind("Board # - 1 : Bus - 3 : Slot - A : SSID - 3A21 : Type - ", 0), 0u)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

    UseConfig(kTwoBoards);
    r = Run({"list"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("Board # - 2 : Bus - 3 : Slot - B"), std::string::npos) << r.out;

    UseConfig("clock = \"realtime\"\n");
    r = Run({"list"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "No Devices Available\n");
}

TEST_F(ToolTest, StreamLogsEveryBlockAndInfoFindsNoGap) {
    const std::string log = Path("run.tlog");
    // The second file would take over only after 750,000,000 words: it keeps its header.
    auto r = Run({"stream", "--blocks", "12", "--log", log, "--log", Path("next.tlog")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("block count reached"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("halves: 12 handed over, 12 written"), std::string::npos) << r.out;
    EXPECT_EQ(SizeOf(log), logfile::kHeaderBytes + 12 * kOneBoardBlock * 4);
    EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
    EXPECT_EQ(logfile::LogFile(Path("next.tlog")).words(), 0u);

    r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("signature:   0x000EADE0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sample rate: 2500 S/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("words:       12288\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration:    1.228800 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame check: continuous, 3072 frames"), std::string::npos) << r.out;
}

TEST_F(ToolTest, StreamWritesTheChosenChannelsRangeAndBlockIntoTheHeader) {
    struct Case {
        std::vector<std::string> options;
        std::uint32_t channels;
        std::uint32_t rangeWhole;
        std::uint32_t rangeThousandths;
        std::uint32_t block;
        std::vector<unsigned> inputs;  // as the sidecar names them
    };
    const Case cases[] = {
        {{"--channels", "1,3", "--range", "5", "--block", "512"}, 2, 5, 0, 512, {1, 3}},
        {{"--channels", "3", "--range", "2.5", "--autocal"}, 1, 2, 500, kOneBoardBlock, {3}},
        // Initialization clears the range field; the board's own (the simulator's
        // input_range, 10 V by default) is written back after it.
        {{"--block", "2048"}, 4, 10, 0, 2048, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        const std::string log = Path("configured.tlog");
        std::vector<std::string> args{"stream", "--blocks", "3", "--log", log, "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args[6]);
        const auto r = Run(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find(std::to_string(c.block) + " words per block"), std::string::npos)
            << r.out;
        const bool calibrated =
            r.out.find("autocalibration done, status bit 1") != std::string::npos;
        EXPECT_EQ(calibrated, c.options.back() == "--autocal") << r.out;
        const logfile::LogFile file(log);
        EXPECT_EQ(file.header().channelCount, c.channels);
        EXPECT_EQ(file.header().rangeWhole, c.rangeWhole);
        EXPECT_EQ(file.header().rangeThousandths, c.rangeThousandths);
        EXPECT_EQ(file.words(), 3u * c.block);
        EXPECT_EQ(CheckFrames(log, c.block, 0, 0), "");
        const auto recording = sidecar::Read(log);
        ASSERT_TRUE(recording.has_value());
        ASSERT_EQ(recording->boards.size(), 1u);
        EXPECT_EQ(recording->boards[0].inputs, c.inputs);
        EXPECT_EQ(recording->boards[0].rangeVolts, c.rangeWhole + c.rangeThousandths / 1000.0);
        EXPECT_EQ(recording->boards[0].blockWords, c.block);
    }
}

TEST_F(ToolTest, TwoBoardStreamForADurationIsSplitAgainByInfoAndExport) {
    UseConfig(kTwoBoards);
    const std::string log = Path("two.tlog");
    auto r = Run({"stream", "--board", "1,2", "--seconds", "1.5", "--log", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("duration reached"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("blocks of 1024 + 512 words"), std::string::npos) << r.out;
    const logfile::LogFile file(log);
    ASSERT_GT(file.words(), 0u);
    EXPECT_EQ(file.words() % 1536, 0u);
    const std::string halves = std::to_string(file.words() / 1536);
    EXPECT_NE(r.out.find("halves: " + halves + " handed over, " + halves + " written"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(CheckFrames(log, 1024, 512, 2), "");

    // The sidecar describes both boards, the second with its own range.
    const auto recording = sidecar::Read(log);
    ASSERT_TRUE(recording.has_value());
    ASSERT_EQ(recording->boards.size(), 2u);
    EXPECT_EQ(recording->files, std::vector<std::string>{"two.tlog"});
    EXPECT_EQ(recording->wordsLost, std::optional<std::uint64_t>(0));
    EXPECT_EQ(recording->toolVersion, TARSEL_VERSION);
    EXPECT_EQ(recording->driverVersion, TARSEL_VERSION);
    EXPECT_EQ(recording->startTime.size(), std::string("2026-12-24T03:40:00Z").size());
    const std::vector<unsigned> inputsA{0, 1, 2, 3};
    const std::vector<unsigned> inputsB{0, 1};
    const auto& a = recording->boards[0];
    const auto& b = recording->boards[1];
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(b.number, 2);
    EXPECT_EQ(a.subsystemId, 0x3A21u);
    EXPECT_EQ(a.inputs, inputsA);
    EXPECT_EQ(b.inputs, inputsB);
    EXPECT_EQ(a.rangeVolts, 10.0);
    EXPECT_EQ(b.rangeVolts, 5.0);
    EXPECT_EQ(a.sampleRate, 2500.0);
    EXPECT_EQ(a.blockWords, 1024u);
    EXPECT_EQ(b.blockWords, 512u);

    r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("boards:      2, blocks of 1024 + 512 words (from the sidecar)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("board 1 frame check: continuous"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("board 2 frame check: continuous"), std::string::npos) << r.out;

    // The layout given by hand, right and wrong.
    r = Run({"info", "--check", "--layout", "1024,512", "--channels-b", "2", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("blocks of 1024 + 512 words (as given)"), std::string::npos) << r.out;
    r = Run({"info", "--check", "--layout", "512,1024", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("board 1 frame check: GAP"), std::string::npos) << r.out;

    r = Run({"export", log, "--raw", "--length", "0.002"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time_s,b1in0,b1in1,b1in2,b1in3,b2in0,b2in1");
    std::getline(lines, line);
    EXPECT_EQ(line.substr(line.rfind(',')), ",-1234");  // board 2's constant channel
}

TEST_F(ToolTest, StreamWithoutALogFileOnlyCountsTheBlocks) {
    // The free-running clock makes words on demand: no waiting for the board.
    UseConfig(std::string("clock = \"free\"\n") + kOneBoard.substr(kOneBoard.find("[[board]]")));
    const auto r = Run({"stream", "--blocks", "50"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("blocks: 50 of 1024 words"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("words: 51200 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("halves: none handed over (no log file)"), std::string::npos) << r.out;
}

// Ctrl-C, SIGTERM and SIGHUP stop the stream as the first Ctrl-C does, and so does a
// second signal: the log file closed on a whole block, the reason as it was, and the
// sidecar saying what stopped the run and what had been asked.
TEST_F(ToolTest, StopSignalsEndTheStreamCleanly) {
    struct Case {
        std::vector<int> signals;
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {{SIGINT}, "SIGINT", "stopped by Ctrl-C (SIGINT)"},
        {{SIGTERM}, "SIGTERM", "stopped by SIGTERM"},
        {{SIGHUP}, "SIGHUP", "stopped by SIGHUP"},
        {{SIGINT, SIGINT}, "SIGINT", "stopped by Ctrl-C (SIGINT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.signals.size()));
        const std::string log = Path("interrupted.tlog");
        fs::remove(log);
        fs::remove(sidecar::PathFor(log));
        ToolProcess tool({"stream", "--seconds", "600", "--log", log}, env_, dir_);
        const auto enough = logfile::kHeaderBytes + 3 * kOneBoardBlock * 4;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (SizeOf(log) < enough && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GE(SizeOf(log), enough);
        for (int signal : c.signals) tool.Signal(signal);
        const auto r = tool.Wait(60);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string(c.name) + ": stopping..."), std::string::npos) << r.err;
        const logfile::LogFile file(log);
        EXPECT_EQ(file.words() % kOneBoardBlock, 0u);
        EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
        if (c.signals.size() == 1) {
            const std::string halves = std::to_string(file.words() / kOneBoardBlock);
            EXPECT_NE(r.out.find("halves: " + halves + " handed over, " + halves + " written"),
                      std::string::npos)
                << r.out;
        }
        const auto recording = sidecar::Read(log);
        ASSERT_TRUE(recording.has_value());
        ASSERT_TRUE(recording->interrupted.has_value());
        EXPECT_EQ(recording->interrupted->signal, c.name);
        EXPECT_EQ(recording->interrupted->requested, "seconds");
        EXPECT_EQ(recording->interrupted->amount, 600.0);
    }
}

TEST_F(ToolTest, StreamFailuresEndWithAMessageAndStatusOne) {
    // A log file that cannot be created, found before the board is touched.
    auto r = Run({"stream", "--blocks", "2", "--log", Path("no-such-dir/x.tlog")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("cannot create " + Path("no-such-dir/x.tlog") + ": the folder " +
                         Path("no-such-dir") + " does not exist"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // A board the driver does not list.
    r = Run({"stream", "--board", "2", "--blocks", "2"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("board 2 not found: the driver lists 1 board"), std::string::npos)
        << r.err;

    // A board whose rate registers give no rate is refused before it streams, and its log
    // file is not touched.
    UseConfig(kRatelessBoard);
    const std::string log = Path("none.tlog");
    r = Run({"stream", "--seconds", "2", "--log", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("board 1: its rate registers select no sample rate"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(log));

    // No interrupt ever comes: a stream that delivered no block has failed, and a log file
    // that recorded nothing has no sidecar.
    UseConfig(kSilentBoard);
    r = Run({"stream", "--blocks", "2", "--stall-timeouts", "1"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("no interrupt from the board for 5 s"), std::string::npos) << r.err;
    r = Run({"stream", "--seconds", "1", "--log", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("streaming: no block came in 5."), std::string::npos) << r.err;
    // What may be wrong, and what to look at.
    EXPECT_NE(r.err.find("likely causes: board 1 runs on its external clock, which may not "
                         "tick: check the clock signal at its clock input; or the board's "
                         "interrupt does not reach the driver: check that its interrupt is "
                         "enabled"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("duration reached"), std::string::npos) << r.out;
    ExpectNoWordAndASidecarThatSaysWhy(log, "streaming: no block came in 5.");
}

// Every loss the stream sees fails it and is in the sidecar, words_lost their sum: the
// overflow flag of a board whose words show no gap (the FIFO kept its oldest words and
// lost the rest), and the frame gaps where the counters show them.
TEST_F(ToolTest, EveryLossFailsTheStreamAndIsListedInTheSidecar) {
    struct Case {
        const char* name;
        std::string toml;
        std::vector<std::string> options;
        bool frameGap;        // the counters show words missing
        const char* message;  // in the final message
    };
    const Case cases[] = {
        // The default board with blocks of one frame: the FIFO fills after 0.66 s.
        // The words kept show no gap (the FIFO keeps its oldest words), so how many were
        // lost comes from the time only: at least so many.
        {"one frame a block",
         "clock = \"realtime\"\n[[board]]\n",
         {"--seconds", "1.5"},
         false,
         " from the time (the board made that many more words before the last transfer than "
         "came, were counted and fit in its FIFO), its buffer overflowed (flagged after "},
        // A FIFO of four blocks: after it, the words come with gaps.
        {"a FIFO of four blocks",
         kOneBoard.substr(0, kOneBoard.find("buffer_threshold")) + "fifo_depth = 16\n",
         {"--blocks", "60"},
         true,
         " by its frame counters, its buffer overflowed (flagged after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseConfig(c.toml);
        const std::string log = Path("lossy.tlog");
        std::vector<std::string> args{"stream", "--block", "4", "--log", log, "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Run(args);
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const auto recording = sidecar::Read(log);
        ASSERT_TRUE(recording.has_value());
        std::uint64_t sum = 0;
        std::size_t overflows = 0;
        std::size_t gaps = 0;
        bool known = true;
        for (const auto& loss : recording->losses) {
            sum += loss.words;
            known = known && loss.wordsKnown;
            EXPECT_EQ(loss.board, std::optional<int>(1));
            EXPECT_EQ(loss.time.size(), std::string("2026-12-24T03:40:00Z").size());
            if (loss.kind == sidecar::kLossOverflow) {
                ++overflows;
                EXPECT_EQ(loss.words, 0u);  // the flag does not say how many
            } else if (loss.kind == sidecar::kLossFrameGap) {
                ++gaps;
                EXPECT_GT(loss.words, 0u);
                EXPECT_LT(loss.streamWord, logfile::LogFile(log).words());
            } else if (loss.kind == sidecar::kLossShortfall) {
                EXPECT_FALSE(loss.wordsKnown);
                EXPECT_GT(loss.words, 0u);
            } else {
                ADD_FAILURE() << "a loss of kind " << loss.kind;
            }
        }
        EXPECT_GE(overflows, 1u);
        EXPECT_EQ(gaps > 0, c.frameGap);
        // The count, where every loss was counted; else no count, and what is known.
        if (known) {
            EXPECT_EQ(recording->wordsLost, std::optional<std::uint64_t>(sum));
            EXPECT_NE(r.err.find(" " + std::to_string(sum) + " words lost"), std::string::npos);
        } else {
            EXPECT_FALSE(recording->wordsLost.has_value());
            EXPECT_EQ(recording->wordsLostAtLeast, std::optional<std::uint64_t>(sum));
            EXPECT_NE(r.err.find("at least " + std::to_string(sum) + " words lost"),
                      std::string::npos);
        }
        EXPECT_EQ(known, c.frameGap) << r.err;
        const auto info = Run({"info", "--check", log});
        EXPECT_EQ(info.status, 1) << Describe(info);
        if (!known) {
            EXPECT_NE(info.out.find("words lost:  not known (at least " + std::to_string(sum) +
                                    ", the words of overflow of board 1"),
                      std::string::npos)
                << info.out;
        }
    }
}

// One board at 7.5 MS/s on four channels, 30,000,000 words (120 MB) a second. Constant
// signals keep the simulator's work small.
std::string FastBoard(unsigned fifoWords) {
    return R"(
clock = "realtime"
[[board]]
channels = 0xF
rate = { numerator = 1, denominator = 1, divisor_a = 1, divisor_b = 4 }
fifo_depth = )" +
           std::to_string(fifoWords) + R"(
signals = [ { kind = "constant", offset = 1 }, { kind = "constant", offset = 2 },
            { kind = "constant", offset = 3 }, { kind = "constant", offset = 4 } ]
)";
}

// Whether this build's simulator can make 120 MB/s in real time: not without optimization,
// nor under a sanitizer, where it makes the words in bursts too late for any block.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARSEL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARSEL_TEST_SANITIZED 1
#endif
#if defined(__OPTIMIZE__) && !defined(TARSEL_TEST_SANITIZED)
constexpr bool kSimulatorAtFullSpeed = true;
#else
constexpr bool kSimulatorAtFullSpeed = false;
#endif

TEST_F(ToolTest, TheDefaultBlockSustains120MegabytesPerSecondWithoutLoss) {
    if (!kSimulatorAtFullSpeed) {
        GTEST_SKIP() << "the simulated board cannot make 120 MB/s in an unoptimized or "
                        "sanitizer build";
    }
    // The board's own threshold (16384 words) would last 0.55 ms; the default block lasts
    // 20 ms, and the FIFO holds it with room to spare.
    UseConfig(FastBoard(4 << 20));
    const auto r = Run({"stream", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("600000 words per block, 20.0 ms (whole frames lasting at least 20 ms"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lost: none (frame counters and overflow flag checked)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// The words lost as the last message gives them: "N words lost" or "at least N words lost".
struct LostCount {
    std::uint64_t words = 0;
    bool exact = false;
    bool found = false;
};

LostCount LostIn(const std::string& err) {
    const std::string marker = "tarsel stream: ";
    const auto at = err.rfind(marker);
    if (at == std::string::npos) return {};
    std::string text = err.substr(at + marker.size());
    LostCount count;
    count.exact = text.rfind("at least ", 0) != 0;
    if (!count.exact) text = text.substr(std::string("at least ").size());
    char* end = nullptr;
    count.words = std::strtoull(text.c_str(), &end, 10);
    count.found = end != text.c_str() && std::string(end).rfind(" words lost (", 0) == 0;
    return count;
}

// The summary's figures: seconds streamed and words delivered.
std::pair<double, std::uint64_t> Streamed(const std::string& out) {
    const auto after = out.find(" after ");
    const auto words = out.find("\nwords: ");
    if (after == std::string::npos || words == std::string::npos) return {0, 0};
    return {std::strtod(out.c_str() + after + 7, nullptr),
            std::strtoull(out.c_str() + words + 8, nullptr, 10)};
}

// 16384 words last 0.55 ms at 30,000,000 words/s while the driver sleeps 5 ms after each
// block: the FIFO overflows between every two blocks, by more than 32,768 frames (which a
// counter check that allows for words come again takes for going back), and, where the
// machine is slow (two cores, a sanitizer), by more than the counters' 65,536 frames. The
// count is never below what the time shows lost: the board made 30,000,000 words a
// second, and what did not come, less what the FIFO holds at the end, was lost.
TEST_F(ToolTest, ABlockTooShortForTheRateLosesWordsAndFails) {
    UseConfig(FastBoard(262144));
    for (const bool logging : {false, true}) {
        SCOPED_TRACE(logging ? "logging" : "not logging");
        const std::string log = Path("lossy.tlog");
        std::vector<std::string> args{"stream", "--seconds", "1", "--block", "16384"};
        if (logging) args.insert(args.end(), {"--log", log, "--force"});
        const auto r = Run(args);
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find("warning: board 1: a block of 16384 words lasts 0.55 ms at "
                             "30000000 words/s, less than the 5 ms the driver sleeps"),
                  std::string::npos)
            << r.err;
        // No block keeps up with this board's 262,144-word FIFO at this rate.
        EXPECT_NE(r.err.find("(no block keeps up here: board 1: 4 channels at 7500000 S/s make "
                             "30000000 words/s into a FIFO of 262144 words"),
                  std::string::npos)
            << r.err;
        const LostCount lost = LostIn(r.err);
        ASSERT_TRUE(lost.found) << r.err;
        const auto [seconds, delivered] = Streamed(r.out);
        ASSERT_GT(seconds, 0.9) << r.out;
        const double missing = 30e6 * seconds - static_cast<double>(delivered);
        EXPECT_GT(static_cast<double>(lost.words), 0.8 * (missing - 262144.0)) << Describe(r);
        EXPECT_LT(static_cast<double>(lost.words), missing) << Describe(r);
        const std::string count = (lost.exact ? "" : "at least ") + std::to_string(lost.words);
        EXPECT_NE(r.out.find("lost: " + count + " words lost (board 1: "), std::string::npos)
            << r.out;
        if (!logging) continue;
        const auto recording = sidecar::Read(log);
        ASSERT_TRUE(recording.has_value());
        if (lost.exact) {
            EXPECT_EQ(recording->wordsLost, std::optional<std::uint64_t>(lost.words));
        } else {
            EXPECT_FALSE(recording->wordsLost.has_value());
            EXPECT_EQ(recording->wordsLostAtLeast, std::optional<std::uint64_t>(lost.words));
        }
    }
}

// The default block fits in the board's FIFO with room for the driver's sleep and the
// moves after it, from the FIFO depth the simulator's configuration gives; where no block
// can, the stream is refused with the fastest rate that works; a --block larger than the
// FIFO never reaches the threshold and is refused.
TEST_F(ToolTest, TheBlockFitsTheBoardsFifoOrTheStreamIsRefused) {
    struct Case {
        const char* name;
        std::string toml;
        std::vector<std::string> options;
        int status;
        const char* message;  // in standard output (0) or standard error (1)
    };
    const std::string small = "clock = \"realtime\"\n[[board]]\nfifo_depth = 12000\n";
    const Case cases[] = {
        // 100,000 S/s on four channels: the 16,384-word threshold would not fit; 9,968 words
        // leave room for 5.7 ms of samples.
        {"a small FIFO",
         small,
         {"--blocks", "3"},
         0,
         "9968 words per block, 24.9 ms (the largest block of whole frames that the board's "
         "FIFO of 12000 words holds with room for the 5 ms sleep and the moves after it)"},
        {"a block larger than the FIFO",
         small,
         {"--blocks", "3", "--block", "16384"},
         1,
         "board 1: a block of 16384 words is larger than the 12000 words its FIFO holds: the "
         "board would never reach its threshold, so no block would come; give a --block of "
         "at most 12000 words (the default here is 9968)"},
        // Two boards: the smaller FIFO bounds both blocks, which last as long.
        {"two boards, one with a small FIFO",
         "clock = \"realtime\"\n[[board]]\n[[board]]\nchannels = 0x3\nfifo_depth = 6000\n",
         {"-b", "1,2", "--blocks", "3"},
         0,
         "9952 words per block, 24.9 ms (as long as the block of board 2, the largest that its "
         "FIFO holds with room for the 5 ms sleep and the moves after it)"},
        // The default board's FIFO at 5 MS/s (80 MB/s): a block of 7 ms.
        {"the default board at 5 MS/s",
         "clock = \"realtime\"\n[[board]]\n",
         {"--rate", "5000000", "--blocks", "3"},
         kSimulatorAtFullSpeed ? 0 : -1,
         "139776 words per block, 6.99 ms (the largest block of whole frames that the board's "
         "FIFO of 262144 words holds"},
        {"a rate no block keeps up with",
         "clock = \"realtime\"\n[[board]]\n",
         {"--rate", "6000000", "--blocks", "3"},
         1,
         "board 1: 4 channels at 6000000 S/s make 24000000 words/s into a FIFO of 262144 "
         "words: no block both lasts longer than the 5 ms the driver sleeps after each block "
         "and the moves, and fits in the FIFO with room for them, so the FIFO would overflow. "
         "The stream works up to about 5410000 S/s on board 1 at these channels: give a "
         "lower --rate (or fewer --channels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseConfig(c.toml);
        const std::string log = Path("fits.tlog");
        fs::remove(log);
        std::vector<std::string> args{"stream", "--log", log};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Run(args);
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << Describe(r);
        }
        EXPECT_NE((c.status == 1 ? r.err : r.out).find(c.message), std::string::npos)
            << Describe(r);
        // Refused before the stream starts: the log file not even opened.
        if (c.status == 1) {
            EXPECT_FALSE(fs::exists(log));
        } else if (c.status == 0) {
            EXPECT_EQ(logfile::LogFile(log).words() % 3, 0u);
        }
    }
}

// --keep-going: a disk that stops answering fills the writer's queue ("File Write too
// Slow "); once the disk answers again and the stopped writer has finished, the stream goes
// on in the next file, and every word is accounted for: in the files, or in the gap.
TEST_F(ToolTest, KeepGoingResumesInTheNextFileAndCountsTheGap) {
    if (!kSimulatorAtFullSpeed) {
        GTEST_SKIP() << "the simulated board cannot make 120 MB/s in an unoptimized or "
                        "sanitizer build, and the writer's queue fills only at such a rate";
    }
    UseConfig(FastBoard(4 << 20));
    const std::string first = fs::canonical(dir_).string() + "/stalled.tlog";
    const std::string next = Path("next.tlog");
    env_["LD_PRELOAD"] = TARSEL_STALL_WRITES;
    env_["TARSEL_STALL_FILE"] = first;
    env_["TARSEL_STALL_UNTIL"] = Path("thawed");
    ToolProcess tool({"stream", "--seconds", "600", "--keep-going", "--log", first, "--log", next},
                     env_, dir_);
    ASSERT_TRUE(WaitFor([&] {
        return ErrorsSoFar(tool).find("File Write too Slow") != std::string::npos;
    })) << ErrorsSoFar(tool);
    std::ofstream(Path("thawed")).put('\n');
    ASSERT_TRUE(WaitFor([&] { return SizeOf(next) > logfile::kHeaderBytes; })) << ErrorsSoFar(tool);
    tool.Signal(SIGINT);
    const auto r = tool.Wait(120);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("logging resumed in " + next), std::string::npos) << r.err;

    const auto recording = sidecar::Read(first);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->files, (std::vector<std::string>{"stalled.tlog", "next.tlog"}));
    const std::uint64_t before = logfile::LogFile(first).words();
    const std::uint64_t after = logfile::LogFile(next).words();
    EXPECT_GT(before, 0u);
    EXPECT_EQ(CheckFrames(first, 600000, 0, 0), "");
    std::vector<sidecar::Loss> gaps;
    bool reported = false;
    for (const auto& loss : recording->losses) {
        if (loss.kind == sidecar::kLossGap) gaps.push_back(loss);
        reported |=
            loss.message == std::optional<std::string>("Wait & Xfer - File Write too Slow ");
    }
    EXPECT_TRUE(reported);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].fileIndex, std::optional<std::uint32_t>(1));
    EXPECT_EQ(gaps[0].streamWord, before);
    EXPECT_GT(gaps[0].words, 0u);
    // The files hold every word delivered but the gap's.
    ASSERT_TRUE(recording->wordsDelivered.has_value());
    EXPECT_EQ(*recording->wordsDelivered, before + after);
    const auto delivered = r.out.find("\nwords: ");
    ASSERT_NE(delivered, std::string::npos) << r.out;
    EXPECT_EQ(std::strtoull(r.out.c_str() + delivered + 8, nullptr, 10),
              before + gaps[0].words + after);
    // Nothing lost beyond the gap: no try of the next file, and not its open either, held
    // the transfer loop for as long as the board's FIFO lasts (140 ms here), so the board
    // never overflowed and the next file's frames run on without a break.
    EXPECT_EQ(CheckFrames(next, 600000, 0, 0), "");
    for (const auto& loss : recording->losses) {
        EXPECT_NE(loss.kind, sidecar::kLossOverflow) << r.err;
        EXPECT_NE(loss.kind, sidecar::kLossFrameGap) << r.err;
    }
}

// The sidecar written at the start, marked as a run in progress, is completed at the end;
// a run that never gets there leaves the one that says it did not finish, and every reader
// fails the recording on it.
class RunSidecarTest : public ToolTest {
protected:
    // Waits (60 s at most) until the run in progress has written its sidecar and its log
    // file holds `bytes`.
    bool WaitForTheRun(const std::string& log, std::uintmax_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            if (fs::exists(sidecar::PathFor(log), error) && SizeOf(log) >= bytes) {
                const auto recording = sidecar::Read(log);
                return recording && recording->inProgress && !recording->wordsLost;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // `info --check` on the recording: it fails, and says why.
    void ExpectTheCheckFails(const std::string& log, const std::string& why) {
        const auto info = Run({"info", "--check", log});
        EXPECT_EQ(info.status, 1) << Describe(info);
        EXPECT_NE(info.out.find(why), std::string::npos) << info.out;
    }
};

TEST_F(RunSidecarTest, ARunThatEndsOnAFullDiskSaysItsSidecarCouldNotBeCompleted) {
    // Room for the header, the sidecar of the run in progress and a few blocks, no more.
    UseConfig("clock = \"realtime\"\n[[board]]\n");
    fs::create_directory(Path("volume"));
    const std::string log = fs::canonical(Path("volume")).string() + "/full.tlog";
    env_["LD_PRELOAD"] = TARSEL_FULL_DISK;
    env_["TARSEL_FULL_DIR"] = fs::canonical(Path("volume")).string();
    env_["TARSEL_FULL_BYTES"] = "400000";
    const auto r = Run({"stream", "--seconds", "30", "--log", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    // The run's failure and the sidecar's, each said.
    EXPECT_NE(r.err.find("tarsel stream: streaming: Wait & Xfer - File Write"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarsel stream: cannot write the sidecar " + log + ".json"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("sidecar: NOT WRITTEN: cannot write the sidecar"), std::string::npos)
        << r.out;
    EXPECT_GT(logfile::LogFile(log).words(), 0u);
    const auto recording = sidecar::Read(log);
    ASSERT_TRUE(recording.has_value());
    EXPECT_TRUE(recording->inProgress);
    env_.erase("LD_PRELOAD");
    ExpectTheCheckFails(log, "run:         not finished");
}

TEST_F(RunSidecarTest, ARunKilledOnItsWayLeavesASidecarThatSaysItDidNotFinish) {
    const std::string log = Path("killed.tlog");
    ToolProcess tool({"stream", "--seconds", "600", "--log", log}, env_, dir_);
    ASSERT_TRUE(WaitForTheRun(log, logfile::kHeaderBytes + 2 * kOneBoardBlock * 4));
    tool.Signal(SIGKILL);
    EXPECT_EQ(tool.Wait(60).status, 128 + SIGKILL);
    EXPECT_GT(logfile::LogFile(log).words(), 0u);
    ExpectTheCheckFails(log, "the run did not finish");
}

TEST_F(RunSidecarTest, ASignalBeforeTheFirstBlockLeavesASidecarThatSaysWhy) {
    UseConfig(kSilentBoard);
    const std::string log = Path("nothing.tlog");
    ToolProcess tool({"stream", "--seconds", "600", "--log", log}, env_, dir_);
    ASSERT_TRUE(WaitForTheRun(log, logfile::kHeaderBytes));
    tool.Signal(SIGINT);
    const auto r = tool.Wait(60);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("streaming: stopped by SIGINT after "), std::string::npos) << r.err;
    ExpectNoWordAndASidecarThatSaysWhy(log, "streaming: stopped by SIGINT after ");
    const auto recording = sidecar::Read(log);
    ASSERT_TRUE(recording.has_value());
    ASSERT_TRUE(recording->interrupted.has_value());
    EXPECT_EQ(recording->interrupted->signal, "SIGINT");
    EXPECT_NE(recording->failure.value_or("").find("before the first block came"),
              std::string::npos);
    ExpectTheCheckFails(log, "ended on:    streaming: stopped by SIGINT");
}

// A run that went well, but whose sidecar cannot be completed: a failure of its own.
TEST_F(RunSidecarTest, ASidecarThatCannotBeCompletedFailsARunThatWentWell) {
    const std::string log = Path("blocked.tlog");
    ToolProcess tool({"stream", "--seconds", "600", "--log", log}, env_, dir_);
    ASSERT_TRUE(WaitForTheRun(log, logfile::kHeaderBytes + kOneBoardBlock * 4));
    // A folder where the sidecar goes: the completed one cannot be renamed over it.
    fs::remove(sidecar::PathFor(log));
    fs::create_directory(sidecar::PathFor(log));
    tool.Signal(SIGINT);
    const auto r = tool.Wait(60);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("stopped by Ctrl-C (SIGINT)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lost: none"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tarsel stream: cannot write the sidecar " + sidecar::PathFor(log)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
}

// A count the sidecar cannot give is written as null with what is known, as format 2 (which
// readers of format 1 refuse, rather than take for none lost); a known one as format 1.
TEST(SidecarFormatTest, UnknownLossesAndARunInProgressSurviveTheRoundTrip) {
    sidecar::Recording recording;
    sidecar::Board board;
    board.inputs = {0, 1};
    board.rangeVolts = 10;
    recording.boards = {board};
    const std::string known = sidecar::Format(recording);
    EXPECT_NE(known.find("\"format_version\": 1"), std::string::npos) << known;
    EXPECT_NE(known.find("\"words_lost\": 0"), std::string::npos) << known;

    recording.wordsLost = std::nullopt;
    recording.wordsLostAtLeast = 123456;
    sidecar::Loss overflow;
    overflow.kind = sidecar::kLossOverflow;
    overflow.wordsKnown = false;
    sidecar::Loss shortfall;
    shortfall.kind = sidecar::kLossShortfall;
    shortfall.words = 123456;
    shortfall.wordsKnown = false;
    recording.losses = {overflow, shortfall};
    recording.failure = "streaming: stalled";
    for (const bool inProgress : {false, true}) {
        recording.inProgress = inProgress;
        const std::string text = sidecar::Format(recording);
        EXPECT_NE(text.find("\"format_version\": 2"), std::string::npos) << text;
        EXPECT_NE(text.find("\"words\": null"), std::string::npos) << text;
        const sidecar::Recording back = sidecar::Parse(text);
        EXPECT_FALSE(back.wordsLost.has_value());
        EXPECT_EQ(back.wordsLostAtLeast, std::optional<std::uint64_t>(123456));
        EXPECT_EQ(back.inProgress, inProgress);
        EXPECT_EQ(back.failure, recording.failure);
        ASSERT_EQ(back.losses.size(), 2u);
        EXPECT_FALSE(back.losses[0].wordsKnown);
        EXPECT_EQ(back.losses[0].words, 0u);
        EXPECT_FALSE(back.losses[1].wordsKnown);
        EXPECT_EQ(back.losses[1].words, 123456u);
        EXPECT_FALSE(sidecar::LossesKnown(back));
    }
}

// --keep-going after a pipe whose reader stopped: what reached the pipe cannot be
// measured, so the gap before the next file is not known, and never counted as 0.
TEST_F(ToolTest, AGapAfterAPipeIsNotKnownAndNeverCountedAsNone) {
    UseConfig("clock = \"realtime\"\n[[board]]\n");
    const std::string pipe = Path("log.fifo");
    const std::string next = Path("next.tlog");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> stalled{false};
    std::atomic<std::uint64_t> piped{0};
    std::thread reader([&] {
        const int fd = open(pipe.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            while (stalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            piped += static_cast<std::uint64_t>(got);
        }
        close(fd);
    });
    ToolProcess tool({"stream", "--seconds", "600", "--keep-going", "--log", pipe, "--log", next},
                     env_, dir_);
    const bool flowing = WaitFor([&] { return piped > 100000; });
    stalled = true;
    const bool stopped =
        flowing &&
        WaitFor([&] { return ErrorsSoFar(tool).find("File Write too Slow") != std::string::npos; });
    stalled = false;
    const bool resumed = stopped && WaitFor([&] { return SizeOf(next) > logfile::kHeaderBytes; });
    tool.Signal(SIGINT);
    const auto r = tool.Wait(120);
    reader.join();
    ASSERT_TRUE(resumed) << Describe(r);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(
        r.err.find("logging resumed in " + next + "; an unknown number of words lost in the gap"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("words lost ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" 0 words lost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in 1 gap before logging resumed in the next file (a file before it is "
                         "not one whose length can be measured)"),
              std::string::npos)
        << r.err;
    const auto recording = sidecar::Read(pipe);
    ASSERT_TRUE(recording.has_value());
    EXPECT_FALSE(recording->wordsLost.has_value());
    bool gap = false;
    for (const auto& loss : recording->losses) {
        if (loss.kind != sidecar::kLossGap) continue;
        gap = true;
        EXPECT_FALSE(loss.wordsKnown);
    }
    EXPECT_TRUE(gap);
}

// Words handed over to a disk that never takes them are lost, and counted: the stream does
// not end as if the files held them. The first page (the header and the first words) goes
// through; every later write is held.
TEST_F(ToolTest, WordsADiskNeverTakesAreCountedLost) {
    UseConfig(kOneBoard);
    const std::string log = fs::canonical(dir_).string() + "/stalled.tlog";
    env_["LD_PRELOAD"] = TARSEL_STALL_WRITES;
    env_["TARSEL_STALL_FILE"] = log;
    env_["TARSEL_STALL_UNTIL"] = Path("never");
    const auto r = Run({"stream", "--blocks", "4", "--log", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    const auto at = r.out.find("\nwords: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::uint64_t delivered = std::strtoull(r.out.c_str() + at + 8, nullptr, 10);
    const std::uint64_t held = logfile::LogFile(log).words();
    ASSERT_LT(held, delivered) << Describe(r);
    EXPECT_NE(
        r.err.find(std::to_string(delivered - held) + " handed over but not in the log files"),
        std::string::npos)
        << r.err;
    const auto recording = sidecar::Read(log);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->wordsLost, std::optional<std::uint64_t>(delivered - held));
}

TEST_F(ToolTest, StreamKeepsALogFileThatExistsUnlessForced) {
    const std::string log = Path("kept.tlog");
    std::ofstream(log) << "an earlier recording";
    // Refused before any board is touched: no board line, the file as it was.
    auto r = Run({"stream", "--blocks", "2", "--log", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find(log + " exists; give --force to overwrite it"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(SizeOf(log), std::string("an earlier recording").size());

    // Two names of one file are refused even with --force, before any board is touched,
    // whether the file exists or not.
    fs::create_symlink(log, Path("link.tlog"));
    fs::create_directory(Path("sub"));
    for (const auto& names :
         std::vector<std::vector<std::string>>{{log, Path("link.tlog")},
                                               {Path("new.tlog"), dir_ + "/./new.tlog"},
                                               {Path("new.tlog"), Path("sub/../new.tlog")}}) {
        SCOPED_TRACE(names[1]);
        r = Run({"stream", "--blocks", "2", "--force", "--log", names[0], "--log", names[1]});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find(names[1] + " is another name of a file given before it"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(Path("new.tlog")));
    }
    EXPECT_EQ(SizeOf(log), std::string("an earlier recording").size());

    // --force overwrites; --quiet says nothing when all went well.
    r = Run({"stream", "--blocks", "2", "--force", "--quiet", "--log", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SizeOf(log), logfile::kHeaderBytes + 2 * kOneBoardBlock * 4);
    EXPECT_TRUE(fs::exists(sidecar::PathFor(log)));
}

TEST_F(ToolTest, TwoBoardsWhoseBlocksTakeDifferentTimesAreRefusedUnlessAllowed) {
    UseConfig(kTwoBoards);
    // 1024 words of each: 102.4 ms on the four-channel board, 204.8 ms on the other.
    const std::string log = Path("skew.tlog");
    auto r = Run({"stream", "-b", "1,2", "-n", "2", "--block", "1024", "-l", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("board 1 fills its block every 102.4 ms and board 2 every 204.8 ms"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--allow-skew"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(log));

    r = Run({"stream", "-b", "1,2", "-n", "2", "--block", "1024", "--allow-skew"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("warning: board 1 fills its block every 102.4 ms"), std::string::npos)
        << r.err;

    // One block per board, of equal duration.
    r = Run({"stream", "-b", "1,2", "-n", "2", "--block", "2048,1024"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("blocks: 2 of 3072 words (2048 + 1024)"), std::string::npos) << r.out;
}

// What the board is asked for, checked against the board: inputs it lacks, rates its
// registers and its model cannot give, and samples that no block of whole frames divides,
// each refused before it streams with what it does have.
TEST_F(ToolTest, BoardSettingsTheBoardCannotTakeAreRefusedWithWhatItHas) {
    const std::string twoInputs =
        "clock = \"realtime\"\n[[board]]\nsubsystem = 0x3A11\n"
        "two_channels = true\nchannels = 0x3\n";
    const std::string oneInput = "clock = \"realtime\"\n[[board]]\nsubsystem = 0x3A01\n";
    const std::string externalClock = "clock = \"realtime\"\n[[board]]\nexternal_clock = true\n";
    struct Case {
        std::string toml;
        std::vector<std::string> options;
        const char* message;
    };
    const Case cases[] = {
        {twoInputs,
         {"--channels", "3"},
         "--channels: board 1 (Quenlo 2ch 100MS) has inputs 0 to 1; it has no input 3"},
        {oneInput,
         {"--channels", "0,1"},
         "--channels: board 1 (Quenlo 1ch 100MS) has inputs 0 to 0; it has no input 1"},
        {kOneBoard,
         {"--rate", "2e8"},
         "--rate 2e+08: board 1 (Quenlo 4ch 100MS) takes rates from 0.0144348 to 1e+08 S/s"},
        {kOneBoard, {"--rate", "0.01"}, "takes rates from 0.0144348"},
        {externalClock, {"--rate", "1000"}, "board 1 runs on its external clock"},
        {twoInputs,
         {"--samples", "1001"},
         "--samples 1001: a block is a whole number of frames "
         "and a multiple of 4 words, so here the samples must "
         "be a multiple of 2"},
        {kOneBoard,
         {"--samples", "1000003"},
         "--samples 1000003: it has no divisor that makes a block of whole frames long enough"},
        {kOneBoard,
         {"--samples", "1000", "--block", "1024"},
         "--samples 1000: not a whole number of blocks of 256 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        UseConfig(c.toml);
        std::vector<std::string> args{"stream", "--log", Path("refused.tlog")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Run(args);
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("refused.tlog")));
    }
}

// --rate sets the rate registers: the rate they give is shown, recorded in the header
// (whole samples per second) and the sidecar (exactly), and the board samples at it.
TEST_F(ToolTest, RateSetsTheBoardsClockAndShowsTheRateItGives) {
    struct Case {
        const char* rate;
        double gives;         // what the registers give
        const char* setting;  // as shown
    };
    const Case cases[] = {
        {"10000", 10000.0,
         "rate 10000 S/s (RateNumerator 1, RateDenominator 3000, DivisorB 1, "
         "DivisorA 1)"},
        {"28571.428571428572", 2.0 / 21 * 30e6 / 100, "rate 28571.4285714286 S/s (Rate"},
        // Not a rate the registers give: the nearest, said so.
        {"12345.678", 0, ", the nearest to 12345.678 ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string log = Path("rate.tlog");
        const auto r = Run({"stream", "--rate", c.rate, "--blocks", "2", "--block", "4096", "--log",
                            log, "--force"});
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find(c.setting), std::string::npos) << r.out;
        const auto recording = sidecar::Read(log);
        ASSERT_TRUE(recording.has_value());
        const double rate = recording->boards[0].sampleRate;
        if (c.gives != 0) {
            EXPECT_DOUBLE_EQ(rate, c.gives);
        }
        EXPECT_NEAR(rate, std::strtod(c.rate, nullptr), std::strtod(c.rate, nullptr) * 1e-6);
        EXPECT_EQ(logfile::LogFile(log).header().sampleRate, static_cast<std::uint32_t>(rate));
    }
}

// --samples N records exactly N frames of each board, one board or two.
TEST_F(ToolTest, SamplesRecordsExactlyThatManyFramesOfEachBoard) {
    struct Case {
        const char* toml;
        std::vector<std::string> options;
        std::uint64_t samples;
        unsigned channelsA, channelsB;
    };
    const Case cases[] = {
        {kOneBoard.c_str(), {}, 1000, 4, 0},  // one block of 1000 frames
        {kOneBoard.c_str(), {}, 6000, 4, 0},  // blocks of 300 frames or more, dividing 6000
        {kTwoBoards, {"--board", "1,2"}, 2048, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        UseConfig(c.toml);
        const std::string log = Path("samples.tlog");
        std::vector<std::string> args{"stream", "--samples", std::to_string(c.samples),
                                      "--log",  log,         "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Run(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find("sample count reached"), std::string::npos) << r.out;
        const logfile::LogFile file(log);
        EXPECT_EQ(file.words(), c.samples * (c.channelsA + c.channelsB));
    }
}

// -l - writes the log to standard output, and every message to standard error.
TEST_F(ToolTest, ALogToStandardOutputKeepsTheMessagesOnStandardError) {
    const auto r = Run({"stream", "--blocks", "3", "--log", "-"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("logging to standard output"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("block count reached"), std::string::npos) << r.err;
    const std::string log = Path("from-stdout.tlog");
    WriteBytes(log, r.out);
    const logfile::LogFile file(log);
    EXPECT_EQ(file.header().signature, logfile::kSignature);
    EXPECT_EQ(file.words(), 3u * kOneBoardBlock);
    EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().extension(), ".json") << entry.path();
    }

    // A named pipe as the log: nothing in it to keep (no --force), and the check of the log
    // files before the run does not open it, which would end its reader's stream.
    const std::string pipe = Path("log.fifo");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        std::ifstream in(pipe, std::ios::binary);
        piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    const auto p = Run({"stream", "--blocks", "3", "--log", pipe});
    // A reader still waiting for a writer (the run failed before the open) is let go.
    const int release = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    reader.join();
    EXPECT_EQ(p.status, 0) << Describe(p);
    WriteBytes(log, piped);
    EXPECT_EQ(logfile::LogFile(log).words(), 3u * kOneBoardBlock);
    EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
}

// The progress line fits $COLUMNS, dropping what matters least first.
TEST_F(ToolTest, TheProgressLineFitsTheColumns) {
    for (const unsigned columns : {200u, 60u, 30u}) {
        SCOPED_TRACE(columns);
        env_["COLUMNS"] = std::to_string(columns);
        const auto r = Run({"stream", "--seconds", "1", "--interval", "0.2", "--log",
                            Path("columns.tlog"), "--force"});
        ASSERT_EQ(r.status, 0) << Describe(r);
        std::istringstream lines(r.err);
        std::string line;
        unsigned shown = 0;
        while (std::getline(lines, line)) {
            if (line.find(" s") == std::string::npos || line.find("tarsel") == 0) continue;
            ++shown;
            EXPECT_LT(line.size(), columns) << line;
            EXPECT_NE(line.find("halves") == std::string::npos ? line.find('/') : 0,
                      std::string::npos)
                << "the halves go last: " << line;
        }
        EXPECT_GT(shown, 0u) << r.err;
        if (columns == 200) {
            EXPECT_NE(r.err.find(" words  "), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolTest, VersionAndMessagesThatSayWhatIsWrong) {
    auto r = Run({"--version"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, std::string("tarsel ") + TARSEL_VERSION + ", driver " + TARSEL_VERSION + "\n");

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"stream", "--seconds", "-1"}, "--seconds: must be more than 0, not -1"},
        {{"stream", "--seconds", "nan"}, "--seconds: 'nan' is not a number"},
        {{"stream", "--seconds", "1e999"}, "--seconds: '1e999' is not a number"},
        {{"stream", "--board", "11"}, "--board: must be 1 to 10, not 11"},
        {{"stream", "--blocks", "2.5"}, "--blocks: '2.5' is not a whole number"},
        {{"stream", "--block", "1024,1024"}, "--block: 2 values for 1 board"},
        {{"plot", "x.tlog", "-o", "x.png", "--width", "-5"}, "--width: must be 200 to 10000"},
        {{"strem"},
         "unknown command 'strem'; the commands are list, stream, info, plot, export, annotate, "
         "panel"},
    };
    for (const auto& [args, message] : cases) {
        r = Run(args);
        EXPECT_EQ(r.status, 2) << message << "\n" << Describe(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 300u) << r.err;
    }

    r = Run({"stream", "--help"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    for (const char* shown :
         {"(default 5)", "(default 1)", "(default 2)", "(default: no logging)", "at least 20 ms"}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    }
}

TEST_F(ToolTest, InstallRulePutsATarselThatRunsInBin) {
    const std::string prefix = Path("prefix");
    auto r =
        RunProgramAt(TARSEL_CMAKE, {"--install", TARSEL_BUILD_DIR, "--prefix", prefix}, {}, dir_);
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string tool = prefix + "/bin/tarsel";
    ASSERT_TRUE(fs::exists(tool));
    // It finds its libraries by itself.
    Environment env = env_;
    env["LD_LIBRARY_PATH"] = std::nullopt;
    r = RunProgramAt(tool, {"--version"}, env, dir_);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out.rfind("tarsel ", 0), 0u) << r.out;
    r = RunProgramAt(tool, {"list", "--json"}, env, dir_);
    EXPECT_EQ(r.status, 0) << Describe(r);
    // The subsystem ID as the listing spells it.
    EXPECT_NE(r.out.find("\"subsystem_id\": \"3A21\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"model\": \"Quenlo 4ch 100MS\""), std::string::npos) << r.out;
}

TEST_F(ToolTest, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"stream", "--seconds", "-1"},
        {"stream", "--seconds", "1", "--blocks", "2"},
        {"stream", "--board", "0"},
        {"stream", "--board", "11"},
        {"stream", "--board", "1,2,3"},
        {"stream", "--board", "1,1"},
        {"stream", "--range", "7"},
        {"stream", "--channels", "4"},
        {"stream", "--block", "6"},
        {"stream", "--no-such-option"},
        {"stream", "--log", "same.tlog", "--log", "same.tlog"},
        // -f is export's --format; stream's --force has no short name.
        {"stream", "-f", "--log", "x.tlog"},
        {"stream", "--samples", "100", "--blocks", "2"},
        {"stream", "--rate", "0"},
        {"stream", "--keep-going"},
        {"stream", "--log", "-", "--log", "x.tlog"},
        {"info"},
        {"plot", "file.tlog"},
        {"export", "file.tlog", "--format", "xml"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        const auto r = Run(args);
        EXPECT_EQ(r.status, 2) << line << "\n" << Describe(r);
        EXPECT_FALSE(r.err.empty()) << line;
    }
    const auto help = Run({"stream", "--help"});
    EXPECT_EQ(help.status, 0) << Describe(help);
    EXPECT_NE(help.out.find("--seconds"), std::string::npos);
}

// Every reader refuses what is no log file of the driver's, with status 1 and what is wrong
// named, before anything is sized from it or written: a header field that the driver never
// writes (a channel count of 100 once overran the reader's stack), and what is no regular
// file (a FIFO would block the open for ever, a device would be read without end).
TEST_F(ToolTest, FilesThatAreNotLogFilesAreRefusedByEveryReader) {
    std::string header(40, '\0');
    header[0] = '\xE0';
    header[1] = '\xAD';
    header[2] = '\x0E';
    // A header that is the driver's but for one field, over words whose counters run on as
    // the header's channel count would have them.
    auto withField = [](std::uint32_t logfile::Header::*field, std::uint32_t value) {
        logfile::Header h = FixtureHeader(1000, 2);
        h.*field = value;
        const unsigned channels = std::max(1u, std::min(h.channelCount, 200u));
        unsigned char bytes[logfile::kHeaderBytes];
        EncodeStreamHeader(h, bytes);
        std::string file(reinterpret_cast<const char*>(bytes), sizeof bytes);
        for (std::uint32_t w : BoardStream(1, channels, 0, 4000)) {
            unsigned char word[4];
            le::StoreLE32(word, w);
            file.append(reinterpret_cast<const char*>(word), sizeof word);
        }
        return file;
    };
    struct Case {
        const char* name;
        std::string bytes;  // for the files made as files
        const char* message;
    };
    using H = logfile::Header;
    const Case cases[] = {
        {"empty.tlog", "", "truncated header (0 bytes"},
        {"short.tlog", header.substr(0, 10), "truncated header (10 bytes"},
        {"wav.tlog", "RIFF" + std::string(60, 'x'),
         "not a log file of this driver: signature 0x46464952"},
        {"channels100.tlog", withField(&H::channelCount, 100),
         "not a log file of this driver: channelCount 100"},
        {"channels5.tlog", withField(&H::channelCount, 5), "channelCount 5"},
        {"bits.tlog", withField(&H::sampleBits, 16), "sampleBits 16"},
        {"range.tlog", withField(&H::rangeThousandths, 0), "range words 2 and 0"},
        {"reserved1.tlog", withField(&H::reserved1, 7), "reserved1 7"},
        {"bit6.tlog", withField(&H::controlBit6, 2), "controlBit6 2"},
        {"datamode.tlog", withField(&H::dataModeBit, 0xFFFFFFFF), "dataModeBit 4294967295"},
        {"reserved2.tlog", withField(&H::reserved2, 1), "reserved2 1"},
        {"missing.tlog", "", "cannot open"},
        {"dir.tlog", "", "is a directory"},
        {"fifo.tlog", "", "is a FIFO (named pipe), not a file"},
        {"device.tlog", "", "is a character device, not a file"},
    };
    for (const auto& c : cases) {
        const std::string path = Path(c.name);
        const std::string name = c.name;
        if (name == "dir.tlog") {
            fs::create_directory(path);
        } else if (name == "fifo.tlog") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (name == "device.tlog") {
            fs::create_symlink("/dev/zero", path);
        } else if (name != "missing.tlog") {
            WriteBytes(path, c.bytes);
        }
        const std::vector<std::vector<std::string>> commands = {
            {"info", path},
            {"info", "--json", path},
            {"plot", path, "-o", Path("out.png")},
            {"export", path, "-o", Path("out.csv")},
            {"annotate", path},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + " " + c.name);
            const auto r = Run(command);
            EXPECT_EQ(r.status, 1) << Describe(r);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(Path("out.png")));
        EXPECT_FALSE(fs::exists(Path("out.csv")));
        EXPECT_FALSE(fs::exists(sidecar::PathFor(path)));
    }
}

TEST_F(ToolTest, UnwritableOutputsAreRefused) {
    const std::string log = Path("fixture.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 200));
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"plot", log, "-o", Path("missing/x.png")},
             {"export", log, "-o", Path("missing/x.csv")},
             {"export", log, "-f", "npy", "-o", Path("missing/x.npy")}}) {
        const auto r = Run(command);
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find("cannot write " + Path("missing/x.")), std::string::npos) << r.err;
    }
}

TEST_F(ToolTest, InfoReportsGapsAndDataWithoutCounters) {
    auto words = BoardStream(1, 2, 0, 2000);
    words.erase(words.begin() + 1000, words.begin() + 1010);  // five frames lost
    WriteLogFile(Path("gap.tlog"), FixtureHeader(1000, 2), words);
    auto r = Run({"info", Path("gap.tlog")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("frame check: GAP at word 1000 of " + Path("gap.tlog") +
                         ": frame 505 follows frame 499; 1 fault, 5 frames, or 5 plus a "
                         "multiple of 65,536 missing"),
              std::string::npos)
        << r.out;
    r = Run({"info", "--check", Path("gap.tlog")});
    EXPECT_EQ(r.status, 1) << Describe(r);

    WriteLogFile(Path("real.tlog"), FixtureHeader(1000, 2),
                 std::vector<std::uint32_t>(500, 0x1234));
    r = Run({"info", "--check", Path("real.tlog")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("frame check: no frame counters"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ExportWritesVoltsOrCountsForAWindow) {
    // Range 5 V: 4096 counts are 2.5 V. Two channels at 1000 S/s.
    std::vector<std::uint32_t> words;
    const std::int16_t samples[][2] = {{0, 4096}, {8191, -8192}, {-1, 1}, {100, -100}};
    // Frames of zeros after them, so that the frame counters show (a few frames cannot).
    for (std::uint64_t f = 0; f < 12; ++f) {
        words.push_back(Word(f, f < 4 ? samples[f][0] : 0));
        words.push_back(Word(f, f < 4 ? samples[f][1] : 0));
    }
    const std::string log = Path("known.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2, 5, 0), words);

    auto r = Run({"export", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out.substr(0, r.out.find("0.004,")),
              "time_s,ch0,ch1\n"
              "0,0,2.5\n"
              "0.001,4.99938965,-5\n"
              "0.002,-0.000610351562,0.000610351562\n"
              "0.003,0.0610351562,-0.0610351562\n");

    r = Run({"export", log, "--raw", "--start", "0.001", "--length", "0.002", "-o", Path("w.csv")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::ifstream in(Path("w.csv"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "time_s,ch0,ch1\n0.001,8191,-8192\n0.002,-1,1\n");

    r = Run({"export", log, "--start", "0.012"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("the window starts after the end of the data"), std::string::npos)
        << r.err;
}

// The python3 that has numpy, if any.
std::string PythonWithNumpy() {
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string command = std::string(python) + " -c 'import numpy' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return {};
}

TEST_F(ToolTest, NpyExportLoadsWithNumpy) {
    const std::string log = Path("np.tlog");
    WriteLogFile(log, FixtureHeader(1000, 3), BoardStream(1, 3, 0, 3 * 50));
    auto r = Run({"export", log, "-f", "npy", "-o", Path("volts.npy")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = Run({"export", log, "-f", "npy", "--raw", "-o", Path("counts.npy")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // The header and the first value, read without numpy.
    std::ifstream in(Path("counts.npy"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
    const std::size_t data =
        10 + (static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8);
    EXPECT_EQ(data % 64, 0u);
    EXPECT_EQ(bytes.size(), data + 50 * 3 * 2);
    EXPECT_EQ(bytes.substr(data, 2), std::string("\xE8\x03", 2));  // 1000: board 1, ch 0, frame 0

    const std::string python = PythonWithNumpy();
    if (python.empty()) GTEST_SKIP() << "numpy is not installed (Debian: python3-numpy)";
    // Every value checked against the samples the fixture was made from.
    const std::string script =
        "import numpy, sys\n"
        "v = numpy.load(sys.argv[1]); c = numpy.load(sys.argv[2])\n"
        "assert v.shape == (50, 3) and v.dtype == numpy.float64, (v.shape, v.dtype)\n"
        "assert c.shape == (50, 3) and c.dtype == numpy.int16, (c.shape, c.dtype)\n"
        "f = numpy.arange(50)[:, None]; ch = numpy.arange(3)[None, :]\n"
        "want = 1000 + ch * 100 + f % 100\n"
        "assert (c == want).all()\n"
        "assert numpy.allclose(v, want * 2.5 / 8192)\n";
    std::ofstream(Path("check.py")) << script;
    const std::string command =
        python + " " + Path("check.py") + " " + Path("volts.npy") + " " + Path("counts.npy");
    EXPECT_EQ(std::system(command.c_str()), 0);
}

bool HaveGnuplot() {
    return std::system("gnuplot --version >/dev/null 2>&1") == 0;
}

TEST_F(ToolTest, PlotDrawsOnePanelPerChannelIntoAPng) {
    const std::string log = Path("plot.tlog");
    WriteLogFile(log, FixtureHeader(1000, 3), BoardStream(1, 3, 0, 3 * 400));

    env_["TARSEL_GNUPLOT"] = Path("no-such-gnuplot");
    auto r = Run({"plot", log, "-o", Path("none.png")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("plotting needs gnuplot"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("none.png")));
    env_["TARSEL_GNUPLOT"] = std::nullopt;

    if (!HaveGnuplot()) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
    // A name that needs quoting in a gnuplot script.
    const std::string png = Path("it's a plot.png");
    r = Run({"plot", log, "-o", png, "--width", "800", "--panel-height", "100", "--length", "0.2"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("3 channels, frames 0 to 199"), std::string::npos) << r.out;
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
               static_cast<unsigned char>(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), 800u);           // IHDR width
    EXPECT_EQ(be32(20), 3u * 100 + 70);  // three panels, the title and the time axis
}

}  // namespace
}  // namespace tarsel::test
