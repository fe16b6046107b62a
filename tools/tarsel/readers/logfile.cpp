// The log-file reader: header checks, buffered reads at 64-bit offsets, layout detection.
#include "readers/logfile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <tuple>
#include <vector>

#include "common/little_endian.h"
#include "readers/input_file.h"
#include "readers/vector_loops.h"
#include "stream_check.h"

namespace tarsel::logfile {

namespace {

constexpr std::size_t kChunkWords = 1u << 18;
// Words a frame reader holds: small enough that they stay in the processor's cache between
// the read that brings them and the conversion that takes them.
constexpr std::size_t kFrameBufferWords = 1u << 15;
// Two boards' blocks of at most kMaxBoardBlock words each, three times over, are enough
// to see the counter jumps that give the layout away.
constexpr std::uint64_t kDetectWords = 6ull * kMaxBoardBlock + 4096;
// Blocks read to confirm a candidate layout.
constexpr std::uint64_t kConfirmBlocks = 6;

#if defined(_WIN32)
bool SeekTo(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}
#endif

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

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
#if defined(_WIN32)
    position_ = kHeaderBytes;
#endif
    header_ = DecodeStreamHeader(raw);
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
#if defined(_WIN32)
    const std::lock_guard<std::mutex> hold(lock_);
    if (offset != position_ && !SeekTo(file_, offset)) {
        throw Error(path_ + ": cannot seek: " + std::strerror(errno));
    }
    const std::size_t got = std::fread(out, 4, count, file_);
    position_ = offset + got * 4;
#else
    // At an offset of its own, with no file position shared: readers on several threads
    // read one file at once.
    char* bytes = reinterpret_cast<char*>(out);
    std::size_t done = 0;
    while (done < count * 4) {
        const ssize_t n =
            pread(fileno(file_), bytes + done, count * 4 - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const std::size_t got = done / 4;
#endif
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

namespace {

std::uint64_t WholeFrames(const Layout& layout, int board, std::uint64_t words) {
    const unsigned channels = layout.Channels(board);
    const std::uint64_t phase = std::min(layout.Phase(board), words);
    return channels == 0 ? 0 : (words - phase) / channels;
}

}  // namespace

std::uint64_t BoardFrames(const Layout& layout, int board, std::uint64_t total) {
    return WholeFrames(layout, board, BoardWords(layout, board, total));
}

std::uint64_t BoardWords(const Layout& layout, int board, const Chain& chain) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        total += BoardWords(layout, board, chain.file(i).words());
    }
    return total;
}

std::uint64_t BoardFrames(const Layout& layout, int board, const Chain& chain) {
    return WholeFrames(layout, board, BoardWords(layout, board, chain));
}

stream::CounterVerdict BoardCounters(const Chain& chain, const Layout& layout, int board) {
    stream::CounterDetector detector;
    if (layout.Channels(board) == 0) return detector.Verdict();
    std::vector<std::uint32_t> words;
    for (const stream::Window& window : stream::SamplePlan(BoardWords(layout, board, chain))) {
        words.resize(static_cast<std::size_t>(window.count));
        BoardReader reader(chain, layout, board, window.first);
        const std::size_t n = reader.Next(words.data(), words.size());
        detector.Look(window.first, words.data(), n);
    }
    return detector.Verdict();
}

Place PlaceOf(const Chain& chain, const Layout& layout, int board, std::uint64_t boardWord) {
    Place place;
    for (; place.file + 1 < chain.size(); ++place.file) {
        const std::uint64_t here = BoardWords(layout, board, chain.file(place.file).words());
        if (boardWord < here) break;
        boardWord -= here;
    }
    place.word = FileIndex(layout, board, boardWord);
    return place;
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

// Whether the words run on under layout for kConfirmBlocks blocks from block firstBlock on,
// both boards' counters without a fault.
bool Confirms(const LogFile& file, const Layout& layout, std::uint64_t firstBlock = 0) {
    const std::uint64_t block = std::uint64_t{layout.countA} + layout.countB;
    const std::uint64_t from = firstBlock * block;
    if (from >= file.words()) return false;
    const std::uint64_t words = std::min(file.words() - from, kConfirmBlocks * block);
    // The second board's part must be seen at least once, and whole.
    if (words < block) return false;
    stream::BlockStreamChecker checker(layout.channelsA, layout.channelsB, layout.countA,
                                       layout.countB);
    // Pieces small enough that a wrong layout is given up at its first fault.
    std::vector<std::uint32_t> piece(kProbePiece);
    for (std::uint64_t at = 0; at < words && checker.ok(); at += piece.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), words - at));
        file.Read(from + at, n, piece.data());
        checker.Feed(piece.data(), n);
    }
    return checker.ok();
}

