// The log-file reader: header checks, buffered reads at 64-bit offsets, layout detection.
#include "logfile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "input_file.h"
#include "stream_check.h"

namespace tarsel::logfile {

namespace {

static_assert(kHeaderBytes == le::kStreamHeaderBytes);

constexpr std::size_t kChunkWords = 1u << 18;
// Two boards' blocks of at most kMaxBoardBlock words each, three times over, are enough
// to see the counter jumps that give the layout away.
constexpr std::uint64_t kDetectWords = 6ull * kMaxBoardBlock + 4096;
// Blocks read to confirm a candidate layout.
constexpr std::uint64_t kConfirmBlocks = 6;

bool SeekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Header DecodeHeader(const unsigned char* bytes) {
    Header h;
    le::DecodeStreamHeader(bytes, h);
    return h;
}

void EncodeHeader(const Header& h, unsigned char* bytes) {
    le::EncodeStreamHeader(h, bytes);
}

std::string HeaderFault(const Header& h) {
    char text[160];
    auto fault = [&](const char* format, unsigned value) {
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    const auto value = [](std::uint32_t word) { return static_cast<unsigned>(word); };
    if (h.signature != kSignature) {
        std::snprintf(text, sizeof text, "signature 0x%08X (a log file starts with 0x%08X)",
                      value(h.signature), value(kSignature));
        return text;
    }
    if (h.channelCount > kMaxChannels) {
        return fault("channelCount %u (the driver writes 0 to 4 channels)", value(h.channelCount));
    }
    if (h.sampleBits != kSampleBits) {
        return fault("sampleBits %u (the driver writes 14)", value(h.sampleBits));
    }
    const bool knownRange = (h.rangeWhole == 2 && h.rangeThousandths == 500) ||
                            (h.rangeWhole == 5 && h.rangeThousandths == 0) ||
                            (h.rangeWhole == 10 && h.rangeThousandths == 0);
    if (!knownRange) {
        std::snprintf(text, sizeof text,
                      "range words %u and %u (the driver writes 2 and 500, 5 and 0, or 10 and 0)",
                      value(h.rangeWhole), value(h.rangeThousandths));
        return text;
    }
    if (h.reserved1 != 0) return fault("reserved1 %u (the driver writes 0)", value(h.reserved1));
    if (h.controlBit6 > 1) {
        return fault("controlBit6 %u (a bit: the driver writes 0 or 1)", value(h.controlBit6));
    }
    if (h.dataModeBit > 1) {
        return fault("dataModeBit %u (a bit: the driver writes 0 or 1)", value(h.dataModeBit));
    }
    if (h.reserved2 != 0) return fault("reserved2 %u (the driver writes 0)", value(h.reserved2));
    // Every sampleRate is one the driver can write: the low 32 bits of the board's clock.
    return {};
}

LogFile::LogFile(const std::string& path) : path_(path) {
    try {
        const input::Opened opened = input::OpenRegular(path);
        file_ = opened.file;
        bytes_ = opened.bytes;
    } catch (const input::Refused& refused) {
        throw Error(refused.what());
    }
    auto fail = [&](const std::string& what) {
        std::fclose(file_);
        file_ = nullptr;
        throw Error(path + ": not a log file of this driver: " + what);
    };
    if (bytes_ < kHeaderBytes) {
        fail("truncated header (" + Plural(bytes_, "byte", "bytes") +
             "; a log file starts with a 40-byte stream header)");
    }
    unsigned char raw[kHeaderBytes];
    if (std::fread(raw, 1, kHeaderBytes, file_) != kHeaderBytes) fail("cannot read the header");
    position_ = kHeaderBytes;
    header_ = DecodeHeader(raw);
    // Nothing is sized from the header before every field is one that the driver writes.
    if (const std::string fault = HeaderFault(header_); !fault.empty()) fail(fault);
}

LogFile::~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
}

void LogFile::Read(std::uint64_t first, std::size_t count, std::uint32_t* out) const {
    if (count == 0) return;
    if (first > words() || count > words() - first) {
        throw Error(path_ + ": read past the end of the file");
    }
    const std::uint64_t offset = kHeaderBytes + first * 4;
    if (offset != position_ && !SeekTo(file_, offset)) {
        throw Error(path_ + ": cannot seek: " + std::strerror(errno));
    }
    const std::size_t got = std::fread(out, 4, count, file_);
    position_ = offset + got * 4;
    wordsRead_ += got;
    if (got != count) throw Error(path_ + ": short read (the file changed while it was read?)");
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = le::LoadLE32(reinterpret_cast<const unsigned char*>(out + i));
        }
    }
}

void LogFile::ForEachChunk(
    std::uint64_t first, std::uint64_t count,
    const std::function<bool(const std::uint32_t*, std::size_t)>& sink) const {
    std::vector<std::uint32_t> chunk(kChunkWords);
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunkWords));
        Read(first, n, chunk.data());
        if (!sink(chunk.data(), n)) return;
        first += n;
        count -= n;
    }
}

