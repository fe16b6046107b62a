// tarsel panel's session: settings checked as the command line checks them, the
// acquisition on its own thread through the stream's stages, the view taken from a bounded
// queue on another, and the status and view texts the pages are sent.
#include "panel/panel_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/listing.h"
#include "common/call_results.h"
#include "common/messages.h"
#include "common/register_map.h"
#include "common/stream_header.h"
#include "lv_host.h"
#include "panel/panel_view_text.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::panel {

namespace {

namespace regs = tarsel::regs;
using namespace std::chrono_literals;

// An acquisition that no page watches any more stops after this, unless it records.
constexpr auto kUnwatchedGrace = 10s;
constexpr auto kViewEvery = 40ms;  // 25 updates a second
// Blocks the view may have waiting; a block that finds none free is not shown.
constexpr std::size_t kViewSlots = 4;
constexpr std::size_t kHistoryFrames = std::size_t{1} << 20;
constexpr std::size_t kFrequencyFrames = std::size_t{1} << 16;
constexpr std::size_t kSpectrumPoints = 8192;
constexpr std::size_t kSpectrumShown =
    1024;  // points sent of a spectrum, the highest of each group
constexpr double kLongestTimebase = 10;
constexpr std::size_t kListingBytes = 1024;
constexpr std::size_t kReportsKept = 50;
constexpr double kWriterQueueSeconds = 10;
constexpr double kWriterQueueMost = 192.0 * 1024 * 1024;

// A field's value as the text of an option: a string as it is, a number as written, a
// list joined by commas. Nothing else is taken.
std::optional<std::string> OptionText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_float()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value.get<double>());
        return std::string(text);
    }
    if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            const auto text = item.is_array() ? std::nullopt : OptionText(item);
            if (!text) return std::nullopt;
            joined += (joined.empty() ? "" : ",") + *text;
        }
        return joined;
    }
    return std::nullopt;
}

std::optional<json> ParseBody(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

Reply NotJson() {
    return Reply::Refused(400, "", "the request is not a JSON object");
}

// The stream's fields on the page and the options they stand for.
struct SettingField {
    const char* field;
    const char* option;
};
constexpr SettingField kSettingFields[] = {{"boards", "--board"},
                                           {"channels", "--channels"},
                                           {"range", "--range"},
                                           {"block", "--block"},
                                           {"inputMode", "--input-mode"},
                                           {"dataMode", "--data-mode"},
                                           {"dmaChannel", "--dma-channel"},
                                           {"rate", "--rate"}};

json BoardFactsJson(const streaming::StreamBoard& b) {
    return {{"number", b.number},   {"channels", b.facts.channels}, {"inputs", b.facts.inputs},
            {"rate", b.facts.rate}, {"range", b.facts.range},       {"blockWords", b.words}};
}

std::string TraceName(bool twoBoards, std::uint32_t board, unsigned input) {
    // Appended piece by piece: GCC 12 at -O3 takes "b" + std::to_string(board) for an
    // overlapping copy (-Wrestrict) when it inlines it into the view.
    std::string name;
    if (twoBoards) name.append("b").append(std::to_string(board));
    return name.append("in").append(std::to_string(input));
}

std::vector<std::uint32_t> RunBoards(const StreamOptions& options) {
    if (options.boards.empty()) return {1};
    return {options.boards.begin(), options.boards.end()};
}

const char* ModeName(ViewSettings::Mode mode) {
    switch (mode) {
        case ViewSettings::Mode::Normal:
            return "normal";
        case ViewSettings::Mode::Single:
            return "single";
        case ViewSettings::Mode::Auto:
            break;
    }
    return "auto";
}

// What a user can do about a run that failed, from what it failed of.
std::string WhatToDo(const std::string& failure) {
    auto has = [&](std::string_view text) { return failure.find(text) != std::string::npos; };
    if (has(messages::WhatOf(messages::kWriteTooSlow)) || has("writer")) {
        return "The disk did not keep up: record to a faster disk, or lower the rate or the "
               "inputs, then Record again.";
    }
    if (has("log file") || has("exists")) {
        return "Choose another log file, or tick overwrite to replace it, then Record again.";
    }
    if (has("no block came") || has("no interrupt")) {
        return "The board gave no data: check that its clock runs (an external clock must be "
               "connected and running) and that no other program uses it, then Run again.";
    }
    if (has("lost")) {
        return "The computer did not keep up with the board: lower the rate or the inputs, "
               "take a larger block, or close other programs, then Run again.";
    }
    if (has("(code ")) {
        return "The driver's report above says what failed: correct the setting it names, "
               "or Autocalibrate, then Run again.";
    }
    return "Correct what is named above, then Run again.";
}

// The frame check's verdict on one board, as the status shows it.
std::string Verdict(bool checked, bool counters, std::uint64_t lost, std::uint64_t overflows) {
    if (!checked) return "deciding: too few words yet";
    std::string text = !counters   ? "no frame counters"
                       : lost == 0 ? "no gap"
                                   : std::to_string(lost) + " words missing";
    if (overflows > 0) text += ", FIFO overflow flagged " + std::to_string(overflows) + "x";
    return text;
}

}  // namespace

void Broadcast::PublishStatus(std::string text) {
    {
        MutexLock lock(mutex_);
        latest_.status = std::move(text);
        ++latest_.statusNumber;
    }
    changed_.notify_all();
}

void Broadcast::PublishView(std::string text) {
    {
        MutexLock lock(mutex_);
        latest_.view = std::move(text);
        ++latest_.viewNumber;
    }
    changed_.notify_all();
}

