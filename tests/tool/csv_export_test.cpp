// The csv export's numbers: each column's texts come from a table of its counts, made as
// the counts first come; every one of the 65,536 counts gives the text that formatting the
// number itself gives, and an export is byte for byte the rows formatted one by one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/output.h"
#include "log_fixture.h"
#include "readers/logfile.h"
#include "readers/samples.h"
#include "tool_runner.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// The text of a number formatted on its own: 9 significant digits, or the count itself.
std::string Formatted(double value) {
    char number[64];
    return {
        number,
        std::to_chars(number, number + sizeof number, value, std::chars_format::general, 9).ptr};
}
std::string Formatted(std::int16_t value) {
    char number[16];
    return {number, std::to_chars(number, number + sizeof number, value).ptr};
}

TEST(CountTextsTest, EveryCountsTextIsThatOfItsNumber) {
    struct Case {
        const char* name;
        double scale;
        bool raw;
    };
    const Case cases[] = {{"10 V", 10.0 / 8192, false},   {"5 V", 5.0 / 8192, false},
                          {"2.5 V", 2.5 / 8192, false},   {"an odd scale", 1e-7 / 3, false},
                          {"a large scale", 1e15, false}, {"raw", 1.0, true}};
    for (const Case& c : cases) {
        output::CountTexts texts(c.scale, c.raw);
        // Twice: made at the first use, copied at the second.
        for (int pass = 0; pass < 2; ++pass) {
            for (int value = -32768; value <= 32767; ++value) {
                const auto count = static_cast<std::int16_t>(value);
                char out[output::kNumberText];
                const std::string got(out, texts.Put(out, count));
                const std::string want = c.raw ? Formatted(count) : Formatted(count * c.scale);
                ASSERT_EQ(got, want) << c.name << ", count " << value << ", pass " << pass;
            }
        }
    }
}

class CsvExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarsel-csv-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Every 16-bit count in every column, across pieces of rows, at a rate whose times are long
// texts, and with no rate (frame numbers).
TEST_F(CsvExportTest, AnExportIsTheRowsFormattedOneByOne) {
    struct Case {
        const char* name;
        std::uint32_t rate, channels, rangeWhole, rangeThousandths;
        bool raw;
    };
    const Case cases[] = {{"10 V, 3 channels", 33'333, 3, 10, 0, false},
                          {"2.5 V, 4 channels", 100'000, 4, 2, 500, false},
                          {"raw", 33'333, 3, 10, 0, true},
                          {"no rate", 0, 1, 5, 0, false}};
    // Every count once in each column, shuffled, in more rows than one piece of the export.
    std::vector<std::uint32_t> words;
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t v = 0; v < 65536; ++v) words.push_back((v * 40503u + 7) & 0xFFFF);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const logfile::Header header =
            FixtureHeader(c.rate, c.channels, c.rangeWhole, c.rangeThousandths);
        const std::vector<std::uint32_t> data(words.begin(),
                                              words.end() - words.size() % c.channels);
        WriteLogFile(Path("in.tlog"), header, data);
        std::vector<std::string> args = {"export", Path("in.tlog"), "-o", Path("out.csv")};
        if (c.raw) args.push_back("--raw");
        const ToolResult r = RunTool(args, {{"TARSEL_GNUPLOT", std::nullopt}}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;

        std::string want = c.rate > 0 ? "time_s" : "frame";
        // Appended piece by piece: g++ 12 at -O3 takes a "literal" + string for an overlapping
        // copy.
        for (unsigned ch = 0; ch < c.channels; ++ch) want.append(",ch").append(std::to_string(ch));
        want += "\n";
        const double scale = (c.rangeWhole + c.rangeThousandths / 1000.0) / 8192;
        for (std::size_t frame = 0; frame < data.size() / c.channels; ++frame) {
            want += Formatted(logfile::FrameTime(frame, c.rate));
            for (unsigned ch = 0; ch < c.channels; ++ch) {
                const auto count = static_cast<std::int16_t>(data[frame * c.channels + ch]);
                want += ',';
                want += c.raw ? Formatted(count) : Formatted(count * scale);
            }
            want += "\n";
        }
        std::ifstream in(Path("out.csv"), std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        // Comment lines first (what the columns rest on that nothing records), then the table.
        std::string got = read.str();
        while (got.starts_with("#")) got.erase(0, got.find('\n') + 1);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the export differs from the rows formatted one by one";
    }
}

}  // namespace
}  // namespace tarsel::test
