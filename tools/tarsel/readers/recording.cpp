#include "readers/recording.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "base/output.h"
#include "readers/input_file.h"
#include "stream_check.h"

namespace fs = std::filesystem;

namespace tarsel::recording {
namespace {

// Why the sidecar does not describe the file, or empty when it does.
std::string Mismatch(const sidecar::Recording& sidecar, const logfile::Header& header) {
    const sidecar::Board& first = sidecar.boards.front();
    if (first.inputs.size() != header.channelCount) {
        return "it names " + std::to_string(first.inputs.size()) + " inputs, the header " +
               std::to_string(header.channelCount) + " channels";
    }
    if (first.rangeVolts != 0 && first.rangeVolts != header.RangeVolts()) {
        char text[96];
        std::snprintf(text, sizeof text, "it gives board 1 a range of %g V, the header %g V",
                      first.rangeVolts, header.RangeVolts());
        return text;
    }
    for (const sidecar::Board& board : sidecar.boards) {
        if (board.inputs.empty() || board.inputs.size() > logfile::kMaxChannels) {
            return "a board with " + std::to_string(board.inputs.size()) + " inputs";
        }
    }
    if (sidecar.boards.size() == 2 &&
        (sidecar.boards[0].blockWords == 0 || sidecar.boards[1].blockWords == 0 ||
         sidecar.boards[0].blockWords > logfile::kMaxBoardBlock ||
         sidecar.boards[1].blockWords > logfile::kMaxBoardBlock)) {
        return "no block sizes for its two boards";
    }
    return {};
}

void RefuseRepeats(const std::vector<std::string>& paths) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const std::string& path : paths) {
        const auto id = output::IdentityOf(path);
        if (id && !seen.insert({id->device, id->file}).second) {
            throw logfile::Error(path + ": given twice in the chain");
        }
    }
}

// Why the file that a sidecar names cannot be one of its recording's, or empty: only regular
// files in the sidecar's own folder are (a link to one beside it too). A missing file is
// said where the chain is read.
std::string Refused(const fs::path& folder, const std::string& name) {
    const std::string kind = input::KindInFolder((folder / name).string());
    return kind.empty() ? std::string() : kind + ", not a file";
}

std::string FileList(const std::vector<std::string>& files) {
    std::string list;
    for (const std::string& file : files) list += (list.empty() ? "" : ", ") + file;
    return list;
}

// The sidecar in path's folder that lists path as a later file of its chain (a chain's
// later files have none of their own).
std::optional<std::pair<std::string, ChainPart>> FindChainOf(const std::string& path) {
    const auto self = output::IdentityOf(path);
    if (!self) return std::nullopt;
    const fs::path folder = fs::path(path).parent_path();
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    if (error) return std::nullopt;
    const std::string suffix = ".json";
    int looked = 0;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // A folder of many recordings: the sidecars looked at are bounded.
        if (++looked > 1000) break;
        const std::string log = (folder / name.substr(0, name.size() - suffix.size())).string();
        try {
            const auto found = sidecar::Read(log);
            if (!found) continue;
            for (std::size_t k = 1; k < found->files.size(); ++k) {
                if (output::IdentityOf((folder / found->files[k]).string()) == self) {
                    return std::make_pair(log, ChainPart{log, k, found->files.size()});
                }
            }
        } catch (const std::exception&) {
            continue;  // a JSON file that is no sidecar
        }
    }
    return std::nullopt;
}

