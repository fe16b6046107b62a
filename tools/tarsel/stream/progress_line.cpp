// The progress line of tarsel stream.
#include "stream/progress_line.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tarsel::tool::streaming {

namespace {

constexpr auto kLiveRefresh = std::chrono::milliseconds(200);

// The columns a progress line may take: one less than $COLUMNS where it is set (the last
// column would wrap on some terminals), else one less than the terminal's, else any.
std::size_t LineWidth() {
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 1) return static_cast<std::size_t>(value - 1);
    }
#if !defined(_WIN32)
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return static_cast<std::size_t>(size.ws_col - 1);
    }
#endif
    return 0;
}

}  // namespace

Progress::Progress(bool live, double interval, std::size_t files)
    : live_(live), interval_(interval), files_(files), width_(LineWidth()), last_(Clock::now()) {}

bool Progress::Due(Clock::time_point now) const {
    const auto every = live_ ? std::chrono::duration<double>(kLiveRefresh)
                             : std::chrono::duration<double>(interval_);
    return now - last_ >= every;
}

void Progress::Show(const Counters& c, Clock::time_point now) {
    last_ = now;
    const std::string text = LineText(c);
    if (live_) {
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        shown_ = true;
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::fflush(stderr);
}

void Progress::End() {
    if (live_ && shown_) std::fputc('\n', stderr);
    shown_ = false;
}

// The line, shortened to the width: the parts that matter least go first, and a part
// goes from its long form to its short one before it goes altogether.
std::string Progress::LineText(const Counters& c) const {
    const double rate = c.seconds > 0 ? static_cast<double>(c.words) * 4.0 / c.seconds / 1e6 : 0;
    const auto words = static_cast<unsigned long long>(c.words);
    char text[96];
    // Each part's forms, longest first; the parts in the order shown, with their rank
    // (the lower, the longer it stays).
    struct Part {
        std::vector<std::string> forms;
        int rank;
        std::size_t form = 0;
        bool shown = true;
    };
    std::vector<Part> parts;
    auto format = [&text](const char* pattern, auto... values) {
        std::snprintf(text, sizeof text, pattern, values...);
        return std::string(text);
    };
    parts.push_back({{format("%7.1f s", c.seconds), format("%.0fs", c.seconds)}, 0});
    if (c.lost > 0) {
        parts.push_back({{format("LOST %llu words", static_cast<unsigned long long>(c.lost)),
                          format("LOST %llu", static_cast<unsigned long long>(c.lost)), "LOST"},
                         0});
    } else if (c.lossSeen) {
        parts.push_back({{"LOSS SEEN", "LOSS"}, 0});
    }
    parts.push_back({{format("%llu words", words), format("%llu w", words)}, 3});
    parts.push_back({{format("%.2f MB/s", rate)}, 2});
    if (files_ > 0) {
        const auto handed = static_cast<unsigned long long>(c.handed);
        const auto written = static_cast<unsigned long long>(c.written);
        parts.push_back(
            {{format("halves %llu handed over, %llu written", handed, written),
              format("halves %llu/%llu", handed, written), format("%llu/%llu", handed, written)},
             1});
        parts.push_back({{format("%zu file%s %s", files_, files_ == 1 ? "" : "s",
                                 Megabytes(static_cast<double>(c.fileBytes)).c_str()),
                          Megabytes(static_cast<double>(c.fileBytes))},
                         4});
    }
    auto join = [&parts] {
        std::string line;
        for (const Part& part : parts) {
            if (!part.shown) continue;
            if (!line.empty()) line += "  ";
            line += part.forms[part.form];
        }
        return line;
    };
    std::string line = join();
    while (width_ != 0 && line.size() > width_) {
        // The highest-ranked part still shown gets shorter, or goes.
        Part* cut = nullptr;
        for (Part& part : parts) {
            if (part.shown && part.rank > 0 && (cut == nullptr || part.rank > cut->rank)) {
                cut = &part;
            }
        }
        if (cut == nullptr) {
            for (Part& part : parts) {
                if (part.form + 1 < part.forms.size()) {
                    ++part.form;
                    cut = &part;
                    break;
                }
            }
            if (cut == nullptr) return line.substr(0, width_);
        } else if (cut->form + 1 < cut->forms.size()) {
            ++cut->form;
        } else {
            cut->shown = false;
        }
        line = join();
    }
    return line;
}

}  // namespace tarsel::tool::streaming
