// The frame-counter rule against the table of cases that the Python package's tests run as
// well: words in (made from the table's patterns and edits), verdict out.
#include "frame_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stream_check.h"

namespace tarsel::test {
namespace {

using Json = nlohmann::json;

// Advances x in place and returns the new state, so the caller's variable carries the sequence on:
// a seed of 1 gives 270369 first. A seed of 0 would give nothing but zeros.
std::uint32_t XorShift(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The words of one segment of a case, for a layout of `channels`.
void Append(const Json& segment, unsigned channels, std::vector<std::uint32_t>& words) {
    // Low half for the patterns without a counter: it climbs by 37 a word and stays below 16384,
    // so it never reaches into the upper half, where the tag or sign goes.
    auto low = [](std::uint64_t i) { return static_cast<std::uint32_t>(i * 37 % 16384); };
    if (segment.contains("counter")) {
        const Json& c = segment["counter"];
        // The segment's own channel count, not the `channels` of the layout under test, so a case
        // can hold frames of another width.
        const unsigned ch = c["channels"];
        const std::uint64_t first = c.value("first", 0ull);
        const std::uint64_t frames = c["frames"];
        const std::uint64_t step = c.value("step", 1ull);
        for (std::uint64_t n = 0; n < frames; ++n) {
            const std::uint64_t f = first + n * step;
            for (unsigned k = 0; k < ch; ++k) {
                // The upper half is the frame number modulo 65536, the same in all words of a
                // frame; the lower half tells the channels apart. Frame 65537 on channel 2 gives
                // upper half 1 and lower half 200 + 37 = 237.
                words.push_back(
                    static_cast<std::uint32_t>((f & 0xFFFF) << 16 | (100 * k + f % 100)));
            }
        }
    } else if (segment.contains("zeros")) {
        words.insert(words.end(), segment["zeros"].get<std::size_t>(), 0u);
    } else if (segment.contains("literal")) {
        for (const Json& w : segment["literal"]) words.push_back(w.get<std::uint32_t>());
    } else if (segment.contains("random")) {
        std::uint32_t x = segment["random"]["seed"];
        const std::uint64_t n = segment["random"]["words"];
        for (std::uint64_t i = 0; i < n; ++i) words.push_back(XorShift(x));
    } else if (segment.contains("tag")) {
        const std::uint64_t n = segment["tag"]["words"];
        // Without "values" the tag runs through the layout's channels: with 3 channels the upper
        // halves are 0, 1, 2, 0 and so on, which repeats by position but never counts frames.
        const std::uint64_t values = segment["tag"].value("values", std::uint64_t{channels});
        for (std::uint64_t i = 0; i < n; ++i) {
            words.push_back(static_cast<std::uint32_t>(i % values) << 16 | low(i));
        }
    } else if (segment.contains("sign")) {
        const Json& s = segment["sign"];
        const std::uint64_t n = s["words"], period = s["period"], high = s["high"];
        for (std::uint64_t i = 0; i < n; ++i) {
            // The first `high` words of each period have an upper half of all ones, the others of
            // zero, as sign extension would leave them. With period 4 and high 1, words 0, 4 and 8
            // are the ones set.
            words.push_back((i % period < high ? 0xFFFF0000u : 0u) | low(i));
        }
    } else {
        FAIL() << "unknown segment " << segment.dump();
    }
}

// Changes the words in place. Each edit gives a start index and a word count, and the range must
// lie inside the vector, as nothing here checks it. Edits run in the table's order, so after a
// "remove" the indexes of later edits count in the shortened stream.
void Edit(const Json& edit, std::vector<std::uint32_t>& words) {
    const auto at = [&](const char* key, std::size_t i) { return edit[key][i].get<std::size_t>(); };
    if (edit.contains("remove")) {
        const auto first = words.begin() + static_cast<std::ptrdiff_t>(at("remove", 0));
        words.erase(first, first + static_cast<std::ptrdiff_t>(at("remove", 1)));
    } else if (edit.contains("zero")) {
        for (std::size_t i = 0; i < at("zero", 1); ++i) words[at("zero", 0) + i] = 0;
    } else if (edit.contains("xor")) {
        // The third element is a mask applied to each word of the range, so a mask within the
        // lower half leaves the counters intact.
        for (std::size_t i = 0; i < at("xor", 1); ++i)
            words[at("xor", 0) + i] ^= edit["xor"][2].get<std::uint32_t>();
    } else if (edit.contains("scramble")) {
        // The third element is the seed; the old words are overwritten, not mixed in.
        std::uint32_t x = edit["scramble"][2];
        for (std::size_t i = 0; i < at("scramble", 1); ++i)
            words[at("scramble", 0) + i] = XorShift(x);
    } else {
        FAIL() << "unknown edit " << edit.dump();
    }
}

TEST(FrameRuleTest, EveryCaseOfTheSharedTable) {
    std::ifstream file(TARSEL_FRAME_RULE_CASES);
    ASSERT_TRUE(file) << TARSEL_FRAME_RULE_CASES;
    const Json table = Json::parse(file);
    ASSERT_FALSE(table["cases"].empty());
    for (const Json& c : table["cases"]) {
        // A case names one channel count or a list of them; a single number is wrapped so that the
        // loop below serves both.
        const Json channelsList =
            c["channels"].is_array() ? c["channels"] : Json::array({c["channels"]});
        for (const Json& ch : channelsList) {
            const unsigned channels = ch;
            SCOPED_TRACE(c["name"].get<std::string>() + ", " + std::to_string(channels) +
                         " channels");
            // Built anew for each channel count, since a "tag" segment may depend on it and the
            // edits alter the words.
            std::vector<std::uint32_t> words;
            for (const Json& segment : c["words"]) Append(segment, channels, words);
            for (const Json& edit : c.value("edits", Json::array())) Edit(edit, words);

            // The checker's fast path over whole frames and its path word by word (words
            // fed one at a time never take the other) agree on every case.
            for (const unsigned checked : {channels, channels % 4 + 1}) {
                stream::FrameChecker whole(checked), byWord(checked);
                whole.Feed(words.data(), words.size());
                for (const std::uint32_t w : words) byWord.Feed(&w, 1);
                EXPECT_EQ(whole.faults(), byWord.faults()) << checked;
                EXPECT_EQ(whole.firstFault(), byWord.firstFault()) << checked;
                EXPECT_EQ(whole.missingFrames(), byWord.missingFrames()) << checked;
                EXPECT_EQ(whole.missingWords(), byWord.missingWords()) << checked;
                EXPECT_EQ(whole.frames(), byWord.frames()) << checked;
                EXPECT_EQ(whole.spanFrames(), byWord.spanFrames()) << checked;
                EXPECT_EQ(whole.lastFrame(), byWord.lastFrame()) << checked;
            }

            const Json& expect = c["expect"];
            // Detection gets the words alone, without the channel count, and has to find the frame
            // width and phase by itself.
            const stream::CounterVerdict verdict =
                stream::DetectCounters(words.data(), words.size());
            ASSERT_EQ(verdict.counters, expect["counters"].get<bool>());
            // A case without counters ends here, so its table entry needs only "counters" under
            // "expect".
            if (!verdict.counters) continue;
            EXPECT_EQ(verdict.frameWords, expect["frame_words"].get<unsigned>());
            EXPECT_EQ(verdict.phase, expect["phase"].get<std::uint64_t>());

            // A fresh checker, told the layout's channel count rather than the detected width,
            // judges whether the stream is continuous.
            stream::FrameChecker checker(channels);
            checker.Feed(words.data(), words.size());
            EXPECT_EQ(checker.ok(), expect["continuous"].get<bool>()) << checker.firstFault();
            if (expect.contains("first_fault_word")) {
                EXPECT_EQ(checker.firstFaultWord(), expect["first_fault_word"].get<std::uint64_t>())
                    << checker.firstFault();
            }
            if (expect.contains("missing_frames")) {
                // Compared modulo the counter's period, because a gap longer by a whole period
                // leaves the same counter values behind; the table's number must therefore be
                // below the period.
                EXPECT_EQ(checker.missingFrames() % stream::kCounterPeriod,
                          expect["missing_frames"].get<std::uint64_t>());
            }
        }
    }
}

}  // namespace
}  // namespace tarsel::test
