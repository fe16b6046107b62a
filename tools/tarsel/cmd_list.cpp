// tarsel list: the board listing exactly as the driver writes it, or as JSON.
#include <cstdio>

#include "base/listing.h"
#include "commands.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool {

namespace {
// Ten boards with model names of up to 17 characters need 762 bytes.
constexpr std::size_t kListingBytes = 1024;
}  // namespace

int RunList(const ListOptions& options) {
    char text[kListingBytes] = {};
    Tarsel_FindBoards(text);
    if (options.json) {
        std::fputs(ListingJson(ParseListing(text)).c_str(), stdout);
    } else {
        std::fputs(text, stdout);
    }
    return kExitOk;
}

}  // namespace tarsel::tool
