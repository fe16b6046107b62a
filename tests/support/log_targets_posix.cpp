// Log targets on Linux: /dev/full and a FIFO read through plain descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log_targets.h"

namespace tarsel::test {

std::string FullDevicePath() {
    return access("/dev/full", W_OK) == 0 ? "/dev/full" : "";
}

LogPipe::LogPipe(const std::string& fifoPath) : name(fifoPath) {
    // mkfifo fails on a name that exists, so whatever an earlier run left there goes first.
    std::remove(name.c_str());
    made = mkfifo(name.c_str(), 0600) == 0;
    if (made) reader = std::thread([this] { Read(); });
}

bool LogPipe::OpenReadingEnd() {
    int fd = -1;
    do {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    end = fd;
    return fd >= 0;
}

void LogPipe::UnblockOpen() {
    // While no reader has reached its open, O_NONBLOCK makes this fail at once with ENXIO instead
    // of blocking, so the destructor can wait 10 ms and try again.
    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

void LogPipe::ReadAll() {
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = read(static_cast<int>(end), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // 0 comes once the writing end is closed and the pipe is drained; an error also ends the
        // loop, keeping the bytes read so far.
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

void LogPipe::CloseReadingEnd() {
    if (end >= 0) close(static_cast<int>(end));
    end = -1;
    if (made) unlink(name.c_str());
}

}  // namespace tarsel::test
