#include "readers/sidecar.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/output.h"
#include "readers/input_file.h"
#include "readers/logfile.h"

namespace tarsel::sidecar {
namespace {

using nlohmann::json;

// Written into every sidecar, so that a later layout can be told from this one. A sidecar
// whose losses are not known (a count known only at least, a run not finished) is written
// as format 2, which readers of format 1 refuse instead of reading it as nothing lost.
constexpr int kFormatVersion = 2;
constexpr int kKnownLossesVersion = 1;

// The deepest nesting a sidecar has is three levels; a deeper document is no sidecar, and
// it is refused while it is parsed, before it can cost stack or memory.
constexpr int kMaxDepth = 16;
// A sidecar holds at most a thousand losses and names of the driver's 1024 files; anything
// larger is no sidecar of this tool.
constexpr std::uint64_t kMaxBytes = 16u << 20;
constexpr std::size_t kMaxFiles = 1024;
constexpr int kMaxBoardNumber = 10;
constexpr unsigned kInputs = 4;  // input numbers 0 to 3

// A value of the sidecar that is not what the tool writes, named by where it is
// ("boards[1].block_words").
[[noreturn]] void Bad(const std::string& where, const json& value, const std::string& want) {
    if (value.is_null()) throw std::runtime_error(where + ": missing; it must be " + want);
    std::string shown = value.dump(-1, ' ', true, json::error_handler_t::replace);
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    throw std::runtime_error(where + ": " + shown + " is not " + want);
}

std::string At(const std::string& where, const char* key) {
    return where.empty() ? std::string(key) : where + "." + key;
}

std::string At(const std::string& where, std::size_t index) {
    return where + "[" + std::to_string(index) + "]";
}

// The value of key, or nullptr when it is missing or null.
const json* Find(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::uint64_t Whole(const json& value, const std::string& where, std::uint64_t low,
                    std::uint64_t high) {
    const std::string want =
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n >= low && n <= high) return n;
    } else if (value.is_number_integer() && low == 0 && value.get<std::int64_t>() == 0) {
        return 0;
    }
    Bad(where, value, want);
}

std::optional<std::uint64_t> OptionalWhole(const json& object, const std::string& where,
                                           const char* key, std::uint64_t low, std::uint64_t high) {
    const json* value = Find(object, key);
    if (value == nullptr) return std::nullopt;
    return Whole(*value, At(where, key), low, high);
}

std::uint64_t WholeField(const json& object, const std::string& where, const char* key,
                         std::uint64_t fallback, std::uint64_t high) {
    return OptionalWhole(object, where, key, 0, high).value_or(fallback);
}

double Real(const json& value, const std::string& where, double low, double high) {
    if (value.is_number()) {
        const double x = value.get<double>();
        if (std::isfinite(x) && x >= low && x <= high) return x;
    }
    char want[96];
    std::snprintf(want, sizeof want, "a number from %g to %g", low, high);
    Bad(where, value, want);
}

std::string Text(const json& object, const std::string& where, const char* key) {
    const json* value = Find(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) Bad(At(where, key), *value, "a text");
    return value->get<std::string>();
}

bool Flag(const json& object, const std::string& where, const char* key) {
    const json* value = Find(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) Bad(At(where, key), *value, "true or false");
    return value->get<bool>();
}

const json& Object(const json& value, const std::string& where) {
    if (!value.is_object()) Bad(where, value, "an object");
    return value;
}

// The list at key (none when it is missing), of at most max entries.
const json* List(const json& object, const std::string& where, const char* key, std::size_t max) {
    const json* value = Find(object, key);
    if (value == nullptr) return nullptr;
    if (!value->is_array() || value->size() > max) {
        Bad(At(where, key), *value, "a list of at most " + std::to_string(max) + " entries");
    }
    return value;
}

// A file of the recording: a plain name of a file in the sidecar's own folder, never a
// path that leads elsewhere (a folder, "..", an absolute path, a drive, a stream).
std::string FileName(const json& value, const std::string& where) {
    const char* want = "a plain file name in the sidecar's folder";
    if (!value.is_string()) Bad(where, value, want);
    const std::string name = value.get<std::string>();
    if (!PlainName(name)) Bad(where, value, want);
    return name;
}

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

Loss ParseLoss(const json& entry, const std::string& where) {
    Object(entry, where);
    Loss loss;
    loss.kind = Text(entry, where, "kind");
    if (loss.kind.empty()) throw std::runtime_error(where + ": a loss without its \"kind\"");
    // Words that nobody could count are null, with what is known beside them.
    const auto words = entry.find("words");
    loss.wordsKnown = words == entry.end() || !words->is_null();
    loss.words =
        WholeField(entry, where, loss.wordsKnown ? "words" : "words_at_least", 0, UINT64_MAX);
    loss.streamWord = WholeField(entry, where, "stream_word", 0, UINT64_MAX);
    loss.time = Text(entry, where, "time");
    if (const auto board = OptionalWhole(entry, where, "board", 1, 2)) {
        loss.board = static_cast<int>(*board);
    }
    if (const auto index = OptionalWhole(entry, where, "file_index", 0, kMaxFiles - 1)) {
        loss.fileIndex = static_cast<std::uint32_t>(*index);
    }
    if (Find(entry, "message") != nullptr) loss.message = Text(entry, where, "message");
    if (const json* code = Find(entry, "code")) {
        if (!code->is_number_integer() || code->get<std::int64_t>() < INT32_MIN ||
            code->get<std::int64_t>() > INT32_MAX) {
            Bad(At(where, "code"), *code, "a driver's code (a 32-bit whole number)");
        }
        loss.code = static_cast<std::int32_t>(code->get<std::int64_t>());
    }
    return loss;
}

Board ParseBoard(const json& entry, const std::string& where, bool twoBoards) {
    Object(entry, where);
    Board board;
    board.number = static_cast<int>(WholeField(entry, where, "number", 0, kMaxBoardNumber));
    board.subsystemId =
        static_cast<std::uint32_t>(WholeField(entry, where, "subsystem_id", 0, UINT32_MAX));
    board.model = Text(entry, where, "model");
    const json* inputs = List(entry, where, "inputs", kInputs);
    if (inputs == nullptr || inputs->empty()) {
        throw std::runtime_error(At(where, "inputs") + ": a board reads 1 to 4 inputs");
    }
    for (std::size_t i = 0; i < inputs->size(); ++i) {
        const auto input =
            static_cast<unsigned>(Whole((*inputs)[i], At(At(where, "inputs"), i), 0, kInputs - 1));
        if (std::find(board.inputs.begin(), board.inputs.end(), input) != board.inputs.end()) {
            throw std::runtime_error(At(At(where, "inputs"), i) + ": input " +
                                     std::to_string(input) + " is named twice");
        }
        board.inputs.push_back(input);
    }
    // The boards take three ranges; a range of none of them would scale every sample wrong.
    // A sidecar without one leaves it to the header (board 1's) or to an assumption.
    if (const json* range = Find(entry, "range_volts")) {
        if (!range->is_number() || (range->get<double>() != 2.5 && range->get<double>() != 5.0 &&
                                    range->get<double>() != 10.0)) {
            Bad(At(where, "range_volts"), *range, "2.5, 5 or 10");
        }
        board.rangeVolts = range->get<double>();
    }
    // 0: the board ran on an external clock, so its rate is unknown.
    if (const json* rate = Find(entry, "sample_rate")) {
        board.sampleRate = Real(*rate, At(where, "sample_rate"), 0, UINT32_MAX);
    }
    board.blockWords = static_cast<std::uint32_t>(
        WholeField(entry, where, "block_words", 0, logfile::kMaxBoardBlock));
    if (twoBoards && board.blockWords == 0) {
        Bad(At(where, "block_words"), json(), "the board's words per block (1 to 1048576)");
    }
    return board;
}

}  // namespace