Broadcast::Message Broadcast::Wait(const Message& seen, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    MutexLock lock(mutex_);
    while (latest_.statusNumber == seen.statusNumber && latest_.viewNumber == seen.viewNumber) {
        if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
    }
    return latest_;
}

void Broadcast::WakeAll() {
    changed_.notify_all();
}

// One acquisition: its options, its two threads, and what they hand each other. The
// streaming thread gives each block to the view and never waits for it: while the view's
// thread is not using the histories and no earlier block waits for it, the streaming
// thread puts the block's samples into them itself (one pass over its words); otherwise it
// copies the block into a free slot, for the view's thread to take in order, or, when none
// is free, leaves the view without it.
struct Session::Acquisition {
    StreamOptions options;  // set before the threads start, then only read
    std::atomic<bool> stop{false};
    std::thread streaming;
    std::thread viewing;

    Mutex mutex;  // the fields marked with it
    std::condition_variable_any changed;
    // Set under the lock (so that a wait on `changed` sees it), read without it: the
    // session looks at it with its own lock held.
    std::atomic<bool> ended{false};
    bool laidOut GUARDED_BY(mutex) = false;  // the boards are known and the slots made
    Clock::time_point started GUARDED_BY(mutex) = Clock::now();
    json boards GUARDED_BY(mutex) = json::array();
    // Set under the lock before laidOut, and only read once it is: the view's thread
    // reads them without the lock.
    bool twoBoards = false;
    std::vector<streaming::StreamBoard> layout;
    // Each slot is written by the streaming thread while it is neither free nor full, and
    // read by the view's thread while it is taken off the full ones.
    std::vector<std::unique_ptr<std::uint32_t[]>> slots;
    std::vector<std::uint64_t> slotBlock GUARDED_BY(mutex);  // each slot's block, from 1
    std::vector<std::size_t> freeSlots GUARDED_BY(mutex);
    std::vector<std::size_t> fullSlots GUARDED_BY(mutex);  // in block order
    std::uint64_t viewsDropped GUARDED_BY(mutex) = 0;
    // Held by the thread that feeds or reads the histories. Taken after `mutex` only by
    // try_lock, so that the streaming thread never waits for a view being built.
    Mutex historyMutex;
    BoardHistories histories GUARDED_BY(historyMutex);  // empty until the view's thread makes it
    // The texts of each board's volts and of the spectrum's dB, the view's thread's own.
    std::vector<NumberTexts> countTexts;
    NumberTexts decibelTexts{-10000, 20001,
                             [](std::int64_t tenths) { return static_cast<double>(tenths) / 10; }};
    // What the streaming thread has counted, as of its last block.
    double seconds GUARDED_BY(mutex) = 0;
    std::uint64_t blocks GUARDED_BY(mutex) = 0;
    std::uint64_t words GUARDED_BY(mutex) = 0;
    std::uint64_t lost GUARDED_BY(mutex) = 0;
    std::uint32_t blockWords GUARDED_BY(mutex) = 0;
    // Each board's frame check, as of the last block; sized before the first.
    struct BoardCount {
        bool checked = false;
        bool counters = false;
        std::uint64_t lost = 0;
        std::uint64_t overflows = 0;
    };
    std::vector<BoardCount> counts GUARDED_BY(mutex);
    std::uint64_t number = 0;  // of the acquisitions the panel started, from 1; set first
    std::string failure GUARDED_BY(mutex);  // once ended: how it failed; empty when it did not
};

Session::Session(StreamParser parse) : parse_(std::move(parse)) {
    MutexLock lock(mutex_);
    RefreshBoards();
}

Session::~Session() {
    Shutdown();
}

void Session::RefreshBoards() {
    char listing[kListingBytes] = {};
    Tarsel_FindBoards(listing);
    listed_ = ParseListing(listing);
    boardsJson_ = ListingJson(listed_);
}

Reply Session::ApplySettings(const std::string& body) {
    const auto parsed = ParseBody(body);
    if (!parsed) return NotJson();
    std::vector<std::string> arguments;
    bool autocal = false;
    json fields = json::object();
    for (const auto& item : parsed->items()) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::string name = item.key();
        const json& value = item.value();
        const auto* known = std::find_if(std::begin(kSettingFields), std::end(kSettingFields),
                                         [&](const SettingField& f) { return name == f.field; });
        if (name == "autocal") {
            if (!value.is_boolean())
                return Reply::Refused(400, name, "autocal: must be true or false");
            autocal = value.get<bool>();
            continue;
        }
        if (known == std::end(kSettingFields)) {
            return Reply::Refused(400, name, name + ": not a setting of the panel");
        }
        const auto text = OptionText(value);
        if (!text) return Reply::Refused(400, name, name + ": must be a number, a text or a list");
        // An empty field leaves the option out: the board's own value, as the command
        // line has it.
        if (text->empty()) continue;
        fields[name] = *text;
        StreamOptions alone;
        if (std::string problem = parse_({known->option, *text}, alone); !problem.empty()) {
            // CLI11 names the option; the page names its field.
            const std::string prefix = std::string(known->option) + ": ";
            if (problem.rfind(prefix, 0) == 0) problem.erase(0, prefix.size());
            return Reply::Refused(400, name, name + " (" + known->option + "): " + problem);
        }
        arguments.push_back(known->option);
        arguments.push_back(*text);
    }
    StreamOptions all;
    if (const std::string problem = parse_(arguments, all); !problem.empty()) {
        return Reply::Refused(400, "", problem);
    }
    MutexLock lock(mutex_);
    if (acquisition_ && !acquisition_->ended) {
        return Reply::Refused(409, "", "stop the acquisition before changing its settings");
    }
    // The boards are read below: not while the calibration has the driver.
    if (autocal_ == "running") return Reply::Refused(409, "", "an autocalibration is running");
    StreamOptions& s = all;
    s.autocal = autocal;
    s.quiet = true;
    if (Reply refused = CheckBoards(s); refused.status != 200) return refused;
    fields["autocal"] = autocal;
    settingsFields_ = fields;
    settings_ = s;
    return Reply::Ok();
}

