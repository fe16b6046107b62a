// The readers' bulk loops against the word-by-word reading they replace: samples out of
// whole buffers of words (phases, joins inside a frame, two boards, 1 to 4 channels),
// volts of whole runs of rows, and the plot's bands measured on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "readers/logfile.h"
#include "readers/samples.h"
#include "test_support.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using logfile::Layout;

// A recording of words whose samples take every 16-bit value in a shuffled order, so that a
// sign or a byte taken from the wrong place shows, long enough to cross the readers'
// buffers many times over.
struct Recording {
    Layout layout;
    std::vector<std::uint32_t> words;    // the stream, every file of it in turn
    std::vector<std::size_t> fileWords;  // words of each file
};

struct Case {
    const char* name;
    unsigned channelsA;
    unsigned channelsB;  // 0: one board
    std::uint32_t countA;
    std::uint32_t countB;
    std::uint64_t phase;                 // words before board 1's first whole frame
    std::vector<std::size_t> fileWords;  // the chain's files; the last one takes the rest
};

Recording Make(const Case& c, std::size_t words) {
    Recording r;
    r.layout.channelsA = c.channelsA;
    r.layout.channelsB = c.channelsB;
    r.layout.countA = c.countB == 0 ? 0 : c.countA;
    r.layout.countB = c.countB;
    r.layout.phaseA = c.phase;
    std::mt19937 random(7);
    std::vector<std::uint16_t> samples(65536);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i);
    std::shuffle(samples.begin(), samples.end(), random);
    for (std::size_t i = 0; i < words; ++i) {
        r.words.push_back(static_cast<std::uint32_t>(i / 4 & 0xFFFF) << 16 |
                          samples[i % samples.size()]);
    }
    std::size_t used = 0;
    for (const std::size_t n : c.fileWords) {
        r.fileWords.push_back(n);
        used += n;
    }
    r.fileWords.push_back(words - used);
    return r;
}

// The board's word boardWord's sample, as reading one word at a time gives it.
std::int16_t Expected(const Recording& r, int board, std::uint64_t boardWord) {
    const auto at = static_cast<std::size_t>(logfile::FileIndex(r.layout, board, boardWord));
    return logfile::SampleOf(r.words[at]);
}

class SampleLoopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tarsel-loops-" + std::string(info->name()) + "-" + ProcessTag());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> Write(const Recording& r) {
        std::vector<std::string> paths;
        std::size_t at = 0;
        for (const std::size_t n : r.fileWords) {
            paths.push_back((dir_ / ("part" + std::to_string(paths.size()) + ".tlog")).string());
            WriteLogFile(paths.back(), FixtureHeader(1000, r.layout.channelsA),
                         {r.words.begin() + static_cast<std::ptrdiff_t>(at),
                          r.words.begin() + static_cast<std::ptrdiff_t>(at + n)});
            at += n;
        }
        return paths;
    }

    fs::path dir_;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"one channel", 1, 0, 0, 0, 0, {}},
        {"two channels, a frame cut at the start", 2, 0, 0, 0, 1, {}},
        {"three channels, joins inside frames", 3, 0, 0, 0, 2, {40001, 33333}},
        {"four channels, a join inside a frame", 4, 0, 0, 0, 3, {65537}},
        {"two boards, 3 and 2 channels", 3, 2, 3000, 1000, 0, {}},
        {"two boards in a chain, 4 and 1 channels", 4, 1, 4096, 512, 0, {46080, 9216}},
    };
    return cases;
}

TEST_F(SampleLoopsTest, FramesReadInBulkAreTheWordsOneByOne) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Recording r = Make(c, 200003);
        const logfile::Chain chain(Write(r));
        for (unsigned b = 0; b < r.layout.Boards(); ++b) {
            const int board = static_cast<int>(b);
            const unsigned channels = r.layout.Channels(board);
            const std::uint64_t frames = logfile::BoardFrames(r.layout, board, chain);
            ASSERT_GT(frames, 20000u);
            // From frame 5 on, in pieces of an odd size that never meets a buffer's end.
            logfile::FrameReader reader(chain, r.layout, board, 5);
            std::vector<std::int16_t> samples(777 * channels);
            std::uint64_t frame = 5;
            while (const std::size_t got = reader.Read(samples.data(), 777)) {
                for (std::size_t i = 0; i < got * channels; ++i) {
                    const std::uint64_t word = r.layout.Phase(board) + frame * channels + i;
                    ASSERT_EQ(samples[i], Expected(r, board, word)) << "frame " << frame;
                }
                frame += got;
            }
            EXPECT_EQ(frame, frames);
        }
    }
}