std::string PathFor(const std::string& logPath) {
    return logPath + ".json";
}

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
    bool lossesKnown = LossesKnown(recording) || recording.annotated;
    for (const Loss& loss : recording.losses) lossesKnown = lossesKnown && loss.wordsKnown;
    json document = {{"format_version", lossesKnown ? kKnownLossesVersion : kFormatVersion},
                     {"boards", boards},
                     {"files", recording.files},
                     {"start_time", recording.startTime},
                     {"tool_version", recording.toolVersion},
                     {"driver_version", recording.driverVersion}};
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
        document["interrupted"] = {
            {"signal", recording.interrupted->signal},
            {"requested", {{recording.interrupted->requested, recording.interrupted->amount}}}};
    }
    if (recording.annotated) document["annotated"] = true;
    if (recording.inProgress) document["in_progress"] = true;
    if (recording.failure) document["failure"] = *recording.failure;
    return document.dump(2) + "\n";
}

Recording Parse(const std::string& text) {
    try {
        const json::parser_callback_t depth = [](int level, json::parse_event_t, json&) {
            if (level > kMaxDepth) {
                throw std::runtime_error("nested deeper than " + std::to_string(kMaxDepth) +
                                         " levels, which no sidecar is");
            }
            return true;
        };
        const json document = json::parse(text, depth);
        if (!document.is_object()) throw std::runtime_error("not a JSON object");
        const std::uint64_t version =
            WholeField(document, "", "format_version", kFormatVersion, UINT32_MAX);
        if (version == 0) Bad("format_version", document["format_version"], "a format (1 or more)");
        if (version > kFormatVersion) {
            throw std::runtime_error("written in a newer format (" + std::to_string(version) +
                                     ") than this tool reads");
        }
        Recording recording;
        const json* boards = List(document, "", "boards", 2);
        if (boards == nullptr || boards->empty()) {
            throw std::runtime_error("\"boards\" must list one or two boards");
        }
        for (std::size_t i = 0; i < boards->size(); ++i) {
            recording.boards.push_back(
                ParseBoard((*boards)[i], At("boards", i), boards->size() == 2));
        }
        if (const json* files = List(document, "", "files", kMaxFiles)) {
            for (std::size_t i = 0; i < files->size(); ++i) {
                recording.files.push_back(FileName((*files)[i], At("files", i)));
            }
        }
        recording.startTime = Text(document, "", "start_time");
        recording.toolVersion = Text(document, "", "tool_version");
        recording.driverVersion = Text(document, "", "driver_version");
        recording.annotated = Flag(document, "", "annotated");
        // A sidecar that the stream wrote always counted its losses; one from before the
        // count was optional reads as none lost, as it did then.
        // A count of null is not known: at least words_lost_at_least, if that is given.
        recording.wordsLost = OptionalWhole(document, "", "words_lost", 0, UINT64_MAX);
        if (!recording.wordsLost && !recording.annotated && !document.contains("words_lost")) {
            recording.wordsLost = 0;
        }
        recording.wordsLostAtLeast =
            OptionalWhole(document, "", "words_lost_at_least", 0, UINT64_MAX);
        recording.inProgress = Flag(document, "", "in_progress");
        if (Find(document, "failure") != nullptr) {
            recording.failure = Text(document, "", "failure");
        }
        if (const json* losses = List(document, "", "losses", SIZE_MAX)) {
            for (std::size_t i = 0; i < losses->size(); ++i) {
                recording.losses.push_back(ParseLoss((*losses)[i], At("losses", i)));
            }
        }
        recording.wordsDelivered = OptionalWhole(document, "", "words_delivered", 0, UINT64_MAX);
        if (const json* stop = Find(document, "interrupted")) {
            Object(*stop, "interrupted");
            Interruption interruption;
            interruption.signal = Text(*stop, "interrupted", "signal");
            if (const json* requested = Find(*stop, "requested")) {
                if (!requested->is_object() || requested->size() > 1) {
                    throw std::runtime_error("\"interrupted\" must name one thing requested");
                }
                if (!requested->empty()) {
                    interruption.requested = requested->begin().key();
                    interruption.amount =
                        Real(requested->begin().value(),
                             "interrupted.requested." + interruption.requested, 0, DBL_MAX);
                }
            }
            recording.interrupted = interruption;
        }
        return recording;
    } catch (const json::exception& error) {
        throw std::runtime_error(error.what());
    }
}

bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // No folder separator of either system, no drive or stream (":"), no control character.
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    // Nor a name that Windows takes for a device in any folder (NUL, CON, COM1.tlog, ...),
    // nor one whose trailing dot or blank Windows drops, making it another file's name.
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == device) return false;
    }
    const bool numbered =
        stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0);
    return !(numbered && stem[3] >= '0' && stem[3] <= '9');
}

void Write(const std::string& firstLogPath, const Recording& recording) {
    const std::string path = PathFor(firstLogPath);
    try {
        output::WriteWholeFile(path, Format(recording));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot write the sidecar " + path + ": " + error.what());
    }
}

std::optional<Recording> Read(const std::string& logPath) {
    const std::string path = PathFor(logPath);
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing)) &&
        !std::filesystem::exists(path, missing)) {
        return std::nullopt;
    }
    std::string text;
    try {
        // Never a FIFO or a device, which would hang or flood the reader, nor a file outside
        // the recording's folder, whose bytes a parse error would show.
        if (const std::string kind = input::KindInFolder(path); !kind.empty()) {
            throw input::Refused(path + ": is " + kind + ", not the recording's sidecar");
        }
        const input::Opened opened = input::OpenRegular(path);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(opened.file, std::fclose);
        if (opened.bytes > kMaxBytes) {
            throw std::runtime_error("it is " + std::to_string(opened.bytes) +
                                     " bytes long, more than any sidecar");
        }
        text.resize(static_cast<std::size_t>(opened.bytes));
        text.resize(std::fread(text.data(), 1, text.size(), file.get()));
        if (std::ferror(file.get()) != 0) throw std::runtime_error("a read failed");
    } catch (const input::Refused& refused) {
        throw std::runtime_error("the sidecar " + std::string(refused.what()));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot read the sidecar " + path + ": " + error.what());
    }
    try {
        return Parse(text);
    } catch (const std::exception& error) {
        throw std::runtime_error("the sidecar " + path + " cannot be read: " + error.what());
    }
}

}  // namespace tarsel::sidecar
