// The process's private memory while logging and after the close, and the stall of the disk
// that the staging queue rides out without losing a word, at the default board's rate
// (1.6 MB/s) and at the bus's 133 MB/s, with the simulated board in real time. It needs the
// driver, the simulator and the host stand-in only, so it builds for the Windows cross
// build too (run it there through cmake/wine-run.sh).
//
// bench_memory [DIR [SECONDS]]: log files go to DIR (default: the current folder), each
// logging run lasts SECONDS (default 10).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "lv_host.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "stream_check.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

namespace {

using namespace tarsel;
using acquisition::state;

constexpr double kMiB = 1024.0 * 1024.0;

struct Stream {
    const char* name;
    // Four channels at the frame rate that 30 MHz x numerator / denominator / divisor_b
    // selects.
    std::uint32_t numerator, denominator, divisorB;
    std::uint32_t threshold;  // the half: 4 x (threshold + 1) words
    double stallSeconds;      // the stall that the queue is meant to hold, tried for loss
};

const Stream kStreams[] = {
    // 100 kS/s x 4 channels: the default board, 1.6 MB/s, halves of 16,384 words.
    {"1.6 MB/s (the default board)", 1, 1, 300, 0xFFF, 9.5},
    // 8.3125 MS/s x 4 channels: 133 MB/s, halves of 1,048,576 words (31.5 ms each).
    {"133 MB/s", 133, 480, 1, 0x3FFFF, 1.4},
};

double Seconds(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "bench_memory: %s\n", message.c_str());
    std::exit(1);
}

// One board of the stream, found, opened, DMA channel open, set up; buffers enabled by Go.
class Run {
public:
    explicit Run(const Stream& stream) : half(4 * (stream.threshold + 1)), block(half) {
        const std::string toml =
            "clock = \"realtime\"\n[[board]]\nbuffer_threshold = " +
            std::to_string(stream.threshold) + "\nfifo_depth = " + std::to_string(8 * half) +
            "\nsignals = [{kind = \"constant\"}, {kind = \"constant\"}, {kind = \"constant\"}, "
            "{kind = \"constant\"}]\nrate = { numerator = " +
            std::to_string(stream.numerator) +
            ", denominator = " + std::to_string(stream.denominator) +
            ", divisor_a = 1, divisor_b = " + std::to_string(stream.divisorB) + " }\n";
        char error[512] = {};
        if (TarselSim_Configure(toml.c_str(), error, sizeof error) != 0)
            Fail(std::string("simulator configuration: ") + error);
        char text[1024];
        if (Tarsel_FindBoards(text) < 1) Fail("the simulated board was not found");
        Tarsel_Get_Handle(cluster, 1);
        Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
        if (Tarsel_Setup_Interrupts(1, 0, 0x0001, cluster) != 0 || cluster.status())
            Fail("setup: " + cluster.message());
    }
    ~Run() {
        Tarsel_Close_Log_File();
        Tarsel_Close_DMA_Channel(1, 0, cluster);
        Tarsel_Close_Handle(1, cluster);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void Go() {
        Tarsel_Clear_Input_Buffer(1, cluster);
        Tarsel_Enable_Input_Buffer(1, cluster);
    }
    // One call; false on a report.
    bool Step() {
        if (Tarsel_Wait_And_Transfer(1, 0, 0, 0, half, 0, block.data(), cluster) != half)
            return false;
        delivered += half;
        return !cluster.status();
    }

    const std::uint32_t half;
    std::vector<std::uint32_t> block;
    std::uint64_t delivered = 0;
    lvhost::Cluster cluster;
};

void WaitForWriters() {
    for (int ms = 0; ms < 60'000 && state.writerCounts.writersEnded.load() !=
                                        state.writerCounts.writersStarted.load();
         ++ms)
        platform::SleepMs(1);
}

// The file's words after its header (if it has one): their count, and whether their frame
// counters run on without a gap. Read in small pieces, so that the check itself takes no
// memory worth counting.
std::uint64_t CheckedWords(const std::string& path, bool header, bool& unbroken) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(header ? sizeof(StreamHeader) : 0);
    stream::FrameChecker checker(4);
    std::vector<std::uint32_t> piece(4096);
    std::uint64_t words = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()),
                static_cast<std::streamsize>(piece.size() * 4));
        const auto got = static_cast<std::size_t>(in.gcount()) / 4;
        checker.Feed(piece.data(), got);
        words += got;
    }
    unbroken = checker.ok();
    return words;
}

