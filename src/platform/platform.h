// Events, waits, threads, sleeps and zero-filled blocks: the operating-system services the
// driver uses, behind one interface with one implementation file per OS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::platform {

// An auto-reset event: a Windows event HANDLE, or a Linux eventfd descriptor, carried as
// a pointer-sized integer. kNoEvent stands for "none".
using Event = std::intptr_t;
#if defined(_WIN32)
inline constexpr Event kNoEvent = 0;
#else
inline constexpr Event kNoEvent = -1;
#endif

// Results of a wait: kWaitFirst or kWaitSecond when it ended because its events were
// signalled (the two-event wait reports kWaitFirst), otherwise a failure.
inline constexpr int kWaitFirst = 0;
inline constexpr int kWaitSecond = 1;
inline constexpr int kWaitTimeout = 258;
inline constexpr int kWaitFailed = -1;

// Creates an unnamed auto-reset event, not signalled; kNoEvent when that fails.
Event CreateAutoResetEvent();
void CloseEvent(Event event);
// Sets the event. Signals before a wait count as one.
bool SignalEvent(Event event);
// Waits for one event; a successful wait consumes its signal. Fails at once on kNoEvent.
int WaitEvent(Event event, std::uint32_t timeoutMs);
// Waits until both events are signalled, then consumes both. A single signalled event is
// left as it is. Fails at once when either is kNoEvent.
int WaitBothEvents(const Event events[2], std::uint32_t timeoutMs);

void SleepMs(std::uint32_t ms);
std::uint64_t MonotonicNs();

// Starts a detached thread one step below normal priority. The library keeps no handle
// of it. Returns false when no thread could be started.
using ThreadBody = void (*)(void* argument);
bool StartDetachedThread(ThreadBody body, void* argument);

// Looks a C function up by name: in module (a module handle the host gave, a dlopen
// handle on Linux) when it is not null, otherwise in the host process itself (on Windows
// the main executable, then lvrt.dll). nullptr when it is not found.
void* FindHostSymbol(void* module, const char* name);

// Zero-filled heap blocks; nullptr when the allocation fails.
void* AllocateZeroed(std::size_t bytes);
void Release(void* block);

// Fault injection and time compression for tests. Each counter lets the next `skip` calls
// of its kind pass and then makes `count` calls fail; a wait cap shortens every wait
// time-out to at most capMs (0: no cap).
namespace testing {
void FailEventCreations(int count, int skip = 0);
void FailThreadStarts(int count, int skip = 0);
void FailAllocations(int count, int skip = 0);
void SetWaitCapMs(std::uint32_t capMs);
// Threads started from now on sleep this long before their body runs (0: not at all).
void DelayThreadStarts(std::uint32_t ms);
void ResetFaults();
}  // namespace testing

}  // namespace tarsel::platform