// Problems with the order of the files given: each must be the file that the sidecar lists
// at its place, and a file that has a sidecar of its own begins a recording.
void CheckOrder(const std::vector<std::string>& paths, const std::string& sidecarOf,
                const sidecar::Recording* listed, std::size_t firstIndex, Source* source) {
    const fs::path folder = fs::path(sidecarOf).parent_path();
    // The first file is the sidecar's own by its name (or found in its list by identity).
    const bool lists = listed != nullptr && !listed->files.empty();
    for (std::size_t i = 1; lists && i < paths.size(); ++i) {
        const std::size_t k = firstIndex + i;
        const bool fits =
            k < listed->files.size() && output::IdentityOf((folder / listed->files[k]).string()) ==
                                            output::IdentityOf(paths[i]);
        if (!fits) {
            source->problems.push_back(
                "the files are not given in the recording's order: the sidecar " +
                sidecar::PathFor(sidecarOf) + " lists " + FileList(listed->files) +
                "; give them in that order, or the first alone");
            return;
        }
    }
    for (std::size_t i = 1; i < paths.size(); ++i) {
        std::error_code error;
        if (fs::exists(sidecar::PathFor(paths[i]), error)) {
            source->problems.push_back(paths[i] +
                                       " has a sidecar of its own, so it begins a "
                                       "recording, yet it is given after " +
                                       paths[i - 1] + "; give the files of one recording in order");
            return;
        }
    }
}

}  // namespace

Source Open(const std::vector<std::string>& paths) {
    if (paths.empty()) throw logfile::Error("no log file given");
    Source source;
    // The log files are the recording; a sidecar that cannot be read only costs the
    // names and ranges it would give, so it is set aside with a warning.
    std::optional<sidecar::Recording> found;
    try {
        found = sidecar::Read(paths.front());
    } catch (const std::exception& error) {
        // What it may have recorded (losses above all) is unknown, so a check cannot pass.
        source.problems.push_back(std::string(error.what()) + "; ignored");
    }
    std::string sidecarOf = paths.front();
    if (!found) {
        if (auto chain = FindChainOf(paths.front())) {
            try {
                found = sidecar::Read(chain->first);
                sidecarOf = chain->first;
                source.partOf = chain->second;
            } catch (const std::exception&) {
                found.reset();
            }
        }
    }
    CheckOrder(paths, sidecarOf, found ? &*found : nullptr,
               source.partOf ? source.partOf->index : 0, &source);
    std::vector<std::string> files = paths;
    if (found && !source.partOf && paths.size() == 1 && found->files.size() > 1) {
        const fs::path folder = fs::path(paths.front()).parent_path();
        for (std::size_t i = 1; i < found->files.size(); ++i) {
            const std::string next = (folder / found->files[i]).string();
            if (const std::string why = Refused(folder, found->files[i]); !why.empty()) {
                source.problems.push_back("the sidecar " + sidecar::PathFor(paths.front()) +
                                          " names as files[" + std::to_string(i) + "] " + next +
                                          ", which is " + why +
                                          "; it is not opened, so only the first " +
                                          std::to_string(i) + " files are read");
                break;
            }
            std::error_code error;
            if (!fs::exists(next, error)) {
                source.warnings.push_back(
                    "the sidecar names " + std::to_string(found->files.size()) + " files; " + next +
                    " is missing, so only the first " + std::to_string(i) + " are read");
                break;
            }
            files.push_back(next);
        }
    }
    RefuseRepeats(files);
    source.chain = std::make_unique<logfile::Chain>(files);
    if (found) {
        const std::string why = Mismatch(*found, source.chain->header());
        if (why.empty()) {
            source.sidecar = std::move(found);
            source.sidecarPath = sidecar::PathFor(sidecarOf);
        } else {
            source.problems.push_back(sidecar::PathFor(sidecarOf) + " does not fit the log file (" +
                                      why + "); ignored");
            source.partOf.reset();
        }
    }
    for (std::string& warning : source.chain->Warnings()) {
        source.warnings.push_back(std::move(warning));
    }
    return source;
}

std::optional<logfile::Layout> SidecarLayout(const Source& source) {
    if (!source.sidecar) return std::nullopt;
    const auto& boards = source.sidecar->boards;
    logfile::Layout layout = logfile::OneBoard(static_cast<unsigned>(boards[0].inputs.size()));
    if (boards.size() == 2) {
        layout.countA = boards[0].blockWords;
        layout.countB = boards[1].blockWords;
        layout.channelsB = static_cast<unsigned>(boards[1].inputs.size());
    }
    return layout;
}