// What the command line finds only once it has opened the boards, checked here so that a
// field is refused when it is given: the boards exist, and take the rate and the inputs.
Reply Session::CheckBoards(const StreamOptions& s) {
    auto listing = [](const std::vector<ListedBoard>& boards, std::uint32_t board) {
        return std::find_if(boards.begin(), boards.end(), [&](const ListedBoard& b) {
            return static_cast<std::uint32_t>(b.number) == board;
        });
    };
    for (const std::uint32_t board : RunBoards(s)) {
        if (listing(listed_, board) == listed_.end()) {
            return Reply::Refused(
                400, "boards",
                "boards (--board): there is no board " + std::to_string(board) +
                    (listed_.empty() ? "; none is found" : "; the list above shows the boards"));
        }
    }
    if (const std::string problem = ReadOwn(s); !problem.empty()) {
        return Reply::Refused(409, "boards", problem);
    }
    for (const std::uint32_t board : RunBoards(s)) {
        const ListedBoard& listed = *listing(listed_, board);
        const BoardOwn& own = own_.at(board);
        if (s.rate) {
            if (own.externalClock) {
                return Reply::Refused(400, "rate",
                                      "rate (--rate): board " + std::to_string(board) +
                                          " runs on its external clock; leave the rate empty");
            }
            if (const std::string refused = streaming::RateRefusal(listed, board, *s.rate);
                !refused.empty()) {
                return Reply::Refused(400, "rate", "rate (--rate): " + refused);
            }
        }
        const unsigned inputs = streaming::BoardInputs(listed, own.boardOptions);
        for (const unsigned channel : s.channels) {
            if (channel >= inputs) {
                return Reply::Refused(400, "channels",
                                      "channels (--channels): board " + std::to_string(board) +
                                          " has inputs 0 to " + std::to_string(inputs - 1) +
                                          "; it has no input " + std::to_string(channel));
            }
        }
    }
    return Reply::Ok();
}

std::string Session::ReadOwn(const StreamOptions& options) {
    for (const std::uint32_t board : RunBoards(options)) {
        if (own_.count(board) != 0) continue;
        lvhost::Cluster cluster;
        Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board));
        BoardOwn own;
        if (!cluster.status()) {
            own.rateRatio = Tarsel_Read_Local32(board, cluster, regs::RateRatio);
            own.rateDivisorA = Tarsel_Read_Local32(board, cluster, regs::RateDivisorA);
            own.rateDivisorB = Tarsel_Read_Local32(board, cluster, regs::RateDivisorB);
            const std::uint32_t configuration =
                Tarsel_Read_Local32(board, cluster, regs::Configuration);
            own.channelEnables = configuration & regs::ChannelEnables.mask();
            own.externalClock = regs::ExternalClock.get(configuration) != 0;
            own.inputRange =
                Tarsel_Read_Local32(board, cluster, regs::BoardControl) & regs::InputRange.mask();
            own.boardOptions = Tarsel_Read_Local32(board, cluster, regs::BoardOptions);
        }
        const std::string report = cluster.status()
                                       ? "reading board " + std::to_string(board) + ": " +
                                             FormatReport(cluster.message(), cluster.code())
                                       : std::string();
        Tarsel_Close_Handle(board, cluster);
        if (!report.empty()) return report;
        own_[board] = own;
    }
    return {};
}

void Session::RestoreOwn(const StreamOptions& options) {
    for (const std::uint32_t board : RunBoards(options)) {
        const auto found = own_.find(board);
        if (found == own_.end()) continue;
        const BoardOwn& own = found->second;
        lvhost::Cluster cluster;
        Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board));
        if (!cluster.status()) {
            auto put = [&](std::uint32_t offset, std::uint32_t mask, std::uint32_t value) {
                const std::uint32_t now = Tarsel_Read_Local32(board, cluster, offset);
                Tarsel_Write_Local32(board, cluster, offset, (now & ~mask) | (value & mask));
            };
            if (!options.rate && !own.externalClock) {
                Tarsel_Write_Local32(board, cluster, regs::RateRatio, own.rateRatio);
                Tarsel_Write_Local32(board, cluster, regs::RateDivisorA, own.rateDivisorA);
                Tarsel_Write_Local32(board, cluster, regs::RateDivisorB, own.rateDivisorB);
            }
            if (options.channels.empty()) {
                put(regs::Configuration, regs::ChannelEnables.mask(), own.channelEnables);
            }
            if (options.range.empty())
                put(regs::BoardControl, regs::InputRange.mask(), own.inputRange);
        }
        // A board that cannot be opened now fails the run itself, with the driver's report.
        Tarsel_Close_Handle(board, cluster);
    }
}

