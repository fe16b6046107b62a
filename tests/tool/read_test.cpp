// info, plot and export as a user runs them on recordings: outputs that would overwrite an
// input, a failed plot over an existing image, the sidecar's channel names and ranges, a
// chain of files read as one recording, a file cut in a word, and HDF5 read back with the
// HDF5 library (and with h5py where it is installed).
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log_fixture.h"
#include "readers/sidecar.h"
#include "tool_runner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Goes into the failure messages below, since an exit status alone seldom shows what the tool
// complained of.
std::string Describe(const ToolResult& r) {
    return "exit " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Takes the bytes as they are. A file that cannot be opened gives an empty text, the same as an
// empty file, so a test that cares whether a file exists asks the file system. On a FIFO the call
// blocks until a writer has opened it and closed it again.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A newline at the end of the text adds no empty last line. A csv of 200 frames therefore gives
// 201 lines: the header at index 0 and frame n at index n + 1.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test a folder of its own and runs the tool with that folder and a set of environment
// changes. The derived fixtures add recordings to the folder in their SetUp, which has to call
// this one first because Path and WriteChain build on dir_.
class ReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarsel-read-XXXXXX";
        // mkdtemp writes the folder's name over the six X in place, so the pattern has to be a
        // writable array and is copied to dir_ after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        env_["TARSEL_GNUPLOT"] = std::nullopt;
    }
    // Removes the folder with all that is in it, so a test need not delete its recordings, links
    // or FIFOs itself.
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, env_, dir_); }

    // Names in the folder, so that a test can see that no temporary file was left behind
    // (the runner's files of the tool's output aside).
    std::vector<std::string> Names() const {
        // Looks at the top level of the folder alone; what lies in subfolders is not listed.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string ext = entry.path().extension().string();
            // A consequence for new tests: an output named with .out or .err never shows up here.
            // For such a name, like both.out further down, ask fs::exists instead.
            if (ext != ".out" && ext != ".err") names.push_back(entry.path().filename().string());
        }
        // The order of a directory iterator is unspecified. Sorted, two listings can be compared
        // with each other as a whole.
        std::sort(names.begin(), names.end());
        return names;
    }

    // words cut into files at the given word counts, named name.tlog, name.1.tlog, ...
    // Returns the paths.
    std::vector<std::string> WriteChain(const std::string& name, const logfile::Header& header,
                                        const std::vector<std::uint32_t>& words,
                                        const std::vector<std::size_t>& sizes) {
        // With 400 words and the sizes 200 and 200 under the name rec, rec.tlog gets words 0 to
        // 199 and rec.1.tlog words 200 to 399. The sizes must not add up to more than there are
        // words, or the iterators run past the end; words beyond their sum are written nowhere. A
        // size need not be a multiple of the channel count, which is how tests cut a chain inside
        // a frame.
        std::vector<std::string> paths;
        std::size_t at = 0;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            // Appended piece by piece: g++ 12 at -O3 takes "." + to_string(k) for an
            // overlapping copy (-Wrestrict) and the optimized builds fail.
            std::string file = name;
            if (k != 0) {
                file += '.';
                file += std::to_string(k);
            }
            file += ".tlog";
            paths.push_back(Path(file));
            // Each file of the chain gets the same header. The cut positions are recorded nowhere
            // in it, so a reader has to work out from the words where a frame begins.
            WriteLogFile(paths.back(), header,
                         {words.begin() + static_cast<std::ptrdiff_t>(at),
                          words.begin() + static_cast<std::ptrdiff_t>(at + sizes[k])});
            at += sizes[k];
        }
        return paths;
    }

    // Builds the record without writing it, so that a test can change a field before
    // sidecar::Write. The lost count keeps its default, which the round trip below shows to be a
    // known zero and not an unknown count.
    static sidecar::Recording Sidecar(const std::vector<std::string>& paths,
                                      std::vector<sidecar::Board> boards) {
        sidecar::Recording recording;
        recording.boards = std::move(boards);
        // Just the file name goes in, without the folder: the names in a sidecar are looked up in
        // the folder it lies in, and one with a path in it is refused.
        for (const auto& path : paths) recording.files.push_back(fs::path(path).filename());
        recording.startTime = "2026-12-24T03:40:00Z";
        recording.toolVersion = "0.1.0";
        recording.driverVersion = "0.1.0";
        return recording;
    }

    std::string dir_;
    Environment env_;
};

// Sets 1000 S/s for each board; a test that needs another rate changes sampleRate on the result.
// The block length stays 0 for recordings of one board and is given where the words of two boards
// alternate in blocks.
sidecar::Board MakeBoard(int number, std::vector<unsigned> inputs, double range,
                         std::uint32_t block = 0) {
    sidecar::Board board;
    board.number = number;
    board.subsystemId = 0x1234;
    board.model = "simulated";
    board.inputs = std::move(inputs);
    board.rangeVolts = range;
    board.sampleRate = 1000;
    board.blockWords = block;
    return board;
}

TEST(SidecarTest, EveryFieldSurvivesTheRoundTrip) {
    sidecar::Recording recording;
    recording.boards = {MakeBoard(2, {1, 3}, 5, 16384), MakeBoard(7, {0, 1, 2, 3}, 10, 32768)};
    // The largest 32-bit value, which would come back changed if the number went through a signed
    // 32-bit integer on its way.
    recording.boards[1].subsystemId = 0xFFFFFFFF;
    recording.files = {"run.tlog", "run.1.tlog"};
    recording.startTime = "2026-12-24T03:40:00Z";
    recording.toolVersion = "0.1.0";
    recording.driverVersion = "0.1.0-dirty";
    // This count and the next do not fit in 32 bits, so narrowing them anywhere between Format and
    // Parse would show.
    recording.wordsLost = 1ull << 40;
    recording.wordsDelivered = 3ull << 33;
    // Between them the three losses fill the optional fields and also leave them empty: the first
    // has just a board, the second a board, a message and a negative code, the third a file index
    // and no board. The message ends in a blank, which has to survive as well.
    recording.losses = {{"overflow", 0, 12, "2026-12-24T03:40:01Z", 2, {}, {}, {}},
                        {"driver_report",
                         4096,
                         1ull << 36,
                         "2026-12-24T03:40:02Z",
                         1,
                         {},
                         "Wait And Transfer - DMA Timeout ",
                         -5},
                        {"gap", 1ull << 35, 7, "2026-12-24T03:40:03Z", {}, 3u, {}, {}}};
    recording.interrupted = sidecar::Interruption{"SIGHUP", "seconds", 2.5};
    const sidecar::Recording back = sidecar::Parse(sidecar::Format(recording));
    // An assertion that stops the test, because the loop below indexes both lists with the same
    // numbers. The count of losses further down is guarded in the same way.
    ASSERT_EQ(back.boards.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.boards[i].number, recording.boards[i].number);
        EXPECT_EQ(back.boards[i].subsystemId, recording.boards[i].subsystemId);
        EXPECT_EQ(back.boards[i].model, recording.boards[i].model);
        EXPECT_EQ(back.boards[i].inputs, recording.boards[i].inputs);
        EXPECT_EQ(back.boards[i].rangeVolts, recording.boards[i].rangeVolts);
        EXPECT_EQ(back.boards[i].sampleRate, recording.boards[i].sampleRate);
        EXPECT_EQ(back.boards[i].blockWords, recording.boards[i].blockWords);
    }
    EXPECT_EQ(back.files, recording.files);
    EXPECT_EQ(back.startTime, recording.startTime);
    EXPECT_EQ(back.toolVersion, recording.toolVersion);
    EXPECT_EQ(back.driverVersion, recording.driverVersion);
    EXPECT_EQ(back.wordsLost, recording.wordsLost);
    EXPECT_EQ(back.wordsDelivered, recording.wordsDelivered);
    ASSERT_EQ(back.losses.size(), recording.losses.size());
    for (std::size_t i = 0; i < back.losses.size(); ++i) {
        const sidecar::Loss& got = back.losses[i];
        const sidecar::Loss& want = recording.losses[i];
        // Compares all eight fields as one tuple, so an optional that comes back empty where a
        // value was written also counts as a difference. The index in the message tells which loss
        // it was.
        EXPECT_EQ(std::tie(got.kind, got.words, got.streamWord, got.time, got.board, got.fileIndex,
                           got.message, got.code),
                  std::tie(want.kind, want.words, want.streamWord, want.time, want.board,
                           want.fileIndex, want.message, want.code))
            << i;
    }
    ASSERT_TRUE(back.interrupted);
    EXPECT_EQ(back.interrupted->signal, "SIGHUP");
    EXPECT_EQ(back.interrupted->requested, "seconds");
    EXPECT_EQ(back.interrupted->amount, 2.5);
    EXPECT_FALSE(back.annotated);

    // What a sidecar may leave out: the delivered count, the losses, the interruption; and
    // an annotated one has no count of words lost at all.
    sidecar::Recording plain;
    plain.boards = {MakeBoard(1, {0}, 5)};
    const sidecar::Recording plainBack = sidecar::Parse(sidecar::Format(plain));
    EXPECT_FALSE(plainBack.wordsDelivered);
    EXPECT_FALSE(plainBack.interrupted);
    EXPECT_TRUE(plainBack.losses.empty());
    // Compared with an optional that holds 0, not just tested for a value: a count of none lost
    // and no count at all are different statements, and info --check further down treats them
    // differently.
    EXPECT_EQ(plainBack.wordsLost, std::optional<std::uint64_t>(0));
    plain.annotated = true;
    // An annotated sidecar was not written by the run itself, so it carries no count. After the
    // round trip this has to be an empty optional and not 0.
    plain.wordsLost.reset();
    const sidecar::Recording annotatedBack = sidecar::Parse(sidecar::Format(plain));
    EXPECT_TRUE(annotatedBack.annotated);
    EXPECT_FALSE(annotatedBack.wordsLost);

    for (const char* bad :
         {"", "[]", "{\"boards\": []}", "{\"boards\": [{\"inputs\": \"x\"}]}",
          "{\"format_version\": 99, \"boards\": [{}]}", "{\"boards\": [{}], \"losses\": {}}",
          "{\"boards\": [{}], \"losses\": [{\"words\": 3}]}",
          "{\"boards\": [{}], \"interrupted\": {\"requested\": 5}}"}) {
        // The texts fail in different ways: no JSON at all, an array at the top, no boards, a
        // wrong type for the inputs, an unknown format version, losses that are no list, a loss
        // without its other fields, and an interruption whose request is a number. All have to
        // surface as std::runtime_error, so that a caller needs one catch.
        EXPECT_THROW(sidecar::Parse(bad), std::runtime_error) << bad;
    }
}

