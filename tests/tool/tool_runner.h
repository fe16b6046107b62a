// Runs the tarsel program as a user would, with its own environment, and collects its exit
// status and output.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::test {

struct ToolResult {
    int status = -1;  // exit status; 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// Environment changes for a run: a value to set, or nullopt to remove the variable.
using Environment = std::map<std::string, std::optional<std::string>>;

// A started tool process whose output goes to files in dir.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const Environment& env,
                const std::string& dir);
    // Another program, named by its path (the installed tarsel, cmake).
    ToolProcess(const std::string& program, const std::vector<std::string>& args,
                const Environment& env, const std::string& dir);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void Signal(int signal) const;
    // The file its standard error goes to, to watch while it runs.
    const std::string& errPath() const { return errPath_; }
    // Waits for the end at most timeoutSeconds; kills the process and fails on a time-out.
    ToolResult Wait(double timeoutSeconds);

private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

ToolResult RunTool(const std::vector<std::string>& args, const Environment& env,
                   const std::string& dir, double timeoutSeconds = 120);
ToolResult RunProgramAt(const std::string& program, const std::vector<std::string>& args,
                        const Environment& env, const std::string& dir,
                        double timeoutSeconds = 120);

}  // namespace tarsel::test
