// tarsel: try a Tarsel board and look at its data without writing a program. It drives the
// driver's exported functions as a LabVIEW program does, and reads the log files.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
    using namespace tarsel::tool;
    CLI::App app("tarsel: list, stream from and log Tarsel boards; look at the log files",
                 "tarsel");
    Options options;
    DefineCommands(app, options);
    // The first word that is not an option names the command; CLI11 alone would only say
    // that a command is required.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        const auto& names = CommandNames();
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            std::string known;
            for (const auto& name : names) known += (known.empty() ? "" : ", ") + name;
            std::fprintf(stderr, "tarsel: unknown command '%s'; the commands are %s\n",
                         word.c_str(), known.c_str());
            std::fprintf(stderr, "Run 'tarsel --help' for what each does.\n");
            return kExitUsage;
        }
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tarsel: %s\n", e.what());
        std::fprintf(stderr, "Run 'tarsel --help' or 'tarsel COMMAND --help' for the options.\n");
        return kExitUsage;
    }
    if (const std::string problem = CheckOptions(options); !problem.empty()) {
        std::fprintf(stderr, "tarsel %s: %s\n", options.command.c_str(), problem.c_str());
        return kExitUsage;
    }
    int status = kExitUsage;
    for (const Command& command : Commands()) {
        if (options.command == command.name) status = command.run(options);
    }
    // What a command printed is its result: output that could not all be written (a full
    // disk, a closed pipe) is a failure of the command, whatever else it did.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tarsel %s: cannot write standard output: %s\n",
                     options.command.c_str(), std::strerror(errno));
        if (status == kExitOk) status = kExitFailure;
    }
    return status;
}
