// The simulated board's DMA, timed: the benchmark programs define the device library's
// transfer function themselves, so the driver's calls come here and go on to the
// simulator's own. The time inside is the board's work (on real hardware, bus time), which
// the driver's own costs are measured without.
#include <dlfcn.h>

#include "device/ovx_api.h"
#include "harness.h"

namespace {

using TransferFunction = std::int32_t (*)(DeviceObject*, std::uint8_t, DmaParams*, std::uint64_t);

thread_local std::uint64_t dmaCpuNs = 0;
thread_local std::uint64_t dmaWallNs = 0;

TransferFunction SimulatorTransfer() {
    static const auto function =
        reinterpret_cast<TransferFunction>(dlsym(RTLD_NEXT, "PlxPci_DmaTransferUserBuffer"));
    if (function == nullptr) tarsel::bench::Fail("the simulator's DMA transfer was not found");
    return function;
}

}  // namespace

extern "C" OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaTransferUserBuffer(DeviceObject* device,
                                                                         std::uint8_t channel,
                                                                         DmaParams* params,
                                                                         std::uint64_t timeoutMs) {
    const TransferFunction transfer = SimulatorTransfer();
    const std::uint64_t cpu = tarsel::bench::ThreadCpuNs();
    const std::uint64_t wall = tarsel::bench::MonotonicNs();
    const std::int32_t status = transfer(device, channel, params, timeoutMs);
    dmaWallNs += tarsel::bench::MonotonicNs() - wall;
    dmaCpuNs += tarsel::bench::ThreadCpuNs() - cpu;
    return status;
}

namespace tarsel::bench {

std::uint64_t DmaCpuNs() {
    return dmaCpuNs;
}
std::uint64_t DmaWallNs() {
    return dmaWallNs;
}

}  // namespace tarsel::bench
