// How the writer sizes its staging queue, for the driver that makes the queue and for a
// caller that wants to know how much of a stall it rides out (tarsel panel's estimate of
// the time until the queue is full).
#pragma once

#include <cstdint>

namespace tarsel::staging {

// The queue's size follows the stream: kQueueSeconds of it at the rate the setup found,
// and room for kQueueHalves halves at least, in slots of at most kQueueSlotBytes (a
// multiple of kQueueSlotUnit), never more than kQueueSlots of them. A stream whose rate
// the setup cannot tell gets the largest queue.
inline constexpr std::uint32_t kQueueSlotBytes = 4u << 20;
inline constexpr std::uint32_t kQueueSlots = 48;  // 192 MiB: over 1.4 s at 133 MB/s
inline constexpr std::uint32_t kQueueSlotUnit = 64u << 10;
inline constexpr std::uint32_t kQueueSeconds = 10;
inline constexpr std::uint32_t kQueueHalves = 4;
// Room a half needs in the queue beyond its words: a new file's alignment and header.
inline constexpr std::uint32_t kQueueSlackBytes = 4096 + 40;

struct QueueLayout {
    std::uint32_t slotBytes;
    std::uint32_t slots;

    constexpr std::uint64_t bytes() const { return std::uint64_t{slotBytes} * slots; }
};

// The stream's bytes a second as the queue is sized for it: the primary board's rate (as
// its stream header records it) and inputs, scaled by the words of every board's half over
// the primary's. 0 when any of them is 0: not known.
constexpr std::uint64_t StreamBytesPerSecond(std::uint32_t rate, std::uint32_t channels,
                                             std::uint32_t halfWords,
                                             std::uint32_t primaryHalfWords) {
    if (rate == 0 || channels == 0 || primaryHalfWords == 0) return 0;
    const std::uint64_t primary = std::uint64_t{rate} * channels * sizeof(std::uint32_t);
    return primary * halfWords / primaryHalfWords;
}

// The queue for a stream of streamBytesPerSecond (0: not known) whose halves hold at most
// halfWords words (0: no halves yet, so none known).
constexpr QueueLayout SizeQueue(std::uint64_t streamBytesPerSecond, std::uint32_t halfWords) {
    constexpr std::uint64_t kLargest = std::uint64_t{kQueueSlots} * kQueueSlotBytes;
    if (streamBytesPerSecond == 0 || halfWords == 0) return {kQueueSlotBytes, kQueueSlots};
    const std::uint64_t halves =
        kQueueHalves * std::uint64_t{halfWords} * sizeof(std::uint32_t) + kQueueSlackBytes;
    std::uint64_t need = streamBytesPerSecond * kQueueSeconds;
    if (need < halves) need = halves;
    if (need >= kLargest) return {kQueueSlotBytes, kQueueSlots};
    const std::uint64_t slots = (need + kQueueSlotBytes - 1) / kQueueSlotBytes;
    const std::uint64_t slotBytes =
        ((need + slots - 1) / slots + kQueueSlotUnit - 1) / kQueueSlotUnit * kQueueSlotUnit;
    return {static_cast<std::uint32_t>(slotBytes), static_cast<std::uint32_t>(slots)};
}

}  // namespace tarsel::staging
