// The few operating-system services the simulator needs of its own: signalling a
// caller's event, and keeping the library loaded while its pacing thread runs.
#pragma once

#include <cstdint>

namespace tarsel::sim::os {

// True for the values that stand for "no event" on this system; those are never signalled.
bool IsNoEvent(std::int64_t event);
// Sets the caller's auto-reset event (Linux: adds 1 to the eventfd counter; Windows: SetEvent).
void SignalEvent(std::int64_t event);
// Makes sure the library stays mapped until the process ends, so that the pacing thread
// never runs on unloaded code.
void PinLibrary();

}  // namespace tarsel::sim::os
