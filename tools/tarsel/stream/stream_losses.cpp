// The list of a stream's losses.
#include "stream/stream_losses.h"

#include <chrono>
#include <ctime>
#include <utility>

namespace tarsel::tool::streaming {

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#if defined(_WIN32)
    // The two calls take their arguments in opposite orders: the Windows one has the result first,
    // the POSIX one the time.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void LossLog::Add(Loss loss, std::uint64_t block) {
    // Both totals grow before any merging, so words() and gapWords() hold whether the loss extends
    // an entry or makes its own.
    words_ += loss.words;
    if (loss.kind == LossKind::Gap) gapWords_ += loss.words;
    auto same = [&loss](const Loss& entry) {
        return entry.kind == loss.kind && entry.board == loss.board &&
               entry.message == loss.message && entry.code == loss.code &&
               entry.fileIndex == loss.fileIndex;
    };
    // Searched from the back, so the first match is the latest such entry. With its latest loss in
    // block 7, a loss in block 8 extends it and one in block 9 starts a new entry, unless the list
    // is full.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        if (!same(entries_[i])) continue;
        // The latest entry of its kind: extended by a loss in the same or the next block,
        // or by any once the list is full.
        if (entries_.size() >= kMaxEntries || block <= lastBlocks_[i] + 1) {
            // Only the words, the exactness and the block move on; time and streamWord stay those
            // of the entry's first loss.
            entries_[i].words += loss.words;
            entries_[i].exact = entries_[i].exact && loss.exact;
            lastBlocks_[i] = block;
            return;
        }
        break;
    }
    // Reached with a full list too when no entry matches, so the first loss of its kind is still
    // recorded.
    if (loss.time.empty()) loss.time = UtcNow();
    entries_.push_back(std::move(loss));
    lastBlocks_.push_back(block);
}

std::uint64_t LossLog::WordsOf(LossKind kind, std::uint32_t board) const {
    std::uint64_t words = 0;
    for (const Loss& loss : entries_) {
        if (loss.kind == kind && (board == 0 || loss.board == board)) words += loss.words;
    }
    return words;
}

// Counts entries, not single losses: a run of losses merged by Add counts once.
std::size_t LossLog::CountOf(LossKind kind, std::uint32_t board) const {
    std::size_t count = 0;
    for (const Loss& loss : entries_) {
        if (loss.kind == kind && (board == 0 || loss.board == board)) ++count;
    }
    return count;
}

bool LossLog::exact() const {
    for (const Loss& loss : entries_) {
        if (!loss.exact) return false;
    }
    return true;
}

void LossLog::MarkInexact(LossKind kind, std::uint32_t board) {
    for (Loss& loss : entries_) {
        // Board 0 matches only the whole stream's losses here, whereas in WordsOf and CountOf it
        // stands for every board.
        if (loss.kind == kind && loss.board == board) loss.exact = false;
    }
}

}  // namespace tarsel::tool::streaming