// Where the counter neither repeats nor counts on by one, up to kMaxJumps places, from
// `from` on. One value repeated longer than any frame is damage (zeros, words of no
// counter): with lookPast, the jumps before it are dropped and the search goes on after
// it, from a new `from`, within a bounded read; without, the search ends there with no
// jumps (as soon as words of no counter show it).
struct JumpScan {
    std::vector<std::uint64_t> jumps;
    std::uint64_t from = 0;
};

JumpScan Jumps(const LogFile& file, std::uint64_t from, bool lookPast) {
    JumpScan scan;
    scan.from = from;
    const std::uint64_t limit = std::min(file.words(), from + kDetectWords);
    std::uint16_t previous = 0;
    std::uint64_t run = 0;
    bool damaged = false;  // within a run too long for a frame
    std::vector<std::uint32_t> piece(kProbePiece);
    for (std::uint64_t at = from; at < limit && scan.jumps.size() < kMaxJumps;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - at));
        file.Read(at, n, piece.data());
        for (std::size_t i = 0; i < n && scan.jumps.size() < kMaxJumps; ++i) {
            const std::uint16_t frame = stream::FrameOf(piece[i]);
            const std::uint64_t position = at + i;
            if (position != scan.from && frame == previous) {
                if (++run > kLongestRun && !damaged) {
                    damaged = true;
                    scan.jumps.clear();
                    if (!lookPast) return scan;
                }
            } else {
                if (damaged) {
                    damaged = false;
                    scan.from = position;
                } else if (position != scan.from &&
                           frame != static_cast<std::uint16_t>(previous + 1)) {
                    scan.jumps.push_back(position);
                }
                run = 1;
            }
            previous = frame;
        }
        at += n;
    }
    if (damaged) scan.jumps.clear();
    return scan;
}

bool FitsABoard(std::uint64_t words) {
    return words != 0 && words <= kMaxBoardBlock && words % 4 == 0;
}

// The first layout of candidates (first board's, second board's part) that the words
// confirm from block firstBlock of each on: the smallest second part first, since a larger
// one would take words of the first board for the second.
std::optional<Layout> FirstConfirmed(const LogFile& file, unsigned channelsA,
                                     std::vector<std::pair<std::uint64_t, std::uint64_t>> parts,
                                     std::uint64_t from) {
    std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) {
        return std::tie(x.second, x.first) < std::tie(y.second, y.first);
    });
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    for (const auto& [countA, countB] : parts) {
        if (!FitsABoard(countA) || !FitsABoard(countB)) continue;
        const std::uint64_t block = countA + countB;
        for (unsigned channelsB = 1; channelsB <= kMaxChannels; ++channelsB) {
            Layout layout;
            layout.countA = static_cast<std::uint32_t>(countA);
            layout.countB = static_cast<std::uint32_t>(countB);
            layout.channelsA = channelsA;
            layout.channelsB = channelsB;
            if (Confirms(file, layout, (from + block - 1) / block)) return layout;
        }
    }
    return std::nullopt;
}

// From the file's start: the first jump ends the first board's part. The second board's
// part ends at the next jump, or, when the second board's counter runs into the first
// board's next part (both boards started together), one part of the first board later.
std::optional<Layout> FromTheStart(const LogFile& file, unsigned channelsA,
                                   const std::vector<std::uint64_t>& jumps) {
    if (jumps.empty() || !FitsABoard(jumps[0])) return std::nullopt;
    const std::uint64_t countA = jumps[0];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts{{countA, countA}};
    for (std::size_t j = 1; j < jumps.size(); ++j) {
        parts.emplace_back(countA, jumps[j] - countA);
        if (jumps[j] > 2 * countA) parts.emplace_back(countA, jumps[j] - 2 * countA);
    }
    return FirstConfirmed(file, channelsA, std::move(parts), 0);
}

