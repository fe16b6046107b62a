// What the log targets share on both systems: the reader's course.
#include "log_targets.h"

#include <chrono>

namespace tarsel::test {

void LogPipe::Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
}

void LogPipe::Read() {
    const bool open = OpenReadingEnd();
    {
        std::unique_lock<std::mutex> guard(lock);
        opened = true;
        changed.notify_all();
        changed.wait(guard, [this] { return released; });
    }
    if (open) ReadAll();
}

const std::vector<unsigned char>& LogPipe::Drain() {
    Release();
    if (reader.joinable()) reader.join();
    return bytes;
}

LogPipe::~LogPipe() {
    Release();
    if (reader.joinable()) {
        // A reader still waiting for a writer gets one; it looks again until it has
        // stopped waiting, as it may not have reached its open yet.
        std::unique_lock<std::mutex> guard(lock);
        while (!changed.wait_for(guard, std::chrono::milliseconds(10), [this] { return opened; })) {
            guard.unlock();
            UnblockOpen();
            guard.lock();
        }
        guard.unlock();
        reader.join();
    }
    CloseReadingEnd();
}

}  // namespace tarsel::test
