// The view's lists of numbers as JSON text, from tables of each value's text.
#include "panel/panel_view_text.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarsel::tool::panel {

// A NaN or an infinity comes out as null, since JSON has no number for either.
std::string NumberText(double value) {
    return nlohmann::json(value).dump();
}

NumberTexts::NumberTexts(std::int64_t lowest, std::size_t count,
                         std::function<double(std::int64_t)> value)
    : lowest_(lowest),
      value_(std::move(value)),
      texts_(std::make_unique_for_overwrite<char[]>(count * kWidth)),
      lengths_(count, 0) {}

char* NumberTexts::Put(char* to, std::int64_t key) {
    const std::int64_t index = key - lowest_;
    if (index < 0 || static_cast<std::uint64_t>(index) >= lengths_.size()) {
        const std::string made = NumberText(value_(key));
        const std::size_t length = std::min(made.size(), kWidth);
        std::memcpy(to, made.data(), length);
        return to + length;
    }
    const auto at = static_cast<std::size_t>(index);
    char* text = texts_.get() + at * kWidth;
    // No value has an empty text, so length 0 can mark a slot still to be made.
    if (lengths_[at] == 0) {
        const std::string made = NumberText(value_(key));
        const std::size_t length = std::min(made.size(), kWidth);
        std::memcpy(text, made.data(), length);
        lengths_[at] = static_cast<std::uint8_t>(length);
    }
    // A fixed-length copy of the whole slot runs past the text, but the returned end counts only
    // its real characters, so the next write or the caller's final resize drops the rest. With
    // lowest_ 0, key 5 has its slot at character 160.
    std::memcpy(to, text, kWidth);
    return to + lengths_[at];
}

}  // namespace tarsel::tool::panel
