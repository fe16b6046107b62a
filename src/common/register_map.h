// The board's local registers as the driver uses them, by byte offset in BAR 2, with
// their fields. Bits not listed are never changed by the driver except where an
// operation says so.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tarsel::regs {

// A field of `width` bits starting at bit `shift`.
struct Field {
    std::uint32_t shift;
    std::uint32_t width;
    constexpr std::uint32_t mask() const {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
    }
    constexpr std::uint32_t get(std::uint32_t value) const { return (value & mask()) >> shift; }
};

constexpr bool Disjoint(std::initializer_list<Field> fields) {
    std::uint32_t seen = 0;
    for (const Field& field : fields) {
        if ((seen & field.mask()) != 0) return false;
        seen |= field.mask();
    }
    return true;
}

// BoardControl: input mode, range, calibration, initialization, DMA data mode.
inline constexpr std::uint32_t BoardControl = 0x00;
inline constexpr Field InputMode{0, 3};
// bit 3: unused
inline constexpr Field InputRange{4, 2};   // 0: 2.5, 1: 5.0, 2 and 3: 10.0
inline constexpr Field ControlBit6{6, 1};  // copied into the stream header
// bits 7-12: unused
inline constexpr Field AutocalStart{13, 1};
inline constexpr Field AutocalStatus{14, 1};
inline constexpr Field InitializeBoard{15, 1};
// bits 16-17: unused
inline constexpr Field DmaDataMode{18, 2};  // bit 19 always written 0
// bits 20-31: unused
static_assert(Disjoint({InputMode, InputRange, ControlBit6, AutocalStart, AutocalStatus,
                        InitializeBoard, DmaDataMode}));
inline constexpr std::uint32_t kInitializeValue = InitializeBoard.mask();  // a plain write
inline constexpr std::uint32_t kDmaDataModeOn = 1u << DmaDataMode.shift;

// InterruptControl: one enable per board interrupt source, and their request flags.
inline constexpr std::uint32_t InterruptControl = 0x04;
inline constexpr Field InterruptEnables{0, 16};
inline constexpr Field InterruptFlags{16, 16};
static_assert(Disjoint({InterruptEnables, InterruptFlags}));
inline constexpr std::uint32_t kAutocalDoneEnable = 1u << 8;
// Source 0 is the input buffer's threshold, the interrupt that streaming waits for. Source
// 1's request flag rises when the input FIFO overflows; the board sets it without its
// enable, so a stream's setup leaves that source out.
inline constexpr std::uint32_t kThresholdEnable = 1u << 0;
inline constexpr std::uint32_t kFifoOverflowFlag = 1u << (InterruptFlags.shift + 1);

// InputData: the input FIFO's data port; only DMA reads it, from this local address.
inline constexpr std::uint32_t InputData = 0x08;

// InputBufferControl: FIFO threshold, clear and disable.
inline constexpr std::uint32_t InputBufferControl = 0x0C;
inline constexpr Field BufferThreshold{0, 18};
inline constexpr Field BufferClear{18, 1};
// bit 19: unused
inline constexpr Field BufferDisable{20, 1};
// bits 21-23: unused
inline constexpr Field InputBufferHigh{24, 8};  // written as 0 when the buffer is enabled
static_assert(Disjoint({BufferThreshold, BufferClear, BufferDisable, InputBufferHigh}));
// Enabling clears BufferDisable and also writes bits 24-31 as 0.
inline constexpr std::uint32_t kEnableInputBufferMask =
    ~(BufferDisable.mask() | InputBufferHigh.mask());
static_assert(kEnableInputBufferMask == 0x00EFFFFF);

// The sample clock: rate = (RateNumerator / RateDenominator x 30 MHz) / (DivisorB x DivisorA).
inline constexpr std::uint32_t RateRatio = 0x14;
inline constexpr Field RateNumerator{0, 16};
inline constexpr Field RateDenominator{16, 16};
static_assert(Disjoint({RateNumerator, RateDenominator}));
inline constexpr std::uint32_t RateDivisorA = 0x18;
inline constexpr Field DivisorA{24, 5};
inline constexpr std::uint32_t RateDivisorB = 0x1C;
inline constexpr Field DivisorB{0, 10};
inline constexpr double kReferenceHz = 30'000'000.0;

// Samples per second per channel that the three rate registers select, from their whole
// values: computed in double precision in the order of the formula above, and 0 where the
// denominator or a divisor is 0, so that nothing is divided by zero. On the external clock
// (Configuration bit 4) the registers say nothing and are not read.
constexpr double ClockRate(std::uint32_t rateRatio, std::uint32_t rateDivisorA,
                           std::uint32_t rateDivisorB) {
    const std::uint32_t denominator = RateDenominator.get(rateRatio);
    const std::uint32_t divisor = DivisorB.get(rateDivisorB) * DivisorA.get(rateDivisorA);
    if (denominator == 0 || divisor == 0) return 0;
    const double scaled = static_cast<double>(RateNumerator.get(rateRatio)) /
                          static_cast<double>(denominator) * kReferenceHz;
    return scaled / static_cast<double>(divisor);
}

// The rate as the stream header records it: truncated toward zero to 64 bits, of which
// the low 32 are kept. On the external clock the header records kExternalClockRate.
constexpr std::uint32_t RecordedRate(double clockRate) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(clockRate));
}
inline constexpr std::uint32_t kExternalClockRate = 1;

// Configuration: channel enables, the external-clock bit, the initialization busy flag.
inline constexpr std::uint32_t Configuration = 0x20;
inline constexpr Field ChannelEnables{0, 4};
inline constexpr Field ExternalClock{4, 1};  // set: the rate is recorded as 1
inline constexpr Field InitBusy{5, 1};
static_assert(Disjoint({ChannelEnables, ExternalClock, InitBusy}));
// Tarsel_Initialize polls InitBusy this many times, sleeping before each poll.
inline constexpr int kInitPolls = 50;
inline constexpr std::uint32_t kInitPollMs = 2;

// BoardOptions: boards with two channels count only ChannelEnables bits 0-1.
inline constexpr std::uint32_t BoardOptions = 0x30;
inline constexpr Field TwoChannels{16, 1};

// The ChannelEnables bits that count as channels, from Configuration and BoardOptions.
constexpr std::uint32_t CountedEnables(std::uint32_t configuration, std::uint32_t boardOptions) {
    const std::uint32_t counted = TwoChannels.get(boardOptions) != 0 ? 0x3u : 0xFu;
    return ChannelEnables.get(configuration) & counted;
}

constexpr std::uint32_t ChannelCount(std::uint32_t configuration, std::uint32_t boardOptions) {
    std::uint32_t count = 0;
    for (std::uint32_t bits = CountedEnables(configuration, boardOptions); bits != 0;
         bits &= bits - 1) {
        ++count;
    }
    return count;
}

// The input range in volts that BoardControl's InputRange selects.
constexpr double RangeVolts(std::uint32_t boardControl) {
    switch (InputRange.get(boardControl)) {
        case 0:
            return 2.5;
        case 1:
            return 5.0;
        default:
            return 10.0;
    }
}

// A board's sample words in each half of the double buffer: 4 x (BufferThreshold + 1),
// from the whole InputBufferControl.
constexpr std::uint32_t HalfWords(std::uint32_t inputBufferControl) {
    return (BufferThreshold.get(inputBufferControl) + 1) * 4;
}
// The most a board's half holds, the largest block a board gives.
inline constexpr std::uint32_t kMaxHalfWords = 1u << 20;
static_assert(kMaxHalfWords == HalfWords(BufferThreshold.mask()));

}  // namespace tarsel::regs
