// Log files that misbehave on purpose: a device that is always full, and a pipe whose
// reading end the test holds, so that the disk writer can be faced with a full disk, a
// disk that stalls and one that never answers, on Linux and on Windows alike.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsel::test {

// A device that takes no byte: every write to it fails with the disk full. /dev/full on
// Linux; under Wine the same device through the drive that maps the Unix root. "" where
// there is none (Windows itself).
std::string FullDevicePath();

// A pipe for a log file. The driver opens path() for writing; the reader takes nothing
// until Release(), so a writer that fills the pipe blocks in its write, then everything
// until the writer closes its end. A FIFO in the temporary folder on Linux (`fifoPath`),
// a named pipe of the same last name on Windows, holding about as much as a Linux pipe.
class LogPipe {
public:
    explicit LogPipe(const std::string& fifoPath);
    // Releases the reader, lets it go on should the pipe never have been opened, and
    // waits for it: the writer's end must be closed or closing by now.
    ~LogPipe();
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    // False when the pipe could not be made.
    bool ok() const { return made; }
    const std::string& path() const { return name; }
    void Release();
    // Releases the reader and waits until the writer has closed its end; every byte read.
    const std::vector<unsigned char>& Drain();

private:
    void Read();            // the reader thread's body
    bool OpenReadingEnd();  // blocks until a writer opens the pipe
    void UnblockOpen();     // gives a reader still waiting for a writer one that closes at once
    void ReadAll();
    void CloseReadingEnd();

    std::string name;
    bool made = false;
    std::intptr_t end = -1;  // the reading end: a descriptor, or a HANDLE on Windows
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool opened = false;
    std::vector<unsigned char> bytes;
    std::thread reader;
};

}  // namespace tarsel::test