TEST_F(ReadTest, OutputsThatAreAnInputAreRefusedWithTheInputIntact) {
    const auto paths =
        WriteChain("rec", FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400), {200, 200});
    // Written beside the first file and naming both, so that exporting paths[0] alone also reads
    // paths[1]. That makes the second file an input too, although the command line does not
    // mention it.
    sidecar::Write(paths[0], Sidecar(paths, {MakeBoard(1, {0, 1}, 2.5)}));
    fs::create_symlink(paths[0], Path("link.tlog"));
    // A hard link shares the file but not its name, and resolving the path does not lead back to
    // rec.tlog. Comparing paths would miss it; the identity of the file has to be compared.
    fs::create_hard_link(paths[0], Path("hard.tlog"));
    // The folder has to exist for sub/../rec.tlog to open, as the system looks up sub before it
    // goes back up.
    fs::create_directory(Path("sub"));
    std::vector<std::string> inputs = paths;
    inputs.push_back(sidecar::PathFor(paths[0]));
    std::vector<std::string> before;
    for (const auto& input : inputs) before.push_back(ReadAll(input));
    // Taken after the links and the folder are made, so the listing after each refused command has
    // to match it exactly, with no temporary file added.
    const std::vector<std::string> names = Names();

    const std::vector<std::vector<std::string>> commands = {
        {"export", paths[0], "-o", paths[0]},
        {"export", paths[0], "-f", "npy", "-o", Path("link.tlog")},
        {"export", paths[0], "-f", "hdf5", "-o", Path("hard.tlog")},
        {"export", paths[0], "-o", Path("sub/../rec.tlog")},
        // The second file of the chain its sidecar names, and the sidecar itself.
        {"export", paths[0], "-o", paths[1]},
        {"export", paths[0], "-o", sidecar::PathFor(paths[0])},
        {"plot", paths[0], "-o", Path("link.tlog")},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.back());
        const auto r = Run(command);
        EXPECT_EQ(r.status, 1) << Describe(r);
        // The text is checked along with the status, because status 1 also stands for other
        // failures and would hide a command refused for the wrong reason.
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(ReadAll(inputs[i]), before[i]) << inputs[i];
        }
        EXPECT_EQ(Names(), names);
    }

    // Standard output appended to the input by the shell.
    const std::string command = std::string(TARSEL_TOOL) + " export '" + paths[0] + "' >> '" +
                                paths[0] + "' 2> '" + Path("err.txt") + "'";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadAll(paths[0]), before[0]);
    EXPECT_NE(ReadAll(Path("err.txt")).find("the output (standard output) is the input file"),
              std::string::npos)
        << ReadAll(Path("err.txt"));
}

TEST_F(ReadTest, AFailedRunLeavesAnExistingOutputAsItWas) {
    const std::string log = Path("a.tlog");
    // 400 words of two channels are 200 frames, or 0.2 s at 1000 S/s. The export further down that
    // starts at 10 s therefore finds no data.
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    const std::string old = "an image the user keeps";
    WriteBytes(Path("keep.png"), old);
    WriteBytes(Path("keep.csv"), old);
    const std::vector<std::string> names = Names();

    // gnuplot that fails, and one that is missing.
    for (const std::string& gnuplot : {std::string("false"), Path("no-such-gnuplot")}) {
        // The command false exits with 1 whatever its arguments, so it stands for a gnuplot that
        // starts and fails; the other name cannot be started at all. In both cases the old image
        // has to keep its bytes.
        env_["TARSEL_GNUPLOT"] = gnuplot;
        const auto r = Run({"plot", log, "-o", Path("keep.png")});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_EQ(ReadAll(Path("keep.png")), old);
        EXPECT_EQ(Names(), names);
    }
    // An export whose window lies past the end of the data.
    const auto r = Run({"export", log, "--start", "10", "-o", Path("keep.csv")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(ReadAll(Path("keep.csv")), old);
    EXPECT_EQ(Names(), names);
}

TEST_F(ReadTest, AnOutputThroughASymlinkReplacesTheFileAndKeepsTheLink) {
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 20));
    fs::create_directory(Path("out"));
    WriteBytes(Path("out/real.csv"), "old");
    fs::create_symlink(Path("out/real.csv"), Path("link.csv"));
    const auto r = Run({"export", log, "-o", Path("link.csv")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(fs::is_symlink(Path("link.csv")));
    // 20 words of two channels are 10 frames, plus the header line. The new rows have to arrive in
    // the link's target while the link itself stays a link.
    EXPECT_EQ(Lines(ReadAll(Path("out/real.csv"))).size(), 11u);
    EXPECT_EQ(fs::directory_iterator(Path("out"))->path().filename(), "real.csv");
}

TEST_F(ReadTest, SidecarsThatDoNotFitAreSetAsideWithAWarning) {
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 20));
    struct Case {
        std::string json;
        const char* warning;
    };
    // The first text is broken JSON. The second names three inputs where the header has two
    // channels, and the third gives 10 V where the header says 2.5 V. Either contradiction is
    // enough to drop the whole sidecar, not just the field at odds.
    const Case cases[] = {
        {"{\"boards\": [", "cannot be read"},
        {sidecar::Format(Sidecar({log}, {MakeBoard(1, {0, 1, 2}, 2.5)})),
         "does not fit the log file (it names 3 inputs, the header 2 channels)"},
        {sidecar::Format(Sidecar({log}, {MakeBoard(1, {0, 1}, 10)})),
         "does not fit the log file (it gives board 1 a range of 10 V, the header 2.5 V)"},
    };
    for (const Case& c : cases) {
        WriteBytes(sidecar::PathFor(log), c.json);
        const auto r = Run({"export", log});
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        // The columns fall back to ch0 and ch1, the names used without a sidecar. Had it been
        // used, they would be called after its inputs.
        EXPECT_EQ(Lines(r.out).at(0), "time_s,ch0,ch1");
        // What it may have recorded is unknown: a check cannot pass.
        EXPECT_EQ(Run({"info", "--check", log}).status, 1);
    }
}

// 300 frames of two channels in three files of 100 frames, the sidecar beside the first.
class ChainTest : public ReadTest {
protected:
    // Writes the three log files and no sidecar. A test that wants one writes it itself, so the
    // same files can be read first without it and then with it.
    void SetUp() override {
        ReadTest::SetUp();
        words_ = BoardStream(1, 2, 0, 600);
        paths_ = WriteChain("run", FixtureHeader(1000, 2), words_, {200, 200, 200});
    }
    std::vector<std::uint32_t> words_;
    std::vector<std::string> paths_;
};

