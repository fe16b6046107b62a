// Bookkeeping of the injected faults and time compression that tests ask for, shared by
// both operating-system files of the platform layer.
#pragma once

#include <cstdint>

namespace tarsel::platform::faults {

enum Kind { kEventCreation, kThreadStart, kAllocation, kFileWrite, kKinds };

// True when this call of the kind is one that must fail.
bool Take(Kind kind);
// The time-out a wait really uses.
std::uint32_t CappedTimeout(std::uint32_t timeoutMs);
// The delay of a thread being started now (takes one of the threads to let pass).
std::uint32_t ThreadStartDelayMs();
// True while tests want log files opened for plain writes only.
bool PlainFilesForced();
// True while tests want sleeps to take the path for systems without precise timers.
bool SleepFallbackForced();
// The start of every log-file write: returns at once unless tests hold file writes, then
// blocks until they are released; true when this write is one that must fail.
bool TakeFileWrite();
// The start of every log-file open: blocks while tests hold file opens.
void TakeFileOpen();
// Every SleepMs, with the time asked for, counted for the calling thread.
void CountSleep(std::uint32_t ms);

}  // namespace tarsel::platform::faults
