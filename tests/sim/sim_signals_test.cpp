// The signals' tables of one period give the words the signal formulas give one at a time,
// bit for bit: every kind, rates whose period is exact and not, frames far on, frames that
// straddle the FIFO's wrap and the transfers, and the free-running clock.
#include "sim_fixture.h"

namespace simtest {
namespace {

struct Case {
    const char* name;
    const char* board;  // the board's keys: signals, channels, rate
};

// Levels on rounding edges (a triangle of amplitude 1, a sine offset by half a count, a
// sine that far on rounds otherwise than in its first period), a
// square at half the sample rate (every phase an edge), a period that is no whole number
// of frames, noise beside periodic signals and alone (clipped), and rates that no integer
// gives.
const Case kCases[] = {
    {"default signals, 100 kS/s", ""},
    {"edges at 100 kS/s",
     R"(signals = [{ kind = "triangle", amplitude = 1, frequency = 250 },
           { kind = "sine", amplitude = 3000.5, offset = 0.5, frequency = 1000 },
           { kind = "square", amplitude = 100, frequency = 50000 },
           { kind = "sine", amplitude = 8191, frequency = 400 }])"},
    {"three channels at an odd rate",
     R"(channels = 0xB
rate = { numerator = 1, denominator = 7, divisor_a = 1, divisor_b = 11 }
signals = [{ kind = "sine", amplitude = 8192, frequency = 1234.5 },
           { kind = "square", amplitude = 4000, offset = -10, frequency = 333 },
           { kind = "noise", amplitude = 1000, seed = 9 },
           { kind = "triangle", amplitude = 7000, frequency = 977 }])"},
    {"clipped and at 0 Hz",
     R"(channels = 0x7
rate = { numerator = 3, denominator = 1, divisor_a = 2, divisor_b = 7 }
signals = [{ kind = "sine", amplitude = 8192, offset = 4000, frequency = 12345 },
           { kind = "sine", amplitude = 2000, frequency = 0 },
           { kind = "triangle", amplitude = 8192, offset = -3000, frequency = 1e6 }])"},
    {"noise alone, clipped",
     R"(channels = 0x4
signals = [{ kind = "constant" }, { kind = "constant" },
           { kind = "noise", amplitude = 8192, offset = 8000, seed = 4294967295 }])"},
};

// From each of these frames on (reached by words lost beyond the FIFO, which move the frame
// on without being made), a stretch of words in pieces of uneven length.
const std::uint64_t kStartFrames[] = {0, 123'457, (std::uint64_t{1} << 37) + 5};

constexpr std::uint32_t kDepth = 50'000;

class SignalsTest : public SimTest {
protected:
    // The words of a stepped board set up as c says, with or without the tables.
    static std::vector<std::uint32_t> Stepped(const Case& c, bool tables, std::uint64_t startFrame);
};

std::vector<std::uint32_t> SignalsTest::Stepped(const Case& c, bool tables,
                                                std::uint64_t startFrame) {
    Configure(std::string("clock = \"stepped\"\n[[board]]\nfifo_depth = ") +
              std::to_string(kDepth) + "\n" + c.board + "\n");
    TarselSim_SetSampleTables(tables ? 1 : 0);
    DeviceObject object = Open(0);
    OpenChannel(object, 0);
    std::vector<std::uint32_t> words, block;
    if (startFrame > 0) {
        TarselSim_PushWords(0, kDepth + startFrame * 4);
        Write(object, 0x0C, Read(object, 0x0C) | (1u << 18));  // clear
    }
    // 3001 words first, so that later pieces wrap around the end of the FIFO's ring.
    for (const std::uint32_t piece : {3001u, 40'000u, 1u, 255u, 30'000u, 257u, 12'345u}) {
        while (TarselSim_FifoLevel(0) + piece > kDepth) {
            EXPECT_EQ(Dma(object, 0, block, 20'000), kSimOk);
            words.insert(words.end(), block.begin(), block.end());
        }
        TarselSim_PushWords(0, piece);
    }
    const auto left = static_cast<std::uint32_t>(TarselSim_FifoLevel(0));
    EXPECT_EQ(Dma(object, 0, block, left), kSimOk);
    words.insert(words.end(), block.begin(), block.end());
    EXPECT_EQ(TarselSim_WordsLost(0), startFrame > 0 ? startFrame * 4 : 0);
    return words;
}

TEST_F(SignalsTest, TablesGiveTheWordsOfTheFormulas) {
    for (const Case& c : kCases) {
        for (const std::uint64_t start : kStartFrames) {
            const std::vector<std::uint32_t> formulas = Stepped(c, false, start);
            const std::vector<std::uint32_t> tables = Stepped(c, true, start);
            ASSERT_EQ(formulas.size(), tables.size()) << c.name << ", from frame " << start;
            for (std::size_t i = 0; i < formulas.size(); ++i) {
                ASSERT_EQ(formulas[i], tables[i])
                    << c.name << ", from frame " << start << ": word " << i << " is " << std::hex
                    << tables[i] << " from the tables, " << formulas[i] << " from the formulas";
            }
        }
    }
}

TEST_F(SignalsTest, FreeRunningTablesGiveTheWordsOfTheFormulas) {
    const auto run = [](bool tables) {
        Configure(std::string("clock = \"free\"\n[[board]]\n") + kCases[2].board + "\n");
        TarselSim_SetSampleTables(tables ? 1 : 0);
        DeviceObject object = Open(0);
        OpenChannel(object, 0);
        std::vector<std::uint32_t> words, block;
        for (const std::uint32_t piece : {5000u, 3u, 70'001u, 1024u}) {
            EXPECT_EQ(Dma(object, 0, block, piece), kSimOk);
            words.insert(words.end(), block.begin(), block.end());
        }
        return words;
    };
    EXPECT_EQ(run(false), run(true));
}

}  // namespace
}  // namespace simtest
