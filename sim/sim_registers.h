// The simulated board's register map: offsets in the BAR 2 window and the fields the
// model gives behaviour to. Fields of one register are grouped under it.
#pragma once

#include <cstdint>

namespace tarsel::sim::reg {

// The BAR 2 window: 4 KiB of 32-bit registers. Offsets the model gives no meaning to read
// back what was last written (0 at power-on unless configured).
inline constexpr std::uint32_t kWindowBytes = 0x1000;
inline constexpr std::uint32_t kWindowWords = kWindowBytes / 4;

// BoardControl
inline constexpr std::uint32_t kBoardControl = 0x00;
inline constexpr std::uint32_t kInputRangeShift = 4;  // bits 4-5
inline constexpr std::uint32_t kInputRangeMask = 0x00000030;
inline constexpr std::uint32_t kAutocalStart = 1u << 13;
inline constexpr std::uint32_t kAutocalStatus = 1u << 14;
inline constexpr std::uint32_t kInitializeBoard = 1u << 15;
static_assert((kInputRangeMask & (kAutocalStart | kAutocalStatus | kInitializeBoard)) == 0);
static_assert((kAutocalStart & kAutocalStatus) == 0 && (kAutocalStatus & kInitializeBoard) == 0);

// InterruptControl: enable of source i in bit i, its request flag in bit 16 + i.
inline constexpr std::uint32_t kInterruptControl = 0x04;
inline constexpr std::uint32_t kInterruptEnablesMask = 0x0000FFFF;
inline constexpr std::uint32_t kInterruptFlagsMask = 0xFFFF0000;
inline constexpr int kInterruptFlagShift = 16;
inline constexpr int kInterruptSourceCount = 16;
static_assert((kInterruptEnablesMask & kInterruptFlagsMask) == 0);

// Board interrupt sources the model raises.
inline constexpr int kSourceThreshold = 0;  // another threshold's worth of words arrived
inline constexpr int kSourceOverflow = 1;   // the FIFO was full and words were lost
inline constexpr int kSourceAutocalDone = 8;

// InputData: the FIFO's read port.
inline constexpr std::uint32_t kInputData = 0x08;

// InputBufferControl
inline constexpr std::uint32_t kInputBufferControl = 0x0C;
inline constexpr std::uint32_t kBufferThresholdMask = 0x0003FFFF;  // bits 0-17
inline constexpr std::uint32_t kBufferClear = 1u << 18;
inline constexpr std::uint32_t kBufferDisable = 1u << 20;
static_assert((kBufferThresholdMask & (kBufferClear | kBufferDisable)) == 0);
static_assert((kBufferClear & kBufferDisable) == 0);

// RateRatio, RateDivisorA, RateDivisorB: rate = (num / den x 30 MHz) / (B x A).
inline constexpr std::uint32_t kRateRatio = 0x14;
inline constexpr std::uint32_t kRateNumeratorMask = 0x0000FFFF;
inline constexpr int kRateDenominatorShift = 16;
inline constexpr std::uint32_t kRateDenominatorMask = 0xFFFF0000;
static_assert((kRateNumeratorMask & kRateDenominatorMask) == 0);
inline constexpr std::uint32_t kRateDivisorA = 0x18;
inline constexpr int kDivisorAShift = 24;
inline constexpr std::uint32_t kDivisorAMask = 0x1F000000;  // bits 24-28
inline constexpr std::uint32_t kRateDivisorB = 0x1C;
inline constexpr std::uint32_t kDivisorBMask = 0x000003FF;  // bits 0-9
inline constexpr double kReferenceHz = 30'000'000.0;

// Configuration
inline constexpr std::uint32_t kConfiguration = 0x20;
inline constexpr std::uint32_t kChannelEnablesMask = 0x0000000F;  // bits 0-3
inline constexpr std::uint32_t kExternalClock = 1u << 4;
inline constexpr std::uint32_t kInitBusy = 1u << 5;  // read-only
static_assert((kChannelEnablesMask & (kExternalClock | kInitBusy)) == 0);
static_assert((kExternalClock & kInitBusy) == 0);

// BoardOptions
inline constexpr std::uint32_t kBoardOptions = 0x30;
inline constexpr std::uint32_t kTwoChannels = 1u << 16;  // read-only

inline constexpr int kMaxChannels = 4;

}  // namespace tarsel::sim::reg
