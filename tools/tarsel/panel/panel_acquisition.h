// One acquisition of tarsel panel's session, as the session's files share it: its
// options, its two threads and what they hand each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_safety.h"
#include "panel/panel_session.h"
#include "panel/panel_view.h"
#include "panel/panel_view_text.h"
#include "stream/stream_run.h"

namespace tarsel::tool::panel {

// One acquisition: its options, its two threads, and what they hand each other. The
// streaming thread gives each block to the view and never waits for it: while the view's
// thread is not using the histories and no earlier block waits for it, the streaming
// thread puts the block's samples into them itself (one pass over its words); otherwise it
// copies the block into a free slot, for the view's thread to take in order, or, when none
// is free, leaves the view without it.
struct Session::Acquisition {
    StreamOptions options;  // set before the threads start, then only read
    std::atomic<bool> stop{false};
    std::thread streaming;
    std::thread viewing;

    Mutex mutex;  // the fields marked with it
    std::condition_variable_any changed;
    // Set under the lock (so that a wait on `changed` sees it), read without it: the
    // session looks at it with its own lock held.
    std::atomic<bool> ended{false};
    bool laidOut GUARDED_BY(mutex) = false;  // the boards are known and the slots made
    Clock::time_point started GUARDED_BY(mutex) = Clock::now();
    json boards GUARDED_BY(mutex) = json::array();
    // Set under the lock before laidOut, and only read once it is: the view's thread
    // reads them without the lock.
    bool twoBoards = false;
    std::vector<streaming::StreamBoard> layout;
    // Each slot is written by the streaming thread while it is neither free nor full, and
    // read by the view's thread while it is taken off the full ones.
    std::vector<std::unique_ptr<std::uint32_t[]>> slots;
    std::vector<std::uint64_t> slotBlock GUARDED_BY(mutex);  // each slot's block, from 1
    std::vector<std::size_t> freeSlots GUARDED_BY(mutex);
    std::vector<std::size_t> fullSlots GUARDED_BY(mutex);  // in block order
    std::uint64_t viewsDropped GUARDED_BY(mutex) = 0;
    // Held by the thread that feeds or reads the histories. Taken after `mutex` only by
    // try_lock, so that the streaming thread never waits for a view being built.
    Mutex historyMutex;
    BoardHistories histories GUARDED_BY(historyMutex);  // empty until the view's thread makes it
    // The texts of each board's volts and of the spectrum's dB, the view's thread's own.
    std::vector<NumberTexts> countTexts;
    NumberTexts decibelTexts{-10000, 20001,
                             [](std::int64_t tenths) { return static_cast<double>(tenths) / 10; }};
    // What the streaming thread has counted, as of its last block.
    double seconds GUARDED_BY(mutex) = 0;
    std::uint64_t blocks GUARDED_BY(mutex) = 0;
    std::uint64_t words GUARDED_BY(mutex) = 0;
    std::uint64_t lost GUARDED_BY(mutex) = 0;
    std::uint32_t blockWords GUARDED_BY(mutex) = 0;
    // Each board's frame check, as of the last block; sized before the first.
    struct BoardCount {
        bool checked = false;
        bool counters = false;
        std::uint64_t lost = 0;
        std::uint64_t overflows = 0;
    };
    std::vector<BoardCount> counts GUARDED_BY(mutex);
    std::uint64_t number = 0;  // of the acquisitions the panel started, from 1; set first
    std::string failure GUARDED_BY(mutex);  // once ended: how it failed; empty when it did not
};

}  // namespace tarsel::tool::panel