TEST_F(ChainTest, FilesGivenTogetherOrNamedByTheSidecarAreOneRecording) {
    // Given together, then the first alone with its sidecar naming the others.
    auto r = Run({"export", "--raw", paths_[0], paths_[1], paths_[2], "-o", Path("given.csv")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // From here on paths_[0] alone stands for all three files. The export above had to be given
    // each of them, as nothing named the others then.
    sidecar::Write(paths_[0], Sidecar(paths_, {MakeBoard(1, {0, 1}, 2.5)}));
    r = Run({"export", "--raw", paths_[0], "-o", Path("found.csv")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    for (const char* name : {"given.csv", "found.csv"}) {
        SCOPED_TRACE(name);
        const auto lines = Lines(ReadAll(Path(name)));
        // 300 frames and the header. A chain that was not followed would give 101 lines.
        ASSERT_EQ(lines.size(), 301u);
        for (std::size_t frame = 0; frame < 300; ++frame) {
            char want[64];
            // The time is the frame's number over the whole chain divided by 1000, so it has to
            // run on at the joins: frame 100, the first of the second file, is at 0.1 s. With
            // --raw the samples are whole counts and can be compared as text without rounding.
            std::snprintf(want, sizeof want, "%.9g,%d,%d", static_cast<double>(frame) / 1000.0,
                          FixtureSample(1, 0, frame), FixtureSample(1, 1, frame));
            ASSERT_EQ(lines[frame + 1], want) << frame;
        }
    }

    r = Run({"info", "--check", paths_[0]});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("chain:       3 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("continuous, 300 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration:    0.300000 s"), std::string::npos) << r.out;
}

TEST_F(ChainTest, ABreakBetweenFilesIsFound) {
    // The middle file left out: the counters jump at the join.
    auto r = Run({"info", "--check", paths_[0], paths_[2]});
    // The first file ends with frame 99 and the third begins with frame 200. The check fails on
    // that, while the export below still writes the data and exits with 0 after a warning.
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("GAP"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(paths_[2] + " does not go on from " + paths_[0]), std::string::npos)
        << r.err;
    r = Run({"export", paths_[0], paths_[2], "-o", Path("x.csv")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("warning: " + paths_[2] + " does not go on"), std::string::npos) << r.err;

    // The sidecar names a file that is missing: what is there is read, with a warning.
    sidecar::Write(paths_[0], Sidecar(paths_, {MakeBoard(1, {0, 1}, 2.5)}));
    // Plain info, without --check, reports on the 200 frames that remain and succeeds. The warning
    // is what tells the user that the chain is longer.
    fs::remove(paths_[2]);
    r = Run({"info", paths_[0]});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find(paths_[2] + " is missing, so only the first 2 are read"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("continuous, 200 frames"), std::string::npos) << r.out;

    // A file of another recording.
    WriteLogFile(Path("other.tlog"), FixtureHeader(2000, 2), BoardStream(1, 2, 200, 200));
    // Unlike a gap, a different sample rate is an error: one time axis could not serve both files.
    // No output may be left behind either.
    r = Run({"export", paths_[0], Path("other.tlog"), "-o", Path("y.csv")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("another sample rate"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("y.csv")));
    // The same file twice, once through a link.
    fs::create_symlink(paths_[1], Path("again.tlog"));
    // again.tlog is a symlink to the second file, so the names differ and just the file behind
    // them shows the repetition.
    r = Run({"export", paths_[0], paths_[1], Path("again.tlog"), "-o", Path("y.csv")});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find(Path("again.tlog") + ": given twice in the chain"), std::string::npos)
        << r.err;
}

// Recordings damaged where the old rule looked (the first words) and elsewhere: every
// fault fails the check with its place named, and words without counters still pass.
TEST_F(ReadTest, DamageAnywhereFailsTheCheckWithItsPlace) {
    struct Case {
        const char* name;
        unsigned channels;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer, and the conversion fixes their auto parameter to the vector. A case that needs
        // a capture would need another type here.
        void (*damage)(std::vector<std::uint32_t>& words);
        int status;
        // Compared from the start of the verdict, not to the end of the line. The dollar sign
        // stands for the log's path, which is not known until the test has its folder.
        const char* verdict;
    };
    // The numbers follow from word / channels. Erasing words 8 to 11 of a four-channel stream
    // removes frame 2, so frame 3 follows frame 1. In a zeroed block the counter stays 0, so word
    // 4 would be a fifth word of frame 0. With three channels, word 20000 is the third word of
    // frame 6666, as 6666 * 3 = 19998, which leaves 2 of 3. Erasing words 1 to 3 leaves one word
    // of frame 0, which passes as a frame cut at the start.
    const Case cases[] = {
        {"a frame removed near the start", 4,
         [](auto& w) { w.erase(w.begin() + 8, w.begin() + 12); }, 1,
         "GAP at word 8 of $: frame 3 follows frame 1; 1 fault, 1 frame, or 1 plus a multiple "
         "of 65,536 missing"},
        {"a first block of zeros", 4, [](auto& w) { std::fill_n(w.begin(), 4096, 0u); }, 1,
         "GAP at word 4 of $: frame 0 has more than 4 words"},
        {"a frame cut short late in the file", 3, [](auto& w) { w.erase(w.begin() + 20000); }, 1,
         "GAP at word 20000 of $: frame 6666 has 2 of 3 words; 1 fault, 1 word of frames "
         "missing"},
        {"a gap longer than the counter's period", 2,
         [](auto& w) {
             // The frame counter is the upper 16 bits of a word, so adding there moves the counter
             // and leaves the sample alone. 70000 is 65536 + 4464, so frame 5000, at word 10000,
             // shows as 9464. The reader can see 4464 frames missing but not how many full periods
             // went with them, hence the wording of the verdict.
             for (std::size_t i = 10000; i < w.size(); ++i) w[i] += (70000u << 16);
         },
         1,
         "GAP at word 10000 of $: frame 9464 follows frame 4999; 1 fault, 4464 frames, or 4464 "
         "plus a multiple of 65,536 missing"},
        {"a two-channel board's words under a four-channel header", 4,
         [](auto& w) { w = BoardStream(1, 2, 0, w.size()); }, 1,
         "WRONG FRAMES: the frame counters show frames of 2 words, not 4 channels"},
        {"words cut out of the first frame", 4,
         [](auto& w) { w.erase(w.begin() + 1, w.begin() + 4); }, 0,
         "1 word of a frame cut at the start, then continuous, 9999 frames (counter 1 to 9999)"},
        {"a real board's words", 4,
         [](auto& w) {
             // A fixed seed gives the same words on each run. The arithmetic wraps at 32 bits and
             // the upper halves follow no count, so the tool finds no counters and has nothing to
             // fail.
             std::uint32_t x = 7;
             for (auto& word : w) word = x = x * 1664525u + 1013904223u;
         },
         0, "no frame counters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = Path("damaged.tlog");
        // 40000 words whatever the channel count: 10000 frames of four channels, 20000 of two, and
        // 13333 of three with one word over.
        std::vector<std::uint32_t> words = BoardStream(1, c.channels, 0, 40000);
        c.damage(words);
        WriteLogFile(log, FixtureHeader(1000, c.channels), words);
        auto r = Run({"info", "--check", log});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        std::string verdict = c.verdict;
        // Replaces the first dollar sign; the verdicts hold one at most.
        if (const auto at = verdict.find('$'); at != std::string::npos) verdict.replace(at, 1, log);
        EXPECT_NE(r.out.find("frame check: " + verdict), std::string::npos) << r.out;
    }
}

// A frame cut at the start (a later file of a chain read alone starts inside a frame): the
// columns begin at the first whole frame, in every command, not shifted by the cut words.
TEST_F(ReadTest, AFrameCutAtTheStartDoesNotShiftTheColumns) {
    // 3000 words of three channels are frames 0 to 999. Frame 333 begins at word 999, so the cut
    // at 1000 leaves its first word in one file and the other two at the head of the next.
    const auto words = BoardStream(1, 3, 0, 3000);
    // A chain cut inside frame 333 (word 1000 is its second word).
    const auto paths = WriteChain("cut", FixtureHeader(1000, 3), words, {1000, 2000});
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{paths[1]}, std::vector<std::string>{paths[0], paths[1]}}) {
        SCOPED_TRACE(files.size());
        // Read alone, the second file starts with two words of frame 333, which are skipped, so
        // its first row is frame 334. Read as a chain, the halves of frame 333 join again and
        // nothing is skipped.
        const std::uint64_t first = files.size() == 1 ? 334 : 0;
        std::vector<std::string> args = {"export", "--raw"};
        args.insert(args.end(), files.begin(), files.end());
        auto r = Run(args);
        ASSERT_EQ(r.status, 0) << Describe(r);
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 1 + 1000 - first);
        // The second row looked at is frame 665 in both cases: row 331 of the later file alone,
        // row 665 of the chain.
        for (std::uint64_t row : {std::uint64_t{0}, std::uint64_t{665 - first}}) {
            char want[64];
            // Begins with the comma after the time, so just the samples are compared. A shift by
            // one word would put channel 1's sample in channel 0's column.
            std::snprintf(want, sizeof want, ",%d,%d,%d", FixtureSample(1, 0, first + row),
                          FixtureSample(1, 1, first + row), FixtureSample(1, 2, first + row));
            EXPECT_NE(lines[1 + row].find(want), std::string::npos) << lines[1 + row];
        }
        r = Run({"info", "--check", files.front()});
        if (files.size() == 1) {
            EXPECT_EQ(r.status, 0) << Describe(r);
            EXPECT_NE(r.out.find("2 words of a frame cut at the start, then continuous, 666 "
                                 "frames (counter 334 to 999)"),
                      std::string::npos)
                << r.out;
        }
    }
    // A gap in the later file is placed in that file, at its own word.
    std::vector<std::uint32_t> damaged = words;
    // Removes words 2001 to 2006, which are frames 667 and 668 whole.
    damaged.erase(damaged.begin() + 2001, damaged.begin() + 2007);
    // The second size is 1994 because six words are gone. The gap is at word 2001 of the stream
    // and, as the first file holds 1000 words, at word 1001 of the second file; the message has to
    // give both.
    const auto gapped = WriteChain("gap", FixtureHeader(1000, 3), damaged, {1000, 1994});
    const auto r = Run({"info", "--check", gapped[0], gapped[1]});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("GAP at word 1001 of " + gapped[1] +
                         " (the board's word 2001): frame 669 follows frame 666; 1 fault, 2 "
                         "frames, or 2 plus a multiple of 65,536 missing"),
              std::string::npos)
        << r.out;
}

// A whole 65,536 frames missing inside a file: the counters run on across the hole, so
// only the sidecar's count of delivered words shows it.
TEST_F(ReadTest, WordsMissingUnseenByTheCountersAreFoundAgainstTheSidecar) {
    const std::string log = Path("hole.tlog");
    std::vector<std::uint32_t> words = BoardStream(1, 2, 0, 2000);
    // The first part ends with frame 999 and this one begins with frame 66536, whose 16-bit
    // counter is 66536 - 65536 = 1000. That is just what would follow without a hole.
    const std::vector<std::uint32_t> after = BoardStream(1, 2, 1000 + 65536, 2000);
    words.insert(words.end(), after.begin(), after.end());
    WriteLogFile(log, FixtureHeader(1000, 2), words);
    sidecar::Recording recording = Sidecar({log}, {MakeBoard(1, {0, 1}, 2.5)});

    // First the delivered count agrees with the 4000 words in the file, so the check passes
    // although the hole is there. This shows that the frame counters alone say nothing.
    recording.wordsDelivered = words.size();
    sidecar::Write(log, recording);
    auto r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("delivered:   4000 words, all in the files"), std::string::npos) << r.out;

    // Adds the 65536 missing frames of two words each, 131072 words. The frame check still reads
    // continuous; the failure has to come from the comparison of the counts.
    recording.wordsDelivered = words.size() + 65536 * 2;
    sidecar::Write(log, recording);
    r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("frame check: continuous"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the files hold 4000 words, 131072 fewer than were delivered"),
              std::string::npos)
        << r.out;
}

TEST_F(ReadTest, ALogCutInAWordIsReadToItsLastWholeWordWithAWarning) {
    const std::string log = Path("cut.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 20));
    // Takes one byte off the last of the 20 words, which leaves three of its four bytes and 19
    // whole words. Neither the check nor the export treats this as a failure; both warn and go on.
    fs::resize_file(log, fs::file_size(log) - 1);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"info", "--check", log},
          std::vector<std::string>{"export", log, "-o", Path("cut.csv")}}) {
        const auto r = Run(command);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.err.find("warning: " + log +
                             ": cut short 3 bytes into a sample word; read "
                             "up to its last whole word (19 words)"),
                  std::string::npos)
            << r.err;
    }
    // Nine whole frames; the nineteenth word starts a tenth.
    EXPECT_EQ(Lines(ReadAll(Path("cut.csv"))).size(), 10u);
}

