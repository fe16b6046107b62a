// Starting the tool with posix_spawn, output redirected to files, and waiting with a bound.
#include "tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a child program and hands back its exit status and both output streams. The constructor
// builds the argument and environment arrays and spawns the child; Wait reaps it and only then
// reads the two output files back. The methods share pid_, which is positive while a child is
// unreaped and -1 after a failed start or a finished Wait, so that Signal, a second Wait and the
// destructor then do nothing. RunTool and RunProgramAt do the whole sequence in one call.
extern char** environ;

namespace tarsel::test {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every variable named in changes is dropped from the inherited ones, then those with a value are
// appended: A set to 1 and B to nullopt, over A=0 B=2 C=3, gives C=3 A=1.
std::vector<std::string> MergedEnvironment(const Environment& changes) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        if (changes.count(name) == 0) merged.push_back(variable);
    }
    for (const auto& [name, value] : changes) {
        if (value) merged.push_back(name + "=" + *value);
    }
    return merged;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const Environment& env,
                         const std::string& dir)
    : ToolProcess(TARSEL_TOOL, args, env, dir) {}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         const Environment& env, const std::string& dir) {
    // Shared by all instances, so runs in one dir write run0, run1 and so on, and a later run does
    // not truncate an earlier one's output.
    static int serial = 0;
    const std::string stem = dir + "/run" + std::to_string(serial++);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // These pointers reach into argv's strings, so argv must not change until the spawn returns;
    // envp depends on envStrings in the same way.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int error =
        posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The failure is nonfatal, and Wait then gives
    // status -1.
    if (error != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    }
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ToolProcess::Signal(int signal) const {
    // kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, signal);
}

ToolResult ToolProcess::Wait(double timeoutSeconds) {
    ToolResult result;
    if (pid_ <= 0) return result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "the tool did not end within " << timeoutSeconds << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the number may be reused by another process, which the destructor must not
    // kill.
    pid_ = -1;
    // A child killed at the deadline normally gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(outPath_);
    result.err = ReadAll(errPath_);
    return result;
}

ToolResult RunTool(const std::vector<std::string>& args, const Environment& env,
                   const std::string& dir, double timeoutSeconds) {
    ToolProcess process(args, env, dir);
    return process.Wait(timeoutSeconds);
}

ToolResult RunProgramAt(const std::string& program, const std::vector<std::string>& args,
                        const Environment& env, const std::string& dir, double timeoutSeconds) {
    ToolProcess process(program, args, env, dir);
    return process.Wait(timeoutSeconds);
}

}  // namespace tarsel::test