Reply Session::ApplyView(const std::string& body) {
    const auto parsed = ParseBody(body);
    if (!parsed) return NotJson();
    MutexLock lock(mutex_);
    ViewSettings v = view_;
    for (const auto& item : parsed->items()) {
        const std::string name = item.key();
        const json& value = item.value();
        auto number = [&](double low, double high) -> std::optional<Reply> {
            if (!value.is_number() || !std::isfinite(value.get<double>())) {
                return Reply::Refused(400, name, name + ": must be a number");
            }
            const double x = value.get<double>();
            if (x < low || x > high) {
                char text[160];
                std::snprintf(text, sizeof text, "%s: must be %g to %g, not %g", name.c_str(), low,
                              high, x);
                return Reply::Refused(400, name, text);
            }
            return std::nullopt;
        };
        auto flag = [&](bool& into) -> std::optional<Reply> {
            if (!value.is_boolean())
                return Reply::Refused(400, name, name + ": must be true or false");
            into = value.get<bool>();
            return std::nullopt;
        };
        auto choice = [&](const char* a, const char* b, bool& isA) -> std::optional<Reply> {
            if (!value.is_string() || (value != a && value != b)) {
                return Reply::Refused(400, name, name + ": must be " + a + " or " + b);
            }
            isA = value == a;
            return std::nullopt;
        };
        auto input = [&](std::string& into) -> std::optional<Reply> {
            const std::string text = value.is_string() ? value.get<std::string>() : "?";
            const bool fits =
                text.empty() ||
                (text.size() < 16 && text.find_first_not_of("bin0123456789") == std::string::npos);
            if (!value.is_string() || !fits) {
                return Reply::Refused(400, name, name + ": must name an input, e.g. in0");
            }
            into = text;
            return std::nullopt;
        };
        std::optional<Reply> refused;
        if (name == "timebase") {
            refused = number(1e-5, kLongestTimebase);
            if (!refused) v.timebase = value.get<double>();
        } else if (name == "level") {
            refused = number(-10, 10);
            if (!refused) v.level = value.get<double>();
        } else if (name == "columns") {
            refused = number(50, 4000);
            if (!refused) v.columns = static_cast<unsigned>(value.get<double>());
        } else if (name == "trigger") {
            refused = flag(v.trigger);
        } else if (name == "slope") {
            refused = choice("rising", "falling", v.rising);
        } else if (name == "mode") {
            const std::string text = value.is_string() ? value.get<std::string>() : "";
            if (text == "auto" || text == "normal" || text == "single") {
                v.mode = text == "auto"     ? ViewSettings::Mode::Auto
                         : text == "normal" ? ViewSettings::Mode::Normal
                                            : ViewSettings::Mode::Single;
                v.armed = true;  // single: giving it again arms it again
            } else {
                refused = Reply::Refused(400, name, name + ": must be auto, normal or single");
            }
        } else if (name == "position") {
            refused = number(0, 1);
            if (!refused) v.position = value.get<double>();
        } else if (name == "triggerInput") {
            refused = input(v.triggerInput);
        } else if (name == "spectrumInput") {
            refused = input(v.spectrumInput);
        } else {
            refused = Reply::Refused(400, name, name + ": not a setting of the view");
        }
        if (refused) return *refused;
    }
    view_ = v;
    return Reply::Ok();
}

Reply Session::Start() {
    MutexLock lock(mutex_);
    if (acquisition_ && !acquisition_->ended) {
        return Reply::Refused(409, "", "the acquisition is running already");
    }
    if (autocal_ == "running") {
        return Reply::Refused(409, "", "an autocalibration is running");
    }
    StopAndJoin();
    if (Reply refused = CheckBoards(settings_); refused.status != 200) return refused;
    Launch(settings_);
    return Reply::Ok();
}

// The panel streams until it is told to stop: no duration, no block count.
void Session::Launch(StreamOptions options) {
    constexpr double kUntilStopped = 1e9;
    auto a = std::make_unique<Acquisition>();
    a->options = std::move(options);
    a->options.quiet = true;
    a->options.seconds = kUntilStopped;
    a->options.blocks.reset();
    a->number = ++runs_;
    RestoreOwn(a->options);
    result_.clear();
    sidecar_.clear();
    Acquisition& started = *a;
    acquisition_ = std::move(a);
    if (pages_.empty()) unwatchedSince_ = Clock::now();
    started.streaming = std::thread([this, &started] { Acquire(started); });
    started.viewing = std::thread([this, &started] { WatchView(started); });
}

Reply Session::Record(const std::string& body) {
    const auto parsed = ParseBody(body);
    if (!parsed) return NotJson();
    bool overwrite = false;
    std::string path;
    for (const auto& item : parsed->items()) {
        const std::string name = item.key();
        const json& value = item.value();
        if (name == "path") {
            if (!value.is_string() || value.get<std::string>().empty()) {
                return Reply::Refused(400, name, "path: must name a log file");
            }
            path = value.get<std::string>();
        } else if (name == "overwrite") {
            if (!value.is_boolean()) {
                return Reply::Refused(400, name, "overwrite: must be true or false");
            }
            overwrite = value.get<bool>();
        } else {
            return Reply::Refused(400, name, name + ": not a setting of a recording");
        }
    }
    if (path.empty()) return Reply::Refused(400, "path", "path: must name a log file");
    // One file: on the command line a comma would part two.
    if (path.find(',') != std::string::npos || path.find('\0') != std::string::npos) {
        return Reply::Refused(400, "path", "path: a log file's name may hold no comma");
    }
    if (const std::string problem = streaming::CheckLogFiles({path}, overwrite); !problem.empty()) {
        return Reply::Refused(
            400, "path",
            "path: " + (overwrite ? problem
                                  : problem.substr(0, problem.find("; give")) +
                                        (problem.find("; give") != std::string::npos
                                             ? "; tick overwrite to replace it"
                                             : "")));
    }
    MutexLock lock(mutex_);
    if (autocal_ == "running") return Reply::Refused(409, "", "an autocalibration is running");
    StopAndJoin();
    if (Reply refused = CheckBoards(settings_); refused.status != 200) return refused;
    StreamOptions options = settings_;
    options.logs = {path};
    options.force = overwrite;
    Launch(std::move(options));
    return Reply::Ok();
}