// Reads a whole dataset of a type, and attributes, with the HDF5 C library.
class Hdf5File {
public:
    // H5Fopen gives a negative id when it fails. The constructor keeps it as it is, so a test has
    // to ask ok() if it wants a plain failure instead of a list of failed reads.
    explicit Hdf5File(const std::string& path)
        : file_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
    ~Hdf5File() {
        if (file_ >= 0) H5Fclose(file_);
    }
    bool ok() const { return file_ >= 0; }

    // T and type must name the same type, because HDF5 converts the stored values to type while
    // the buffer is sized for T. The result is row by row, so channel ch of a frame is at frame *
    // channels + ch. When the dataset is missing the result is empty and dims is left untouched.
    template <typename T>
    std::vector<T> Data(const char* name, hid_t type, std::vector<hsize_t>* dims) const {
        const hid_t set = H5Dopen2(file_, name, H5P_DEFAULT);
        if (set < 0) return {};
        const hid_t space = H5Dget_space(set);
        // Room for two dimensions, frames by channels. HDF5 writes as many entries as the dataset
        // has dimensions, so this must not be used on one with more than two.
        dims->assign(2, 0);
        H5Sget_simple_extent_dims(space, dims->data(), nullptr);
        std::vector<T> values((*dims)[0] * (*dims)[1]);
        H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Sclose(space);
        H5Dclose(set);
        return values;
    }
    // HDF5 converts whatever number type the attribute has to double. If the attribute cannot be
    // read the value stays at -1, which none of the expected numbers is.
    double Number(const char* object, const char* name) const {
        double value = -1;
        const hid_t a = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
        H5Aread(a, H5T_NATIVE_DOUBLE, &value);
        H5Aclose(a);
        return value;
    }
    std::vector<std::string> Texts(const char* object, const char* name) const {
        // Not there (0) and failed (negative) both give an empty list. Tests use that to show that
        // an object has no attribute called assumed.
        if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) <= 0) return {};
        const hid_t a = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
        if (a < 0) return {};
        const hid_t space = H5Aget_space(a);
        // A scalar attribute counts as one point, so a single text comes back as a list of one,
        // just like an array with one entry.
        const hssize_t n = std::max<hssize_t>(H5Sget_simple_extent_npoints(space), 1);
        const hid_t type = H5Tcopy(H5T_C_S1);
        // A copy of H5T_C_S1 is a string of one byte until its size is set. With the variable
        // size, HDF5 allocates each text itself and puts a pointer to it into raw.
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        std::vector<char*> raw(static_cast<std::size_t>(n));
        H5Aread(a, type, raw.data());
        std::vector<std::string> texts(raw.begin(), raw.end());
        // Gives back the texts HDF5 allocated. They have to be copied into std::string before
        // this, and the type and the space must still be open, as they tell HDF5 what raw holds.
        H5Dvlen_reclaim(type, space, H5P_DEFAULT, raw.data());
        H5Tclose(type);
        H5Sclose(space);
        H5Aclose(a);
        return texts;
    }

private:
    hid_t file_;
};

// Returns the first interpreter that can import all the modules, or an empty text. The python3
// found on the PATH may be another installation than the system's and lack a module the system's
// has. The text is pasted into an import statement, so several modules are given with commas.
std::string PythonWith(const char* modules) {
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        const std::string command =
            std::string(python) + " -c 'import " + modules + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return {};
}

// Two boards (inputs 0,2,3 at 2.5 V and 1,2 at 10 V) in blocks of 30 + 10 words, 60 frames,
// cut into two files; the sidecar gives the layout, the names and the ranges.
class TwoBoardRecordingTest : public ReadTest {
protected:
    // One block is 30 words of board 1, or 10 frames of three channels, then 10 words of board 2,
    // or 5 frames of two. The 15 blocks make 600 words: 150 frames of board 1 and 75 of board 2.
    // The files are cut after block 7, between blocks, so the second file again starts with board
    // 1.
    void SetUp() override {
        ReadTest::SetUp();
        paths_ = WriteChain("two", FixtureHeader(1000, 3), TwoBoardStream(3, 2, 30, 10, 0, 15),
                            {7 * 40, 8 * 40});
        sidecar::Write(paths_[0], Sidecar(paths_, {MakeBoard(1, {0, 2, 3}, 2.5, 30),
                                                   MakeBoard(2, {1, 2}, 10, 10)}));
    }
    std::vector<std::string> paths_;
};

