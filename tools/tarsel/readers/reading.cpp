/*
 * Turns a list of log files into one OpenRecording: the layout is chosen first, then each board's
 * frame counters and phase, then each board's rate and range. OpenQuietly does that work in a
 * fixed order, since the second board's settings are worked out from the finished layout and from
 * the first board's. Values given by options come first, then the sidecar's, then what the
 * counters or the first board suggest; a value that had to be guessed goes into the list of
 * assumptions. OpenForReading adds only the printing of warnings, and the OpenRecording methods
 * answer from the filled result without reading sample words.
 */
#include "readers/reading.h"

#include <cstdio>

#include "frame_rule.h"

namespace tarsel::tool {

namespace {

// %g keeps six significant digits, so 1234567 reads 1.23457e+06. That suits messages only; the
// settings themselves keep the full double.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string Blocks(const logfile::Layout& layout) {
    return std::to_string(layout.countA) + " + " + std::to_string(layout.countB) + " words";
}

// The layout of the recording, with what the user should know about it in warnings.
logfile::Layout ChooseLayout(const OpenRecording& open, const LayoutOptions& options,
                             std::string* how, std::vector<std::string>* warnings,
                             std::vector<Assumption>* assumed) {
    // Detection looks at the first file of the chain alone, and takes the first board's channel
    // count from its header. With a count of 0 it is skipped, and OpenQuietly refuses the
    // recording unless the sidecar supplies the channels.
    const logfile::LogFile& first = open.chain().first();
    const unsigned channels = first.header().channelCount;
    const auto fromSidecar = recording::SidecarLayout(open.source);
    const auto found = channels > 0 ? logfile::DetectTwoBoards(first, channels) : std::nullopt;
    // Any number of counts other than two is treated as no layout given.
    if (options.counts.size() != 2) {
        if (fromSidecar) {
            *how = "from the sidecar";
            return *fromSidecar;
        }
        if (found) {
            *how = "found from the frame counters";
            return *found;
        }
        // Whether the words carry counters at all, the frame check says. Without them (a
        // real board's words) nothing shows that a second board's blocks are not among them.
        *how = "one board";
        // Counters that fit a single board's stream prove the layout, so nothing is assumed then.
        // The -1 marks an assumption about the layout and not about one board.
        if (channels > 0 && !HasCounters(open.chain(), logfile::OneBoard(channels), 0)) {
            assumed->push_back({-1, "layout", "",
                                "one board (the words carry no frame counters that could show "
                                "a second board's)"});
        }
        return logfile::OneBoard(channels);
    }
    logfile::Layout layout;
    layout.countA = options.counts[0];
    layout.countB = options.counts[1];
    layout.channelsA = channels;
    layout.channelsB = options.channelsB;
    *how = "as given";
    const std::string given =
        "--layout " + std::to_string(layout.countA) + "," + std::to_string(layout.countB);
    // The given layout is kept whatever the counters say; this chain only picks the one warning
    // that applies. With 512,512 given and 1024 + 512 found, the first branch speaks and the later
    // ones are not tried.
    if (found && (found->countA != layout.countA || found->countB != layout.countB)) {
        warnings->push_back(given + " does not fit the frame counters, which show blocks of " +
                            Blocks(*found) + "; the columns may mix the boards' words");
    } else if (!found && channels > 0 &&
               HasCounters(open.chain(), logfile::OneBoard(channels), 0)) {
        warnings->push_back(given +
                            " does not fit the frame counters, which run on as one board's "
                            "stream; the columns may mix the board's words");
    } else if (fromSidecar && fromSidecar->TwoBoards() &&
               (fromSidecar->countA != layout.countA || fromSidecar->countB != layout.countB)) {
        // Reached only when the counters agree with the given counts or do not show a layout of
        // their own, so a sidecar that differs is the remaining evidence.
        warnings->push_back(given + " is not the sidecar's layout, blocks of " +
                            Blocks(*fromSidecar));
    }
    // 0 means that the option was not given. The counters' channel count is taken only if their
    // block sizes equal the given ones, because it was found for those blocks.
    if (layout.channelsB == 0) {
        if (found && found->countA == layout.countA && found->countB == layout.countB) {
            layout.channelsB = found->channelsB;
        } else if (fromSidecar && fromSidecar->TwoBoards()) {
            layout.channelsB = fromSidecar->channelsB;
        } else {
            layout.channelsB = channels;
            assumed->push_back({1, "channels", "--channels-b", std::to_string(channels)});
            warnings->push_back(
                "board 2's channel count is recorded nowhere: taken as board "
                "1's, " +
                std::to_string(channels) + " (give --channels-b)");
        }
    } else if (found && found->countA == layout.countA && found->countB == layout.countB &&
               found->channelsB != layout.channelsB) {
        warnings->push_back("--channels-b " + std::to_string(layout.channelsB) +
                            " does not fit the frame counters, which show " +
                            std::to_string(found->channelsB));
    }
    return layout;
}

// The second board's rate and range: the options', the sidecar's, or assumed with a warning.
BoardSettings SecondBoard(const OpenRecording& open, const LayoutOptions& options,
                          std::vector<std::string>* warnings, std::vector<Assumption>* assumed) {
    const bool sidecarHasIt = open.source.sidecar && open.source.sidecar->boards.size() == 2;
    BoardSettings b;
    // The first board's settings must already be in open.boards, and the layout must have its
    // channel counts, before this is called.
    const BoardSettings& a = open.boards.front();
    if (options.rateB) {
        b.sampleRate = *options.rateB;
    } else if (sidecarHasIt && recording::SampleRate(open.source, 1) > 0) {
        b.sampleRate = recording::SampleRate(open.source, 1);
    } else if (a.sampleRate > 0) {
        // The driver moves one block of each board per call, so that a recording without
        // overflow has blocks of one duration on both boards.
        const logfile::Layout& l = open.layout;
        // Words per block divided by channels gives frames per block, and the rates must stand in
        // the same ratio as the frames. With 1000 words on 2 channels against 250 words on 1, that
        // is 500 frames against 250, so 100000 S/s on board 1 gives 50000 on board 2.
        b.sampleRate = a.sampleRate * (static_cast<double>(l.countB) / l.channelsB) /
                       (static_cast<double>(l.countA) / l.channelsA);
        assumed->push_back({1, "sample_rate", "--rate-b", Number(b.sampleRate) + " S/s"});
        warnings->push_back("board 2's sample rate is recorded nowhere: taken as " +
                            Number(b.sampleRate) +
                            " S/s, which gives its blocks board 1's duration (give --rate-b)");
    }
    if (options.rangeB) {
        b.rangeVolts = *options.rangeB;
    } else if (sidecarHasIt && recording::RangeVolts(open.source, 1) > 0) {
        b.rangeVolts = recording::RangeVolts(open.source, 1);
    } else {
        // Unlike the rate, which stays 0 when board 1 has none either, the range is always filled
        // and noted as assumed here.
        b.rangeVolts = a.rangeVolts;
        assumed->push_back({1, "range_volts", "--range-b", "+/-" + Number(a.rangeVolts) + " V"});
        warnings->push_back("board 2's range is recorded nowhere: taken as board 1's, +/-" +
                            Number(a.rangeVolts) + " V (give --range-b)");
    }
    return b;
}

}  // namespace

