// The platform layer's hooks for tests: injected faults, held file calls, capped waits
// and what the calling thread slept, and the process's memory. The driver's own code never
// calls them; the fault bookkeeping (faults.cpp) and the two system files define them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::platform {

// Fault injection and time compression for tests. Each counter lets the next `skip` calls
// of its kind pass and then makes `count` calls fail; a wait cap shortens every wait
// time-out to at most capMs (0: no cap).
namespace testing {
void FailEventCreations(int count, int skip = 0);
void FailThreadStarts(int count, int skip = 0);
void FailAllocations(int count, int skip = 0);
void SetWaitCapMs(std::uint32_t capMs);
// Threads started from now on sleep this long before their body runs (0: not at all),
// except the next `skip` threads started.
void DelayThreadStarts(std::uint32_t ms, int skip = 0);
// Makes WriteLogFile fail: lets `skip` writes pass, then fails `count`.
void FailFileWrites(int count, int skip = 0);
// While on, CreateLogFile opens every file for plain writes.
void ForcePlainFiles(bool plain);
// While on, every WriteLogFile call blocks inside the write (before any byte is written)
// until it is turned off: a disk that does not answer. HeldFileWrites() tells how many
// calls are blocked now.
void HoldFileWrites(bool hold);
int HeldFileWrites();
// Holds only the next `count` WriteLogFile calls (later ones pass) until ReleaseFileWrites
// or HoldFileWrites(false): a write that stalls while the writes after it go through.
void HoldNextFileWrites(int count);
void ReleaseFileWrites();
// While on, every CreateLogFile call blocks before it opens anything: a volume that does
// not answer (a share gone away, a pipe with no reader). HeldFileOpens() tells how many.
void HoldFileOpens(bool hold);
int HeldFileOpens();
// The milliseconds that the calling thread has asked SleepMs for so far: how long a call
// made the caller wait, whatever the machine's speed.
std::uint64_t SleptMs();
// The longest single SleepMs of the calling thread since it last called this: a fixed wait
// shows as one long sleep, a wait for a condition as polls of a millisecond.
std::uint32_t TakeLongestSleepMs();
// While on, SleepMs takes the path for systems without high-resolution timers (Windows;
// Linux has one path only).
void ForceSleepFallback(bool fallback);
void ResetFaults();
// The process's private memory now, in bytes: what it alone holds of the system's memory
// (Linux: its anonymous pages, resident or swapped, not the pages of mapped files, which the
// system reclaims and reads again at will; Windows: its committed private pages). 0 when
// the system cannot tell.
std::uint64_t PrivateBytes();
// The bytes of [block, block + bytes) that the process holds of the system's memory, by
// the same measure as PrivateBytes (Linux: resident pages; Windows: committed private
// pages): what a block of its own costs, whatever the rest of the process does. 0 for a
// range that is no longer mapped.
std::uint64_t HeldBytes(const void* block, std::size_t bytes);
}  // namespace testing

}  // namespace tarsel::platform
