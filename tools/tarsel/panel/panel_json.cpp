// tarsel panel's texts of JSON: a board's facts, the names of traces and modes, the verdict
// of the frame check, the advice on a failure, and the status that every page is sent.
#include "panel/panel_json.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/queue_sizing.h"
#include "common/register_map.h"
#include "panel/panel_acquisition.h"
#include "panel/panel_session.h"
#include "stream/stream_run.h"

namespace tarsel::tool::panel {

using namespace std::chrono_literals;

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
std::string Session::StatusJson() {
    MutexLock lock(mutex_);
    return BuildStatus();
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
            // The writer's queue as the driver sizes it, from the primary board's rate (0 on
            // an external clock: not known) and the blocks, each board's share of a block
            // being its half. Once it is full the driver reports "File Write too Slow "; the
            // time left is what is free over the rate at which it fills.
            std::uint64_t bytesPerSecond = 0;
            if (!layout.empty()) {
                const auto& primary = layout.front();
                bytesPerSecond = staging::StreamBytesPerSecond(
                    regs::RecordedRate(primary.facts.rate), primary.facts.channels, blockWords,
                    primary.words);
            }
            const double capacity =
                static_cast<double>(staging::SizeQueue(bytesPerSecond, blockWords).bytes());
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