TEST_F(TwoBoardRecordingTest, ColumnsAreNamedByInputInEveryFormat) {
    auto r = Run({"export", paths_[0], "-o", Path("v.csv")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto lines = Lines(ReadAll(Path("v.csv")));
    ASSERT_EQ(lines.size(), 76u);  // 75 frames of the second board, the fewer
    EXPECT_EQ(lines[0], "time_s,b1in0,b1in2,b1in3,b2in1,b2in2");
    // Frame 74: each board's volts at its own range.
    char want[160];
    // The last row. A count becomes volts as count * range / 8192, with 2.5 V for the first three
    // columns and 10 V for the last two. FixtureSample takes the position of a channel on its
    // board, not the input's number, so b1in3 is channel 2.
    std::snprintf(want, sizeof want, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", 0.074,
                  FixtureSample(1, 0, 74) * 2.5 / 8192, FixtureSample(1, 1, 74) * 2.5 / 8192,
                  FixtureSample(1, 2, 74) * 2.5 / 8192, FixtureSample(2, 0, 74) * 10.0 / 8192,
                  FixtureSample(2, 1, 74) * 10.0 / 8192);
    EXPECT_EQ(lines[75], want);

    r = Run({"export", paths_[0], "-f", "npy", "-o", Path("v.npy")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // For npy the names are looked for on standard error, where the tool prints them beside the
    // export.
    EXPECT_NE(r.err.find("columns b1in0,b1in2,b1in3,b2in1,b2in2"), std::string::npos) << r.err;

    r = Run({"info", paths_[0]});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("blocks of 30 + 10 words (from the sidecar)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("board 2:     2 channels (inputs 1,2), +/-10 V"), std::string::npos)
        << r.out;
}

TEST_F(TwoBoardRecordingTest, Hdf5HoldsEachBoardsWordsWithTheirAttributes) {
    auto r = Run({"export", paths_[0], "-f", "hdf5", "--raw", "-o", Path("counts.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = Run({"export", paths_[0], "-f", "hdf5", "--start", "0.010", "-o", Path("volts.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = Run({"export", paths_[0], "-f", "hdf5", "-o", "-"});
    // HDF5 to standard output is refused with 2. The tests here see 2 for commands that cannot be
    // carried out as given and 1 for runs that fail on their files.
    EXPECT_EQ(r.status, 2) << Describe(r);

    const Hdf5File counts(Path("counts.h5"));
    const Hdf5File volts(Path("volts.h5"));
    ASSERT_TRUE(counts.ok() && volts.ok());
    struct Board {
        const char* name;
        int board;
        unsigned channels;
        double range;
        std::vector<std::string> names;
        std::uint64_t frames;  // each board whole, not cut to the other's length
    };
    // Unlike the csv, which ends with the shorter board, HDF5 keeps all 150 frames of board 1
    // beside the 75 of board 2.
    for (const Board& b : {Board{"/board1", 1, 3, 2.5, {"b1in0", "b1in2", "b1in3"}, 150},
                           Board{"/board2", 2, 2, 10.0, {"b2in1", "b2in2"}, 75}}) {
        SCOPED_TRACE(b.name);
        std::vector<hsize_t> dims;
        const auto c = counts.Data<std::int16_t>(b.name, H5T_NATIVE_INT16, &dims);
        ASSERT_EQ(dims, (std::vector<hsize_t>{b.frames, b.channels}));
        const auto v = volts.Data<double>(b.name, H5T_NATIVE_DOUBLE, &dims);
        // A start of 0.010 s at 1000 S/s drops the first 10 frames of each board, leaving 140 and
        // 65. This has to stop the test, as the loop below indexes the values by these sizes.
        ASSERT_EQ(dims, (std::vector<hsize_t>{b.frames - 10, b.channels}));
        for (std::uint64_t frame = 0; frame < b.frames; ++frame) {
            for (unsigned ch = 0; ch < b.channels; ++ch) {
                ASSERT_EQ(c[frame * b.channels + ch], FixtureSample(b.board, ch, frame));
                if (frame >= 10) {
                    // Row 0 of the volts is frame 10 of the recording, hence the shifted index on
                    // the left and the unshifted frame on the right.
                    ASSERT_DOUBLE_EQ(v[(frame - 10) * b.channels + ch],
                                     FixtureSample(b.board, ch, frame) * b.range / 8192);
                }
            }
        }
        EXPECT_EQ(counts.Number(b.name, "sample_rate"), 1000);
        EXPECT_EQ(counts.Number(b.name, "range_volts"), b.range);
        // 8192 is a power of two, so these quotients are exact in a double and can be compared for
        // equality.
        EXPECT_EQ(counts.Number(b.name, "volts_per_count"), b.range / 8192);
        // Tells a reader of the file where the window began, which the dataset itself cannot show
        // since its rows count from 0.
        EXPECT_EQ(volts.Number(b.name, "first_frame"), 10);
        EXPECT_EQ(counts.Texts(b.name, "channel_names"), b.names);
        EXPECT_EQ(counts.Texts(b.name, "units"), std::vector<std::string>{"counts"});
        EXPECT_EQ(volts.Texts(b.name, "units"), std::vector<std::string>{"V"});
        EXPECT_EQ(counts.Texts(b.name, "start_time"),
                  std::vector<std::string>{"2026-12-24T03:40:00Z"});
    }
    EXPECT_EQ(counts.Texts("/", "source_files"), paths_);

    const std::string python = PythonWith("numpy, h5py");
    // The checks through the C library have all run by now. Skipping leaves out just the h5py
    // part, though the whole test is then reported as skipped.
    if (python.empty()) GTEST_SKIP() << "h5py is not installed (Debian: python3-h5py)";
    // Looks at the same file as a Python user would: the shape and type h5py reports, and text
    // attributes that compare equal to Python strings. The expected samples are written out as a
    // formula, 2000 + channel * 100 + frame % 100, so this part does not lean on FixtureSample.
    const std::string script =
        "import h5py, numpy, sys\n"
        "with h5py.File(sys.argv[1], 'r') as f:\n"
        "    d = f['board2']\n"
        "    assert d.shape == (75, 2) and d.dtype == numpy.int16, (d.shape, d.dtype)\n"
        "    frame = numpy.arange(75)[:, None]; ch = numpy.arange(2)[None, :]\n"
        "    assert (d[...] == 2000 + ch * 100 + frame % 100).all()\n"
        "    assert list(d.attrs['channel_names']) == ['b2in1', 'b2in2'], "
        "d.attrs['channel_names']\n"
        "    assert list(d.attrs['inputs']) == [1, 2]\n"
        "    assert d.attrs['volts_per_count'] == 10 / 8192\n"
        "    assert d.attrs['start_time'] == '2026-12-24T03:40:00Z', d.attrs['start_time']\n";
    // The stream is a temporary, destroyed at the end of the statement, so the script is flushed
    // and closed before Python opens it.
    std::ofstream(Path("check.py")) << script;
    const std::string command = python + " " + Path("check.py") + " " + Path("counts.h5");
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Outputs that are not regular files are written in place and never replaced; "-" is
// standard output, never a file of that name; a symlink's target is written, the link kept.
TEST_F(ReadTest, OutputsThatAreNoRegularFileAreWrittenInPlace) {
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    // A device.
    auto r = Run({"export", log, "-f", "npy", "-o", "/dev/null"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    // Still a device: an export that wrote a temporary file and renamed it over the output would
    // have put a regular file here if it had the rights to.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A FIFO, read by a reader beside the tool.
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    std::string piped;
    // Opening a FIFO for reading blocks until somebody opens it for writing, and the tool's open
    // waits for a reader in turn. The two must run side by side, so the reader gets a thread.
    std::thread reader([&] { piped = ReadAll(Path("pipe")); });
    r = Run({"export", log, "--raw", "-o", Path("pipe")});
    // The reader ends when the tool closes its end. Joining before piped is looked at is needed,
    // as the other thread writes it until then.
    reader.join();
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(fs::is_fifo(Path("pipe")));
    // 200 frames and the header, the same count as through standard output and through the link
    // below.
    EXPECT_EQ(Lines(piped).size(), 201u);
    // "-": standard output; no file of that name.
    r = Run({"export", log, "-o", "-"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Lines(r.out).size(), 201u);
    EXPECT_FALSE(fs::exists(Path("-")));
    // A symlink whose target does not exist yet, relative to the link's folder.
    fs::create_directory(Path("out"));
    fs::create_symlink("out/new.csv", Path("dangling.csv"));
    r = Run({"export", log, "-o", Path("dangling.csv")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(fs::is_symlink(Path("dangling.csv")));
    // The target is created where the link points, in out, and the link is still there afterwards.
    EXPECT_EQ(Lines(ReadAll(Path("out/new.csv"))).size(), 201u);
    // HDF5 needs a file it can seek in.
    r = Run({"export", log, "-f", "hdf5", "-o", "/dev/null"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("regular file"), std::string::npos) << r.err;
}

TEST_F(ReadTest, AWriteErrorOnStandardOutputFailsEveryCommand) {
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    for (const std::string& args : std::vector<std::string>{
             "list", "info '" + log + "'", "info --json '" + log + "'", "export '" + log + "'"}) {
        SCOPED_TRACE(args);
        const std::string command =
            std::string(TARSEL_TOOL) + " " + args + " > /dev/full 2> '" + Path("err.txt") + "'";
        // Writes to /dev/full fail with the error for a full disk. Short output may sit in a
        // buffer until the end, so a tool that does not look at the result of its last flush would
        // exit with 0 here.
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not an exit code. It has to be taken apart with these
        // macros before it is compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(ReadAll(Path("err.txt")).find("No space left on device"), std::string::npos)
            << ReadAll(Path("err.txt"));
    }
}

// Binary formats are refused to a terminal (util-linux's script gives the tool one).
TEST_F(ReadTest, BinaryOutputsAreRefusedToATerminal) {
    // The option -V is one that util-linux's script knows; other programs of that name may refuse
    // it, and then the test is skipped as if there were none.
    if (std::system("script -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script (util-linux)";
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    for (const std::string args : {"export -f npy", "export -f npy -o -", "plot -o -"}) {
        SCOPED_TRACE(args);
        // script runs the tool on a pseudo-terminal. With -e it passes on the tool's exit status
        // and with -q it adds no messages of its own. The recording it would keep goes to
        // /dev/null, and what the terminal shows, standard error included, ends up in tty.txt.
        const std::string command = "script -qec \"" + std::string(TARSEL_TOOL) + " " + args +
                                    " '" + log + "'\" /dev/null > '" + Path("tty.txt") + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadAll(Path("tty.txt")).find("binary"), std::string::npos)
            << ReadAll(Path("tty.txt"));
    }
}

// A signal while gnuplot runs: the image's temporary file and the work folder go, and the
// process ends by the signal.
TEST_F(ReadTest, ASignalRemovesTheTemporaryFiles) {
    const std::string log = Path("a.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    const std::string stub = Path("slow-gnuplot");
    WriteBytes(stub, "#!/bin/sh\ntouch '" + Path("started") + "'\nexec sleep 60\n");
    fs::permissions(stub, fs::perms::owner_all);
    env_["TARSEL_GNUPLOT"] = stub;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove(Path("started"));
        // Taken after the old mark is gone, so it is the state the folder has to return to once
        // the signal has been handled.
        const std::vector<std::string> names = Names();
        ToolProcess plot({"plot", log, "-o", Path("p.png")}, env_, dir_);
        // Waits up to 6000 * 10 ms, a minute, for the mark. A signal sent earlier could arrive
        // before there was any temporary file, and the test would then pass without showing
        // anything.
        for (int i = 0; i < 6000 && !fs::exists(Path("started")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(Path("started")));
        EXPECT_EQ(Names().size(), names.size() + 2);  // the started mark and the temporary
        plot.Signal(signal);
        const ToolResult r = plot.Wait(60);
        // 128 plus the signal's number, as a shell reports a process ended by a signal: 130 for
        // SIGINT, 143 for SIGTERM and 129 for SIGHUP.
        EXPECT_EQ(r.status, 128 + signal) << Describe(r);
        fs::remove(Path("started"));
        EXPECT_EQ(Names(), names);
    }
}

// Board 1 of four channels at 1000 S/s in parts of 80 words, board 2 of two channels at
// 500 S/s in parts of 20: blocks of 20 ms on both.
class TwoRatesTest : public ReadTest {
protected:
    void SetUp() override {
        ReadTest::SetUp();
        log_ = Path("rates.tlog");
        // Ten blocks of 80 + 20 words. Board 1 has 800 words, 200 frames at 1000 S/s; board 2 has
        // 200 words, 100 frames at 500 S/s; both last 0.2 s. No sidecar is written here, as the
        // tests on assumed values need the log without one.
        WriteLogFile(log_, FixtureHeader(1000, 4, 5, 0), TwoBoardStream(4, 2, 80, 20, 0, 10));
    }
    void WriteSidecar() {
        auto a = MakeBoard(1, {0, 1, 2, 3}, 5, 80);
        auto b = MakeBoard(2, {0, 1}, 2.5, 20);
        // MakeBoard gives both boards 1000 S/s, so board 2's rate has to be set before the sidecar
        // is written.
        b.sampleRate = 500;
        sidecar::Write(log_, Sidecar({log_}, {a, b}));
    }
    std::string log_;
};

TEST_F(TwoRatesTest, EachBoardKeepsItsOwnRate) {
    WriteSidecar();
    auto r = Run({"info", log_});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("+/-5 V, 1000 S/s, 800 words, 200 frames, 0.200000 s"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("+/-2.5 V, 500 S/s, 200 words, 100 frames, 0.200000 s"), std::string::npos)
        << r.out;
    // One table cannot hold both: the message says what to do.
    for (const char* format : {"csv", "npy"}) {
        r = Run({"export", log_, "-f", format, "-o", Path("both.out")});
        // Rows of one table share one time, which boards at two rates do not have. The export
        // fails before an output appears, and the message names both ways out: a single board, or
        // HDF5.
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find("--board 1"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--format hdf5"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("both.out")));
    }
    // One board alone, on its own time axis.
    r = Run({"export", log_, "--board", "2", "--raw"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "time_s,b2in0,b2in1");
    EXPECT_EQ(lines[3], "0.004," + std::to_string(FixtureSample(2, 0, 2)) + "," +
                            std::to_string(FixtureSample(2, 1, 2)));
    // HDF5: each board whole with its rate, also from --start in seconds.
    r = Run({"export", log_, "-f", "hdf5", "--start", "0.1", "-o", Path("r.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const Hdf5File h5(Path("r.h5"));
    std::vector<hsize_t> dims;
    // The samples are not used here; the call is made for the dimensions.
    h5.Data<double>("/board1", H5T_NATIVE_DOUBLE, &dims);
    // A start of 0.1 s is a different frame on each board: 100 on board 1, leaving 100 of 200, and
    // 50 on board 2, leaving 50 of 100. Taking one frame number for both would shift the boards
    // against each other in time.
    EXPECT_EQ(dims, (std::vector<hsize_t>{100, 4}));
    h5.Data<double>("/board2", H5T_NATIVE_DOUBLE, &dims);
    EXPECT_EQ(dims, (std::vector<hsize_t>{50, 2}));
    EXPECT_EQ(h5.Number("/board2", "sample_rate"), 500);
    EXPECT_EQ(h5.Number("/board2", "first_frame"), 50);
}

// Without a sidecar, board 2's range and rate are assumed with a warning each, the options
// give them, a layout that the counters contradict is warned about, and annotate writes a
// sidecar from the options so that later reads need none.
TEST_F(TwoRatesTest, BoardTwoSettingsWithoutASidecar) {
    auto r = Run({"info", log_});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("blocks of 80 + 20 words (found from the frame counters)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("board 2's range is recorded nowhere: taken as board 1's, +/-5 V"),
              std::string::npos)
        << r.err;
    // At 500 S/s board 2's part of a block, 20 words or 10 frames, lasts the same 20 ms as board
    // 1's 80 words, or 20 frames at 1000 S/s.
    EXPECT_NE(r.err.find("board 2's sample rate is recorded nowhere: taken as 500 S/s"),
              std::string::npos)
        << r.err;

    r = Run({"export", log_, "--board", "2", "--range-b", "2.5", "--rate-b", "500"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // With both settings given there is nothing left to assume, so the warnings above have to be
    // gone.
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    char want[96];
    std::snprintf(want, sizeof want, "0.002,%.9g,%.9g", FixtureSample(2, 0, 1) * 2.5 / 8192,
                  FixtureSample(2, 1, 1) * 2.5 / 8192);
    // Index 2 is frame 1, at 1 / 500 = 0.002 s, in volts at the given 2.5 V and not at the 5 V
    // that would have been assumed.
    EXPECT_EQ(Lines(r.out).at(2), want);

    r = Run({"info", log_, "--layout", "20,20"});
    EXPECT_NE(r.err.find("--layout 20,20 does not fit the frame counters, which show blocks of "
                         "80 + 20 words"),
              std::string::npos)
        << r.err;

    // annotate records no guess.
    r = Run({"annotate", log_});
    // Where info assumes and warns, annotate refuses: an assumption written to a sidecar would
    // later be read as a recorded fact. No sidecar may exist after the refusal.
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("give --rate-b, --range-b"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sidecar::PathFor(log_)));
    r = Run({"annotate", log_, "--range-b", "2.5", "--rate-b", "500", "--inputs-b", "1,3"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto written = sidecar::Read(log_);
    // Has to stop the test when there is no sidecar, as the next lines look into it.
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->annotated);
    EXPECT_FALSE(written->wordsLost.has_value());
    // No option is given this time. The settings, the input numbers included, now come from the
    // sidecar, and the check passes although no count of lost words exists.
    r = Run({"info", "--check", log_});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("board 2:     2 channels (inputs 1,3), +/-2.5 V, 500 S/s"),
              std::string::npos)
        << r.out;
    r = Run({"annotate", log_, "--range-b", "2.5", "--rate-b", "500"});
    // A second annotate does not replace the sidecar, which might be the one the run itself wrote.
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("has a sidecar already"), std::string::npos) << r.err;
}

// What was assumed is marked as such in every output that carries it, and only that: info's
// text and JSON, the csv's first line, the HDF5 attributes. Given by the options, nothing
// is marked.
TEST_F(TwoRatesTest, AssumedValuesAreMarkedInEveryOutput) {
    auto r = Run({"info", log_});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("board 2:     2 channels, +/-5 V (assumed), 500 S/s (assumed)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("assumed:     board 2's sample_rate: 500 S/s (recorded nowhere; give "
                         "--rate-b); board 2's range_volts: +/-5 V (recorded nowhere; give "
                         "--range-b)"),
              std::string::npos)
        << r.out;
    r = Run({"info", "--json", log_});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto info = nlohmann::json::parse(r.out);
    EXPECT_EQ(info["boards"][0]["assumed"], nlohmann::json::array());
    // Two plain strings in braces make a JSON array. The list of pairs further down makes an
    // object, because each pair begins with a string.
    EXPECT_EQ(info["boards"][1]["assumed"], nlohmann::json({"sample_rate", "range_volts"}));
    EXPECT_EQ(info["layout"]["assumed"], false);
    ASSERT_EQ(info["assumed"].size(), 2u) << info["assumed"];
    EXPECT_EQ(
        info["assumed"][1],
        nlohmann::json(
            {{"board", 2}, {"name", "range_volts"}, {"value", "+/-5 V"}, {"option", "--range-b"}}));

    r = Run({"export", log_, "--board", "2"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    auto lines = Lines(r.out);
    // Searching backwards from position 0 can match at the very start and nowhere else, so the
    // result 0 means that the line begins with this text.
    EXPECT_EQ(lines.at(0).rfind("# assumed: board 2's sample_rate: 500 S/s", 0), 0u) << lines[0];
    // The line with the mark pushes the column names to index 1. In an export with nothing assumed
    // they are at index 0, as board 1's shows below.
    EXPECT_EQ(lines.at(1), "time_s,b2ch0,b2ch1");
    // Board 1's table rests on nothing assumed.
    r = Run({"export", log_, "--board", "1"});
    EXPECT_EQ(Lines(r.out).at(0), "time_s,b1ch0,b1ch1,b1ch2,b1ch3");

    r = Run({"export", log_, "-f", "hdf5", "-o", Path("guess.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    r = Run({"export", log_, "-f", "hdf5", "--range-b", "2.5", "--rate-b", "500", "-o",
             Path("given.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    {
        const Hdf5File guess(Path("guess.h5"));
        const Hdf5File given(Path("given.h5"));
        ASSERT_TRUE(guess.ok() && given.ok());
        // The volts per count are worked out from the range, so an assumed range makes them
        // assumed too, though no option sets them directly.
        EXPECT_EQ(guess.Texts("/board2", "assumed"),
                  (std::vector<std::string>{"sample_rate", "range_volts", "volts_per_count"}));
        for (const char* object : {"/", "/board1"})
            EXPECT_TRUE(guess.Texts(object, "assumed").empty());
        for (const char* object : {"/", "/board1", "/board2"}) {
            EXPECT_TRUE(given.Texts(object, "assumed").empty()) << object;
        }
    }
    r = Run({"info", "--json", "--range-b", "2.5", "--rate-b", "500", log_});
    EXPECT_EQ(nlohmann::json::parse(r.out)["assumed"], nlohmann::json::array());
}

// Words without frame counters and no sidecar: that they are one board's is assumed, as
// nothing shows a second board's blocks among them.
TEST_F(ReadTest, AOneBoardLayoutThatNothingShowsIsMarkedAssumed) {
    const std::string log = Path("real.tlog");
    // The same word 400 times: its upper half is 0 throughout, so the frame counter never moves
    // and the words tell nothing about the layout.
    WriteLogFile(log, FixtureHeader(1000, 2), std::vector<std::uint32_t>(400, 0x1234));
    auto r = Run({"info", "--json", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(nlohmann::json::parse(r.out)["layout"]["assumed"], true);
    r = Run({"info", log});
    EXPECT_NE(r.out.find("assumed:     the layout: one board (the words carry no frame counters"),
              std::string::npos)
        << r.out;
    r = Run({"info", log});
    EXPECT_NE(r.out.find("assumed:     the layout: one board (the words carry no frame counters"),
              std::string::npos)
        << r.out;
    r = Run({"export", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Lines(r.out).at(0).rfind("# assumed: the layout: one board", 0), 0u) << r.out;
    r = Run({"export", log, "-f", "hdf5", "-o", Path("real.h5")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // The layout concerns the whole file, so its mark is on the root and not on a board's dataset.
    EXPECT_EQ(Hdf5File(Path("real.h5")).Texts("/", "assumed"), std::vector<std::string>{"layout"});

    // Counters that run on as one board's show the layout: nothing is assumed.
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    r = Run({"export", log});
    EXPECT_EQ(Lines(r.out).at(0), "time_s,ch0,ch1");
}

// A sidecar that names files elsewhere (a path out of its folder, a device) is refused with
// the entry named and nothing of those files read; a sidecar that is a FIFO, or one beside
// the file read, hangs no reader. A check fails, as what the sidecar held is unknown.
TEST_F(ReadTest, ASidecarReadsNothingButItsRecordingsFiles) {
    fs::create_directory(Path("rec"));
    const std::string log = Path("rec/run.tlog");
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400));
    // Its text is no log file but holds a marker that can be searched for. If any of it turned up
    // in the tool's output, the file would have been opened and read.
    WriteBytes(Path("secret.tlog"), "SECRET-BYTES" + std::string(100, 'x'));
    for (const char* elsewhere : {"../secret.tlog", "/dev/zero", "/proc/self/mem"}) {
        SCOPED_TRACE(elsewhere);
        auto recording = Sidecar({log}, {MakeBoard(1, {0, 1}, 2.5)});
        // Goes in after the recording's own file, so the refused entry is number 1 counted from 0,
        // as the message names it.
        recording.files.push_back(elsewhere);
        sidecar::Write(log, recording);
        auto r = Run({"info", "--check", log});
        EXPECT_EQ(r.status, 1) << Describe(r);
        EXPECT_NE(r.err.find(std::string("files[1]: \"") + elsewhere +
                             "\" is not a plain file name in the sidecar's folder"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
        // info may print a line labelled signature for the log it reads. The two positions agree
        // if the first mention in both outputs is that label, or if there is none. A complaint
        // about the signature of the file named elsewhere would break this when standard output
        // has no such label.
        EXPECT_EQ((r.out + r.err).find("signature"), r.out.find("signature:")) << r.out;
        r = Run({"export", log});
        // The sidecar is set aside, not the recording: the export still writes the 200 frames of
        // run.tlog and nothing from the refused file.
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(Lines(r.out).size(), 201u);
    }
    // The regular sidecar has to go first, as mkfifo fails on a name that exists.
    fs::remove(sidecar::PathFor(log));
    ASSERT_EQ(mkfifo(sidecar::PathFor(log).c_str(), 0600), 0);
    WriteLogFile(Path("rec/other.tlog"), FixtureHeader(1000, 2), BoardStream(1, 2, 0, 40));
    // run.tlog's sidecar is a FIFO; other.tlog has none, so the folder's sidecars are looked
    // through for a chain that holds it, the FIFO among them.
    for (const std::string& file : {log, Path("rec/other.tlog")}) {
        // Nobody ever opens the FIFO for writing, so an ordinary open for reading would wait for
        // good.
        const auto r = RunTool({"info", "--check", file}, env_, dir_, 60);
        // For run.tlog the FIFO stands where its own sidecar belongs, so what was recorded is
        // unknown and the check fails. For other.tlog it is a neighbour's, and the check passes.
        EXPECT_EQ(r.status, file == log ? 1 : 0) << Describe(r);
        if (file == log) {
            EXPECT_NE(r.err.find("is a FIFO (named pipe)"), std::string::npos) << r.err;
        }
    }
}

// Every loss the sidecar records fails the check, the gaps are shown; the counter's wrap is
// said; a cut frame is counted nowhere; --json says what the text says.
TEST_F(ReadTest, InfoTellsLossesWrapsAndCutFrames) {
    const std::string log = Path("long.tlog");
    // 70,000 frames of one channel and one word of the next: the counter wraps once.
    WriteLogFile(log, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 140001));
    auto r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("frames:      70000 (and 1 word of a cut frame, not counted)"),
              std::string::npos)
        << r.out;
    // Of the 70000 frames the counters 0 to 65535 cover the first 65536. The remaining 4464 start
    // again at 0 and end at 69999 - 65536 = 4463, hence one wrap. The 140001st word begins a frame
    // that is not complete, and neither makes the check fail.
    EXPECT_NE(r.out.find("continuous, 70000 frames (counter 0 to 4463, wrapping 1 time past "
                         "65535), then 1 word of a cut frame"),
              std::string::npos)
        << r.out;
    r = Run({"info", "--json", log});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("\"frames\": 70000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"counter_wraps\": 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"cut_frame_words\": 1"), std::string::npos) << r.out;

    sidecar::Recording recording = Sidecar({log}, {MakeBoard(1, {0, 1}, 2.5)});
    sidecar::Loss gap;
    gap.kind = sidecar::kLossGap;
    gap.streamWord = 5000;
    // An index into the sidecar's list of files, counted from 0: 1 is long.1.tlog, added on the
    // next line. The text of info takes the name from there.
    gap.fileIndex = 1;
    recording.files.push_back("long.1.tlog");
    recording.losses = {gap};
    sidecar::Write(log, recording);
    r = Run({"info", "--check", log});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find("gap:         logging resumed in long.1.tlog after \"File Write too "
                         "Slow\", words lost uncounted at stream word 5000"),
              std::string::npos)
        << r.out;
    recording.losses.clear();
    recording.wordsLost = 12;
    sidecar::Write(log, recording);
    EXPECT_EQ(Run({"info", "--check", log}).status, 1);
}

// What info cannot know it says as not known, and --check fails where words may be lost
// unseen: each case one recording of 200 frames whose sidecar or words leave something out.
TEST_F(ReadTest, InfoSaysWhatItCannotKnow) {
    const std::string log = Path("info.tlog");
    const std::vector<std::uint32_t> words = BoardStream(1, 2, 0, 400);
    std::vector<std::uint32_t> wordCut = words;
    // Word 101 is the second word of frame 50, so that frame is left with 1 of its 2 words.
    wordCut.erase(wordCut.begin() + 101);
    std::vector<std::uint32_t> noCounters;
    // The product wraps at 32 bits and its upper half jumps about from word to word, so no frame
    // counter can be made out.
    for (std::uint32_t i = 0; i < 400; ++i) noCounters.push_back(i * 2654435761u);
    const std::vector<std::uint32_t> none;
    using Edit = void (*)(sidecar::Recording&);
    struct Case {
        const char* what;
        Edit edit;  // the sidecar's change; none: no sidecar
        std::uint32_t rate;
        const std::vector<std::uint32_t>* words;
        // Compared as whole lines, so a line with a word more or less does not count as found.
        std::vector<std::string> lines;
        int status;  // of info --check
    };
    // The status separates two kinds of not knowing. A sidecar without versions or start, words
    // without counters, an empty log and an external clock leave the check passing. A missing
    // count of losses from a run, or a word count that does not add up, fails it. In the case of
    // 100 words delivered, the file's 400 are 300 too many.
    const Case cases[] = {
        {"annotated afterwards",
         [](sidecar::Recording& r) {
             // Here the missing count does not fail the check: a sidecar written afterwards could
             // not have one.
             r.annotated = true;
             r.wordsLost.reset();
         },
         1000,
         &words,
         {"sidecar:     " + log + ".json (written by tarsel annotate)",
          "words lost:  (not counted: the sidecar was written afterwards)"},
         0},
        {"a run that never finished",
         [](sidecar::Recording& r) {
             // The same missing count as in the case above, but the run began and did not finish,
             // so words may be lost and the check fails.
             r.inProgress = true;
             r.wordsLost.reset();
         },
         1000,
         &words,
         {"run:         not finished (the sidecar was written as it began, and never completed: "
          "a full disk, a crash or a power cut)",
          "words lost:  not known: the run did not finish"},
         1},
        {"no count and no loss listed",
         [](sidecar::Recording& r) { r.wordsLost.reset(); },
         1000,
         &words,
         {"words lost:  not known (the words of the losses could not be counted)"},
         1},
        {"no versions, no start",
         [](sidecar::Recording& r) {
             r.startTime.clear();
             r.toolVersion.clear();
             r.driverVersion.clear();
         },
         1000,
         &words,
         {"started:     (unknown)", "written by:  tarsel (unknown), driver (unknown)"},
         0},
        {"more words than were delivered",
         [](sidecar::Recording& r) { r.wordsDelivered = 100; },
         1000,
         &words,
         {"word check:  the files hold 400 words, 300 more than were delivered"},
         1},
        {"no frame counters",
         nullptr,
         1000,
         &noCounters,
         {"frame check: no frame counters (not data of a simulated board)"},
         0},
        {"no words", nullptr, 1000, &none, {"frame check: no words"}, 0},
        {"a word lost within a frame",
         nullptr,
         1000,
         &wordCut,
         {"frame check: GAP at word 101 of " + log +
          ": frame 50 has 1 of 2 words; 1 fault, 1 word of frames missing"},
         1},
        {"an external clock",
         nullptr,
         1,
         &words,
         {"sample rate: 1 S/s per channel (the board records 1 when it runs on an external "
          "clock)"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the cases that have no sidecar would read the one left by the case before
        // them.
        fs::remove(sidecar::PathFor(log));
        WriteLogFile(log, FixtureHeader(c.rate, 2), *c.words);
        if (c.edit != nullptr) {
            sidecar::Recording recording = Sidecar({log}, {MakeBoard(1, {0, 1}, 2.5)});
            // Set before the edit, so a case starts from a sidecar that says nothing was lost and
            // takes away just what it is about.
            recording.wordsLost = 0;
            c.edit(recording);
            sidecar::Write(log, recording);
        }
        const auto r = Run({"info", "--check", log});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        const std::vector<std::string> lines = Lines(r.out);
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                                << r.out;
        }
    }
}

// Three files of exactly 65,536 frames: given out of order, the counters run on across
// every join, and only the sidecar's list of files shows it. A later file given alone says
// whose chain it belongs to.
TEST_F(ReadTest, TheSidecarsFileListShowsTheChainsOrder) {
    // With one channel a word is a frame, so each file holds one full period of the 16-bit
    // counter, starts at 0 and ends at 65535. Whatever their order, the next file seems to go on
    // where the last one ended.
    const auto paths = WriteChain("wrap", FixtureHeader(1000, 1), BoardStream(1, 1, 0, 3 * 65536),
                                  {65536, 65536, 65536});
    sidecar::Write(paths[0], Sidecar(paths, {MakeBoard(1, {0}, 2.5)}));
    auto r = Run({"info", "--check", paths[0], paths[2], paths[1]});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("the files are not given in the recording's order"), std::string::npos)
        << r.err;
    EXPECT_EQ(Run({"info", "--check", paths[0], paths[1], paths[2]}).status, 0);

    // The file has no sidecar of its own, but the one beside the first file lists it. From there
    // come its place in the chain and the column name in0.
    r = Run({"info", paths[1]});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("part of:     file 2 of 3 of the recording of " + paths[0]),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("columns:     in0"), std::string::npos) << r.out;
}

// A file with a sidecar of its own begins a recording: given after another file, its
// sidecar (and what it records lost) would go unread, so the check fails, however well the
// counters run on across the join.
TEST_F(ReadTest, AFileWithASidecarOfItsOwnGivenAfterAnotherFailsTheCheck) {
    const auto paths =
        WriteChain("two", FixtureHeader(1000, 2), BoardStream(1, 2, 0, 400), {200, 200});
    // Names the second file alone, as the start of a recording of its own, although its words go
    // on from the first file's without a break.
    sidecar::Recording second = Sidecar({paths[1]}, {MakeBoard(1, {0, 1}, 2.5)});
    second.wordsLost = 100;
    sidecar::Write(paths[1], second);
    // Given alone, its sidecar is read and the 100 lost words fail the check. The run below gives
    // the first file before it and has to fail as well, by the warning about the second sidecar.
    EXPECT_EQ(Run({"info", "--check", paths[1]}).status, 1);
    const auto r = Run({"info", "--check", paths[0], paths[1]});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find(paths[1] + " has a sidecar of its own, so it begins a recording"),
              std::string::npos)
        << r.err;
}

// The plot's time axis runs from the recording's start, and a long window has one slice
// per pixel column, each with the slice's true lowest and highest sample.
TEST_F(ReadTest, PlotAxisFromTheRecordingsStartAndOneSlicePerPixel) {
    const std::string log = Path("saw.tlog");
    // A sawtooth of 100 frames from -50 to 49, 200,000 frames.
    std::vector<std::uint32_t> words;
    for (std::uint64_t f = 0; f < 200000; ++f) {
        // The samples repeat every 100 frames, so any stretch of 100 frames or more holds both -50
        // and 49, wherever it begins.
        words.push_back(Word(f, static_cast<std::int16_t>(static_cast<int>(f % 100) - 50)));
    }
    WriteLogFile(log, FixtureHeader(1000, 1), words);
    // gnuplot's stand-in keeps the script and the data and makes an image.
    const std::string stub = Path("keep-gnuplot");
    // Copies the script, given as the first argument, and the data file beside it into the test's
    // folder, where they can be read after the tool has ended. It then takes the image's name from
    // the script's set output line and writes a few bytes there, so that the tool finds an image.
    WriteBytes(stub, "#!/bin/sh\ncp \"$1\" '" + Path("seen.gp") +
                         "'\ncp \"$(dirname \"$1\")/samples1.dat\" '" + Path("seen.dat") +
                         "'\nout=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" \"$1\")\n"
                         "printf PNG > \"$out\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    env_["TARSEL_GNUPLOT"] = stub;
    auto r = Run({"plot", log, "--raw", "--start", "10", "--length", "189.9", "-o", Path("p.png")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string script = ReadAll(Path("seen.gp"));
    // The window starts at frame 10000 and has 189900 frames, so the last is 199899, at 199.899 s.
    // The axis counts from the start of the recording and not of the window, or it would begin at
    // 0.
    EXPECT_NE(script.find("set xrange [10:199.899]"), std::string::npos) << script;
    // The doubled apostrophe is how gnuplot writes one inside a text in single quotes.
    EXPECT_NE(script.find("time from the recording''s start (s)"), std::string::npos) << script;
    const auto rows = Lines(ReadAll(Path("seen.dat")));
    EXPECT_GE(rows.size(), 1000u);
    // The bound is 1094.6, so at most 1094 rows for 189900 frames. Shared out evenly that is at
    // least 173 frames to a slice, more than one tooth, which is why each row can be asked for
    // both extremes.
    EXPECT_LE(rows.size(), 1200u - 17 * 6.2);
    for (const std::string& row : rows) {
        double time = 0, low = 0, high = 0;
        ASSERT_EQ(std::sscanf(row.c_str(), "%lf %lf %lf", &time, &low, &high), 3) << row;
        // Compared exactly, as --raw gives whole counts. A slice that picked or averaged samples
        // instead of taking the lowest and highest would miss -50 or 49 in some row.
        ASSERT_EQ(low, -50) << row;
        ASSERT_EQ(high, 49) << row;
    }
}

}  // namespace
}  // namespace tarsel::test