bool HasCounters(const logfile::Chain& chain, const logfile::Layout& layout, int board) {
    const stream::CounterVerdict verdict = logfile::BoardCounters(chain, layout, board);
    return verdict.Fit(layout.Channels(board));
}

// The comparison is exact, with no tolerance: rates that differ in the last bit count as two
// rates.
bool OpenRecording::OneRate() const {
    for (const BoardSettings& board : boards) {
        if (board.sampleRate != boards.front().sampleRate) return false;
    }
    return true;
}

// The match is exact, so asking for board 0 or 1 leaves out the layout's assumptions, which
// AssumedText includes.
std::vector<std::string> OpenRecording::Assumed(int board) const {
    std::vector<std::string> names;
    for (const Assumption& a : assumed) {
        if (a.board == board) names.push_back(a.name);
    }
    return names;
}

bool OpenRecording::IsAssumed(int board, const std::string& name) const {
    for (const Assumption& a : assumed) {
        if (a.board == board && a.name == name) return true;
    }
    return false;
}

std::string OpenRecording::AssumedText(std::optional<int> board) const {
    std::string text;
    for (const Assumption& a : assumed) {
        // An assumption about the layout (-1) concerns every board's table, so it passes the
        // filter whichever board is asked for.
        if (board && a.board != *board && a.board != -1) continue;
        if (!text.empty()) text += "; ";
        // Boards are stored from 0 and shown from 1: board 1 with range_volts gives "board 2's
        // range_volts: +/-5 V (recorded nowhere; give --range-b)".
        text +=
            (a.board < 0 ? std::string("the ") : "board " + std::to_string(a.board + 1) + "'s ") +
            a.name + ": " + a.value;
        text +=
            a.option.empty() ? " (recorded nowhere)" : " (recorded nowhere; give " + a.option + ")";
    }
    return text;
}

