// tarsel panel's commands: each checks what the page sent as the command line would, and
// against the boards, before anything changes; then the settings, the view, a run, a
// recording, a stop or an autocalibration.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/call_results.h"
#include "common/register_map.h"
#include "lv_host.h"
#include "panel/panel_acquisition.h"
#include "panel/panel_session.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::panel {

namespace {

namespace regs = tarsel::regs;

// The upper end of the range that ApplyView takes for timebase; exactly 10 is still accepted.
constexpr double kLongestTimebase = 10;

// A field's value as the text of an option: a string as it is, a number as written, a
// list joined by commas. Nothing else is taken.
std::optional<std::string> OptionText(const json& value) {
    // The result goes to the parser of the command line, so that the page's values meet the same
    // checks as typed ones. The list [0, 1, 2] becomes "0,1,2" and an empty list becomes an empty
    // text, which ApplySettings treats as a field left out; true, null and an object give nullopt.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_float()) {
        char text[64];
        // Seventeen significant digits bring a double back unchanged when the text is parsed
        // again; 0.5 still prints as 0.5.
        std::snprintf(text, sizeof text, "%.17g", value.get<double>());
        return std::string(text);
    }
    if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            // An inner list is refused rather than flattened: [[0, 1], 2] would otherwise read the
            // same as [0, 1, 2].
            const auto text = item.is_array() ? std::nullopt : OptionText(item);
            if (!text) return std::nullopt;
            joined += (joined.empty() ? "" : ",") + *text;
        }
        return joined;
    }
    return std::nullopt;
}

std::optional<json> ParseBody(const std::string& body) {
    // The false turns exceptions off: malformed text, an empty body included, comes back as a
    // discarded value instead.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// The second argument of a refusal is the field at fault, empty when no single field is to blame.
// Status 400 goes with a request whose content is not accepted, 409 with one that the session's
// state or a failed board read stands in the way of.
Reply NotJson() {
    return Reply::Refused(400, "", "the request is not a JSON object");
}

// The stream's fields on the page and the options they stand for.
struct SettingField {
    const char* field;
    const char* option;
};
// ApplySettings looks a field up here and refuses a name without a row. autocal has no row: it is
// true or false and goes into the options without passing through the parser.
constexpr SettingField kSettingFields[] = {{"boards", "--board"},
                                           {"channels", "--channels"},
                                           {"range", "--range"},
                                           {"block", "--block"},
                                           {"inputMode", "--input-mode"},
                                           {"dataMode", "--data-mode"},
                                           {"dmaChannel", "--dma-channel"},
                                           {"rate", "--rate"}};

// An empty list stands for board 1, so the checks, the reading and the restoring below all treat a
// run without a board option as a run on board 1.
std::vector<std::uint32_t> RunBoards(const StreamOptions& options) {
    if (options.boards.empty()) return {1};
    return {options.boards.begin(), options.boards.end()};
}
}  // namespace

