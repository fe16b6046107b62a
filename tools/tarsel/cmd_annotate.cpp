// tarsel annotate: the sidecar of a recording that has none (one that a LabVIEW program
// wrote through the driver), made from what the header and the frame counters show and
// from the options for what nothing records, so that info, plot and export read it right
// from then on without options. It records only what is known: a value that reading would
// have to assume must be given.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/system.h"
#include "commands.h"
#include "readers/reading.h"
#include "readers/sidecar.h"

namespace fs = std::filesystem;

namespace tarsel::tool {

namespace {

// A refusal that carries its own exit status, so that a wrong option and an unsuitable recording
// end the command differently. It is a std::runtime_error, so RunAnnotate has to catch it ahead of
// std::exception or the status would be lost.
class AnnotateFailure : public std::runtime_error {
public:
    AnnotateFailure(const std::string& what, int status)
        : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Gives one input number per channel, in the order the user named them. With no option given,
// channel c is taken to be input c, so 4 channels give 0, 1, 2, 3.
std::vector<unsigned> InputsOf(const std::vector<unsigned>& given, unsigned channels,
                               const char* option) {
    if (given.empty()) {
        std::vector<unsigned> inputs;
        for (unsigned c = 0; c < channels; ++c) inputs.push_back(c);
        return inputs;
    }
    // Each input is compared with those before it. This comes ahead of the count check, so 1,1 for
    // a board of 4 channels is reported as a repeated input and not as too few.
    for (std::size_t i = 0; i < given.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (given[i] == given[j]) {
                throw AnnotateFailure(
                    std::string(option) + ": input " + std::to_string(given[i]) + " is named twice",
                    kExitUsage);
            }
        }
    }
    if (given.size() != channels) {
        throw AnnotateFailure(std::string(option) + ": " + std::to_string(given.size()) +
                                  " inputs for a board of " + std::to_string(channels) +
                                  " channels",
                              kExitUsage);
    }
    return given;
}

// The file's name as the sidecar beside first names it: relative to first's folder.
std::string RelativeName(const std::string& file, const std::string& first) {
    // Both paths are made absolute and compared as text, without following links. With the first
    // file /data/run/a, the file /data/run/b becomes "b" and /data/more/c becomes "../more/c".
    const fs::path folder = fs::absolute(fs::path(first)).parent_path().lexically_normal();
    return fs::absolute(fs::path(file)).lexically_normal().lexically_relative(folder).string();
}

// Fills the sidecar's record from the opened recording, with board 0 taking its inputs from
// --inputs and board 1 from --inputs-b. RunAnnotate has to settle board 2's missing settings
// first, because the range and rate are copied here without a check.
sidecar::Recording Describe(const OpenRecording& open, const AnnotateOptions& options) {
    sidecar::Recording recording;
    for (unsigned board = 0; board < open.layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        sidecar::Board entry;
        entry.inputs = InputsOf(board == 0 ? options.inputs : options.inputsB,
                                open.layout.Channels(b), board == 0 ? "--inputs" : "--inputs-b");
        entry.rangeVolts = open.Range(b);
        entry.sampleRate = open.Rate(b);
        // Set only where two boards share the recording; with one board the entry keeps its
        // default.
        if (open.layout.TwoBoards())
            entry.blockWords = board == 0 ? open.layout.countA : open.layout.countB;
        recording.boards.push_back(entry);
    }
    for (const std::string& path : open.chain().paths()) {
        recording.files.push_back(RelativeName(path, open.chain().first().path()));
    }
    recording.toolVersion = TARSEL_VERSION;
    recording.wordsLost = std::nullopt;  // nobody counted
    recording.annotated = true;
    return recording;
}

}  // namespace

int RunAnnotate(const AnnotateOptions& options) {
    RemoveTemporariesOnSignals();
    try {
        for (const std::string& file : options.files) {
            std::error_code error;
            // Each file given is looked at, not just the first, and before any is opened. A path
            // that cannot be examined counts as having no sidecar here.
            if (fs::exists(sidecar::PathFor(file), error)) {
                throw AnnotateFailure(file + " has a sidecar already (" + sidecar::PathFor(file) +
                                          "); annotate writes one only where there is none",
                                      kExitFailure);
            }
        }
        const OpenRecording open = OpenForReading(options.files, options.layout, "annotate");
        // The loop above looks only for sidecars named after the files given. This catches a file
        // further on in a recording, whose sidecar goes by another file's name.
        if (open.source.sidecar) {
            throw AnnotateFailure(open.chain().first().path() + " is part of the recording that " +
                                      open.source.sidecarPath +
                                      " describes; read that recording's first file",
                                  kExitFailure);
        }
        if (open.layout.TwoBoards()) {
            std::vector<std::string> missing;
            // The options are gathered before anything is thrown, so that one message names all
            // that is missing. An assumption without an option is passed over, as the user could
            // not supply it.
            for (const Assumption& assumption : open.assumed) {
                if (!assumption.option.empty()) missing.push_back(assumption.option);
            }
            // A rate of zero or less is no usable rate, so --rate-b is asked for unless the user
            // gave it.
            if (open.Rate(1) <= 0 && !options.layout.rateB) missing.push_back("--rate-b");
            if (!missing.empty()) {
                std::string list;
                for (const std::string& option : missing)
                    list += (list.empty() ? "" : ", ") + option;
                throw AnnotateFailure(
                    "board 2's settings are recorded nowhere, and a sidecar "
                    "must not record a guess: give " +
                        list,
                    kExitUsage);
            }
        } else if (!options.inputsB.empty()) {
            // Describe reads inputsB for a second board only, so without this refusal the option
            // would be dropped without a word.
            throw AnnotateFailure("--inputs-b: the recording has one board", kExitUsage);
        }
        // Built in full before the write, so that inputs refused by InputsOf leave no sidecar
        // behind.
        const sidecar::Recording recording = Describe(open, options);
        // The same first file that Describe takes the relative names from, so the names hold as
        // seen from the sidecar's folder.
        sidecar::Write(open.chain().first().path(), recording);
        std::printf("wrote %s: %u board%s, %zu file%s\n",
                    sidecar::PathFor(open.chain().first().path()).c_str(), open.layout.Boards(),
                    open.layout.Boards() == 1 ? "" : "s", recording.files.size(),
                    recording.files.size() == 1 ? "" : "s");
        return kExitOk;
    } catch (const AnnotateFailure& e) {
        // Puts out what standard output still holds before the message goes to stderr, so that the
        // two appear in order.
        std::fflush(stdout);
        std::fprintf(stderr, "tarsel annotate: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        return CommandFailed("annotate", e);
    }
}

}  // namespace tarsel::tool