// Memory: the private bytes of the acquisition without logging (the baseline: a second of
// streaming, then the board stopped for the open), the most while logging for `seconds`,
// and after the close once the writer has ended; the words logged checked. Two logging runs
// in a row: the first also makes the double buffer's second half resident, which only
// logging writes and the acquisition keeps until its board is closed; the second starts
// from the first one's close.
void Memory(const Stream& stream, const std::string& path, double seconds) {
    Run run(stream);
    run.Go();
    const std::uint64_t warmUp = platform::MonotonicNs() + 1'000'000'000;
    while (platform::MonotonicNs() < warmUp) run.Step();
    Tarsel_Disable_Input_Buffer(1, run.cluster);
    std::uint64_t baseline = platform::testing::PrivateBytes();
    std::printf("  %s: baseline %.2f MiB\n", stream.name, static_cast<double>(baseline) / kMiB);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        run.delivered = 0;
        // A file opened after a close, with no setup between, has no header.
        const bool header = state.header != nullptr;
        if (Tarsel_Open_Log_File(path.c_str(), run.cluster) != 1)
            Fail("open: " + run.cluster.message());
        const std::uint64_t queue = state.handOver.session.load()->queueBytes;
        run.Go();
        const std::uint64_t lostBefore = TarselSim_WordsLost(0);
        std::uint64_t most = platform::testing::PrivateBytes();
        const std::uint64_t end =
            platform::MonotonicNs() + static_cast<std::uint64_t>(seconds * 1e9);
        bool ok = true;
        for (int call = 0; ok && platform::MonotonicNs() < end; ++call) {
            ok = run.Step();
            if (call % 8 == 0) most = std::max(most, platform::testing::PrivateBytes());
        }
        most = std::max(most, platform::testing::PrivateBytes());
        // The board stops with the loop: words it makes during the close are not the loop's.
        const std::uint64_t lost = TarselSim_WordsLost(0) - lostBefore;
        Tarsel_Disable_Input_Buffer(1, run.cluster);
        Tarsel_Close_Log_File();
        WaitForWriters();
        const std::uint64_t after = platform::testing::PrivateBytes();
        bool unbroken = false;
        const std::uint64_t words = CheckedWords(path, header, unbroken);
        std::remove(path.c_str());
        std::printf(
            "    run %d: queue %.2f MiB, logging %+.2f MiB, after the close %+.2f MiB "
            "(from %.2f MiB)\n",
            cycle, static_cast<double>(queue) / kMiB,
            (static_cast<double>(most) - static_cast<double>(baseline)) / kMiB,
            (static_cast<double>(after) - static_cast<double>(baseline)) / kMiB,
            static_cast<double>(baseline) / kMiB);
        std::printf(
            "           %.1f s: %llu words delivered, %llu in the file%s, %llu lost in "
            "the FIFO%s\n",
            seconds, static_cast<unsigned long long>(run.delivered),
            static_cast<unsigned long long>(words), unbroken ? " unbroken" : " WITH A GAP",
            static_cast<unsigned long long>(lost),
            ok ? "" : (", reported: " + run.cluster.message()).c_str());
        baseline = after;
    }
}

// Stalls: every file write held from the first second on. First until the queue is full
// and the loss is reported (the longest stall it holds); then for the stall the queue is
// meant to hold, released, and logging on for two seconds more: nothing may be lost.
void Stall(const Stream& stream, const std::string& path, bool release, double holdSeconds) {
    Run run(stream);
    if (Tarsel_Open_Log_File(path.c_str(), run.cluster) != 1)
        Fail("open: " + run.cluster.message());
    run.Go();
    bool ok = true;
    std::uint64_t start = platform::MonotonicNs();
    while (ok && platform::MonotonicNs() < start + 1'000'000'000) ok = run.Step();
    platform::testing::HoldFileWrites(true);
    const std::uint64_t held = platform::MonotonicNs();
    const std::uint64_t heldWords = run.delivered;
    const std::uint64_t holdEnd = held + static_cast<std::uint64_t>(holdSeconds * 1e9);
    while (ok && platform::MonotonicNs() < holdEnd) ok = run.Step();
    const std::uint64_t reportedAt = platform::MonotonicNs();
    const std::uint64_t wordsInStall = run.delivered - heldWords;
    platform::testing::HoldFileWrites(false);
    if (release) {
        start = platform::MonotonicNs();
        while (ok && platform::MonotonicNs() < start + 2'000'000'000) ok = run.Step();
    }
    const std::string message = run.cluster.message();
    const std::uint64_t lost = TarselSim_WordsLost(0);
    Tarsel_Disable_Input_Buffer(1, run.cluster);
    Tarsel_Close_Log_File();
    WaitForWriters();
    bool unbroken = false;
    const std::uint64_t words = CheckedWords(path, true, unbroken);
    std::remove(path.c_str());
    if (!release) {
        std::printf("  %-30s writes held: %s after %.2f s (%.1f MB of stream)\n", stream.name,
                    ok ? "no loss by the end of the hold" : message.c_str(),
                    Seconds(reportedAt - held), static_cast<double>(wordsInStall) * 4 / 1e6);
        return;
    }
    const bool lossless = ok && words == run.delivered && unbroken && lost == 0;
    std::printf(
        "  %-30s a %.2f s stall: %s (%llu words delivered, %llu in the file%s, %llu lost "
        "in the FIFO%s)\n",
        stream.name, holdSeconds, lossless ? "lossless" : "LOSS",
        static_cast<unsigned long long>(run.delivered), static_cast<unsigned long long>(words),
        unbroken ? " unbroken" : " with a gap", static_cast<unsigned long long>(lost),
        ok ? "" : (", reported: " + message).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const std::string path = dir + "/bench-memory.tlog";
    std::printf(
        "== Memory: private bytes of the acquisition (baseline), the most while logging, "
        "after the close\n");
    for (const Stream& stream : kStreams) Memory(stream, path, seconds);
    std::printf("== Stalls: every file write held; the queue full, then the stall it is for\n");
    for (const Stream& stream : kStreams) {
        Stall(stream, path, false, 4 * stream.stallSeconds);
        Stall(stream, path, true, stream.stallSeconds);
    }
    return 0;
}
