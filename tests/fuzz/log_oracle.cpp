#include "log_oracle.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

constexpr std::uint64_t kWordsPerFile = 750'000'000;
constexpr std::uint64_t kHeaderBytes = 40;
constexpr std::uint32_t kSignature = 962016;
constexpr std::uint32_t kSampleBits = 14;

// What a file holds: its sample words when they can be read back, and whether its last
// bytes are less than a whole word.
struct Measured {
    bool known = false;
    std::uint64_t words = 0;
    bool partialTail = false;
};

std::uint32_t LittleEndian(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

Measured Measure(const LogTarget& target) {
    Measured measured;
    if (target.kind == LogTarget::kFullDevice) {
        measured.known = true;
        return measured;
    }
    if (target.kind != LogTarget::kRegular) return measured;
    struct stat status {};
    if (stat(target.path.c_str(), &status) != 0)
        Broken("%s: log file missing", target.path.c_str());
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t header = target.header ? kHeaderBytes : 0;
    if (size < header) {
        Broken("%s: %llu bytes, shorter than its stream header", target.path.c_str(),
               static_cast<unsigned long long>(size));
    }
    if (target.header) {
        unsigned char bytes[kHeaderBytes];
        std::FILE* file = std::fopen(target.path.c_str(), "rb");
        if (file == nullptr || std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
            Broken("%s: header unreadable", target.path.c_str());
        }
        std::fclose(file);
        if (LittleEndian(bytes) != kSignature || LittleEndian(bytes + 12) != kSampleBits) {
            Broken("%s: no stream header at its start", target.path.c_str());
        }
    }
    measured.known = true;
    measured.words = (size - header) / 4;
    measured.partialTail = (size - header) % 4 != 0;
    return measured;
}

// Compares the file's sample words with the stream from position on, where the stream
// still holds them.
void Compare(const LogTarget& target, std::uint64_t position, std::uint64_t words,
             const DeliveredStream& stream) {
    if (words == 0) return;
    std::FILE* file = std::fopen(target.path.c_str(), "rb");
    if (file == nullptr || std::fseek(file, target.header ? kHeaderBytes : 0, SEEK_SET) != 0) {
        Broken("%s: cannot be read back", target.path.c_str());
    }
    std::vector<unsigned char> chunk(1u << 20);
    std::uint64_t done = 0;
    while (done < words) {
        const std::uint64_t want =
            words - done < chunk.size() / 4 ? words - done : chunk.size() / 4;
        if (std::fread(chunk.data(), 4, want, file) != want) {
            Broken("%s: short read back", target.path.c_str());
        }
        for (std::uint64_t i = 0; i < want; ++i) {
            const std::uint64_t at = position + done + i;
            if (!stream.Holds(at)) continue;
            const std::uint32_t got = LittleEndian(&chunk[i * 4]);
            if (got != stream.At(at)) {
                Broken(
                    "%s: sample word %llu is %08x, the caller received %08x there "
                    "(stream word %llu)",
                    target.path.c_str(), static_cast<unsigned long long>(done + i), got,
                    stream.At(at), static_cast<unsigned long long>(at));
            }
        }
        done += want;
    }
    std::fclose(file);
}

// A file that the writer left for the next one holds more than 750,000,000 words and at
// most one half more.
void CheckLeftFile(const LogTarget& target, std::uint64_t words, std::uint32_t largestHalf) {
    if (words <= kWordsPerFile || words > kWordsPerFile + largestHalf) {
        Broken(
            "%s: %llu words before the next file took over (more than %llu and at most "
            "%u more expected)",
            target.path.c_str(), static_cast<unsigned long long>(words),
            static_cast<unsigned long long>(kWordsPerFile), largestHalf);
    }
}

}  // namespace

void Broken(const char* format, ...) {
    std::fprintf(stderr, "call_sequence_fuzzer: ");
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\n");
    std::abort();
}

