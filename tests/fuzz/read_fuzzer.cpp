// libFuzzer target for the readers of recordings: each input is a recording as a user may
// be handed one, a sidecar and a chain of up to four log files, written into a private
// folder and read as info, plot and export read it. Whatever the bytes, reading must not
// crash, read or write outside its memory, take memory or time out of proportion to the
// files, or throw anything but its own errors with a message.
//
// Input: byte 0 holds flags (bit 0: every file given on the command line, as a chain, not
// the first alone; bit 1: the second board's range and rate given as options). The rest is
// cut at each line "----": the first part is the sidecar (none when empty), each later part
// a log file, run.tlog, run.1.tlog, ...
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readers/logfile.h"
#include "readers/reading.h"
#include "readers/recording.h"
#include "readers/samples.h"
#include "readers/sidecar.h"
#include "stream_check.h"

namespace fs = std::filesystem;
using namespace tarsel;

namespace {

constexpr std::size_t kMaxFiles = 4;
constexpr std::string_view kCut = "\n----\n";

fs::path Folder() {
    static const fs::path folder = [] {
        const fs::path f =
            fs::temp_directory_path() / ("tarsel-read-fuzz-" + std::to_string(getpid()));
        fs::remove_all(f);
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

void Write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every word of every board as the readers hand them out: frames, rows of a window, the
// frame check over the whole chain.
void ReadEverything(const tool::OpenRecording& open) {
    const logfile::Chain& chain = open.chain();
    const logfile::Layout& layout = open.layout;
    for (unsigned board = 0; board < layout.Boards(); ++board) {
        const int b = static_cast<int>(board);
        stream::FrameChecker checker(layout.Channels(b));
        logfile::BoardReader words(chain, layout, b, 0);
        std::vector<std::uint32_t> piece(1000);
        while (const std::size_t n = words.Next(piece.data(), piece.size())) {
            checker.Feed(piece.data(), n);
        }
        (void)checker.faults();
        logfile::FrameReader frames(chain, layout, b, 1);
        std::vector<std::int16_t> samples(64 * logfile::kMaxChannels);
        while (frames.Read(samples.data(), 64) != 0) {
        }
        (void)open.Columns(b);
        (void)open.Assumed(b);
    }
    const std::uint64_t common = logfile::CommonFrames(chain, layout);
    if (common != 0 && open.OneRate()) {
        const logfile::Window window = logfile::ChooseWindow(open.Rate(0), common, 0, std::nullopt);
        logfile::RowReader rows(chain, layout, window);
        std::vector<std::int16_t> row(rows.columns());
        while (rows.Next(row.data())) {
        }
    }
    (void)open.AssumedText();
    if (open.source.sidecar) (void)sidecar::Format(*open.source.sidecar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> parts;
    while (parts.size() <= kMaxFiles) {
        const std::size_t cut = rest.find(kCut);
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + kCut.size());
    }
    if (parts.size() < 2) return 0;

    const fs::path folder = Folder();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    std::vector<std::string> paths;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const std::string name = k == 1 ? "run.tlog" : "run." + std::to_string(k - 1) + ".tlog";
        paths.push_back((folder / name).string());
        Write(paths.back(), parts[k]);
    }
    if (!parts[0].empty()) Write(sidecar::PathFor(paths.front()), parts[0]);

    // The sidecar on its own, as every reader parses it.
    try {
        (void)sidecar::Parse(std::string(parts[0]));
    } catch (const std::runtime_error&) {
    }

    tool::LayoutOptions options;
    if ((flags & 2) != 0) {
        options.rangeB = 5;
        options.rateB = 1000;
    }
    const std::vector<std::string> given =
        (flags & 1) != 0 ? paths : std::vector<std::string>{paths.front()};
    try {
        const tool::OpenRecording open = tool::OpenQuietly(given, options);
        ReadEverything(open);
    } catch (const logfile::Error&) {
        // Not a log file, or files that are not one recording: said to the user.
    } catch (const std::runtime_error& error) {
        // Every other failure must say what is wrong too.
        if (std::strlen(error.what()) == 0) __builtin_trap();
    }
    return 0;
}
