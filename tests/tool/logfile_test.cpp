// The log-file library: header decoding, two-board layouts found from the frame counters,
// one board's frames read out of interleaved blocks and across the files of a chain, files
// cut in a word, sample windows and the .npy header.
#include "readers/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "readers/samples.h"
#include "stream_check.h"
#include "test_support.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using logfile::Layout;
using logfile::LogFile;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tarsel-logfile-" + std::string(info->name()) + "-" + tarsel::test::ProcessTag());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(LogFileTest, HeaderWordsAreReadInFileOrderLittleEndian) {
    // The ten words 0x000EADE0, 100000, 3, 14, 2, 500, 0, 1, 1, 0 as bytes on disk.
    // clang-format off
    const unsigned char bytes[40] = {
        0xE0, 0xAD, 0x0E, 0,  0xA0, 0x86, 0x01, 0,  3, 0, 0, 0,  14, 0, 0, 0,  2, 0, 0, 0,
        0xF4, 0x01, 0,    0,  0,    0,    0,    0,  1, 0, 0, 0,  1,  0, 0, 0,  0, 0, 0, 0,
    };
    // clang-format on
    WriteBytes(Path("h.tlog"), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) +
                                   std::string("\x01\x00\x02\x00", 4));
    const LogFile file(Path("h.tlog"));
    const logfile::Header& h = file.header();
    EXPECT_EQ(h.sampleRate, 100000u);
    EXPECT_EQ(h.channelCount, 3u);
    EXPECT_EQ(h.sampleBits, 14u);
    EXPECT_DOUBLE_EQ(h.RangeVolts(), 2.5);
    EXPECT_EQ(h.controlBit6, 1u);
    EXPECT_EQ(h.dataModeBit, 1u);
    ASSERT_EQ(file.words(), 1u);
    std::uint32_t word = 0;
    file.Read(0, 1, &word);
    EXPECT_EQ(word, 0x00020001u);
    EXPECT_EQ(logfile::SampleOf(0xFFFFE000u), -8192);
    EXPECT_DOUBLE_EQ(logfile::Volts(-8192, 2.5), -2.5);
}

struct LayoutCase {
    const char* name;
    unsigned channelsA;
    unsigned channelsB;
    std::uint32_t countA;
    std::uint32_t countB;
    std::uint64_t firstB;  // the second board's first frame (the first board's is 0)
};

TEST_F(LogFileTest, TwoBoardLayoutIsFoundFromTheFrameCounters) {
    const LayoutCase cases[] = {
        // Both boards started together with parts of equal length: the second board's
        // counter runs straight into the first board's next part.
        {"in step, equal parts", 4, 4, 1024, 1024, 0},
        {"in step, two channels in half the words", 4, 2, 1024, 512, 0},
        {"second board three frames behind", 4, 4, 1024, 1024, 3},
        {"second board ahead, longer part", 2, 4, 512, 2048, 7},
        {"parts that end inside a frame", 3, 3, 1000, 1000, 1},
        {"one channel each", 1, 1, 256, 256, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("two.tlog");
        WriteLogFile(path, FixtureHeader(1000, c.channelsA),
                     TwoBoardStream(c.channelsA, c.channelsB, c.countA, c.countB, c.firstB, 8));
        const LogFile file(path);
        const auto layout = logfile::DetectTwoBoards(file, c.channelsA);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->countA, c.countA);
        EXPECT_EQ(layout->countB, c.countB);
        EXPECT_EQ(layout->channelsB, c.channelsB);
    }
}