Reply Session::Stop() {
    MutexLock lock(mutex_);
    if (!acquisition_ || acquisition_->ended) {
        return Reply::Refused(409, "", "no acquisition is running");
    }
    StopAndJoin();
    return Reply::Ok();
}

Reply Session::Autocalibrate(const std::string& body) {
    const auto parsed = ParseBody(body);
    if (!parsed) return NotJson();
    std::uint32_t board = 1;
    for (const auto& item : parsed->items()) {
        const std::string name = item.key();
        const json& value = item.value();
        if (name != "board")
            return Reply::Refused(400, name, name + ": not a setting of autocalibration");
        const auto text = OptionText(value);
        StreamOptions alone;
        const std::string problem =
            text ? parse_({"--board", *text}, alone) : "must be a board number";
        if (!problem.empty()) return Reply::Refused(400, name, "board: " + problem);
        if (alone.boards.size() != 1) {
            return Reply::Refused(400, name, "board: one board at a time");
        }
        board = static_cast<std::uint32_t>(alone.boards[0]);
    }
    {
        MutexLock lock(mutex_);
        if (acquisition_ && !acquisition_->ended) {
            return Reply::Refused(409, "", "stop the acquisition before autocalibrating");
        }
        if (autocal_ == "running") return Reply::Refused(409, "", "an autocalibration is running");
        StopAndJoin();
        autocal_ = "running";
    }
    // The driver is used by this thread alone meanwhile: no acquisition can start while
    // the calibration runs.
    lvhost::Cluster cluster;
    const std::string name = "board " + std::to_string(board);
    std::string result;
    Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board));
    if (cluster.status()) {
        result = "opening " + name + ": " + FormatReport(cluster.message(), cluster.code());
    } else {
        const std::int32_t status = Tarsel_Autocal(board, cluster);
        if (cluster.status()) {
            result =
                "autocalibrating " + name + ": " + FormatReport(cluster.message(), cluster.code());
        } else if (status == calls::kAutocalTimedOut) {
            result = "autocalibrating " + name + ": the board did not finish within " +
                     std::to_string(calls::kAutocalWaitMs / 1000) + " s";
        } else {
            result = name + ": autocalibration done, status bit " + std::to_string(status);
        }
    }
    Tarsel_Close_Handle(board, cluster);
    MutexLock lock(mutex_);
    autocal_ = result;
    if (result.find("(code ") != std::string::npos) reports_.push_back(result);
    return Reply::Ok();
}

void Session::PageOpened(const std::string& id) {
    MutexLock lock(mutex_);
    pages_.push_back(id);
    unwatchedSince_.reset();
}

void Session::PageClosed(const std::string& id) {
    MutexLock lock(mutex_);
    const auto it = std::find(pages_.begin(), pages_.end(), id);
    if (it != pages_.end()) pages_.erase(it);
    if (pages_.empty()) unwatchedSince_ = Clock::now();
}

std::string Session::CheckControl(const std::string& page) {
    MutexLock lock(mutex_);
    if (pages_.empty() || pages_.front() == page) return {};
    return "page " + pages_.front() + " controls the panel";
}

void Session::Tick() {
    {
        MutexLock lock(mutex_);
        const bool running = acquisition_ && !acquisition_->ended;
        if (running && acquisition_->options.logs.empty() && unwatchedSince_ &&
            Clock::now() - *unwatchedSince_ >= kUnwatchedGrace) {
            StopAndJoin();
        }
    }
    broadcast_.PublishStatus(StatusJson());
}

std::string Session::StatusJson() {
    MutexLock lock(mutex_);
    return BuildStatus();
}

void Session::Shutdown() {
    MutexLock lock(mutex_);
    StopAndJoin();
}

// The threads are joined without the session's lock: the streaming thread takes it once
// more to leave its result.
// Only one caller joins; another one waits until it has, so that no acquisition starts
// while the last one is still closing the boards.
void Session::StopAndJoin() {
    if (joining_) {
        while (joining_) joined_.wait(mutex_);
        return;
    }
    if (!acquisition_) return;
    std::unique_ptr<Acquisition> a = std::move(acquisition_);
    a->stop = true;
    joining_ = true;
    mutex_.unlock();
    if (a->streaming.joinable()) a->streaming.join();
    if (a->viewing.joinable()) a->viewing.join();
    mutex_.lock();
    joining_ = false;
    joined_.notify_all();
    // Kept, ended, so that the pages still see what it counted.
    if (!acquisition_) acquisition_ = std::move(a);
    RefreshBoards();
}

