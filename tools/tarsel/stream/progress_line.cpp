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

// One part of the progress line: its forms, longest first, and its rank (the lower, the
// longer it stays).
struct Part {
    std::vector<std::string> forms;
    int rank;
    std::size_t form = 0;
    bool shown = true;
};

template <typename... Values>
std::string Printed(const char* pattern, Values... values) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The line's parts in the order shown: the time, the loss, the words, the rate and, with
// log files, the halves and the files' size.
std::vector<Part> Parts(const Counters& c, std::size_t files) {
    const double rate = c.seconds > 0 ? static_cast<double>(c.words) * 4.0 / c.seconds / 1e6 : 0;
    const auto words = static_cast<unsigned long long>(c.words);
    std::vector<Part> parts;
    parts.push_back({{Printed("%7.1f s", c.seconds), Printed("%.0fs", c.seconds)}, 0});
    if (c.lost > 0) {
        parts.push_back({{Printed("LOST %llu words", static_cast<unsigned long long>(c.lost)),
                          Printed("LOST %llu", static_cast<unsigned long long>(c.lost)), "LOST"},
                         0});
    } else if (c.lossSeen) {
        parts.push_back({{"LOSS SEEN", "LOSS"}, 0});
    }
    parts.push_back({{Printed("%llu words", words), Printed("%llu w", words)}, 3});
    parts.push_back({{Printed("%.2f MB/s", rate)}, 2});
    if (files > 0) {
        const auto handed = static_cast<unsigned long long>(c.handed);
        const auto written = static_cast<unsigned long long>(c.written);
        parts.push_back(
            {{Printed("halves %llu handed over, %llu written", handed, written),
              Printed("halves %llu/%llu", handed, written), Printed("%llu/%llu", handed, written)},
             1});
        parts.push_back({{Printed("%zu file%s %s", files, files == 1 ? "" : "s",
                                  Megabytes(static_cast<double>(c.fileBytes)).c_str()),
                          Megabytes(static_cast<double>(c.fileBytes))},
                         4});
    }
    return parts;
}

std::string Join(const std::vector<Part>& parts) {
    std::string line;
    for (const Part& part : parts) {
        if (!part.shown) continue;
        if (!line.empty()) line += "  ";
        line += part.forms[part.form];
    }
    return line;
}

// The parts joined and shortened to `width` (0: any): the parts that matter least go first,
// and a part goes from its long form to its short one before it goes altogether; then the
// parts that always stay take their shorter forms, first to last, and at the last the line
// is cut.
std::string Fit(std::vector<Part> parts, std::size_t width) {
    std::string line = Join(parts);
    while (width != 0 && line.size() > width) {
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
            if (cut == nullptr) return line.substr(0, width);
        } else if (cut->form + 1 < cut->forms.size()) {
            ++cut->form;
        } else {
            cut->shown = false;
        }
        line = Join(parts);
    }
    return line;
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

std::string Progress::LineText(const Counters& c) const {
    return Fit(Parts(c, files_), width_);
}

}  // namespace tarsel::tool::streaming
