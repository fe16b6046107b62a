/*
 * Turns a Recording into JSON text beside the first log file, and such text back into a Recording.
 * Write passes the result of Format to the output code; Read finds the file by the same PathFor
 * and hands its text to Parse. Format and Parse must change together, because a count that is
 * null, one that is absent and one that is a number mean different things. Failures leave Parse,
 * Read and Write as std::runtime_error, with Read and Write adding the path.
 */
#include "sidecar.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "output.h"

namespace tarsel::sidecar {
namespace {

using nlohmann::json;

// Written into every sidecar, so that a later layout can be told from this one. A sidecar
// whose losses are not known (a count known only at least, a run not finished) is written
// as format 2, which readers of format 1 refuse instead of reading it as nothing lost.
constexpr int kFormatVersion = 2;
// Format picks this number when the losses are known; Parse accepts both, as it refuses only
// higher ones.
constexpr int kKnownLossesVersion = 1;

// An absent key and a null both give the fallback. A value of the wrong type does not: get throws
// a json exception, which Parse turns into its own error.
template <typename T>
T Field(const json& object, const char* key, T fallback) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();
}

// The inverse of ParseLoss. An inexact count of 500 is written as "words": null with
// "words_at_least": 500, so that a reader cannot take the lower bound for the exact number.
// Optional members that are unset leave no key.
json FormatLoss(const Loss& loss) {
    json entry = {{"kind", loss.kind},
                  {"words", loss.wordsKnown ? json(loss.words) : json(nullptr)},
                  {"stream_word", loss.streamWord},
                  {"time", loss.time}};
    if (!loss.wordsKnown) entry["words_at_least"] = loss.words;
    if (loss.board) entry["board"] = *loss.board;
    if (loss.fileIndex) entry["file_index"] = *loss.fileIndex;
    if (loss.message) entry["message"] = *loss.message;
    if (loss.code) entry["code"] = *loss.code;
    return entry;
}

// Absent and null both become nullopt, so a caller to whom the difference matters has to look at
// the key itself, as Parse does for "words_lost".
template <typename T>
std::optional<T> OptionalField(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<T>();
}

// Only "kind" is required; the other keys fall back to zero, empty or unset.
Loss ParseLoss(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("each of \"losses\" must be an object");
    Loss loss;
    loss.kind = Field<std::string>(entry, "kind", "");
    if (loss.kind.empty()) throw std::runtime_error("a loss without its \"kind\"");
    const auto words = entry.find("words");
    // Only an explicit null marks the count as inexact. An entry without "words" reads as a known
    // count of 0.
    loss.wordsKnown = words == entry.end() || !words->is_null();
    loss.words = loss.wordsKnown ? Field<std::uint64_t>(entry, "words", 0)
                                 : Field<std::uint64_t>(entry, "words_at_least", 0);
    loss.streamWord = Field<std::uint64_t>(entry, "stream_word", 0);
    loss.time = Field<std::string>(entry, "time", "");
    loss.board = OptionalField<int>(entry, "board");
    loss.fileIndex = OptionalField<std::uint32_t>(entry, "file_index");
    loss.message = OptionalField<std::string>(entry, "message");
    loss.code = OptionalField<std::int32_t>(entry, "code");
    return loss;
}

}  // namespace

std::string PathFor(const std::string& logPath) {
    return logPath + ".json";
}

// Optional facts are written only when they are set, and flags only when true; Parse reads their
// absence as unset or false.
std::string Format(const Recording& recording) {
    json boards = json::array();
    for (const Board& board : recording.boards) {
        boards.push_back({{"number", board.number},
                          {"subsystem_id", board.subsystemId},
                          {"model", board.model},
                          {"inputs", board.inputs},
                          {"range_volts", board.rangeVolts},
                          {"sample_rate", board.sampleRate},
                          {"block_words", board.blockWords}});
    }
    // An annotated recording passes as known even without a total, but a single loss with an
    // inexact count still makes it format 2.
    bool lossesKnown = LossesKnown(recording) || recording.annotated;
    for (const Loss& loss : recording.losses) lossesKnown = lossesKnown && loss.wordsKnown;
    json document = {{"format_version", lossesKnown ? kKnownLossesVersion : kFormatVersion},
                     {"boards", boards},
                     {"files", recording.files},
                     {"start_time", recording.startTime},
                     {"tool_version", recording.toolVersion},
                     {"driver_version", recording.driverVersion}};
    // Three cases that Parse tells apart: a number is the count, null is a count not known, with
    // its lower bound if there is one, and no key at all is left to annotated recordings.
    if (recording.wordsLost) {
        document["words_lost"] = *recording.wordsLost;
    } else if (!recording.annotated) {
        document["words_lost"] = nullptr;
        if (recording.wordsLostAtLeast) {
            document["words_lost_at_least"] = *recording.wordsLostAtLeast;
        }
    }
    if (!recording.losses.empty()) {
        json losses = json::array();
        for (const Loss& loss : recording.losses) losses.push_back(FormatLoss(loss));
        document["losses"] = losses;
    }
    if (recording.wordsDelivered) document["words_delivered"] = *recording.wordsDelivered;
    if (recording.interrupted) {
        // The inner braces make an object with a single key, the requested thing's name, and the
        // amount as its value. Parse depends on that shape and refuses a second key.
        document["interrupted"] = {
            {"signal", recording.interrupted->signal},
            {"requested", {{recording.interrupted->requested, recording.interrupted->amount}}}};
    }
    if (recording.annotated) document["annotated"] = true;
    if (recording.inProgress) document["in_progress"] = true;
    if (recording.failure) document["failure"] = *recording.failure;
    // dump throws when a string is not valid UTF-8; Write calls Format inside its try, so that
    // this error names the sidecar too.
    return document.dump(2) + "\n";
}