void Session::Acquire(Acquisition& a) {
    using namespace streaming;
    Run run(a.options);
    run.say = false;
    run.stop = &a.stop;
    run.onBlock = [&a](const Run& r, const std::uint32_t* block, std::uint32_t words) {
        UniqueLock lock(a.mutex);
        a.seconds = std::chrono::duration<double>(Clock::now() - a.started).count();
        a.blocks = r.counters.blocks;
        a.words = r.counters.words;
        a.lost = r.losses.words();
        for (std::size_t i = 0; i < a.counts.size(); ++i) {
            const auto& b = r.boards[i];
            a.counts[i] = {b.checked, b.counters, b.lost(), b.overflows};
        }
        if (a.fullSlots.empty()) {
            if (a.historyMutex.try_lock()) {
                lock.unlock();
                const bool fed = !a.histories.empty();
                if (fed) a.histories.Feed(block, r.counters.blocks);
                a.historyMutex.unlock();
                if (fed) return;
                lock.lock();
            }
        }
        if (a.freeSlots.empty() || words > a.blockWords) {
            ++a.viewsDropped;
            return;
        }
        const std::size_t slot = a.freeSlots.back();
        a.freeSlots.pop_back();
        lock.unlock();
        std::memcpy(a.slots[slot].get(), block, words * sizeof(std::uint32_t));
        lock.lock();
        a.slotBlock[slot] = r.counters.blocks;
        a.fullSlots.push_back(slot);
        a.changed.notify_all();
    };
    RunStages(run, [&] {
        {
            MutexLock lock(a.mutex);
            a.layout = run.boards;
            a.twoBoards = run.twoBoards;
            a.blockWords = run.blockWords;
            for (const auto& b : run.boards) a.boards.push_back(BoardFactsJson(b));
            // Left uninitialised: a slot is written whole before it is read, and most
            // runs never need one.
            a.slots.clear();
            for (std::size_t i = 0; i < kViewSlots; ++i) {
                a.slots.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(run.blockWords));
            }
            a.slotBlock.assign(kViewSlots, 0);
            for (std::size_t i = 0; i < kViewSlots; ++i) a.freeSlots.push_back(i);
            a.counts.assign(run.boards.size(), {});
            a.laidOut = true;
            a.started = Clock::now();
        }
        a.changed.notify_all();
    });
    const std::string failure = Conclude(run);
    {
        MutexLock lock(a.mutex);
        a.ended = true;
        a.seconds = run.counters.seconds;
        a.failure = failure;
    }
    a.changed.notify_all();
    MutexLock lock(mutex_);
    char text[96];
    std::snprintf(text, sizeof text, "ended after %.2f s, %llu words", run.counters.seconds,
                  static_cast<unsigned long long>(run.counters.words));
    result_ =
        failure.empty() ? std::string(text) + ", none lost" : std::string(text) + ": " + failure;
    if (!run.failure.empty()) reports_.push_back(run.failure);
    if (reports_.size() > kReportsKept) reports_.erase(reports_.begin());
    sidecar_ = run.sidecarPath;
}

void Session::WatchView(Acquisition& a) {
    {
        MutexLock lock(a.mutex);
        while (!a.laidOut && !a.ended) a.changed.wait(a.mutex);
        if (!a.laidOut) return;
    }
    // Made with the histories' lock only: the streaming thread takes the acquisition's
    // after every block, and its first blocks go to the slots meanwhile rather than wait
    // for megabytes to be cleared.
    {
        std::vector<unsigned> inputs;
        std::vector<std::size_t> words;
        for (const auto& b : a.layout) {
            inputs.push_back(b.facts.channels);
            words.push_back(b.words);
        }
        BoardHistories made(inputs, std::move(words), kHistoryFrames);
        MutexLock histories(a.historyMutex);
        a.histories = std::move(made);
    }
    Clock::time_point due = Clock::now();
    UniqueLock lock(a.mutex);
    while (!a.ended) {
        while (a.fullSlots.empty() && !a.ended) {
            if (a.changed.wait_until(lock, due) == std::cv_status::timeout) break;
        }
        lock.unlock();
        std::string view;
        bool built = false;
        {
            MutexLock histories(a.historyMutex);
            // The slots in block order; the streaming thread feeds the histories itself
            // only once none is left, and not while this lock is held.
            for (;;) {
                std::size_t slot = 0;
                std::uint64_t block = 0;
                {
                    MutexLock slots(a.mutex);
                    if (a.fullSlots.empty()) break;
                    slot = a.fullSlots.front();
                    a.fullSlots.erase(a.fullSlots.begin());
                    block = a.slotBlock[slot];
                }
                a.histories.Feed(a.slots[slot].get(), block);
                MutexLock slots(a.mutex);
                a.freeSlots.push_back(slot);
            }
            built = Clock::now() >= due && !a.ended;
            if (built) view = BuildView(a, a.histories.histories());
        }
        if (built) {
            if (!view.empty()) broadcast_.PublishView(std::move(view));
            due = std::max(due + kViewEvery, Clock::now());
        }
        lock.lock();
    }
}