// Checks in three rounds: each field alone, so that a refusal can name it; all of them together,
// for rules that join several options; then against the boards. The options are built afresh, so a
// field that is absent or empty goes back to its default instead of keeping the value of an
// earlier request.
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
        // A fresh set of options for each field, so that the verdict on it cannot depend on the
        // fields before it.
        StreamOptions alone;
        if (std::string problem = parse_({known->option, *text}, alone); !problem.empty()) {
            // CLI11 names the option; the page names its field.
            const std::string prefix = std::string(known->option) + ": ";
            // For the field rate, a problem "--rate: X" becomes "rate (--rate): X" instead of
            // naming the option twice.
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
    // Held from here to the end: no acquisition or autocalibration can start between the tests for
    // one and the storing of the new settings.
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
    // Both are stored after the last check, so a refused request leaves the earlier pair, which
    // belong together, as it was.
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
    // Every board is looked up before the first is opened, so a number that is not in the list
    // does not reach the driver.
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
        // at() finds an entry for each board here, because ReadOwn returned no problem.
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
            // Inputs count from 0: with 16 inputs, 15 is the last one taken and 16 is refused.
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

// Reads what each board is set to before the panel's first run on it, and keeps that for the
// session. Returns an error text, or an empty one when own_ has an entry for every board of the
// options.
std::string Session::ReadOwn(const StreamOptions& options) {
    for (const std::uint32_t board : RunBoards(options)) {
        // A board is not read twice: after a run its registers may hold that run's settings, and
        // reading them again would lose the board's own.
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
            // The bits are kept in their place in the register, not shifted down, so that
            // RestoreOwn can write them back under the same mask.
            own.channelEnables = configuration & regs::ChannelEnables.mask();
            own.externalClock = regs::ExternalClock.get(configuration) != 0;
            own.inputRange =
                Tarsel_Read_Local32(board, cluster, regs::BoardControl) & regs::InputRange.mask();
            own.boardOptions = Tarsel_Read_Local32(board, cluster, regs::BoardOptions);
        }
        // The text is made before the handle is closed, as the closing call is given the same
        // cluster.
        const std::string report = cluster.status()
                                       ? "reading board " + std::to_string(board) + ": " +
                                             FormatReport(cluster.message(), cluster.code())
                                       : std::string();
        Tarsel_Close_Handle(board, cluster);
        if (!report.empty()) return report;
        // Reached only after a read without an error; a board that failed has no entry and is read
        // again at the next check.
        own_[board] = own;
    }
    return {};
}

