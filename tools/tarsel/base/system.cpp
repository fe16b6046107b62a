// Terminal test, stop signals and running a program, for Linux and Windows.
#include "base/system.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/output.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define TARSEL_PROCESS_ID _getpid
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#define TARSEL_PROCESS_ID getpid
#endif

namespace tarsel::tool {

namespace {

// Atomics, not volatile flags: the panel's streaming thread reads them while the signal
// handler writes them on the main thread (lock-free, so the handler may use them).
std::atomic<int> g_stops{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_firstSignal{0};
// The program that RunProgram waits for, 0 while there is none.
volatile std::sig_atomic_t g_child = 0;

extern "C" void OnEndingSignal(int signal) {
#if !defined(_WIN32)
    if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGTERM);
#endif
    output::RemoveTemporaries();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

extern "C" void OnStopSignal(int signal) {
    const int savedErrno = errno;  // the interrupted code's, whatever the handler calls
    if (g_stops == 0) g_firstSignal = signal;
    ++g_stops;
#if defined(_WIN32)
    std::signal(signal, OnStopSignal);  // the C run-time resets it before each call
#endif
    errno = savedErrno;
}

#if defined(_WIN32)
// The C run-time joins the arguments into one command line; each is quoted so that
// blanks and quotes in file names come through as one argument.
std::string QuoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}
#endif

}  // namespace

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void CatchStopSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGBREAK, OnStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void RemoveTemporariesOnSignals() {
    std::signal(SIGINT, OnEndingSignal);
    std::signal(SIGTERM, OnEndingSignal);
#if !defined(_WIN32)
    std::signal(SIGHUP, OnEndingSignal);
#endif
}

bool StopRequested() {
    return g_stops != 0;
}

unsigned StopRequests() {
    return static_cast<unsigned>(g_stops.load());
}

std::string StopSignalName() {
    switch (g_firstSignal.load()) {
        case 0:
            return {};
        case SIGINT:
            return "SIGINT";
#if defined(_WIN32)
        case SIGBREAK:
            return "SIGBREAK";
#else
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "signal " + std::to_string(g_firstSignal.load());
    }
}

bool OpenInBrowser(const std::string& url) {
#if defined(_WIN32)
    // The URL handler of the shell, started without a command interpreter in between.
    const std::string handler = "url.dll,FileProtocolHandler";
    const std::string quoted = QuoteArgument(url);
    const char* args[] = {"rundll32", handler.c_str(), quoted.c_str(), nullptr};
    return _spawnlp(_P_NOWAIT, args[0], args[0], args[1], args[2], nullptr) != -1;
#else
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return false;
    }
    // xdg-open may wait for the browser it starts: it is waited for on a thread of its own.
    std::thread([url] { RunProgram({"xdg-open", url}); }).detach();
    return true;
#endif
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
    ProgramResult result;
    if (argv.empty()) return result;
#if defined(_WIN32)
    std::vector<std::string> quoted;
    for (const auto& argument : argv) quoted.push_back(QuoteArgument(argument));
    std::vector<const char*> args;
    for (const auto& argument : quoted) args.push_back(argument.c_str());
    args.push_back(nullptr);
    const intptr_t status = _spawnvp(_P_WAIT, argv[0].c_str(), args.data());
    if (status == -1) {
        result.error = std::strerror(errno);
        return result;
    }
    result.started = true;
    result.exitCode = static_cast<int>(status);
#else
    std::vector<char*> args;
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
    if (error != 0) {
        result.error = std::strerror(error);
        return result;
    }
    g_child = static_cast<std::sig_atomic_t>(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            g_child = 0;
            result.error = std::strerror(errno);
            return result;
        }
    }
    g_child = 0;
    result.started = true;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else {
        result.exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // A program that the child could not run ends with 127 under some C libraries.
    if (result.exitCode == 127) {
        result.started = false;
        result.error = "not found";
    }
#endif
    return result;
}

TempDirectory::TempDirectory() {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) throw std::runtime_error("no temporary directory: " + error.message());
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("tarsel-" + std::to_string(TARSEL_PROCESS_ID()) + "-" +
                                       std::to_string(serial++));
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            slots_.push_back(output::Track(path_.string()));
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

TempDirectory::~TempDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    for (const int slot : slots_) output::Untrack(slot);
}

std::string TempDirectory::File(const std::string& name) {
    const std::string file = (path_ / name).string();
    slots_.push_back(output::Track(file));
    return file;
}

}  // namespace tarsel::tool
