// What the readers take from a recording they are given: a sidecar whose every value is
// checked, with the entry that is wrong named; a sidecar that names only plain files of
// its own folder, never a path elsewhere, a device or a FIFO; and files that are never
// opened when they could block the reader. On every target, Windows included.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "log_fixture.h"
#include "readers/recording.h"
#include "readers/sidecar.h"
#include "test_support.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A sidecar of two boards and two files as the stream writes it, with one loss of each kind
// that it writes and the keys that later versions add.
json SoundSidecar() {
    return json::parse(R"({
        "format_version": 1,
        "boards": [
            {"number": 1, "subsystem_id": 4660, "model": "AI-4", "inputs": [0, 2],
             "range_volts": 2.5, "sample_rate": 1000, "block_words": 64},
            {"number": 2, "subsystem_id": 4660, "model": "AI-4", "inputs": [1],
             "range_volts": 10, "sample_rate": 1000, "block_words": 32}],
        "files": ["run.tlog", "run.1.tlog"],
        "start_time": "2026-12-24T03:40:00Z", "tool_version": "0.1.0", "driver_version": "0.1.0",
        "words_lost": 0, "words_delivered": 960,
        "losses": [
            {"kind": "overflow", "words": null, "stream_word": 12, "time": "", "board": 2},
            {"kind": "gap", "words": null, "stream_word": 900, "time": "", "file_index": 1},
            {"kind": "driver_report", "words": 64, "stream_word": 64, "time": "",
             "message": "Wait And Transfer - DMA Timeout ", "code": -5}],
        "interrupted": {"signal": "SIGINT", "requested": {"seconds": 2.5}},
        "running": true, "a_later_key": {"of": ["any", "kind"]}
    })");
}

TEST(SidecarParseTest, TheStreamsSidecarWithKeysOfLaterVersionsIsRead) {
    const sidecar::Recording r = sidecar::Parse(SoundSidecar().dump());
    ASSERT_EQ(r.boards.size(), 2u);
    EXPECT_EQ(r.boards[0].inputs, (std::vector<unsigned>{0, 2}));
    EXPECT_EQ(r.boards[1].blockWords, 32u);
    EXPECT_EQ(r.files, (std::vector<std::string>{"run.tlog", "run.1.tlog"}));
    ASSERT_EQ(r.losses.size(), 3u);
    EXPECT_EQ(r.losses[0].words, 0u);  // null: not counted
    EXPECT_EQ(r.losses[2].code, -5);
    EXPECT_EQ(r.interrupted->amount, 2.5);
}