// The start of the file damaged as a failed transfer or an overflowing buffer leaves it:
// the layout is found from where the counters run on, its blocks still counted from the
// file's start.
TEST_F(LogFileTest, TwoBoardLayoutIsFoundPastADamagedStart) {
    struct Case {
        const char* name;
        LayoutCase layout;
        void (*damage)(std::vector<std::uint32_t>& words, const LayoutCase& c);
    };
    const Case cases[] = {
        {"a first block of zeros",
         {"", 4, 2, 1024, 512, 3},
         [](auto& w, const LayoutCase& c) { std::fill_n(w.begin(), c.countA + c.countB, 0u); }},
        {"the second board's first part zeros",
         {"", 4, 4, 1024, 1024, 0},
         [](auto& w, const LayoutCase& c) { std::fill_n(w.begin() + c.countA, c.countB, 0u); }},
        {"the first board's buffer lost frames in its first part",
         {"", 3, 3, 1200, 1200, 5},
         [](auto& w, const LayoutCase& c) {
             // Every word of the first board from its third frame on is 40 frames later.
             for (std::size_t i = 0; i < w.size(); ++i) {
                 if (i % (c.countA + c.countB) < c.countA && i >= 9) w[i] += 40u << 16;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LayoutCase& l = c.layout;
        auto words = TwoBoardStream(l.channelsA, l.channelsB, l.countA, l.countB, l.firstB, 12);
        c.damage(words, l);
        WriteLogFile(Path("damaged.tlog"), FixtureHeader(1000, l.channelsA), words);
        const auto layout = logfile::DetectTwoBoards(LogFile(Path("damaged.tlog")), l.channelsA);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->countA, l.countA);
        EXPECT_EQ(layout->countB, l.countB);
        EXPECT_EQ(layout->channelsB, l.channelsB);
    }
}

TEST_F(LogFileTest, OneBoardStreamsHaveNoTwoBoardLayout) {
    auto words = BoardStream(1, 4, 0, 4 * 5000);
    WriteLogFile(Path("one.tlog"), FixtureHeader(1000, 4), words);
    EXPECT_FALSE(logfile::DetectTwoBoards(LogFile(Path("one.tlog")), 4).has_value());

    // A gap in one board's stream is a gap, not a second board.
    words.erase(words.begin() + 4000, words.begin() + 4400);
    WriteLogFile(Path("gap.tlog"), FixtureHeader(1000, 4), words);
    EXPECT_FALSE(logfile::DetectTwoBoards(LogFile(Path("gap.tlog")), 4).has_value());
}

// Real boards' bits 16-31 are no frame counter. Whatever they hold, the decision takes the
// frame-counter rule's bounded sample however long the file, and finds no second board.
TEST_F(LogFileTest, WordsWithoutCountersAreToldApartWithinABoundedRead) {
    struct Case {
        const char* name;
        std::uint32_t (*upper)(std::uint64_t word, unsigned channels, std::mt19937& random);
    };
    const Case cases[] = {
        {"random", [](std::uint64_t, unsigned,
                      std::mt19937& r) { return static_cast<std::uint32_t>(r() & 0xFFFFu); }},
        {"channel tag in bits 16-17",
         [](std::uint64_t i, unsigned channels, std::mt19937&) {
             return static_cast<std::uint32_t>(i % channels);
         }},
        {"zero", [](std::uint64_t, unsigned, std::mt19937&) { return 0u; }},
        {"sign extension",
         [](std::uint64_t i, unsigned, std::mt19937&) { return i % 7 < 3 ? 0xFFFFu : 0u; }},
    };
    constexpr std::size_t kWords = 1u << 18;
    for (const Case& c : cases) {
        for (unsigned channels = 1; channels <= 4; ++channels) {
            SCOPED_TRACE(std::string(c.name) + ", channels " + std::to_string(channels));
            std::mt19937 random(channels);
            std::vector<std::uint32_t> words(kWords);
            for (std::size_t i = 0; i < kWords; ++i) {
                words[i] =
                    c.upper(i, channels, random) << 16 | static_cast<std::uint32_t>(i * 37 % 16384);
            }
            WriteLogFile(Path("real.tlog"), FixtureHeader(1000, channels), words);
            const LogFile file(Path("real.tlog"));
            EXPECT_FALSE(logfile::DetectTwoBoards(file, channels).has_value());
            // The rule's sample, and a few thousand words of the start.
            EXPECT_LE(file.wordsRead(), stream::kSampleWindows * stream::kWindowWords + 16384);
        }
    }
}

// Blocks of 30 words of a three-channel board and 10 of a two-channel one.
Layout ThirtyAndTen() {
    Layout layout;
    layout.countA = 30;
    layout.countB = 10;
    layout.channelsA = 3;
    layout.channelsB = 2;
    return layout;
}

TEST_F(LogFileTest, RowsPairEachBoardsFramesAcrossBlockBoundaries) {
    // Parts of 30 and 10 words: the first board's frames (3 channels) straddle blocks.
    const std::string path = Path("rows.tlog");
    WriteLogFile(path, FixtureHeader(1000, 3), TwoBoardStream(3, 2, 30, 10, 0, 12));
    const logfile::Chain file({path});
    const Layout layout = ThirtyAndTen();
    EXPECT_EQ(logfile::BoardFrames(layout, 0, file), 120u);
    EXPECT_EQ(logfile::BoardFrames(layout, 1, file), 60u);
    ASSERT_EQ(logfile::CommonFrames(file, layout), 60u);

    logfile::RowReader rows(file, layout, {7, 50});
    ASSERT_EQ(rows.columns(), 5u);
    std::int16_t samples[5];
    for (std::uint64_t frame = 7; frame < 57; ++frame) {
        ASSERT_TRUE(rows.Next(samples)) << frame;
        for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(samples[c], FixtureSample(1, c, frame));
        for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(samples[3 + c], FixtureSample(2, c, frame));
    }
    EXPECT_FALSE(rows.Next(samples));
}

// A two-board recording of 12 blocks of 30 + 10 words cut into files of 5, 4 and 3 blocks,
// as the driver moves on to the next file between blocks. The first board's frames (3
// channels) straddle the files.
TEST_F(LogFileTest, RowsRunOnAcrossTheFilesOfAChain) {
    const auto words = TwoBoardStream(3, 2, 30, 10, 0, 12);
    const std::vector<std::size_t> blocks = {5, 4, 3};
    std::vector<std::string> paths;
    std::size_t at = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        paths.push_back(Path("part" + std::to_string(k) + ".tlog"));
        const std::size_t n = blocks[k] * 40;
        WriteLogFile(paths.back(), FixtureHeader(1000, 3),
                     {words.begin() + static_cast<std::ptrdiff_t>(at),
                      words.begin() + static_cast<std::ptrdiff_t>(at + n)});
        at += n;
    }
    const logfile::Chain chain(paths);
    const Layout layout = ThirtyAndTen();
    EXPECT_EQ(chain.words(), words.size());
    ASSERT_EQ(logfile::CommonFrames(chain, layout), 60u);

    // From frame 45 (in the first file) to the end, through both joins.
    logfile::RowReader rows(chain, layout, {45, 15});
    std::int16_t samples[5];
    for (std::uint64_t frame = 45; frame < 60; ++frame) {
        ASSERT_TRUE(rows.Next(samples)) << frame;
        for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(samples[c], FixtureSample(1, c, frame));
        for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(samples[3 + c], FixtureSample(2, c, frame));
    }
    EXPECT_FALSE(rows.Next(samples));

    // Started in the last file: the files before it are skipped.
    logfile::BoardReader second(chain, layout, 1, 100);
    std::uint32_t word = 0;
    ASSERT_EQ(second.Next(&word, 1), 1u);
    EXPECT_EQ(stream::FrameOf(word), 50u);
}

TEST_F(LogFileTest, FilesThatDoNotGoOnFromTheFirstAreRefused) {
    WriteLogFile(Path("a.tlog"), FixtureHeader(1000, 2), BoardStream(1, 2, 0, 40));
    WriteLogFile(Path("rate.tlog"), FixtureHeader(2000, 2), BoardStream(1, 2, 20, 40));
    WriteLogFile(Path("channels.tlog"), FixtureHeader(1000, 3), BoardStream(1, 3, 20, 40));
    WriteLogFile(Path("range.tlog"), FixtureHeader(1000, 2, 10, 0), BoardStream(1, 2, 20, 40));
    for (const char* other : {"rate.tlog", "channels.tlog", "range.tlog"}) {
        try {
            logfile::Chain chain({Path("a.tlog"), Path(other)});
            ADD_FAILURE() << other << " was taken into the chain";
        } catch (const logfile::Error& e) {
            EXPECT_NE(std::string(e.what()).find(Path(other) + ": does not go on from"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(LogFileTest, AFileCutInAWordIsReadToItsLastWholeWord) {
    WriteLogFile(Path("cut.tlog"), FixtureHeader(1000, 2), BoardStream(1, 2, 0, 10));
    fs::resize_file(Path("cut.tlog"), fs::file_size(Path("cut.tlog")) - 1);
    const logfile::Chain chain({Path("cut.tlog")});
    EXPECT_EQ(chain.first().words(), 9u);
    EXPECT_EQ(chain.first().strayBytes(), 3u);
    ASSERT_EQ(chain.Warnings().size(), 1u);
    EXPECT_NE(chain.Warnings()[0].find("cut short 3 bytes into a sample word"), std::string::npos)
        << chain.Warnings()[0];
    // Four whole frames of two channels; the ninth word begins a fifth.
    EXPECT_EQ(logfile::CommonFrames(chain, logfile::OneBoard(2)), 4u);
    std::uint32_t words[9];
    chain.first().Read(0, 9, words);
    EXPECT_EQ(words[8], BoardStream(1, 2, 0, 10)[8]);
}

TEST_F(LogFileTest, WindowsAreCutInFramesAndClippedToTheData) {
    struct Case {
        std::uint32_t rate;
        double start;
        std::optional<double> length;
        std::uint64_t first;
        std::uint64_t count;
    };
    const Case cases[] = {
        {1000, 0, std::nullopt, 0, 5000},  // the whole file
        {1000, 1.0, 0.5, 1000, 500},
        {1000, 4.9, 1.0, 4900, 100},  // clipped at the end
        {1000, 0, 0.0001, 0, 1},      // at least one frame
        {0, 10, 20, 10, 20},          // no rate: frames
    };
    for (const auto& c : cases) {
        const auto window = logfile::ChooseWindow(c.rate, 5000, c.start, c.length);
        EXPECT_EQ(window.first, c.first) << c.start;
        EXPECT_EQ(window.count, c.count) << c.start;
    }
    EXPECT_THROW(logfile::ChooseWindow(1000, 5000, 5.0, std::nullopt), logfile::Error);
    EXPECT_THROW(logfile::ChooseWindow(1000, 0, 0, std::nullopt), logfile::Error);
}

TEST_F(LogFileTest, NpyHeaderIsPaddedToSixtyFourBytes) {
    for (const std::uint64_t rows : {std::uint64_t{1}, std::uint64_t{123456789012}}) {
        const std::string header = logfile::NpyHeader("<f8", rows, 6);
        EXPECT_EQ(header.size() % 64, 0u);
        EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        const auto length =
            static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
        EXPECT_EQ(length + 10u, header.size());
        EXPECT_EQ(header.back(), '\n');
        EXPECT_NE(header.find("'descr': '<f8', 'fortran_order': False, 'shape': (" +
                              std::to_string(rows) + ", 6), }"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tarsel::test