TEST(VoltsConverterTest, EveryVoltIsThePlainProductOfItsSampleAndScale) {
    // Each board's range in volts per count, and raw counts.
    const std::vector<double> scales = {2.5 / kFullScaleCounts, 5.0 / kFullScaleCounts,
                                        10.0 / kFullScaleCounts, 1.0};
    // Rows around the converter's runs of 840 samples (a run is 210 rows of 4 columns).
    const std::vector<std::size_t> rowCounts = {1, 104, 105, 106, 209, 210, 211, 841, 16387};
    std::vector<std::int16_t> samples(16387 * 8);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 40503u));
    }
    for (unsigned columns = 1; columns <= 8; ++columns) {
        // Two boards of different ranges: the first half of the columns one, the rest
        // another; one column raw where the scales run out.
        std::vector<double> columnScales;
        for (unsigned c = 0; c < columns; ++c) {
            columnScales.push_back(scales[(c < (columns + 1) / 2 ? columns : columns + 1) % 4]);
        }
        const logfile::VoltsConverter converter(columnScales);
        for (const std::size_t rows : rowCounts) {
            std::vector<double> volts(rows * columns, -1.0);
            converter.Convert(samples.data(), rows, volts.data());
            for (std::size_t i = 0; i < volts.size(); ++i) {
                const double plain = samples[i] * columnScales[i % columns];
                ASSERT_EQ(std::memcmp(&volts[i], &plain, sizeof plain), 0)
                    << columns << " columns, " << rows << " rows, value " << i << ": " << volts[i]
                    << " for " << plain;
            }
        }
    }
}

// Each slice's lowest and highest sample as a frame-by-frame look at the words gives them.
logfile::SliceBands ByHand(const Recording& r, int board, const logfile::Window& window,
                           std::uint64_t slices, std::uint64_t frames) {
    const unsigned channels = r.layout.Channels(board);
    logfile::SliceBands bands;
    for (std::uint64_t k = 0; k < slices; ++k) {
        const std::uint64_t from = window.count * k / slices;
        const std::uint64_t to = std::min(window.count * (k + 1) / slices, frames - window.first);
        for (unsigned c = 0; c < channels; ++c) {
            std::int16_t low = std::numeric_limits<std::int16_t>::max();
            std::int16_t high = std::numeric_limits<std::int16_t>::min();
            for (std::uint64_t f = from; f < to; ++f) {
                const std::int16_t s =
                    Expected(r, board, r.layout.Phase(board) + (window.first + f) * channels + c);
                low = std::min(low, s);
                high = std::max(high, s);
            }
            bands.low.push_back(low);
            bands.high.push_back(high);
        }
        if (to > from) bands.frames += to - from;
    }
    return bands;
}

TEST_F(SampleLoopsTest, BandsMeasuredOnSeveralThreadsAreThoseOfOneReader) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Recording r = Make(c, 200003);
        const logfile::Chain chain(Write(r));
        const int board = r.layout.TwoBoards() ? 1 : 0;
        const std::uint64_t frames = logfile::BoardFrames(r.layout, board, chain);
        // The whole board, a window from within it in slices of a frame or two, one frame
        // a slice, and a window that runs past the data's end (a file cut while it is read).
        const struct {
            logfile::Window window;
            std::uint64_t slices;
        } windows[] = {{{0, frames}, 1000},
                       {{17, frames / 3}, frames / 4},
                       {{3, 5000}, 5000},
                       {{11, frames}, 333}};
        for (const auto& [window, slices] : windows) {
            const logfile::SliceBands expected = ByHand(r, board, window, slices, frames);
            for (const unsigned threads : {1u, 3u, 4u}) {
                const logfile::SliceBands got = logfile::MeasureSlices(
                    chain, r.layout, board, window, slices, 0, slices, threads);
                EXPECT_EQ(got.frames, expected.frames) << threads << " threads";
                // Past the data's end, the slices that hold no frame are not looked at.
                const std::size_t rows = static_cast<std::size_t>(
                    std::min<std::uint64_t>(slices, expected.frames * slices / window.count));
                const std::size_t n = rows * r.layout.Channels(board);
                ASSERT_GE(got.low.size(), n);
                EXPECT_TRUE(
                    std::equal(expected.low.begin(), expected.low.begin() + n, got.low.begin()))
                    << threads << " threads";
                EXPECT_TRUE(
                    std::equal(expected.high.begin(), expected.high.begin() + n, got.high.begin()))
                    << threads << " threads";
            }
        }
    }
}

TEST_F(SampleLoopsTest, AReadThatFailsOnAnyThreadFailsTheMeasurement) {
    const Recording r = Make(Cases()[3], 200003);
    const std::vector<std::string> paths = Write(r);
    const logfile::Chain chain(paths);
    const std::uint64_t frames = logfile::BoardFrames(r.layout, 0, chain);
    // The second file loses its end after it was opened: the last thread's part reads
    // past it.
    fs::resize_file(paths[1], fs::file_size(paths[1]) - 4000);
    EXPECT_THROW(logfile::MeasureSlices(chain, r.layout, 0, {0, frames}, 1000, 0, 1000, 4),
                 logfile::Error);
}

}  // namespace
}  // namespace tarsel::test