// Each value that is not what the tool writes is refused with its entry named, whatever
// its type: nothing is taken from a number out of range (a negative count would wrap, a
// huge double would not fit), and no name leads out of the sidecar's folder.
TEST(SidecarParseTest, EveryValueIsCheckedAndTheWrongEntryNamed) {
    struct Case {
        const char* pointer;  // JSON pointer of the value replaced
        json value;
        const char* message;
    };
    const Case cases[] = {
        {"/boards", json::array(), "\"boards\" must list one or two boards"},
        {"/boards/0/inputs", json::array({0, 1, 7}),
         "boards[0].inputs[2]: 7 is not a whole number from 0 to 3"},
        {"/boards/0/inputs", json::array({1, 1}), "boards[0].inputs[1]: input 1 is named twice"},
        {"/boards/0/inputs", json::array({0, 1, 2, 3, 0}), "boards[0].inputs: [0,1,2,3,0] is not"},
        {"/boards/1/inputs", "0,1", "boards[1].inputs: \"0,1\" is not a list"},
        {"/boards/0/range_volts", 7, "boards[0].range_volts: 7 is not 2.5, 5 or 10"},
        {"/boards/1/range_volts", "10", "boards[1].range_volts: \"10\" is not 2.5, 5 or 10"},
        {"/boards/0/sample_rate", "fast", "boards[0].sample_rate: \"fast\" is not a number"},
        {"/boards/0/sample_rate", -1000, "boards[0].sample_rate: -1000 is not a number from 0"},
        {"/boards/0/number", 1e300, "boards[0].number: 1e+300 is not a whole number from 0 to 10"},
        {"/boards/1/block_words", -5, "boards[1].block_words: -5 is not a whole number"},
        {"/boards/1/block_words", 0, "boards[1].block_words: missing"},
        {"/boards/0/block_words", 2000000, "boards[0].block_words: 2000000 is not"},
        {"/boards/0/subsystem_id", 4294967296.0, "boards[0].subsystem_id: 4294967296.0 is not"},
        {"/boards/0/model", 5, "boards[0].model: 5 is not a text"},
        {"/files/1", "../../../../etc/passwd",
         "files[1]: \"../../../../etc/passwd\" is not a plain"},
        {"/files/1", "/proc/self/mem", "files[1]: \"/proc/self/mem\" is not a plain file name"},
        {"/files/1", "/dev/zero", "files[1]: \"/dev/zero\" is not a plain file name"},
        {"/files/1", "..", "files[1]: \"..\" is not a plain file name"},
        {"/files/1", "sub\\run.1.tlog", "files[1]: \"sub\\\\run.1.tlog\" is not a plain"},
        {"/files/1", "C:run.1.tlog", "files[1]: \"C:run.1.tlog\" is not a plain file name"},
        {"/files/1", std::string("run\0.tlog", 9), "files[1]: \"run\\u0000.tlog\" is not a plain"},
        {"/files/1", "", "files[1]: \"\" is not a plain file name"},
        // Names that Windows opens as devices in any folder, or as another file.
        {"/files/1", "NUL", "files[1]: \"NUL\" is not a plain file name"},
        {"/files/1", "con.tlog", "files[1]: \"con.tlog\" is not a plain file name"},
        {"/files/1", "COM1.tlog", "files[1]: \"COM1.tlog\" is not a plain file name"},
        {"/files/1", "run.1.tlog.", "files[1]: \"run.1.tlog.\" is not a plain file name"},
        {"/files/0", 3, "files[0]: 3 is not a plain file name"},
        {"/words_lost", -1, "words_lost: -1 is not a whole number from 0"},
        {"/words_delivered", 3.5, "words_delivered: 3.5 is not a whole number"},
        {"/losses/0", "overflow", "losses[0]: \"overflow\" is not an object"},
        {"/losses/0/kind", nullptr, "losses[0]: a loss without its \"kind\""},
        {"/losses/1/words", -64, "losses[1].words: -64 is not a whole number"},
        {"/losses/0/board", 3, "losses[0].board: 3 is not a whole number from 1 to 2"},
        {"/losses/1/file_index", 70000, "losses[1].file_index: 70000 is not"},
        {"/losses/2/code", 1e10, "losses[2].code: 10000000000.0 is not a driver's code"},
        {"/losses/2/message", json::object(), "losses[2].message: {} is not a text"},
        {"/interrupted/requested/seconds", "2", "interrupted.requested.seconds: \"2\" is not"},
        {"/annotated", "yes", "annotated: \"yes\" is not true or false"},
        {"/format_version", 3, "written in a newer format (3)"},
        {"/format_version", 1.5, "format_version: 1.5 is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        json document = SoundSidecar();
        document[json::json_pointer(c.pointer)] = c.value;
        try {
            sidecar::Parse(document.dump());
            ADD_FAILURE() << "read as sound";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(SidecarParseTest, DeeplyNestedDocumentsAreRefusedWithoutRecursion) {
    for (const std::size_t depth : {17u, 100000u}) {
        const std::string text =
            "{\"boards\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
        try {
            sidecar::Parse(text);
            ADD_FAILURE() << depth;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("nested deeper than 16 levels"),
                      std::string::npos)
                << error.what();
        }
    }
}

class SidecarFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tarsel-recording-" + std::string(info->name()) + "-" + ProcessTag());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "rec");
        fs::create_directories(dir_ / "elsewhere");
        first_ = Path("rec/run.tlog");
        WriteLogFile(first_, FixtureHeader(1000, 2), BoardStream(1, 2, 0, 200));
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // The first file's sidecar, naming it and then the names given.
    void WriteSidecar(const std::vector<std::string>& later) const {
        json document = SoundSidecar();
        document["boards"].erase(1);
        document["boards"][0]["block_words"] = 0;
        document["files"] = json::array({"run.tlog"});
        for (const std::string& name : later) document["files"].push_back(name);
        document.erase("losses");
        document.erase("words_delivered");
        WriteBytes(sidecar::PathFor(first_), document.dump());
    }

    static std::string All(const std::vector<std::string>& texts) {
        std::string all;
        for (const std::string& text : texts) all += text + "\n";
        return all;
    }

    fs::path dir_;
    std::string first_;
};

// A later file of the chain that is no regular file beside the sidecar is never opened: the
// chain ends before it, and a check fails naming the entry.
TEST_F(SidecarFilesTest, OnlyRegularFilesBesideTheSidecarAreOpened) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* message;
    };
    std::vector<Case> cases = {
        {"sub.tlog", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
#if !defined(_WIN32)
        {"fifo.tlog", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is a FIFO (named pipe), not a file"},
        {"zero.tlog", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "a link that leads out of its folder (to /dev/zero)"},
        {"out.tlog",
         [this](const std::string& p) {
             WriteLogFile(Path("elsewhere/out.tlog"), FixtureHeader(1000, 2),
                          BoardStream(1, 2, 100, 200));
             fs::create_symlink("../elsewhere/out.tlog", p);
         },
         "a link that leads out of its folder"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / "rec" / c.name).string();
        c.make(path);
        WriteSidecar({c.name});
        const recording::Source source = recording::Open({first_});
        EXPECT_EQ(source.chain->size(), 1u);
        ASSERT_EQ(source.problems.size(), 1u) << All(source.problems);
        EXPECT_NE(source.problems[0].find("names as files[1] " + path + ", which is"),
                  std::string::npos)
            << source.problems[0];
        EXPECT_NE(source.problems[0].find(c.message), std::string::npos) << source.problems[0];
    }
#if !defined(_WIN32)
    // A link to a file beside it is one of the recording's files.
    WriteLogFile(Path("rec/run.1.tlog"), FixtureHeader(1000, 2), BoardStream(1, 2, 100, 200));
    fs::create_symlink("run.1.tlog", Path("rec/link.tlog"));
    WriteSidecar({"link.tlog"});
    const recording::Source linked = recording::Open({first_});
    EXPECT_EQ(linked.chain->size(), 2u);
    EXPECT_TRUE(linked.problems.empty()) << All(linked.problems);
#endif
}

// A sidecar that cannot be read leaves the log file readable, and fails a check: what it
// recorded (losses above all) is unknown.
TEST_F(SidecarFilesTest, ASidecarThatCannotBeReadIsAProblem) {
    std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[this] { WriteSidecar({"../elsewhere/out.tlog"}); },
         "files[1]: \"../elsewhere/out.tlog\" is not a plain file name"},
        {[this] { WriteBytes(sidecar::PathFor(first_), std::string(5000, '[')); },
         "nested deeper than 16 levels"},
        {[this] { fs::create_directory(sidecar::PathFor(first_)); }, "is a directory"},
#if !defined(_WIN32)
        // A file elsewhere, whose first bytes a parse error would show.
        {[this] {
             WriteBytes(Path("elsewhere/secret"), "SECRET");
             fs::create_symlink("../elsewhere/secret", sidecar::PathFor(first_));
         },
         "is a link that leads out of its folder"},
        // A FIFO would hang the open for ever.
        {[this] { ASSERT_EQ(mkfifo(sidecar::PathFor(first_).c_str(), 0600), 0); },
         "is a FIFO (named pipe)"},
#endif
    };
    for (const auto& [make, message] : cases) {
        SCOPED_TRACE(message);
        fs::remove_all(sidecar::PathFor(first_));
        make();
        const recording::Source source = recording::Open({first_});
        EXPECT_FALSE(source.sidecar.has_value());
        EXPECT_EQ(source.chain->words(), 200u);
        ASSERT_EQ(source.problems.size(), 1u) << All(source.problems);
        EXPECT_NE(source.problems[0].find("the sidecar " + sidecar::PathFor(first_)),
                  std::string::npos)
            << source.problems[0];
        EXPECT_NE(source.problems[0].find(message), std::string::npos) << source.problems[0];
        EXPECT_EQ(source.problems[0].find("SECRET"), std::string::npos) << source.problems[0];
    }
}

}  // namespace
}  // namespace tarsel::test