Chain::Chain(const std::vector<std::string>& paths) {
    if (paths.empty()) throw Error("no log file given");
    for (const std::string& path : paths) {
        files_.push_back(std::make_unique<LogFile>(path));
        const Header& a = files_.front()->header();
        const Header& b = files_.back()->header();
        auto differs = [&](const char* what, double x, double y) {
            char text[64];
            std::snprintf(text, sizeof text, " (%g, not %g)", y, x);
            throw Error(path + ": does not go on from " + paths.front() + ": another " + what +
                        text + "; give the files of one recording only");
        };
        if (b.sampleRate != a.sampleRate) differs("sample rate", a.sampleRate, b.sampleRate);
        if (b.channelCount != a.channelCount) {
            differs("channel count", a.channelCount, b.channelCount);
        }
        if (b.RangeVolts() != a.RangeVolts()) differs("range", a.RangeVolts(), b.RangeVolts());
    }
}

std::uint64_t Chain::words() const {
    std::uint64_t total = 0;
    for (const auto& file : files_) total += file->words();
    return total;
}

std::vector<std::string> Chain::paths() const {
    std::vector<std::string> out;
    for (const auto& file : files_) out.push_back(file->path());
    return out;
}

std::vector<std::string> Chain::Warnings() const {
    std::vector<std::string> out;
    for (const auto& file : files_) {
        if (file->strayBytes() == 0) continue;
        out.push_back(file->path() + ": cut short " + Plural(file->strayBytes(), "byte", "bytes") +
                      " into a sample word; read up to its last whole word (" +
                      Plural(file->words(), "word", "words") + ")");
    }
    return out;
}

Layout OneBoard(unsigned channels) {
    Layout layout;
    layout.channelsA = channels;
    return layout;
}

std::uint64_t BoardWords(const Layout& layout, int board, std::uint64_t total) {
    if (!layout.TwoBoards()) return board == 0 ? total : 0;
    const std::uint64_t block = std::uint64_t{layout.countA} + layout.countB;
    const std::uint64_t blocks = total / block;
    const std::uint64_t rest = total % block;
    if (board == 0) return blocks * layout.countA + std::min<std::uint64_t>(rest, layout.countA);
    return blocks * layout.countB + (rest > layout.countA ? rest - layout.countA : 0);
}

std::uint64_t BoardFrames(const Layout& layout, int board, std::uint64_t total) {
    const unsigned channels = layout.Channels(board);
    return channels == 0 ? 0 : BoardWords(layout, board, total) / channels;
}

std::uint64_t BoardWords(const Layout& layout, int board, const Chain& chain) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        total += BoardWords(layout, board, chain.file(i).words());
    }
    return total;
}

std::uint64_t BoardFrames(const Layout& layout, int board, const Chain& chain) {
    const unsigned channels = layout.Channels(board);
    return channels == 0 ? 0 : BoardWords(layout, board, chain) / channels;
}

std::uint64_t FileIndex(const Layout& layout, int board, std::uint64_t i) {
    if (!layout.TwoBoards()) return i;
    const std::uint64_t block = std::uint64_t{layout.countA} + layout.countB;
    const std::uint32_t count = board == 0 ? layout.countA : layout.countB;
    return (i / count) * block + (board == 0 ? 0 : layout.countA) + i % count;
}

namespace {

// Words read at a time while deciding, so that a wrong guess costs little.
constexpr std::size_t kProbePiece = 4096;
// Counter jumps looked at: the first board's part, and enough of the next parts to tell
// the second board's part from a gap.
constexpr std::size_t kMaxJumps = 8;
// The longest run of one counter value that board counters make: a frame of up to four
// words, and at a part's end the next board's frame of the same number.
constexpr std::uint64_t kLongestRun = 2 * kMaxChannels;

bool Confirms(const LogFile& file, const Layout& layout) {
    const std::uint64_t block = std::uint64_t{layout.countA} + layout.countB;
    const std::uint64_t words = std::min(file.words(), kConfirmBlocks * block);
    // The second board's part must be seen at least once, and whole.
    if (words < block) return false;
    stream::BlockStreamChecker checker(layout.channelsA, layout.channelsB, layout.countA,
                                       layout.countB);
    // Pieces small enough that a wrong layout is given up at its first fault.
    std::vector<std::uint32_t> piece(kProbePiece);
    for (std::uint64_t at = 0; at < words && checker.ok(); at += piece.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), words - at));
        file.Read(at, n, piece.data());
        checker.Feed(piece.data(), n);
    }
    return checker.ok();
}

}  // namespace

