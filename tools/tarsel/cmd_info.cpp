// tarsel info: what a recording holds (one log file, or the chain of files given together
// or named by its sidecar), from the headers, the lengths and the sidecar, and whether the
// frame counters of simulated boards run on without a gap, across the files too. The same
// facts as text for people or, with --json, as one JSON object for scripts.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "common/messages.h"
#include "readers/logfile.h"
#include "readers/reading.h"
#include "readers/recording.h"
#include "stream_check.h"

namespace tarsel::tool {

namespace {

using Json = nlohmann::ordered_json;

using stream::kCounterPeriod;

// The format must hold exactly one conversion, for a double. A result longer than 63 characters is
// cut, not overrun.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Seconds(std::uint64_t frames, double rate) {
    // Written as a negated comparison so that a NaN rate is caught along with 0 and negative ones,
    // before the division. With a known rate, 500,000 frames at 250,000 S/s give 2.000000 s.
    if (!(rate > 0)) return "unknown (the header records no sample rate)";
    return Format("%.6f s", static_cast<double>(frames) / rate);
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The board's words through one checker, file after file, so that a break at a join
// between files shows as one within a file does.
stream::FrameChecker CheckBoard(const logfile::Chain& chain, const logfile::Layout& layout,
                                int board) {
    // One checker for the whole chain: it keeps its run and expected counter between Feed calls,
    // so neither the 65,536-word pieces nor the joins between files need to fall on a frame's
    // edge. At() and ExpectFrames() are not called, so the verdict rests on the counters alone.
    stream::FrameChecker checker(layout.Channels(board));
    logfile::BoardReader reader(chain, layout, board, 0);
    std::vector<std::uint32_t> words(1u << 16);
    while (const std::size_t n = reader.Next(words.data(), words.size())) {
        checker.Feed(words.data(), n);
    }
    return checker;
}

// Gives 0,1,2 without spaces. An empty list gives empty text; Describe leaves the inputs out of
// the board's line in that case.
std::string InputList(const std::vector<unsigned>& inputs) {
    std::string text;
    for (unsigned input : inputs) {
        if (!text.empty()) text += ',';
        text += std::to_string(input);
    }
    return text;
}

// What info says, collected once and then printed as text or as JSON.
class Report {
public:
    // A line "key:        text" of the text form.
    void Line(const std::string& key, const std::string& text) {
        std::string line = key + ":";
        // Pads the key and its colon to 13 characters so that the texts line up: "file:" gets 8
        // spaces, "sample rate:" gets 1. A longer key, such as "board 1 frame check:", still gets
        // one space.
        line.append(line.size() < 13 ? 13 - line.size() : 1, ' ');
        lines_.push_back(line + text);
    }
    void Text(const std::string& text) { lines_.push_back(text); }
    void Problem(const std::string& text) { problems.push_back(text); }