// An option left empty means the board's own value, but an earlier run may have changed it on the
// board. So each setting that these options leave out is written back from own_ before the run
// starts, and one that they give is left alone here.
void Session::RestoreOwn(const StreamOptions& options) {
    for (const std::uint32_t board : RunBoards(options)) {
        const auto found = own_.find(board);
        if (found == own_.end()) continue;
        const BoardOwn& own = found->second;
        lvhost::Cluster cluster;
        Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board));
        if (!cluster.status()) {
            // Changes the masked bits and keeps the others: with 0xA3 in the register, mask 0x0F
            // and value 0x05, it writes 0xA5.
            auto put = [&](std::uint32_t offset, std::uint32_t mask, std::uint32_t value) {
                const std::uint32_t now = Tarsel_Read_Local32(board, cluster, offset);
                Tarsel_Write_Local32(board, cluster, offset, (now & ~mask) | (value & mask));
            };
            // The rate registers are left alone on an external clock, for which CheckBoards
            // refuses a rate as well.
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

// Unlike ApplySettings, this changes only the fields that the request names, and it works during
// an acquisition too. The lock is held from the copy to the storing, so that two requests at once
// cannot undo each other's changes.
Reply Session::ApplyView(const std::string& body) {
    const auto parsed = ParseBody(body);
    if (!parsed) return NotJson();
    MutexLock lock(mutex_);
    // A copy takes the changes, so that a refusal at a later field drops the earlier ones with it.
    ViewSettings v = view_;
    for (const auto& item : parsed->items()) {
        const std::string name = item.key();
        const json& value = item.value();
        // The helpers below return a refusal, or nullopt when the value fits; number leaves the
        // storing to its caller. Both limits are allowed: a timebase of 20 gives "timebase: must
        // be 1e-05 to 10, not 20".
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
        // Stores whether the first of the two words was given: for slope, rising sets v.rising and
        // falling clears it.
        auto choice = [&](const char* a, const char* b, bool& isA) -> std::optional<Reply> {
            if (!value.is_string() || (value != a && value != b)) {
                return Reply::Refused(400, name, name + ": must be " + a + " or " + b);
            }
            isA = value == a;
            return std::nullopt;
        };
        auto input = [&](std::string& into) -> std::optional<Reply> {
            const std::string text = value.is_string() ? value.get<std::string>() : "?";
            // A test of form alone: up to 15 characters, each b, i, n or a digit. Whether a board
            // has such an input is not looked at here, and an empty text is accepted.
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
            // The range is checked before the cast, which a number too large for unsigned would
            // leave undefined; a fraction is cut off, so 800.7 gives 800.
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

// Takes the settings last accepted. A running acquisition is refused here, whereas Record replaces
// it.
Reply Session::Start() {
    MutexLock lock(mutex_);
    if (acquisition_ && !acquisition_->ended) {
        return Reply::Refused(409, "", "the acquisition is running already");
    }
    if (autocal_ == "running") {
        return Reply::Refused(409, "", "an autocalibration is running");
    }
    // An acquisition that has ended by itself is still held, with its threads. They must be joined
    // before Launch replaces it, since destroying a joinable std::thread ends the program.
    StopAndJoin();
    // Settings that did not come through ApplySettings have not been checked yet, and Launch needs
    // own_ filled for their boards.
    if (Reply refused = CheckBoards(settings_); refused.status != 200) return refused;
    Launch(settings_);
    return Reply::Ok();
}

// The panel streams until it is told to stop: no duration, no block count.
void Session::Launch(StreamOptions options) {
    // In seconds, about 31 years; a block count is cleared below because it could end the run
    // sooner.
    constexpr double kUntilStopped = 1e9;
    auto a = std::make_unique<Acquisition>();
    a->options = std::move(options);
    a->options.quiet = true;
    a->options.seconds = kUntilStopped;
    a->options.blocks.reset();
    a->number = ++runs_;
    // Done before the streaming thread exists, so that two threads do not use the driver at once.
    RestoreOwn(a->options);
    result_.clear();
    sidecar_.clear();
    // The threads get a reference to the object itself: a is empty after the move, while the
    // object stays where it is.
    Acquisition& started = *a;
    acquisition_ = std::move(a);
    // With no page open, the unwatched time counts from this launch and not from some earlier
    // moment.
    if (pages_.empty()) unwatchedSince_ = Clock::now();
    // Started last, as the threads read the options and the number without a lock.
    started.streaming = std::thread([this, &started] { Acquire(started); });
    started.viewing = std::thread([this, &started] { WatchView(started); });
}

// Starts a new acquisition with a log file, in place of one that may be running. The name is
// checked first, so that a bad path is refused while the running acquisition goes on.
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
        // The problem may advise a command line option, which the page does not have. Without
        // overwrite, "A; give B" becomes "path: A; tick overwrite to replace it"; a problem
        // without "; give" is passed on whole.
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
    // The stop comes before the board check, which may read registers that the streaming thread
    // would otherwise be using.
    StopAndJoin();
    if (Reply refused = CheckBoards(settings_); refused.status != 200) return refused;
    // The log and the overwrite go into a copy, so that a later Start does not record again.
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

// Runs the calibration on the calling thread and returns when it is over. A body without a board
// means board 1. The reply is Ok even when the calibration fails; how it went is kept as a text in
// autocal_.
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
        // The parser takes a list as well, so "1,2" gets this far and is refused here.
        if (alone.boards.size() != 1) {
            return Reply::Refused(400, name, "board: one board at a time");
        }
        board = static_cast<std::uint32_t>(alone.boards[0]);
    }
    {
        // The lock covers the tests and the claim but not the calibration, so that other requests
        // need not wait for the board. Setting autocal_ to "running" under the same lock is what
        // makes Start, Record and ApplySettings refuse meanwhile.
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
        // A time-out comes back as the returned value with no error in the cluster, so it has a
        // test of its own, after the one for errors.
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
    // Closed on every path, also after a failed opening, and before the lock is taken: once
    // autocal_ changes, another request may use the driver.
    Tarsel_Close_Handle(board, cluster);
    MutexLock lock(mutex_);
    // Replacing "running" with the result also gives up the claim.
    autocal_ = result;
    // Only a text with "(code " in it joins the reports; those made above for a time-out and for
    // success have none.
    if (result.find("(code ") != std::string::npos) reports_.push_back(result);
    return Reply::Ok();
}

}  // namespace tarsel::tool::panel
