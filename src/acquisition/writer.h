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
// True once both writer threads have let go of a session that they were started on (or
// none was): its files are closed and only the caller holds it.
bool WriterFinished(const WriterSession& session);
// A finished session made ready for a new writer, as NewSession makes one: the queue of
// the old one, already allocated and resident, is kept where it has the size a new one
// would have, so that logging on after the writer stopped neither waits for the
// allocation nor for the pages of a new queue; otherwise the old one is released and a
// new one made. The old session counts as a writer ended. nullptr when a new one cannot
// be made (the old one is gone then too).
WriterSession* RenewSession(WriterSession* finished);
// Starts the writer's two threads on the session: the file writer first, so that a copier
// never runs without one. false when either could not start; the session is then the
// caller's alone again once a started file writer has ended.
bool StartWriter(WriterSession* session);

}  // namespace tarsel::acquisition