std::optional<Layout> DetectTwoBoards(const LogFile& file, unsigned channelsA) {
    // Positions where the counter neither repeats nor counts on by one, up to kMaxJumps of
    // them. Words whose bits 16-31 are no counter (a real board's, random, a channel tag,
    // all zero) give themselves away within a few words: a jump at once, or one value
    // repeated longer than any frame. Either ends the search, so that deciding costs a
    // bounded read whatever the file holds.
    std::vector<std::uint64_t> jumps;
    const std::uint64_t limit = std::min(file.words(), kDetectWords);
    std::uint16_t previous = 0;
    std::uint64_t run = 0;
    std::vector<std::uint32_t> piece(kProbePiece);
    for (std::uint64_t at = 0; at < limit && jumps.size() < kMaxJumps;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - at));
        file.Read(at, n, piece.data());
        for (std::size_t i = 0; i < n && jumps.size() < kMaxJumps; ++i) {
            const std::uint16_t frame = stream::FrameOf(piece[i]);
            const std::uint64_t position = at + i;
            if (position != 0 && frame == previous) {
                if (++run > kLongestRun) return std::nullopt;
            } else {
                if (position != 0 && frame != static_cast<std::uint16_t>(previous + 1)) {
                    jumps.push_back(position);
                }
                run = 1;
            }
            previous = frame;
        }
        at += n;
    }
    // A board moves whole multiples of 4 words per block, so its part is one.
    if (jumps.empty() || jumps[0] > kMaxBoardBlock || jumps[0] % 4 != 0) return std::nullopt;

    // The first jump ends the first board's part. The second board's part ends at the next
    // jump, or, when the second board's counter runs into the first board's next part
    // (both boards started together), one part of the first board later.
    const auto countA = static_cast<std::uint32_t>(jumps[0]);
    std::vector<std::uint64_t> candidates{countA};
    for (std::size_t j = 1; j < jumps.size(); ++j) {
        candidates.push_back(jumps[j] - jumps[0]);
        if (jumps[j] > 2 * jumps[0]) candidates.push_back(jumps[j] - 2 * jumps[0]);
    }
    // The smallest part that explains the words is the right one: a larger one would take
    // words of the first board for the second.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint64_t countB : candidates) {
        if (countB == 0 || countB > kMaxBoardBlock || countB % 4 != 0) continue;
        for (unsigned channelsB = 1; channelsB <= kMaxChannels; ++channelsB) {
            Layout layout;
            layout.countA = countA;
            layout.countB = static_cast<std::uint32_t>(countB);
            layout.channelsA = channelsA;
            layout.channelsB = channelsB;
            if (Confirms(file, layout)) return layout;
        }
    }
    return std::nullopt;
}

BoardReader::BoardReader(const Chain& chain, const Layout& layout, int board,
                         std::uint64_t firstWord)
    : chain_(chain), layout_(layout), board_(board), next_(firstWord) {
    // Skip the files that end before firstWord.
    for (;; ++file_) {
        total_ =
            file_ < chain_.size() ? BoardWords(layout_, board_, chain_.file(file_).words()) : 0;
        if (file_ >= chain_.size() || next_ < total_) break;
        next_ -= total_;
    }
}

std::size_t BoardReader::Next(std::uint32_t* out, std::size_t max) {
    std::size_t done = 0;
    while (done < max && file_ < chain_.size()) {
        if (next_ == total_) {
            ++file_;
            next_ = 0;
            total_ =
                file_ < chain_.size() ? BoardWords(layout_, board_, chain_.file(file_).words()) : 0;
            continue;
        }
        std::uint64_t run = std::min<std::uint64_t>(max - done, total_ - next_);
        if (layout_.TwoBoards()) {
            const std::uint32_t part = board_ == 0 ? layout_.countA : layout_.countB;
            run = std::min<std::uint64_t>(run, part - next_ % part);
        }
        const auto n = static_cast<std::size_t>(run);
        chain_.file(file_).Read(FileIndex(layout_, board_, next_), n, out + done);
        done += n;
        next_ += n;
    }
    return done;
}

namespace {

// The samples of n words. The two arrays never overlap, and saying so lets the compiler
// convert many words at once.
void ToSamples(const std::uint32_t* __restrict words, std::size_t n,
               std::int16_t* __restrict samples) {
    for (std::size_t i = 0; i < n; ++i) samples[i] = SampleOf(words[i]);
}

}  // namespace

FrameReader::FrameReader(const Chain& chain, const Layout& layout, int board,
                         std::uint64_t firstFrame)
    : reader_(chain, layout, board, firstFrame * layout.Channels(board)),
      channels_(layout.Channels(board)),
      buffer_(kChunkWords) {
    const std::uint64_t frames = BoardFrames(layout, board, chain);
    framesLeft_ = frames > firstFrame ? frames - firstFrame : 0;
}

std::size_t FrameReader::Read(std::int16_t* samples, std::size_t frames) {
    if (channels_ == 0) return 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, framesLeft_)) * channels_;
    std::size_t got = 0;
    while (got < want) {
        if (used_ == have_) {
            have_ = reader_.Next(buffer_.data(), buffer_.size());
            used_ = 0;
            if (have_ == 0) break;
        }
        const std::size_t n = std::min(want - got, have_ - used_);
        ToSamples(buffer_.data() + used_, n, samples + got);
        used_ += n;
        got += n;
    }
    const std::size_t whole = got / channels_;
    framesLeft_ -= whole;
    return whole;
}

}  // namespace tarsel::logfile