std::string Session::BuildView(Acquisition& a, std::vector<InputHistory>& histories) {
    ViewSettings v;
    {
        MutexLock lock(mutex_);
        v = view_;
    }
    // Single: once a window has been taken, the picture holds until armed again.
    if (v.mode == ViewSettings::Mode::Single && !v.armed) return {};
    // The trigger's input, found by name among every board's inputs; the window of the
    // board it is on places every board's window in time (they start together).
    struct Named {
        std::size_t board;
        unsigned column;
        std::string name;
    };
    std::vector<Named> traces;
    for (std::size_t i = 0; i < a.layout.size(); ++i) {
        const auto& b = a.layout[i];
        for (unsigned c = 0; c < b.facts.channels; ++c) {
            const unsigned input = c < b.facts.inputs.size() ? b.facts.inputs[c] : c;
            traces.push_back({i, c, TraceName(a.twoBoards, b.number, input)});
        }
    }
    if (traces.empty()) return {};
    auto find = [&](const std::string& name) {
        const auto it = std::find_if(traces.begin(), traces.end(),
                                     [&](const Named& t) { return t.name == name; });
        return it == traces.end() ? traces.front() : *it;
    };
    auto rateOf = [&](std::size_t board) {
        const double rate = a.layout[board].facts.rate;
        return rate > 0 ? rate : 1.0;
    };
    auto lengthAt = [&](double rate) {
        return static_cast<std::size_t>(std::clamp(std::llround(v.timebase * rate), 2LL,
                                                   static_cast<long long>(kHistoryFrames / 2)));
    };
    const Named triggerTrace = find(v.triggerInput);
    const auto& primary = a.layout[triggerTrace.board];
    const double rate = rateOf(triggerTrace.board);
    const double voltsPerCount = primary.facts.range / kFullScaleCounts;
    const std::size_t length = lengthAt(rate);
    TriggerSettings trigger;
    trigger.on = v.trigger;
    trigger.input = triggerTrace.column;
    trigger.level = static_cast<std::int32_t>(std::lround(v.level / voltsPerCount));
    trigger.rising = v.rising;
    trigger.normal = v.mode != ViewSettings::Mode::Auto;
    trigger.pre =
        static_cast<std::size_t>(std::lround(v.position * static_cast<double>(length - 1)));
    bool edge = false;
    const auto first = WindowStart(histories[triggerTrace.board], length, trigger, &edge);
    if (!first) return {};
    // Seconds from the stream's start to the window's start, the same for every board.
    const double startSeconds = static_cast<double>(*first) / rate;

    // Every quantity in SI units: volts, seconds, hertz; dB of volts RMS. The text is
    // written as nlohmann::json writes an object (keys in order, no blanks); the lists of
    // volts and dB come from tables of each value's text.
    if (a.countTexts.empty()) {
        for (const auto& b : a.layout) {
            const double vpc = b.facts.range / kFullScaleCounts;
            a.countTexts.emplace_back(-32768, 65536, [vpc](std::int64_t count) {
                return static_cast<double>(count) * vpc;
            });
        }
    }
    auto number = [](auto value) { return json(value).dump(); };
    // Room for every list at its longest texts, so that the text is not copied as it grows.
    std::string out;
    out.reserve(4096 + (traces.size() * 2 * std::max(v.columns, 1u) + kSpectrumShown) * 24);
    out += "{\"boards\":[";
    bool firstBoard = true;
    for (std::size_t i = 0; i < a.layout.size(); ++i) {
        const auto& b = a.layout[i];
        const InputHistory& h = histories[i];
        const double boardRate = rateOf(i);
        const std::size_t frames = i == triggerTrace.board ? length : lengthAt(boardRate);
        // The frames of this board's window: the same seconds, at its own rate, or its
        // newest when it has not got that far.
        std::uint64_t start =
            i == triggerTrace.board
                ? *first
                : static_cast<std::uint64_t>(std::llround(startSeconds * boardRate));
        if (h.end() >= frames) start = std::min<std::uint64_t>(start, h.end() - frames);
        if (h.end() - h.begin() < frames || start < h.begin()) continue;
        const double vpc = b.facts.range / kFullScaleCounts;
        if (!firstBoard) out += ',';
        firstBoard = false;
        out += "{\"board\":" + number(b.number) + ",\"range\":" + number(b.facts.range) +
               ",\"rate\":" + number(boardRate) +
               ",\"seconds\":" + number(static_cast<double>(frames) / boardRate) +
               ",\"start\":" + number(static_cast<double>(start) / boardRate) +
               ",\"step\":" + number(1.0 / boardRate) + ",\"traces\":[";
        bool firstTrace = true;
        for (const auto& t : traces) {
            if (t.board != i) continue;
            const Trace trace = Decimate(h, t.column, start, frames, v.columns);
            const Measurements m =
                Measure(h, t.column, start, frames, kFrequencyFrames, b.facts.rate);
            const json measure = {{"min", m.min * vpc},          {"max", m.max * vpc},
                                  {"mean", m.mean * vpc},        {"rms", m.rms * vpc},
                                  {"pp", (m.max - m.min) * vpc}, {"frequency", m.frequency},
                                  {"periods", m.periods}};
            if (!firstTrace) out += ',';
            firstTrace = false;
            out += "{\"max\":";
            a.countTexts[i].AppendList(out, trace.max);
            out += ",\"measure\":" + measure.dump() + ",\"min\":";
            a.countTexts[i].AppendList(out, trace.min);
            out += ",\"name\":" + json(t.name).dump() + '}';
        }
        out += "]}";
    }
    out += "],\"run\":" + number(a.number);
    const Named spectrumTrace = find(v.spectrumInput);
    const auto& sb = a.layout[spectrumTrace.board];
    const Spectrum spectrum = ComputeSpectrum(histories[spectrumTrace.board], spectrumTrace.column,
                                              kSpectrumPoints, sb.facts.rate);
    if (!spectrum.decibels.empty()) {
        // dB of the RMS in volts: the counts' dB moved by the volts of a count, to a tenth.
        const double offset = 20 * std::log10(sb.facts.range / kFullScaleCounts);
        const std::size_t group = (spectrum.decibels.size() + kSpectrumShown - 1) / kSpectrumShown;
        std::vector<std::int64_t> tenths;
        for (std::size_t k = 0; k < spectrum.decibels.size(); k += group) {
            double high = -1e300;
            for (std::size_t j = k; j < std::min(k + group, spectrum.decibels.size()); ++j) {
                high = std::max(high, spectrum.decibels[j]);
            }
            tenths.push_back(static_cast<std::int64_t>(std::round((high + offset) * 10)));
        }
        out += ",\"spectrum\":{\"binHz\":" + number(spectrum.binHz * static_cast<double>(group)) +
               ",\"db\":";
        a.decibelTexts.AppendList(out, tenths);
        out += ",\"input\":" + json(spectrumTrace.name).dump() +
               ",\"peakHz\":" + number(spectrum.peakHz) + '}';
    }
    const json triggerJson = {{"on", v.trigger},
                              {"input", triggerTrace.name},
                              {"level", v.level},
                              {"slope", v.rising ? "rising" : "falling"},
                              {"mode", ModeName(v.mode)},
                              {"edge", edge},
                              // seconds from the window's start to the trigger point
                              {"at", static_cast<double>(trigger.pre) / rate}};
    out += ",\"start\":" + number(startSeconds) +
           ",\"timebase\":" + number(static_cast<double>(length) / rate) +
           ",\"trigger\":" + triggerJson.dump() + '}';
    if (v.mode == ViewSettings::Mode::Single && edge) {
        MutexLock lock(mutex_);
        view_.armed = false;
    }
    return out;
}

