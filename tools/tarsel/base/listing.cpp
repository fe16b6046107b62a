// Reading the listing that Tarsel_FindBoards writes:
// "Board # - N : Bus - X : Slot - X : SSID - XXXX : Type - model".
#include "base/listing.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tarsel::tool {

std::vector<ListedBoard> ParseListing(const std::string& text) {
    std::vector<ListedBoard> boards;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        ListedBoard board;
        long number = 0;
        int modelAt = -1;
        if (std::sscanf(line.c_str(),
                        "Board # - %ld : Bus - %X : Slot - %X : SSID - %X : Type - %n", &number,
                        &board.bus, &board.slot, &board.subsystemId, &modelAt) != 4 ||
            modelAt < 0) {
            continue;
        }
        board.number = static_cast<int>(number);
        board.model = line.substr(static_cast<std::size_t>(modelAt));
        board.line = line;
        boards.push_back(board);
    }
    return boards;
}

std::string ListingJson(const std::vector<ListedBoard>& boards) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& board : boards) {
        // The subsystem ID as the listing spells it (hex, "3A21"), so that the two agree.
        const std::string marker = "SSID - ";
        const auto at = board.line.find(marker) + marker.size();
        const std::string id = board.line.substr(at, board.line.find(' ', at) - at);
        array.push_back({{"number", board.number},
                         {"bus", board.bus},
                         {"slot", board.slot},
                         {"subsystem_id", id},
                         {"model", board.model}});
    }
    return array.dump(2) + "\n";
}

}  // namespace tarsel::tool