std::vector<unsigned> Inputs(const Source& source, int board) {
    if (!source.sidecar || board >= static_cast<int>(source.sidecar->boards.size())) return {};
    return source.sidecar->boards[static_cast<std::size_t>(board)].inputs;
}

std::vector<std::string> ColumnNames(const Source& source, const logfile::Layout& layout) {
    std::vector<std::string> names;
    for (unsigned board = 0; board < layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        std::vector<unsigned> inputs = Inputs(source, b);
        // The sidecar's names hold only while the layout is the one it describes.
        const bool byInput = inputs.size() == layout.Channels(b) &&
                             (source.sidecar->boards.size() == 2) == layout.TwoBoards();
        for (unsigned c = 0; c < layout.Channels(b); ++c) {
            std::string name;
            if (layout.TwoBoards()) name.append("b").append(std::to_string(board + 1));
            name.append(byInput ? "in" : "ch").append(std::to_string(byInput ? inputs[c] : c));
            names.push_back(name);
        }
    }
    return names;
}

// The header describes the first board alone: another board's value is the sidecar's or
// none (0).
double RangeVolts(const Source& source, int board) {
    if (source.sidecar && board < static_cast<int>(source.sidecar->boards.size())) {
        const double range = source.sidecar->boards[static_cast<std::size_t>(board)].rangeVolts;
        if (range > 0) return range;
    }
    return board == 0 ? source.chain->header().RangeVolts() : 0;
}

double SampleRate(const Source& source, int board) {
    if (source.sidecar && board < static_cast<int>(source.sidecar->boards.size())) {
        const double rate = source.sidecar->boards[static_cast<std::size_t>(board)].sampleRate;
        if (rate > 0) return rate;
    }
    return board == 0 ? source.chain->header().sampleRate : 0;
}

std::vector<std::string> CheckJoins(const Source& source, const logfile::Layout& layout) {
    std::vector<std::string> warnings;
    const logfile::Chain& chain = *source.chain;
    std::vector<bool> counters;
    for (unsigned board = 0; board < layout.Boards() && chain.size() > 1; ++board) {
        const int b = static_cast<int>(board);
        const stream::CounterVerdict found = logfile::BoardCounters(chain, layout, b);
        counters.push_back(found.Fit(layout.Channels(b)));
    }
    for (std::size_t k = 1; k < chain.size(); ++k) {
        for (unsigned board = 0; board < layout.Boards(); ++board) {
            const int b = static_cast<int>(board);
            const unsigned channels = layout.Channels(b);
            if (!counters[board]) continue;
            // Two frames on each side of the join and a word more: the counters must run
            // on within each side for the join between them to tell anything.
            const std::size_t side = 2 * channels + 1;
            std::uint64_t before = 0;
            for (std::size_t i = 0; i < k; ++i) {
                before += logfile::BoardWords(layout, b, chain.file(i).words());
            }
            const std::uint64_t after = logfile::BoardWords(layout, b, chain.file(k).words());
            if (before < side || after < side) continue;
            std::vector<std::uint32_t> words(2 * side);
            logfile::BoardReader reader(chain, layout, b, before - side);
            if (reader.Next(words.data(), words.size()) != words.size()) continue;
            stream::FrameChecker tail(channels), head(channels), join(channels);
            tail.Feed(words.data(), side);
            head.Feed(words.data() + side, side);
            if (!tail.ok() || !head.ok()) continue;  // damage beside the join: the check tells
            join.Feed(words.data(), words.size());
            if (join.ok()) continue;
            warnings.push_back(chain.file(k).path() + " does not go on from " +
                               chain.file(k - 1).path() +
                               (layout.TwoBoards() ? " (board " + std::to_string(board + 1) + ")"
                                                   : std::string()) +
                               ": frame counter " + std::to_string(head.firstFrame()) + " after " +
                               std::to_string(tail.lastFrame()) +
                               "; words are missing between the files, or they are not one "
                               "recording");
        }
    }
    return warnings;
}

}  // namespace tarsel::recording
