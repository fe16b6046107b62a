// The setup arithmetic of the register map, from whole register values: the sample rate
// and the rate the stream header records, the channel count, the range and the half size.
// The driver's setup and the tool both compute with these.
#include "common/register_map.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarsel::regs {
namespace {

constexpr std::uint32_t Ratio(std::uint32_t numerator, std::uint32_t denominator) {
    return numerator | denominator << RateDenominator.shift;
}
constexpr std::uint32_t DivisorAValue(std::uint32_t divisorA) {
    return divisorA << DivisorA.shift;
}

struct RateCase {
    const char* what;
    std::uint32_t rateRatio;
    std::uint32_t rateDivisorA;
    std::uint32_t rateDivisorB;
    double clockRate;
    std::uint32_t recorded;
};

TEST(RegisterMapTest, ClockRateAndTheRateTheHeaderRecords) {
    const RateCase cases[] = {
        {"1/1 x 30 MHz / (3 x 1)", Ratio(1, 1), DivisorAValue(1), 3, 10'000'000.0, 10'000'000},
        {"2/3 x 30 MHz / (7 x 1), truncated", Ratio(2, 3), DivisorAValue(1), 7, 2'857'142.857142857,
         2'857'142},
        {"1/1 x 30 MHz / (1000 x 12)", Ratio(1, 1), DivisorAValue(12), 1000, 2500.0, 2500},
        {"the largest divisors", Ratio(1, 1), DivisorAValue(31), 1023, 945.9842966606755, 945},
        {"denominator 0", Ratio(1, 0), DivisorAValue(1), 3, 0.0, 0},
        {"divisor B 0", Ratio(1, 1), DivisorAValue(1), 0, 0.0, 0},
        {"divisor A 0", Ratio(1, 1), DivisorAValue(0), 3, 0.0, 0},
        {"numerator 0", Ratio(0, 1), DivisorAValue(1), 3, 0.0, 0},
        // 1,966,050,000,000 S/s: the header keeps the low 32 bits of the 64-bit rate.
        {"the largest ratio", Ratio(0xFFFF, 1), DivisorAValue(1), 1, 1'966'050'000'000.0,
         3'249'945'728},
        // Bits beside DivisorA (24-28) and DivisorB (0-9) are not part of the divisors.
        {"bits around the divisor fields", Ratio(1, 1), 0xE1FFFFFF, 0xFFFFFC03, 10'000'000.0,
         10'000'000},
    };
    for (const RateCase& c : cases) {
        const double rate = ClockRate(c.rateRatio, c.rateDivisorA, c.rateDivisorB);
        EXPECT_DOUBLE_EQ(rate, c.clockRate) << c.what;
        EXPECT_EQ(RecordedRate(rate), c.recorded) << c.what;
    }
}

struct ChannelCase {
    std::uint32_t configuration;
    std::uint32_t boardOptions;
    std::uint32_t counted;
    std::uint32_t channels;
};

TEST(RegisterMapTest, ChannelsAreTheEnablesThatCount) {
    const std::uint32_t two = TwoChannels.mask();
    const ChannelCase cases[] = {
        {0xF, 0, 0xF, 4},
        {0xF, two, 0x3, 2},
        {0x4, two, 0x0, 0},
        {0x5, 0, 0x5, 2},
        {0x0, 0, 0x0, 0},
        // Configuration bits above the enables (the external clock, InitBusy) are no
        // channels; BoardOptions bits other than TwoChannels change nothing.
        {0xFFFFFFF8, ~two, 0x8, 1},
        {0xFFFFFFFA, 0xFFFFFFFF, 0x2, 1},
    };
    for (const ChannelCase& c : cases) {
        EXPECT_EQ(CountedEnables(c.configuration, c.boardOptions), c.counted)
            << std::hex << c.configuration << " " << c.boardOptions;
        EXPECT_EQ(ChannelCount(c.configuration, c.boardOptions), c.channels)
            << std::hex << c.configuration << " " << c.boardOptions;
    }
}

TEST(RegisterMapTest, RangeInVoltsFromTheRangeCode) {
    const struct {
        std::uint32_t boardControl;
        double volts;
    } cases[] = {
        {0u << InputRange.shift, 2.5},  {1u << InputRange.shift, 5.0},
        {2u << InputRange.shift, 10.0}, {3u << InputRange.shift, 10.0},
        {~InputRange.mask(), 2.5},      {~InputRange.mask() | 1u << InputRange.shift, 5.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RangeVolts(c.boardControl), c.volts) << std::hex << c.boardControl;
    }
}

TEST(RegisterMapTest, HalfWordsFromTheThreshold) {
    const struct {
        std::uint32_t inputBufferControl;
        std::uint32_t words;
    } cases[] = {
        {0x0, 4},
        {0x3FF, 4096},
        {0x3FFFF, 1'048'576},
        // Clear, disable and the high bits are not part of the threshold.
        {0xFFFC00FF, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HalfWords(c.inputBufferControl), c.words) << std::hex << c.inputBufferControl;
    }
}

}  // namespace
}  // namespace tarsel::regs
