// DMA channels and single block transfers from the board's input data port.
#include <cstring>

#include "boards/registers_access.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"

namespace {

// Property word of every channel: bits 0, 1, 4, 13 and 14, and bit 9 on request.
constexpr std::uint32_t kDmaProperties = 0x00006013;
// With the flag requested, the property word becomes 0x6013 | 0x200 = 0x6213.
constexpr std::uint32_t kDmaPropertyFlagBit = 1u << 9;
constexpr std::uint32_t kDmaTransferFlags = 2;
// The transfer call blocks, so this is also how long a caller's thread can be held before a
// stalled block is given up as failed.
constexpr std::uint64_t kDmaTimeoutMs = 2000;
// The byte count field is 32 bits wide.
constexpr std::uint32_t kMaxTransferWords = 1u << 30;

// Only the low bit counts: 2 selects channel 0, while 3 and -1 select channel 1. Open, transfer
// and close all convert here, so one number reaches the same channel in all three.
std::uint8_t ChannelNumber(std::int32_t channel) {
    return static_cast<std::uint8_t>(channel & 1);
}

// A block that did not arrive reads as zeros: whatever was at its place before (an earlier
// block, or what the failed transfer left) must not pass for this block's samples.
void ZeroBlock(std::uint32_t* destination, std::uint32_t count) {
    // TransferBlock calls this before it has checked its arguments when there is no device, so
    // both checks are needed here. On a 32-bit build a count of 2^30 would also make the byte size
    // wrap to 0.
    if (destination != nullptr && count < kMaxTransferWords) {
        std::memset(destination, 0, static_cast<std::size_t>(count) * sizeof *destination);
    }
}

}  // namespace

namespace tarsel::irq_dma {

// A successful block of 0 words returns 0 as well, so for that count only the cluster tells
// success from failure.
std::uint32_t TransferBlock(std::uint32_t board, std::int32_t channel, std::uint32_t count,
                            std::uint32_t* destination, ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) {
        ZeroBlock(destination, count);
        return 0;
    }
    // The largest accepted count, 0x3FFFFFFF, gives 0xFFFFFFFC bytes; one word more would wrap the
    // byte count to 0. A null destination passes only with a count of 0. A refusal here leaves the
    // destination untouched.
    if (count >= kMaxTransferWords || (destination == nullptr && count != 0)) {
        host::ReportError(cluster, messages::kDmaTransfer, host::kLibraryFailure);
        return 0;
    }
    DmaParams params;
    // The reserved word must be 0 and is not set below.
    std::memset(&params, 0, sizeof params);
    // Going through uintptr_t widens a 32-bit address without sign extension, so the high half is
    // 0 as the record requires, even for addresses from 0x80000000 up.
    params.destination = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(destination));
    params.localAddress = regs::InputData;
    params.byteCount = count * 4u;
    params.flags = kDmaTransferFlags;
    const std::int32_t status =
        PlxPci_DmaTransferUserBuffer(device, ChannelNumber(channel), &params, kDmaTimeoutMs);
    if (status != kOvxSuccess) {
        ZeroBlock(destination, count);
        host::ReportError(cluster, messages::kDmaTransfer, status);
        return 0;
    }
    return count;
}

}  // namespace tarsel::irq_dma

using namespace tarsel;

// The channel has to be opened here before blocks are transferred on it, and stays ready until it
// is closed.
extern "C" TARSEL_API void TARSEL_CALL Tarsel_Open_DMA_Channel(std::uint32_t board,
                                                               std::int32_t channel,
                                                               std::int32_t propertyFlag,
                                                               ErrorCluster* cluster) {
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return;
    DmaProperties properties{kDmaProperties | (propertyFlag != 0 ? kDmaPropertyFlagBit : 0u)};
    const std::int32_t status = PlxPci_DmaChannelOpen(device, ChannelNumber(channel), &properties);
    if (status != kOvxSuccess) host::ReportError(cluster, messages::kOpenDma, status);
}

extern "C" TARSEL_API std::uint32_t TARSEL_CALL Tarsel_DMA_FROM_Buffer(std::uint32_t board,
                                                                       std::int32_t channel,
                                                                       std::uint32_t count,
                                                                       std::uint32_t* destination,
                                                                       ErrorCluster* cluster) {
    return irq_dma::TransferBlock(board, channel, count, destination, cluster);
}

extern "C" TARSEL_API void TARSEL_CALL Tarsel_Close_DMA_Channel(std::uint32_t board,
                                                                std::int32_t channel,
                                                                ErrorCluster* cluster) {
    // Without a device the library is not called, so no "DMA Close " report arises from that case.
    DeviceObject* device = boards::SlotFor(board, cluster);
    if (device == nullptr) return;
    const std::int32_t status = PlxPci_DmaChannelClose(device, ChannelNumber(channel));
    if (status != kOvxSuccess) host::ReportError(cluster, messages::kDmaClose, status);
}
