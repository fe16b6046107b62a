// A board's FIFO depth: on the simulator, the configuration it read at load (the file named
// by TARSEL_SIM_CONFIG, else its default board); elsewhere the depth the tool assumes.
#include "stream/board_fifo.h"

#include <cstdlib>
#include <exception>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <toml++/toml.h>

namespace tarsel::tool {

namespace {

// The simulator's defaults for a board table that leaves them out.
constexpr std::int64_t kSimBus = 3;
constexpr std::int64_t kSimFirstSlot = 0x0A;
constexpr std::uint32_t kSimFifoWords = 262144;

// Whether the device-access library in this process is the simulator: it alone exports
// the simulator's control functions.
bool OnTheSimulator() {
#if defined(_WIN32)
    const HMODULE library = GetModuleHandleA("OvxApi.dll");
    return library != nullptr && GetProcAddress(library, "TarselSim_DeviceCount") != nullptr;
#else
    return dlsym(RTLD_DEFAULT, "TarselSim_DeviceCount") != nullptr;
#endif
}

}  // namespace

FifoDepth BoardFifo(const ListedBoard& board) {
    if (!OnTheSimulator()) return {};
    const char* path = std::getenv("TARSEL_SIM_CONFIG");
    if (path == nullptr || *path == '\0') return {kSimFifoWords, true};
    try {
        const toml::table root = toml::parse_file(path);
        const toml::array* boards = root["board"].as_array();
        if (boards == nullptr) return {};
        for (std::size_t i = 0; i < boards->size(); ++i) {
            const toml::table* table = boards->get(i)->as_table();
            if (table == nullptr) continue;
            const auto& t = *table;
            const std::int64_t bus = t["bus"].value_or(kSimBus);
            const std::int64_t slot =
                t["slot"].value_or(kSimFirstSlot + static_cast<std::int64_t>(i));
            if (bus != static_cast<std::int64_t>(board.bus) ||
                slot != static_cast<std::int64_t>(board.slot)) {
                continue;
            }
            const std::int64_t depth = t["fifo_depth"].value_or(std::int64_t{kSimFifoWords});
            if (depth <= 0 || depth > std::int64_t{1} << 24) return {};
            return {static_cast<std::uint32_t>(depth), true};
        }
    } catch (const std::exception&) {
        // A file the simulator could not read either: it offers no board then.
    }
    return {};
}

}  // namespace tarsel::tool
