// The driver's board listing, one line per board, read back into its fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel::tool {

struct ListedBoard {
    int number = 0;
    unsigned bus = 0;
    unsigned slot = 0;
    std::uint32_t subsystemId = 0;
    std::string model;
    std::string line;  // the line as the driver wrote it, without its line feed
};

// Lines that do not have the listing's form are passed over.
std::vector<ListedBoard> ParseListing(const std::string& text);

// The listing as a JSON array of {number, bus, slot, subsystem_id, model}; the subsystem
// ID is a text in hex, as the listing writes it.
std::string ListingJson(const std::vector<ListedBoard>& boards);

}  // namespace tarsel::tool