std::vector<std::string> OpenRecording::Columns(std::optional<int> board) const {
    std::vector<std::string> names = recording::ColumnNames(source, layout);
    if (!board) return names;
    // The names stand board after board. With 2 channels on the first board and 1 on the second,
    // board 1 takes the names from index 2 up to 3.
    const auto first = static_cast<std::ptrdiff_t>(*board == 0 ? 0 : layout.Channels(0));
    return {names.begin() + first, names.begin() + first + layout.Channels(*board)};
}

std::vector<std::string> OpenRecording::Inputs() const {
    std::vector<std::string> inputs = chain().paths();
    if (!source.sidecarPath.empty()) inputs.push_back(source.sidecarPath);
    return inputs;
}

OpenRecording OpenForReading(const std::vector<std::string>& files, const LayoutOptions& options,
                             const char* command) {
    OpenRecording open = OpenQuietly(files, options);
    // Output still buffered for stdout goes out first, so that the warnings do not appear ahead of
    // it when both streams share a terminal.
    std::fflush(stdout);
    for (const std::string& warning : open.warnings) {
        std::fprintf(stderr, "tarsel %s: warning: %s\n", command, warning.c_str());
    }
    return open;
}

OpenRecording OpenQuietly(const std::vector<std::string>& files, const LayoutOptions& options) {
    // Only the source is filled at first; ChooseLayout reads nothing else of it. Notes are
    // gathered apart so that the source's own warnings can come first in the final list.
    OpenRecording open{recording::Open(files), {}, {}, {}, {}, {}, {}, {}};
    std::vector<std::string> notes;
    open.layout = ChooseLayout(open, options, &open.layoutHow, &notes, &open.assumed);
    // Must come before SecondBoard, which divides by this channel count.
    if (open.layout.channelsA == 0) {
        throw logfile::Error(open.chain().first().path() + ": the header records no channel");
    }
    // Each board's frames begin where its counters show the first whole one.
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        open.counters.push_back(logfile::BoardCounters(open.chain(), open.layout, b));
        const stream::CounterVerdict& found = open.counters.back();
        // The phase is taken only when the counters fit the board's channel count; otherwise the
        // layout keeps the phase it came with.
        if (found.Fit(open.layout.Channels(b))) {
            (b == 0 ? open.layout.phaseA : open.layout.phaseB) = found.phase;
        }
    }
    open.boards.push_back(
        {recording::SampleRate(open.source, 0), recording::RangeVolts(open.source, 0)});
    if (open.layout.TwoBoards()) {
        open.boards.push_back(SecondBoard(open, options, &notes, &open.assumed));
    } else if (options.rangeB || options.rateB) {
        notes.push_back("the recording has one board; --range-b and --rate-b are not used");
    }
    open.warnings = open.source.warnings;
    open.problems = open.source.problems;
    // Problems are copied, not moved: they are printed as warnings and also stay in open.problems,
    // where they make a check fail.
    for (const std::string& problem : open.source.problems) open.warnings.push_back(problem);
    for (std::string& warning : notes) open.warnings.push_back(std::move(warning));
    for (std::string& warning : recording::CheckJoins(open.source, open.layout)) {
        open.warnings.push_back(std::move(warning));
    }
    return open;
}

}  // namespace tarsel::tool