    // An ordered object: the keys are printed in the order in which they are first assigned, so
    // moving an assignment changes the output.
    Json json = Json::object();
    std::vector<std::string> problems;  // each one fails --check
    std::vector<std::string> lines_;
};

// A gap's size as the 16-bit counter tells it: modulo 65,536 frames, so that a reader
// without the stream's time can say only what it may be.
std::string MissingFrames(std::uint64_t frames) {
    return Plural(frames, "frame", "frames") + ", or " + std::to_string(frames) +
           " plus a multiple of 65,536";
}

// A gap's text: the checker's first fault at its place in the files, how many faults it
// found, and what the counters show missing.
std::string GapText(const stream::FrameChecker& checker, std::uint64_t fileWord,
                    const std::string& path, bool chained) {
    // The checker's text without its own place, which counts the board's words.
    const std::string prefix = "word " + std::to_string(checker.firstFaultWord()) + ": ";
    const std::string& fault = checker.firstFault();
    const std::string what = fault.rfind(prefix, 0) == 0 ? fault.substr(prefix.size()) : fault;
    std::string text = "GAP at word " + std::to_string(fileWord) + " of " + path +
                       (fileWord != checker.firstFaultWord() || chained
                            ? " (the board's word " + std::to_string(checker.firstFaultWord()) + ")"
                            : std::string()) +
                       ": " + what + "; " + Plural(checker.faults(), "fault", "faults");
    std::string missing;
    if (checker.missingFrames() != 0) missing = MissingFrames(checker.missingFrames());
    if (checker.missingWords() != 0) {
        missing += (missing.empty() ? "" : " and ") +
                   Plural(checker.missingWords(), "word", "words") + " of frames";
    }
    if (!missing.empty()) text += ", " + missing + " missing";
    return text;
}

// A continuous board's text, and its counters in `check`: whole frames only, as everywhere
// else, with the counter of the first and the last whole one; the words of a frame cut at
// either end are said apart.
std::string ContinuousText(const stream::FrameChecker& checker, std::uint64_t frames,
                           std::uint64_t phase, unsigned partial, Json& check) {
    const std::uint64_t first = (checker.firstFrame() + (phase != 0 ? 1 : 0)) % kCounterPeriod;
    const std::uint64_t last = (first + frames + kCounterPeriod - 1) % kCounterPeriod;
    const std::uint64_t wraps = frames == 0 ? 0 : (first + frames - 1) / kCounterPeriod;
    check["frames"] = frames;
    check["first_counter"] = first;
    check["last_counter"] = last;
    check["counter_wraps"] = wraps;
    std::string text = "continuous, " + std::to_string(frames) + " frames (counter " +
                       std::to_string(first) + " to " + std::to_string(last);
    if (wraps != 0) {
        text += ", wrapping " + Plural(wraps, "time", "times") + " past 65535";
    }
    text += ")";
    if (phase != 0) {
        text = Plural(phase, "word", "words") + " of a frame cut at the start, then " + text;
    }
    if (partial != 0) text += ", then " + Plural(partial, "word", "words") + " of a cut frame";
    return text;
}

// A board's frame check: the counters' verdict, in text and in the report's JSON.
Json FrameCheck(const OpenRecording& open, int board, Report& report, std::string* text) {
    const logfile::Chain& chain = open.chain();
    const logfile::Layout& layout = open.layout;
    const unsigned channels = layout.Channels(board);
    const std::uint64_t words = logfile::BoardWords(layout, board, chain);
    const std::uint64_t frames = logfile::BoardFrames(layout, board, chain);
    const std::uint64_t phase = std::min(layout.Phase(board), words);
    const auto partial = static_cast<unsigned>(words - phase - frames * channels);
    const std::string name = "board " + std::to_string(board + 1);
    Json check = {{"counters", false}};
    if (words == 0) {
        *text = "no words";
        return check;
    }
    // Words without counters are not read at all: nothing in them could be checked.
    const stream::CounterVerdict& found = open.counters[static_cast<std::size_t>(board)];
    if (!found.counters) {
        *text = "no frame counters (not data of a simulated board)";
        return check;
    }
    check["counters"] = true;
    check["frame_words"] = found.frameWords;
    if (found.frameWords != channels) {
        // The counters run in frames of another length: the layout splits them wrongly.
        const std::string what = "the frame counters show frames of " +
                                 Plural(found.frameWords, "word", "words") + ", not " +
                                 Plural(channels, "channel", "channels");
        check["continuous"] = false;
        check["first_fault"] = what;
        *text = "WRONG FRAMES: " + what + "; the columns mix the board's inputs";
        report.Problem(name + ": " + what);
        return check;
    }
    check["cut_first_frame_words"] = phase;
    const stream::FrameChecker checker = CheckBoard(chain, layout, board);
    check["continuous"] = checker.ok();
    check["faults"] = checker.faults();
    check["missing_frames"] = checker.missingFrames();
    check["missing_frames_modulo"] = kCounterPeriod;
    if (!checker.ok()) {
        const logfile::Place place =
            logfile::PlaceOf(chain, layout, board, checker.firstFaultWord());
        const std::string& path = chain.file(place.file).path();
        check["first_fault"] = checker.firstFault();
        check["first_fault_place"] = {
            {"file", path}, {"file_word", place.word}, {"board_word", checker.firstFaultWord()}};
        *text = GapText(checker, place.word, path, chain.size() > 1);
        report.Problem(name + ": the frame counters show a gap at word " +
                       std::to_string(place.word) + " of " + path);
        return check;
    }
    *text = ContinuousText(checker, frames, phase, partial, check);
    return check;
}

std::string LossText(const sidecar::Loss& loss, const sidecar::Recording& sidecar) {
    std::string text;
    if (loss.kind == sidecar::kLossGap) {
        std::string file = "the next file";
        if (loss.fileIndex && *loss.fileIndex < sidecar.files.size()) {
            file = sidecar.files[*loss.fileIndex];
        }
        text = "logging resumed in " + file + " after \"" +
               std::string(messages::WhatOf(messages::kWriteTooSlow)) + "\"";
    } else {
        text = loss.kind;
    }
    if (!loss.wordsKnown) {
        text += loss.words != 0 ? ", at least " + Plural(loss.words, "word", "words") + " lost"
                                : ", how many words lost is not known";
    } else {
        text += loss.words != 0 ? ", " + Plural(loss.words, "word", "words") + " lost"
                                : ", words lost uncounted";
    }
    text += " at stream word " + std::to_string(loss.streamWord);
    if (loss.board) text += ", board " + std::to_string(*loss.board);
    if (loss.message) {
        std::string message = *loss.message;
        while (!message.empty() && message.back() == ' ') message.pop_back();
        text += ", \"" + message + "\"";
    }
    if (loss.code) text += " (code " + std::to_string(*loss.code) + ")";
    if (!loss.time.empty()) text += ", " + loss.time;
    return text;
}

// What the sidecar says of the words lost: the count the stream made, or why none is known.
void DescribeWordsLost(const sidecar::Recording& sidecar, Report& report, Json& side) {
    if (sidecar.wordsLost) {
        const std::uint64_t lost = *sidecar.wordsLost;
        report.Line("words lost",
                    std::to_string(lost) + (lost != 0 ? " (counted while streaming)" : ""));
        if (lost != 0)
            report.Problem("the sidecar records " + std::to_string(lost) + " words lost");
        side["words_lost"] = lost;
    } else if (sidecar.annotated) {
        report.Line("words lost", "(not counted: the sidecar was written afterwards)");
        side["words_lost"] = nullptr;
    } else if (!sidecar.inProgress) {
        // What is not known: each loss whose words the stream could not count.
        std::string unknown;
        for (const sidecar::Loss& loss : sidecar.losses) {
            if (loss.wordsKnown) continue;
            unknown += (unknown.empty() ? "" : ", ") + loss.kind +
                       (loss.board ? " of board " + std::to_string(*loss.board) : "");
        }
        const std::string atLeast =
            sidecar.wordsLostAtLeast
                ? "at least " + std::to_string(*sidecar.wordsLostAtLeast) + ", "
                : std::string();
        const std::string what = "not known (" + atLeast + "the words of " +
                                 (unknown.empty() ? std::string("the losses") : unknown) +
                                 " could not be counted)";
        report.Line("words lost", what);
        report.Problem("the words lost are " + what);
        side["words_lost"] = nullptr;
        if (sidecar.wordsLostAtLeast) side["words_lost_at_least"] = *sidecar.wordsLostAtLeast;
    } else {
        report.Line("words lost", "not known: the run did not finish");
        side["words_lost"] = nullptr;
    }
}

// The losses the sidecar lists: a line each, and in the JSON as the sidecar itself writes
// them.
void DescribeLosses(const sidecar::Recording& sidecar, Report& report, Json& side) {
    for (const sidecar::Loss& loss : sidecar.losses) {
        report.Line(loss.kind == sidecar::kLossGap ? "gap" : "loss", LossText(loss, sidecar));
    }
    const Json losses = Json::parse(sidecar::Format(sidecar)).value("losses", Json::array());
    if (!sidecar.losses.empty()) {
        report.Problem("the sidecar records " + Plural(sidecar.losses.size(), "loss", "losses"));
    }
    side["losses"] = losses;
}

// The words the stream delivered against those the files hold. The frame counters repeat
// every 65,536 frames, so a lost whole multiple of that shows only here; the count is the
// whole chain's, so a part of a chain read alone is not checked against it.
void DescribeDelivered(const OpenRecording& open, Report& report, Json& side) {
    const auto& sidecar = open.source.sidecar;
    if (!sidecar->wordsDelivered || open.source.partOf) return;
    const std::uint64_t delivered = *sidecar->wordsDelivered;
    const std::uint64_t held = open.chain().words();
    report.Line("delivered", std::to_string(delivered) + " words" +
                                 (held == delivered ? ", all in the files" : ""));
    side["words_delivered"] = delivered;
    if (held != delivered) {
        const bool fewer = held < delivered;
        report.Line("word check", "the files hold " + std::to_string(held) + " words, " +
                                      std::to_string(fewer ? delivered - held : held - delivered) +
                                      (fewer ? " fewer" : " more") + " than were delivered");
        report.Problem("the files do not hold the words delivered");
    }
}

// The sidecar: where it is, who wrote it and when, how the run went and what it lost.
void DescribeSidecar(const OpenRecording& open, Report& report) {
    const auto& sidecar = open.source.sidecar;
    if (!sidecar) {
        report.json["sidecar"] = nullptr;
        return;
    }
    Json side = {{"path", open.source.sidecarPath},
                 {"annotated", sidecar->annotated},
                 {"start_time", sidecar->startTime},
                 {"tool_version", sidecar->toolVersion},
                 {"driver_version", sidecar->driverVersion}};
    report.Line("sidecar", open.source.sidecarPath +
                               (sidecar->annotated ? " (written by tarsel annotate)" : ""));
    if (const auto& part = open.source.partOf) {
        report.Line("part of", "file " + std::to_string(part->index + 1) + " of " +
                                   std::to_string(part->files) + " of the recording of " +
                                   part->firstFile + "; 'tarsel info " + part->firstFile +
                                   "' reads it whole");
        side["part_of"] = {
            {"first_file", part->firstFile}, {"file_index", part->index}, {"files", part->files}};
    }
    report.Line("started", sidecar->startTime.empty() ? "(unknown)" : sidecar->startTime);
    auto known = [](const std::string& version) {
        return version.empty() ? std::string("(unknown)") : version;
    };
    report.Line("written by", "tarsel " + known(sidecar->toolVersion) + ", driver " +
                                  known(sidecar->driverVersion));
    if (sidecar->inProgress) {
        report.Line("run",
                    "not finished (the sidecar was written as it began, and never "
                    "completed: a full disk, a crash or a power cut)");
        report.Problem("the run did not finish: its losses are not known");
    }
    side["in_progress"] = sidecar->inProgress;
    if (sidecar->failure) {
        report.Line("ended on", *sidecar->failure);
        report.Problem("the run ended on an error: " + *sidecar->failure);
        side["failure"] = *sidecar->failure;
    }
    DescribeWordsLost(*sidecar, report, side);
    DescribeLosses(*sidecar, report, side);
    if (const auto& stop = sidecar->interrupted) {
        std::string asked = stop->requested.empty() ? std::string()
                                                    : " (" + Format("%g", stop->amount) + " " +
                                                          stop->requested + " were asked for)";
        report.Line("stopped by", stop->signal + asked);
        side["interrupted"] = {
            {"signal", stop->signal}, {"requested", stop->requested}, {"amount", stop->amount}};
    }
    DescribeDelivered(open, report, side);
    report.json["sidecar"] = side;
}

// The files of the recording, their sizes and the words each holds.
void DescribeFiles(const logfile::Chain& chain, Report& report) {
    std::uint64_t bytes = 0;
    Json files = Json::array();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        bytes += chain.file(i).bytes();
        files.push_back({{"path", chain.file(i).path()},
                         {"bytes", chain.file(i).bytes()},
                         {"words", chain.file(i).words()}});
    }
    report.Line("file", chain.first().path());
    if (chain.size() > 1) {
        report.Line("chain", std::to_string(chain.size()) + " files, one recording:");
        for (std::size_t i = 0; i < chain.size(); ++i) {
            report.Text("  " + chain.file(i).path() + ": " + std::to_string(chain.file(i).words()) +
                        " words");
        }
    }
    report.json["files"] = files;
    report.Line("size", std::to_string(bytes) + " bytes");
    report.json["bytes"] = bytes;
}

// The header's fields, and the words of the whole recording.
void DescribeHeader(const logfile::Chain& chain, Report& report) {
    const logfile::Header& h = chain.header();
    char text[96];
    std::snprintf(text, sizeof text, "0x%08X (Tarsel log file)",
                  static_cast<unsigned>(h.signature));
    report.Line("signature", text);
    report.Line(
        "sample rate",
        std::to_string(h.sampleRate) + " S/s per channel" +
            (h.sampleRate == 1 ? " (the board records 1 when it runs on an external clock)" : ""));
    report.Line("channels", std::to_string(h.channelCount));
    report.Line("bits", std::to_string(h.sampleBits));
    std::snprintf(text, sizeof text, "+/-%g V (%u.%03u)", h.RangeVolts(),
                  static_cast<unsigned>(h.rangeWhole), static_cast<unsigned>(h.rangeThousandths));
    report.Line("range", text);
    report.Line("flags", "control bit 6 = " + std::to_string(h.controlBit6) +
                             ", data mode bit = " + std::to_string(h.dataModeBit));
    report.Line("words", std::to_string(chain.words()));
    report.json["header"] = {{"signature", h.signature},      {"sample_rate", h.sampleRate},
                             {"channels", h.channelCount},    {"bits", h.sampleBits},
                             {"range_volts", h.RangeVolts()}, {"control_bit6", h.controlBit6},
                             {"data_mode_bit", h.dataModeBit}};
    report.json["words"] = chain.words();
}

// How the words split into boards and columns, and how that was found.
void DescribeLayout(const OpenRecording& open, Report& report) {
    const logfile::Layout& layout = open.layout;
    const std::vector<std::string> names = open.Columns();
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    report.Line("columns", list);
    report.json["columns"] = names;
    report.json["layout"] = {
        {"boards", layout.Boards()},
        {"block_words",
         layout.TwoBoards() ? Json::array({layout.countA, layout.countB}) : Json::array()},
        {"how", open.layoutHow},
        {"assumed", open.IsAssumed(-1, "layout")}};
    if (!layout.TwoBoards()) {
        report.Line("boards", "1 (" + open.layoutHow + ")");
    } else {
        report.Line("boards", "2, blocks of " + std::to_string(layout.countA) + " + " +
                                  std::to_string(layout.countB) + " words (" + open.layoutHow +
                                  ")");
    }
}

// One board: its channels, range, rate and length, and its frame check. A recording of one
// board gives these lines of their own; one of two boards gives each board one line, its
// assumed values marked.
Json DescribeBoard(const OpenRecording& open, unsigned board, Report& report) {
    const logfile::Chain& chain = open.chain();
    const logfile::Layout& layout = open.layout;
    const int b = static_cast<int>(board);
    const unsigned channels = layout.Channels(b);
    const std::uint64_t words = logfile::BoardWords(layout, b, chain);
    const std::uint64_t frames = logfile::BoardFrames(layout, b, chain);
    const auto partial = static_cast<unsigned>(words - frames * channels);
    const std::vector<unsigned> inputs = recording::Inputs(open.source, b);
    std::string verdict;
    Json entry = {{"board", board + 1},
                  {"channels", channels},
                  {"inputs", inputs},
                  {"columns", open.Columns(b)},
                  {"range_volts", open.Range(b)},
                  {"sample_rate", open.Rate(b)},
                  {"words", words},
                  {"frames", frames},
                  {"cut_frame_words", partial},
                  {"duration_s", open.Rate(b) > 0 ? Json(static_cast<double>(frames) / open.Rate(b))
                                                  : Json(nullptr)}};
    entry["assumed"] = open.Assumed(b);
    entry["frame_check"] = FrameCheck(open, b, report, &verdict);
    entry["frame_check"]["text"] = verdict;
    const std::string cut = partial == 0 ? std::string()
                                         : " (and " + Plural(partial, "word", "words") +
                                               " of a cut frame, not counted)";
    if (!layout.TwoBoards()) {
        report.Line("frames", std::to_string(frames) + cut);
        report.Line("duration", Seconds(frames, open.Rate(b)));
        report.Line("frame check", verdict);
        return entry;
    }
    const auto mark = [&](const char* name) { return open.IsAssumed(b, name) ? " (assumed)" : ""; };
    char text[96];
    std::snprintf(text, sizeof text, "+/-%g V%s, %g S/s%s", open.Range(b), mark("range_volts"),
                  open.Rate(b), mark("sample_rate"));
    report.Line("board " + std::to_string(board + 1),
                Plural(channels, "channel", "channels") + mark("channels") +
                    (inputs.empty() ? "" : " (inputs " + InputList(inputs) + ")") + ", " + text +
                    ", " + std::to_string(words) + " words, " + std::to_string(frames) + " frames" +
                    cut + ", " + Seconds(frames, open.Rate(b)));
    report.Line("board " + std::to_string(board + 1) + " frame check", verdict);
    return entry;
}

// The values that no header or sidecar gave, and the option that would give each.
void DescribeAssumed(const OpenRecording& open, Report& report) {
    Json assumed = Json::array();
    for (const Assumption& a : open.assumed) {
        assumed.push_back({{"board", a.board < 0 ? Json(nullptr) : Json(a.board + 1)},
                           {"name", a.name},
                           {"value", a.value},
                           {"option", a.option.empty() ? Json(nullptr) : Json(a.option)}});
    }
    report.json["assumed"] = assumed;
    if (const std::string guesses = open.AssumedText(); !guesses.empty()) {
        report.Line("assumed", guesses);
    }
}

// The whole report, part after part in the order both forms show them.
Report Describe(const OpenRecording& open) {
    Report report;
    DescribeFiles(open.chain(), report);
    DescribeHeader(open.chain(), report);
    DescribeSidecar(open, report);
    DescribeLayout(open, report);
    Json boards = Json::array();
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        boards.push_back(DescribeBoard(open, board, report));
    }
    report.json["boards"] = boards;
    DescribeAssumed(open, report);
    for (const std::string& problem : open.problems) report.Problem(problem);
    report.json["warnings"] = open.warnings;
    report.json["problems"] = report.problems;
    return report;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
    try {
        const OpenRecording open = OpenForReading(options.files, options.layout, "info");
        const Report report = Describe(open);
        if (options.json) {
            // A file name that is no UTF-8 is shown with replacement characters.
            std::fputs(
                (report.json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(),
                stdout);
        } else {
            for (const std::string& line : report.lines_) std::printf("%s\n", line.c_str());
        }
        return report.problems.empty() || !options.check ? kExitOk : kExitFailure;
    } catch (const std::exception& e) {
        return CommandFailed("info", e);
    }
}

}  // namespace tarsel::tool
