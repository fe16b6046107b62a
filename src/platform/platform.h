// Events, waits, threads, sleeps, log files and zero-filled blocks: the operating-system
// services the driver uses, behind one interface with one implementation file per OS.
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
// signalled (the two-event wait may report either), otherwise a time-out or a failure.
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

// Sleeps for `ms` milliseconds, on Windows too (where a plain Sleep lasts to the next tick
// of the system timer, 15.6 ms by default).
void SleepMs(std::uint32_t ms);
std::uint64_t MonotonicNs();

// Starts a detached thread one step below normal priority. The library keeps no handle
// of it, and cannot be unloaded while the thread runs: a host that unloads it meanwhile
// unloads it only when the thread ends (Windows), or not at all (Linux). Returns false
// when no thread could be started.
using ThreadBody = void (*)(void* argument);
bool StartDetachedThread(ThreadBody body, void* argument);

// Looks a C function up by name: in module (a module handle the host gave, a dlopen
// handle on Linux) when it is not null, otherwise in the host process itself (on Windows
// the main executable, then lvrt.dll). nullptr when it is not found.
void* FindHostSymbol(void* module, const char* name);

// Zero-filled heap blocks; nullptr when the allocation fails.
void* AllocateZeroed(std::size_t bytes);
void Release(void* block);
// Zero-filled blocks of whole pages straight from the system (mmap, VirtualAlloc), aligned
// to a page at least (on Linux a block of 2 MiB or more to 2 MiB, with transparent huge
// pages asked for); ReleasePages, given the same size, hands them back to the system at
// once, where a heap may keep freed memory for later. nullptr on failure; counted by
// testing::FailAllocations too.
void* AllocatePages(std::size_t bytes);
void ReleasePages(void* block, std::size_t bytes);

// Log files: created or emptied on open and written by the disk writer at stream offsets,
// with direct (unbuffered) I/O where the file system allows it. A File is a HANDLE on
// Windows and a descriptor on Linux.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

struct LogFileHandle {
    File file = kNoFile;
    bool direct = false;          // opened for direct I/O: every write's address, offset and
                                  // length should be multiples of `alignment` (one that is
                                  // not goes through the page cache, slower, same bytes)
    bool seekable = true;         // false for pipes and character devices: writes append, the
                                  // offset is ignored, SetLogFileLength does nothing
    std::uint32_t alignment = 1;  // the device's direct-I/O block (4096 when it cannot be
                                  // asked); 1 when not direct
};

// Creates `path` or empties it, for writing (the path is used unchanged). Tries direct I/O
// first and falls back to plain writes where the file system or the kind of file refuses it
// (tmpfs, pipes, character devices, shares, /dev/null). false when the file cannot be
// opened at all.
bool CreateLogFile(const char* path, LogFileHandle& handle);
// Writes all `bytes` at `offset` (appends on a non-seekable file), retrying short writes and
// interrupted calls; false when a write fails or makes no progress. A write never raises a
// signal on Linux: a pipe whose reader has gone (SIGPIPE) or a file past the process's
// file-size limit (SIGXFSZ) fails the write, a terminal of a background job takes it
// (SIGTTOU); no signal disposition of the host is changed. May block for as long as the
// disk does.
bool WriteLogFile(const LogFileHandle& handle, std::uint64_t offset, const void* data,
                  std::size_t bytes);
// Sets the file's length (cuts off the padding of a last direct block); true on a
// non-seekable file. Past the file-size limit it fails, raising no signal.
bool SetLogFileLength(const LogFileHandle& handle, std::uint64_t length);
// Closes the file and sets handle.file to kNoFile.
void CloseLogFile(LogFileHandle& handle);

// Identity of an open file and of a path (device and inode; volume serial and file index
// on Windows), for refusing a path that is already open. false when it cannot be told.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};
bool IdentityOfFile(const LogFileHandle& handle, FileIdentity& identity);
bool IdentityOfPath(const char* path, FileIdentity& identity);

// Raises the soft limit on open files to the hard limit (Linux); nothing on Windows, where
// log files are kernel handles without the C run-time's stream limit.
void RaiseOpenFileLimit();

// Zero-filled blocks aligned to `alignment` (a power of two); ReleaseAligned frees them.
// Large blocks come zeroed from the system and take memory only as they are written
// (or touched: TouchPages).
// nullptr on failure; counted by testing::FailAllocations (platform/testing.h) too.
void* AllocateAlignedZeroed(std::size_t bytes, std::size_t alignment);
void ReleaseAligned(void* block);
// Writes a zero into every page of a zero-filled block, so that the system supplies its
// pages now rather than at their first use.
void TouchPages(void* block, std::size_t bytes);

}  // namespace tarsel::platform