// Reads both formats by the same path: the version only decides whether to refuse, and the keys
// themselves say what is known.
Recording Parse(const std::string& text) {
    try {
        const json document = json::parse(text);
        if (!document.is_object()) throw std::runtime_error("not a JSON object");
        // A document without a version is accepted and treated as the current format.
        const int version = Field(document, "format_version", kFormatVersion);
        if (version > kFormatVersion) {
            throw std::runtime_error("written in a newer format (" + std::to_string(version) +
                                     ") than this tool reads");
        }
        Recording recording;
        // at throws when "boards" is missing, and the catch below reports it; unlike most keys,
        // this one has no fallback.
        const json& boards = document.at("boards");
        if (!boards.is_array() || boards.empty() || boards.size() > 2) {
            throw std::runtime_error("\"boards\" must list one or two boards");
        }
        for (const json& entry : boards) {
            Board board;
            board.number = Field(entry, "number", 0);
            board.subsystemId = Field<std::uint32_t>(entry, "subsystem_id", 0);
            board.model = Field<std::string>(entry, "model", "");
            board.inputs = Field<std::vector<unsigned>>(entry, "inputs", {});
            board.rangeVolts = Field(entry, "range_volts", 0.0);
            board.sampleRate = Field(entry, "sample_rate", 0.0);
            board.blockWords = Field<std::uint32_t>(entry, "block_words", 0);
            recording.boards.push_back(std::move(board));
        }
        recording.files = Field<std::vector<std::string>>(document, "files", {});
        recording.startTime = Field<std::string>(document, "start_time", "");
        recording.toolVersion = Field<std::string>(document, "tool_version", "");
        recording.driverVersion = Field<std::string>(document, "driver_version", "");
        // Must be read before "words_lost", whose absence means something else in an annotated
        // recording.
        recording.annotated = Field(document, "annotated", false);
        // A sidecar that the stream wrote always counted its losses; one from before the
        // count was optional reads as none lost, as it did then.
        // A count of null is not known: at least words_lost_at_least, if that is given.
        recording.wordsLost = OptionalField<std::uint64_t>(document, "words_lost");
        // contains separates an absent key from a null, which OptionalField reads alike. Absent
        // becomes 0, while null stays nullopt; in an annotated recording both stay nullopt.
        if (!recording.wordsLost && !recording.annotated && !document.contains("words_lost")) {
            recording.wordsLost = 0;
        }
        recording.wordsLostAtLeast = OptionalField<std::uint64_t>(document, "words_lost_at_least");
        recording.inProgress = Field(document, "in_progress", false);
        recording.failure = OptionalField<std::string>(document, "failure");
        if (const auto losses = document.find("losses"); losses != document.end()) {
            // Unlike the optional fields, a null here is an error and not an empty list.
            if (!losses->is_array()) throw std::runtime_error("\"losses\" must be a list");
            for (const json& entry : *losses) recording.losses.push_back(ParseLoss(entry));
        }
        recording.wordsDelivered = OptionalField<std::uint64_t>(document, "words_delivered");
        if (const auto stop = document.find("interrupted");
            stop != document.end() && !stop->is_null()) {
            Interruption interruption;
            interruption.signal = Field<std::string>(*stop, "signal", "");
            // An empty or absent object is allowed and leaves the request at its defaults. With
            // one key, {"x": 10} gives requested "x" and amount 10; a value that is not a number
            // throws.
            const json requested = Field<json>(*stop, "requested", json::object());
            if (!requested.is_object() || requested.size() > 1) {
                throw std::runtime_error("\"interrupted\" must name one thing requested");
            }
            if (!requested.empty()) {
                interruption.requested = requested.begin().key();
                interruption.amount = requested.begin().value().get<double>();
            }
            recording.interrupted = interruption;
        }
        return recording;
    } catch (const json::exception& error) {
        // json exceptions do not derive from std::runtime_error, which callers are promised. The
        // runtime_errors thrown above pass this catch unchanged.
        throw std::runtime_error(error.what());
    }
}

void Write(const std::string& firstLogPath, const Recording& recording) {
    const std::string path = PathFor(firstLogPath);
    try {
        output::WriteWholeFile(path, Format(recording));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot write the sidecar " + path + ": " + error.what());
    }
}

// No sidecar is a normal result, nullopt; a file that is there but does not parse is an error, so
// that its facts are not silently ignored.
std::optional<Recording> Read(const std::string& logPath) {
    const std::string path = PathFor(logPath);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file gets past this, since the failed
    // insertion marks text and not in, and is then refused by Parse as invalid JSON.
    if (!in) throw std::runtime_error("cannot read the sidecar " + path);
    try {
        return Parse(text.str());
    } catch (const std::exception& error) {
        throw std::runtime_error("the sidecar " + path + " cannot be read: " + error.what());
    }
}

}  // namespace tarsel::sidecar