std::string Session::BuildStatus() {
    json s;
    const bool running = acquisition_ && !acquisition_->ended;
    std::string failure;
    if (acquisition_ && !running) {
        MutexLock lock(acquisition_->mutex);
        failure = acquisition_->failure;
    }
    // While a stop joins the acquisition's threads, the acquisition is out of acquisition_:
    // it is still stopping, not idle, and its counts come back once the join ends.
    s["state"] = joining_           ? "stopping"
                 : running          ? (acquisition_->stop ? "stopping" : "running")
                 : !failure.empty() ? "failed"
                                    : "idle";
    s["failure"] =
        failure.empty() ? json(nullptr) : json{{"what", failure}, {"todo", WhatToDo(failure)}};
    s["pages"] = pages_.size();
    s["controller"] = pages_.empty() ? json(nullptr) : json(pages_.front());
    s["boards"] = json::parse(boardsJson_, nullptr, false);
    // The fields as the page last applied them: a page that opens fills its form from them.
    s["settings"] = settingsFields_;
    s["view"] = {{"timebase", view_.timebase},
                 {"trigger", view_.trigger},
                 {"triggerInput", view_.triggerInput},
                 {"level", view_.level},
                 {"slope", view_.rising ? "rising" : "falling"},
                 {"mode", ModeName(view_.mode)},
                 {"armed", view_.armed},
                 {"position", view_.position},
                 {"spectrumInput", view_.spectrumInput},
                 {"columns", view_.columns}};
    s["reports"] = reports_;
    s["result"] = result_;
    s["autocal"] = autocal_;
    s["sidecar"] = sidecar_;
    if (acquisition_) {
        Acquisition& a = *acquisition_;
        json run;
        std::vector<std::string> logs;
        std::vector<Acquisition::BoardCount> counts;
        std::vector<streaming::StreamBoard> layout;
        std::uint64_t blocks = 0;
        std::uint32_t blockWords = 0;
        double seconds = 0;
        {
            MutexLock lock(a.mutex);
            seconds = a.seconds;
            run = {{"id", a.number},
                   {"live", running},
                   {"seconds", a.seconds},
                   {"blocks", a.blocks},
                   {"words", a.words},
                   {"lost", a.lost},
                   {"mbPerSecond",
                    a.seconds > 0 ? static_cast<double>(a.words) * 4 / a.seconds / 1e6 : 0},
                   {"viewsDropped", a.viewsDropped},
                   {"boards", a.boards}};
            logs = a.options.logs;
            blocks = a.blocks;
            blockWords = a.blockWords;
            counts = a.counts;
            if (a.laidOut) layout = a.layout;
        }
        // The texts are made here, from the numbers the streaming thread leaves, not on
        // that thread for every block.
        json check = json::array();
        for (std::size_t i = 0; i < counts.size() && i < layout.size(); ++i) {
            const auto& c = counts[i];
            check.push_back({{"board", layout[i].number},
                             {"words", blocks * layout[i].words},
                             {"counters", c.counters},
                             {"lost", c.lost},
                             {"overflows", c.overflows},
                             {"verdict", Verdict(c.checked, c.counters, c.lost, c.overflows)}});
        }
        run["frameCheck"] = std::move(check);
        // The files are looked at without the acquisition's lock, which its streaming
        // thread takes after every block.
        if (!logs.empty()) {
            std::uint64_t bytes = 0;
            const std::uint64_t inFiles = streaming::WordsInFiles(logs, &bytes);
            const std::uint64_t written = blockWords == 0 ? 0 : inFiles / blockWords;
            // Halves handed over to the writer that its files do not hold yet.
            const std::uint64_t waiting = blocks > written ? blocks - written : 0;
            const std::uint64_t queued = waiting * blockWords * 4;
            // The writer's queue as the driver sizes it: 10 s of the stream, at least four
            // blocks, at most 192 MiB. Once it is full the driver reports "File Write too
            // Slow "; the time left is what is free over the rate at which it fills.
            double wordsPerSecond = 0;
            for (const auto& b : layout) wordsPerSecond += b.facts.rate * b.facts.channels;
            const double capacity = std::clamp(wordsPerSecond * 4 * kWriterQueueSeconds,
                                               4.0 * blockWords * 4, kWriterQueueMost);
            const auto now = Clock::now();
            if (queueSeen_.first != a.number || now - queueSeenAt_ > 3s) {
                queueFilling_ = 0;
                queueSeen_ = {a.number, queued};
                queueSeenAt_ = now;
            } else if (const double dt = std::chrono::duration<double>(now - queueSeenAt_).count();
                       dt >= 0.15) {
                const double instant =
                    (static_cast<double>(queued) - static_cast<double>(queueSeen_.second)) / dt;
                queueFilling_ = 0.5 * queueFilling_ + 0.5 * instant;
                queueSeen_ = {a.number, queued};
                queueSeenAt_ = now;
            }
            const double left = std::max(0.0, capacity - static_cast<double>(queued));
            run["recording"] = {{"path", logs.front()},
                                {"seconds", seconds},
                                {"bytes", bytes},
                                {"queueHalves", waiting},
                                {"queueBytes", queued},
                                {"queueCapacity", capacity},
                                {"queueFilling", running ? queueFilling_ : 0.0},
                                {"tooSlowIn", running && queueFilling_ > capacity / 1000
                                                  ? json(left / queueFilling_)
                                                  : json(nullptr)}};
        }
        s["run"] = run;
    }
    return s.dump();
}

}  // namespace tarsel::tool::panel
