// What the log files' open and close use of the disk writer (writer.cpp): a new session,
// its release when it never started, the start of its threads, and the bounded waits.
#pragma once

#include <cstdint>

#include "acquisition/acquisition.h"
#include "platform/platform.h"

namespace tarsel::acquisition {

// Each file's bytes start at a multiple of this in the queue, so that a file taking direct
// writes sees its blocks at aligned addresses.
inline constexpr std::uint64_t kStreamAlign = 4096;

inline std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

// Polls condition every 1 ms until the deadline; true once it holds.
template <typename Condition>
bool PollUntil(std::uint64_t deadlineNs, Condition condition) {
    while (!condition()) {
        if (platform::MonotonicNs() >= deadlineNs) return false;
        platform::SleepMs(1);
    }
    return true;
}

// A session with its staging queue allocated and made resident, held by the caller and
// no thread yet; nullptr when the memory is not there.
WriterSession* NewSession();
// Closes what the session holds open and releases it; for a session no thread has started
// on (the caller's only hold).
void FreeSession(WriterSession* session);
// Starts the writer's two threads on the session: the file writer first, so that a copier
// never runs without one. false when either could not start; the session is then the
// caller's alone again once a started file writer has ended.
bool StartWriter(WriterSession* session);

}  // namespace tarsel::acquisition
