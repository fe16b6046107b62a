// The view's long lists of numbers as JSON text: each number written as nlohmann::json
// writes it, from a table of the texts of the few values a list can hold, made as they
// first come, rather than formatted afresh in every view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarsel::tool::panel {

// The text nlohmann::json gives a double.
std::string NumberText(double value);

// The texts of value(key) for whole keys from `lowest` on, `count` of them; a key outside
// them is formatted each time.
class NumberTexts {
public:
    NumberTexts(std::int64_t lowest, std::size_t count, std::function<double(std::int64_t)> value);

    // "[" the keys' texts, separated by commas "]".
    template <typename Key>
    void AppendList(std::string& out, const std::vector<Key>& keys) {
        // Room for the longest texts first, each text then copied as a whole slot of the
        // table, and the string cut to what was written.
        const std::size_t at = out.size();
        out.resize(at + keys.size() * (kWidth + 1) + 2);
        char* to = out.data() + at;
        *to++ = '[';
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) *to++ = ',';
            to = Put(to, static_cast<std::int64_t>(keys[i]));
        }
        *to++ = ']';
        out.resize(static_cast<std::size_t>(to - out.data()));
    }

private:
    static constexpr std::size_t kWidth = 32;  // longer than any double's text (at most 24)
    // Writes key's text at `to`, which has kWidth characters of room; returns its end.
    char* Put(char* to, std::int64_t key);

    std::int64_t lowest_;
    std::function<double(std::int64_t)> value_;
    std::unique_ptr<char[]> texts_;      // kWidth characters per key, written as they come
    std::vector<std::uint8_t> lengths_;  // 0: not made yet
};

}  // namespace tarsel::tool::panel
