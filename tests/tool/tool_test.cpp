// The tarsel program run as a user runs it, against the simulated board: listing, streaming
// into log files (one board and two, stopped by count, duration, Ctrl-C, a stall and a
// driver report), the log files it leaves, and info, plot and export on good and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "logfile.h"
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
rate = { numerator = 1, denominator = 1, divisor_a = 12, divisor_b = 1000 }
buffer_threshold = 0x7F
signals = [ { kind = "triangle", amplitude = 7000, frequency = 10 },
            { kind = "constant", offset = -1234 } ]
)";

// A board whose rate registers select no rate: it never fills its buffer.
constexpr const char* kSilentBoard = R"(
[[board]]
rate = { numerator = 1, denominator = 0, divisor_a = 1, divisor_b = 300 }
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
    };
    const Case cases[] = {
        {{"--channels", "0,2", "--range", "5", "--block", "512"}, 2, 5, 0, 512},
        {{"--channels", "3", "--range", "10", "--autocal"}, 1, 10, 0, kOneBoardBlock},
        // Initialization clears the range field: 2.5 V unless a range is asked for.
        {{"--block", "2048"}, 4, 2, 500, 2048},
    };
    for (const auto& c : cases) {
        const std::string log = Path("configured.tlog");
        std::vector<std::string> args{"stream", "--blocks", "3", "--log", log};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args[5]);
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

    r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(
        r.out.find("boards:      2, blocks of 1024 + 512 words (found from the frame counters)"),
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
    EXPECT_EQ(line, "time_s,b1ch0,b1ch1,b1ch2,b1ch3,b2ch0,b2ch1");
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

TEST_F(ToolTest, CtrlCStopsTheStreamWithTheLogFileClosed) {
    const std::string log = Path("interrupted.tlog");
    ToolProcess tool({"stream", "--seconds", "600", "--log", log}, env_, dir_);
    const auto enough = logfile::kHeaderBytes + 3 * kOneBoardBlock * 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SizeOf(log) < enough && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(SizeOf(log), enough);
    tool.Signal(SIGINT);
    const auto r = tool.Wait(60);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("stopped by Ctrl-C"), std::string::npos) << r.out;
    const logfile::LogFile file(log);
    EXPECT_EQ(file.words() % kOneBoardBlock, 0u);
    EXPECT_EQ(CheckFrames(log, kOneBoardBlock, 0, 0), "");
    const std::string halves = std::to_string(file.words() / kOneBoardBlock);
    EXPECT_NE(r.out.find("halves: " + halves + " handed over, " + halves + " written"),
              std::string::npos)
        << r.out;
}

TEST_F(ToolTest, StreamFailuresEndWithAMessageAndStatusOne) {
    // A driver report, with its code.
    auto r = Run({"stream", "--blocks", "2", "--log", Path("no-such-dir/x.tlog")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("Open Log File - File Open (code 513)"), std::string::npos) << r.err;

    // A board the driver does not list.
    r = Run({"stream", "--board", "2", "--blocks", "2"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("board 2 not found: the driver lists 1 board"), std::string::npos)
        << r.err;

    // No interrupt ever comes.
    UseConfig(kSilentBoard);
    r = Run({"stream", "--blocks", "2", "--stall-timeouts", "1"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("no interrupt from the board for 5 s"), std::string::npos) << r.err;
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

TEST_F(ToolTest, FilesThatAreNotLogFilesAreRefusedByEveryReader) {
    std::string header(40, '\0');
    header[0] = '\xE0';
    header[1] = '\xAD';
    header[2] = '\x0E';
    struct Case {
        const char* name;
        std::string bytes;  // empty name: no file
        const char* message;
    };
    const Case cases[] = {
        {"empty.tlog", "", "truncated header (0 bytes"},
        {"short.tlog", header.substr(0, 10), "truncated header (10 bytes"},
        {"wav.tlog", "RIFF" + std::string(60, 'x'), "wrong signature 0x46464952"},
        {"missing.tlog", "", "cannot open"},
        {"dir.tlog", "", "is a directory"},
    };
    for (const auto& c : cases) {
        const std::string path = Path(c.name);
        if (std::string(c.name) == "dir.tlog") {
            fs::create_directory(path);
        } else if (std::string(c.name) != "missing.tlog") {
            WriteBytes(path, c.bytes);
        }
        const std::vector<std::vector<std::string>> commands = {
            {"info", path},
            {"plot", path, "-o", Path("out.png")},
            {"export", path, "-o", Path("out.csv")},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + " " + c.name);
            const auto r = Run(command);
            EXPECT_EQ(r.status, 1) << Describe(r);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(Path("out.png")));
        EXPECT_FALSE(fs::exists(Path("out.csv")));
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
    EXPECT_NE(r.out.find("frame check: GAP: word 1000: frame 505 follows frame 499"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("5 frames missing"), std::string::npos) << r.out;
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
    for (std::uint64_t f = 0; f < 4; ++f) {
        words.push_back(Word(f, samples[f][0]));
        words.push_back(Word(f, samples[f][1]));
    }
    const std::string log = Path("known.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2, 5, 0), words);

    auto r = Run({"export", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out,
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

    r = Run({"export", log, "--start", "0.004"});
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