// From within the file (its start damaged): blocks begin at multiples of the block's length
// from the file's start, so a block's length and each jump's place within it give the
// parts: the jumps where the first board's part ends lie countA past a block's start. The
// block's length is the distance between two jumps, or between every other one.
std::optional<Layout> FromWithin(const LogFile& file, unsigned channelsA,
                                 const std::vector<std::uint64_t>& jumps, std::uint64_t from) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    for (std::size_t i = 0; i + 1 < jumps.size(); ++i) {
        for (std::size_t k = i + 1; k < jumps.size() && k <= i + 2; ++k) {
            const std::uint64_t block = jumps[k] - jumps[i];
            for (const std::uint64_t jump : jumps) {
                const std::uint64_t countA = jump % block;
                if (countA != 0) parts.emplace_back(countA, block - countA);
            }
        }
    }
    return FirstConfirmed(file, channelsA, std::move(parts), from);
}

}  // namespace

std::optional<Layout> DetectTwoBoards(const LogFile& file, unsigned channelsA) {
    // Whether the words carry counters, by the frame-counter rule over a bounded sample of
    // the file: only then is damage looked past.
    stream::CounterDetector detector;
    std::vector<std::uint32_t> piece;
    for (const stream::Window& window : stream::SamplePlan(file.words())) {
        piece.resize(static_cast<std::size_t>(window.count));
        file.Read(window.first, piece.size(), piece.data());
        detector.Look(window.first, piece.data(), piece.size());
    }
    // Parts of fewer frames than the rule's chains (blocks of a few words) show no counters
    // to it: such a file is taken from its start alone, which costs a bounded read too.
    const stream::CounterVerdict counters = detector.Verdict();
    if (!counters.counters) return FromTheStart(file, channelsA, Jumps(file, 0, false).jumps);
    // The jumps of the counter from the start, where the first shows the first part; where
    // the start is damaged (zeros, a gap in the first blocks), from the first place after
    // the damage, or failing that from the first place where the sample saw the counters
    // run on.
    const JumpScan scan = Jumps(file, 0, true);
    if (scan.from == 0) {
        if (auto layout = FromTheStart(file, channelsA, scan.jumps)) return layout;
        // A file whose counters run on from the start without a jump is one board's.
        if (scan.jumps.size() < 2) return std::nullopt;
    }
    if (auto layout = FromWithin(file, channelsA, scan.jumps, scan.from)) return layout;
    if (counters.start <= scan.from) return std::nullopt;
    const JumpScan later = Jumps(file, counters.start, true);
    return FromWithin(file, channelsA, later.jumps, later.from);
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

// Words converted at a time by a loop of fixed length, which the compiler turns into
// vector instructions at any optimisation level (one of unknown length only at -O3).
constexpr std::size_t kConvertRun = 64;

// The samples of n words. The two arrays never overlap, and saying so lets the compiler
// convert many words at once.
TARSEL_VECTOR_CLONES void ToSamples(const std::uint32_t* __restrict words, std::size_t n,
                                    std::int16_t* __restrict samples) {
    std::size_t i = 0;
    for (; i + kConvertRun <= n; i += kConvertRun) {
        for (std::size_t j = 0; j < kConvertRun; ++j) samples[i + j] = SampleOf(words[i + j]);
    }
    for (; i < n; ++i) samples[i] = SampleOf(words[i]);
}

}  // namespace

FrameReader::FrameReader(const Chain& chain, const Layout& layout, int board,
                         std::uint64_t firstFrame)
    : reader_(chain, layout, board, layout.Phase(board) + firstFrame * layout.Channels(board)),
      channels_(layout.Channels(board)),
      buffer_(kFrameBufferWords) {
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