void DeliveredStream::Append(const std::uint32_t* words, std::size_t count) {
    if (ring_.empty()) ring_.resize(kHeldWords);
    // Only the last kHeldWords of a very long block matter.
    if (count > kHeldWords) {
        total_ += count - kHeldWords;
        words += count - kHeldWords;
        count = kHeldWords;
    }
    while (count != 0) {
        const std::uint64_t at = total_ % kHeldWords;
        const std::uint64_t piece = count < kHeldWords - at ? count : kHeldWords - at;
        std::memcpy(&ring_[at], words, piece * sizeof(std::uint32_t));
        words += piece;
        count -= piece;
        total_ += piece;
    }
}

// The files of a session hold, one after another, the stream from session.start to
// session.end. Where a file cannot be read (the null device, a pipe) the files behind it
// are placed from the end instead; the words in between must fit the rotation rule.
// After a loss report only a leading part is needed: the files are checked from the front
// up to the first one that cannot be read.
void CheckSession(const LogSession& session, const DeliveredStream& stream) {
    if (session.end < session.start) Broken("a logging session ends before it starts");
    const std::size_t count = session.files.size();
    std::vector<Measured> measured;
    for (const LogTarget& target : session.files) measured.push_back(Measure(target));

    const bool strict = !session.lossReported;
    std::uint64_t front = session.start;
    std::size_t i = 0;
    for (; i < count && measured[i].known; ++i) {
        if (measured[i].partialTail && strict) {
            Broken("%s: ends in part of a word, and no loss was reported",
                   session.files[i].path.c_str());
        }
        if (measured[i].words > session.end - front) {
            Broken("%s: holds %llu words, %llu more than the caller received while logging",
                   session.files[i].path.c_str(),
                   static_cast<unsigned long long>(measured[i].words),
                   static_cast<unsigned long long>(measured[i].words - (session.end - front)));
        }
        Compare(session.files[i], front, measured[i].words, stream);
        front += measured[i].words;
    }
    if (!strict) return;

    if (i == count) {
        if (front != session.end) {
            Broken(
                "the log files hold %llu words, the caller received %llu while logging, "
                "and no loss was reported",
                static_cast<unsigned long long>(front - session.start),
                static_cast<unsigned long long>(session.end - session.start));
        }
        // Every file before the last one that holds words was left for the next.
        std::size_t withWords = 0;
        for (std::size_t j = 0; j < count; ++j) {
            if (measured[j].words != 0) withWords = j + 1;
        }
        for (std::size_t j = 0; j + 1 < withWords; ++j) {
            CheckLeftFile(session.files[j], measured[j].words, session.largestHalf);
        }
        return;
    }

    // From the back, down to the last file that cannot be read.
    std::uint64_t back = session.end;
    std::size_t k = count;
    while (k > i + 1 && measured[k - 1].known) {
        --k;
        if (measured[k].partialTail) {
            Broken("%s: ends in part of a word, and no loss was reported",
                   session.files[k].path.c_str());
        }
        if (measured[k].words > back - front) {
            Broken("%s: holds more words than the caller received while logging",
                   session.files[k].path.c_str());
        }
        back -= measured[k].words;
        Compare(session.files[k], back, measured[k].words, stream);
    }
    // Files i..k-1 hold the words between front and back; those that cannot be read and
    // have words behind them were each left for the next file.
    std::uint64_t unseen = back - front;
    std::uint64_t unread = 0;
    for (std::size_t j = i; j < k; ++j) {
        if (!measured[j].known) {
            ++unread;
            continue;
        }
        if (measured[j].words > unseen) Broken("the log files hold more words than were logged");
        unseen -= measured[j].words;
    }
    if (back != session.end) {
        for (std::size_t j = i; j < k; ++j) {
            if (measured[j].known)
                CheckLeftFile(session.files[j], measured[j].words, session.largestHalf);
        }
        if (unseen <= kWordsPerFile * unread ||
            unseen > (kWordsPerFile + session.largestHalf) * unread) {
            Broken("%llu words in %llu unread log files before the next took over",
                   static_cast<unsigned long long>(unseen),
                   static_cast<unsigned long long>(unread));
        }
    }
}

}  // namespace fuzz
