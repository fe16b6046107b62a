// The simulated board's own cost at the bus's 133 MB/s in real time: the CPU time of its
// pacing thread, which makes the words into the FIFO by the clock, and of its DMA, which
// copies them out, while one caller takes 1,048,576-word blocks as they fill. For three
// sets of signals (constants, the benchmarks' board; periodic shapes; the default board,
// whose noise has no period) the words come from the signals' tables and, beside them in
// the same run, one at a time from the formulas (the simulator of old), alternating, so
// that each figure stands beside its peer. No driver: the device functions only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/ovx_api.h"
#include "harness.h"
#include "tarsel_sim.h"

// Weak, so that the program runs against a simulator of old too (LD_LIBRARY_PATH).
extern "C" void TarselSim_SetSampleTables(int on) __attribute__((weak));

namespace tarsel::bench {
namespace {

constexpr double kWordsPerSecond = kPciPeakBytesPerSecond / 4;
constexpr std::uint32_t kBlockWords = kBoardCapacity;

double Seconds() {
    const char* wanted = std::getenv("TARSEL_BENCH_SIM_SECONDS");
    return wanted != nullptr && *wanted != '\0' ? std::atof(wanted) : 10;
}

struct Signals {
    const char* name;
    const char* toml;
};

const Signals kSignals[] = {
    {"constants (the benchmarks' board)",
     R"([{kind = "constant"}, {kind = "constant", offset = 100}, {kind = "constant", offset = -5},
 {kind = "constant", offset = 8191}])"},
    {"periodic (sine 1 kHz, square 500 Hz, triangle 250 Hz, sine 2.5 kHz)",
     R"([{kind = "sine", amplitude = 6000, frequency = 1000},
 {kind = "square", amplitude = 4000, frequency = 500},
 {kind = "triangle", amplitude = 5000, frequency = 250},
 {kind = "sine", amplitude = 3000, frequency = 2500}])"},
    {"the default board's (sine, square, triangle, noise)",
     R"([{kind = "sine", amplitude = 6000, frequency = 1000},
 {kind = "square", amplitude = 4000, frequency = 500},
 {kind = "triangle", amplitude = 5000, frequency = 250},
 {kind = "noise", amplitude = 1000, seed = 4}])"},
};

struct Result {
    double pacerShare = 0, dmaShare = 0;
    std::uint64_t words = 0, lost = 0;
};

Result Run(const Signals& signals, bool tables, double seconds) {
    const RateFields rate = RateFor(kWordsPerSecond / 4);
    const std::string toml =
        "clock = \"realtime\"\n[[board]]\nbuffer_threshold = " +
        std::to_string(kBlockWords / 4 - 1) + "\nfifo_depth = " + std::to_string(4 * kBlockWords) +
        "\nrate = { numerator = " + std::to_string(rate.numerator) +
        ", denominator = " + std::to_string(rate.denominator) +
        ", divisor_a = " + std::to_string(rate.divisorA) +
        ", divisor_b = " + std::to_string(rate.divisorB) + " }\nsignals = " + signals.toml + "\n";
    char error[512] = {};
    if (TarselSim_Configure(toml.c_str(), error, sizeof error) != 0) {
        Fail(std::string("simulator configuration: ") + error);
    }
    // Absent from a simulator of old, which makes every word from the formulas.
    if (&TarselSim_SetSampleTables != nullptr) TarselSim_SetSampleTables(tables ? 1 : 0);
    DeviceKey key;
    std::memset(&key, 0xFF, sizeof key);
    DeviceObject device{};
    DmaProperties properties{0x00006013};
    const std::vector<pid_t> before = ThreadIds();
    if (PlxPci_DeviceFind(&key, 0) != kSimOk || PlxPci_DeviceOpen(&key, &device) != kSimOk ||
        PlxPci_DmaChannelOpen(&device, 0, &properties) != kSimOk) {
        Fail("the simulated board did not open");
    }
    const pid_t pacer = NewThread(before);
    if (pacer == 0) Fail("the simulator's pacing thread was not found");
    std::vector<std::uint32_t> block(kBlockWords);
    DmaParams params{};
    params.destination = reinterpret_cast<std::uintptr_t>(block.data());
    params.localAddress = 8;
    params.byteCount = kBlockWords * 4;
    params.flags = 2;

    // Clear and enable the input buffer: the FIFO fills from now on.
    std::uint32_t control = 0;
    PlxPci_PciBarSpaceRead(&device, 2, 0x0C, &control, 4, 2, 0);
    control = (control | (1u << 18)) & ~(1u << 20);
    PlxPci_PciBarSpaceWrite(&device, 2, 0x0C, &control, 4, 2, 0);

    Result r;
    const std::uint64_t start = MonotonicNs();
    const std::uint64_t pacerStart = ThreadCpuNs(pacer);
    const std::uint64_t dmaStart = DmaCpuNs();
    const auto end = start + static_cast<std::uint64_t>(seconds * 1e9);
    while (MonotonicNs() < end) {
        if (PlxPci_DmaTransferUserBuffer(&device, 0, &params, 1000) != kSimOk) {
            Fail("a block did not come within a second");
        }
        r.words += kBlockWords;
    }
    const auto elapsed = static_cast<double>(MonotonicNs() - start);
    r.pacerShare = static_cast<double>(ThreadCpuNs(pacer) - pacerStart) / elapsed;
    r.dmaShare = static_cast<double>(DmaCpuNs() - dmaStart) / elapsed;
    r.lost = TarselSim_WordsLost(0);
    PlxPci_DmaChannelClose(&device, 0);
    PlxPci_DeviceClose(&device);
    return r;
}

}  // namespace
}  // namespace tarsel::bench

int main() {
    using namespace tarsel::bench;
    std::printf("machine: %s\n", MachineLine().c_str());
    const double seconds = Seconds();
    std::printf(
        "The simulated board in real time at 133 MB/s, one board of four inputs; runs of %.0f s,"
        " words one at a time (formulas) and from tables, alternating\n",
        seconds);
    for (const Signals& signals : kSignals) {
        std::printf("\nsignals: %s\n", signals.name);
        std::vector<double> share[2];
        for (int round = 0; round < 2; ++round) {
            for (const bool tables : {false, true}) {
                const Result r = Run(signals, tables, seconds);
                share[tables ? 1 : 0].push_back(r.pacerShare + r.dmaShare);
                std::printf(
                    "  %-9s %.2f %% of a core (pacing thread %.2f %%, DMA %.2f %%), %.2f GB, "
                    "%llu words lost\n",
                    tables ? "tables" : "formulas", 100 * (r.pacerShare + r.dmaShare),
                    100 * r.pacerShare, 100 * r.dmaShare, static_cast<double>(r.words) * 4 / 1e9,
                    static_cast<unsigned long long>(r.lost));
                std::fflush(stdout);
            }
        }
        const double formulas = (share[0][0] + share[0][1]) / 2;
        const double tables = (share[1][0] + share[1][1]) / 2;
        std::printf(
            "  mean: tables %.2f %% beside formulas %.2f %% (%.2f x); target under 5 %%: %s\n",
            100 * tables, 100 * formulas, formulas / tables, tables < 0.05 ? "met" : "MISSED");
    }
    return 0;
}
