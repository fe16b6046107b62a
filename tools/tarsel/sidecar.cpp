#include "sidecar.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "output.h"

namespace tarsel::sidecar {
namespace {

using nlohmann::json;

// Written into every sidecar, so that a later layout can be told from this one.
constexpr int kFormatVersion = 1;

template <typename T>
T Field(const json& object, const char* key, T fallback) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();
}

}  // namespace

std::string PathFor(const std::string& logPath) { return logPath + ".json"; }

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
    json document = {{"format_version", kFormatVersion},
                           {"boards", boards},
                           {"files", recording.files},
                           {"start_time", recording.startTime},
                           {"tool_version", recording.toolVersion},
                           {"driver_version", recording.driverVersion},
                           {"words_lost", recording.wordsLost}};
    if (recording.wordsDelivered) document["words_delivered"] = *recording.wordsDelivered;
    return document.dump(2) + "\n";
}

Recording Parse(const std::string& text) {
    try {
        const json document = json::parse(text);
        if (!document.is_object()) throw std::runtime_error("not a JSON object");
        const int version = Field(document, "format_version", kFormatVersion);
        if (version > kFormatVersion) {
            throw std::runtime_error("written in a newer format (" + std::to_string(version) +
                                     ") than this tool reads");
        }
        Recording recording;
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
        recording.wordsLost = Field<std::uint64_t>(document, "words_lost", 0);
        if (document.contains("words_delivered")) {
            recording.wordsDelivered = Field<std::uint64_t>(document, "words_delivered", 0);
        }
        return recording;
    } catch (const json::exception& error) {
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

std::optional<Recording> Read(const std::string& logPath) {
    const std::string path = PathFor(logPath);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read the sidecar " + path);
    try {
        return Parse(text.str());
    } catch (const std::exception& error) {
        throw std::runtime_error("the sidecar " + path + " cannot be read: " + error.what());
    }
}

}  // namespace tarsel::sidecar
