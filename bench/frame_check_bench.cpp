// The tool's frame check against a plain scan of the same memory: `tarsel stream` checks
// every word it gets for its frame counter (FrameChecker::Feed), and the least such a
// check can cost is one pass over the words. Four-channel frames with counters, fed in the
// stream's blocks of 150,000 words from a ring of 4 MiB (as a block comes, just copied out
// of the driver), the check and the scan in turn, round after round, on the thread's CPU
// clock. Each figure is also given as the share of a core it takes at 133 MB/s (33.25
// million words a second). Usage: bench_frame_check [ROUNDS] (default 9).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "stream_check.h"

namespace {

constexpr unsigned kChannels = 4;
constexpr std::size_t kBlockWords = 150000;
constexpr std::size_t kRingFrames = 4 * 65536;  // whole counter cycles: the ring joins up
constexpr std::size_t kRingWords = kRingFrames * kChannels;
constexpr std::size_t kWordsPerRound = 200 * kBlockWords;
constexpr double kWordsPerSecond = 133e6 / 4;

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Calls take(words, count) for kWordsPerRound words in blocks, each block from where the
// last ended, wrapping at the ring's end in two pieces, as a stream would come.
template <typename Take>
void Blocks(const std::vector<std::uint32_t>& ring, std::size_t& at, Take take) {
    for (std::size_t done = 0; done < kWordsPerRound; done += kBlockWords) {
        std::size_t left = kBlockWords;
        while (left > 0) {
            const std::size_t piece = std::min(left, ring.size() - at);
            take(ring.data() + at, piece);
            at = (at + piece) % ring.size();
            left -= piece;
        }
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::vector<std::uint32_t> ring(kRingWords);
    for (std::size_t i = 0; i < kRingWords; ++i) {
        const auto frame = static_cast<std::uint32_t>(i / kChannels);
        const auto sample = static_cast<std::uint32_t>((i * 2654435761u) >> 18) & 0x3FFF;
        ring[i] = (frame & 0xFFFF) << 16 | sample;
    }

    tarsel::stream::FrameChecker checker(kChannels);
    std::size_t checkAt = 0;
    std::size_t scanAt = 0;
    std::uint64_t sum = 0;
    std::vector<double> check;
    std::vector<double> scan;
    for (int r = 0; r < rounds; ++r) {
        double start = ThreadSeconds();
        Blocks(ring, checkAt, [&](const std::uint32_t* w, std::size_t n) { checker.Feed(w, n); });
        check.push_back((ThreadSeconds() - start) / kWordsPerRound);
        start = ThreadSeconds();
        Blocks(ring, scanAt, [&](const std::uint32_t* w, std::size_t n) {
            sum = std::accumulate(w, w + n, sum);
        });
        scan.push_back((ThreadSeconds() - start) / kWordsPerRound);
        std::printf("round %d: frame check %.3f ns a word, memory scan %.3f ns a word\n", r + 1,
                    check.back() * 1e9, scan.back() * 1e9);
    }
    if (!checker.ok()) {
        std::printf("the check found %llu faults in a continuous stream\n",
                    static_cast<unsigned long long>(checker.faults()));
        return 1;
    }
    const double c = Median(check);
    const double s = Median(scan);
    std::printf(
        "frame check at 133 MB/s: %.2f %% of a core (median of %d rounds); "
        "a memory scan of the same words beside it: %.2f %%; %.2f x the scan "
        "(checksum %llu)\n",
        c * kWordsPerSecond * 100, rounds, s * kWordsPerSecond * 100, c / s,
        static_cast<unsigned long long>(sum & 0xFFFF));
    return 0;
}
