// The few things the tool needs of the operating system, the same on Linux and Windows:
// whether a stream is a terminal, a stop request from Ctrl-C, and running another program
// with an argument list (no shell in between).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarsel::tool {

bool IsTerminal(std::FILE* stream);

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break) ask for a stop
// instead of ending the process, the first and every later one alike: the program stops
// at its own pace and says which signal stopped it. SIGPIPE is ignored, so that output to
// a reader that has gone fails instead of ending the process.
void CatchStopSignals();
bool StopRequested();
// How many stop signals have come, and the first one's name ("SIGINT", ...; empty while
// none has).
unsigned StopRequests();
std::string StopSignalName();

// SIGINT, SIGTERM and (on Linux) SIGHUP end the process as they would, but first remove
// the temporary files in the making (output::RemoveTemporaries) and stop a program that
// RunProgram runs: for the commands that write outputs and have nothing to stop cleanly.
void RemoveTemporariesOnSignals();

struct ProgramResult {
    bool started = false;  // false: the program could not be run (not found, ...)
    int exitCode = -1;
    std::string error;  // why it could not be run
};
// Runs argv[0] (looked up in PATH) with the arguments argv[1...] and waits for it.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Asks the desktop to open url in the default browser, without waiting for it; false when
// there is no desktop to ask (no display on Linux).
bool OpenInBrowser(const std::string& url);

// A new, empty directory of the process's own in the system's temporary directory, removed
// with all it holds when the object goes. Throws std::runtime_error when none can be made.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path of a file in it, removed by output::RemoveTemporaries on a signal too.
    std::string File(const std::string& name);

private:
    std::filesystem::path path_;
    std::vector<int> slots_;  // the directory's and its files' entries for a signal
};

}  // namespace tarsel::tool
