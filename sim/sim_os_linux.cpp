// Linux side of the simulator's OS services: events are eventfd descriptors.
#include <unistd.h>

#include <cstdint>

#include "sim_os.h"

namespace tarsel::sim::os {

bool IsNoEvent(std::int64_t event) {
    return event < 0 || event > 0x7FFFFFFF;
}

void SignalEvent(std::int64_t event) {
    const std::uint64_t one = 1;
    // The descriptor is non-blocking; a full counter (never reached in practice) only
    // means that the event is signalled already.
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(event), &one, sizeof one);
}

// The library is linked with -z nodelete: dlclose never unmaps it.
void PinLibrary() {}

}  // namespace tarsel::sim::os
