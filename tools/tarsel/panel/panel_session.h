// tarsel panel behind its web server: the settings the page has chosen, the acquisition
// that runs the stream's stages on a thread of its own, the view that the page is sent of
// it, the pages that watch it (one of them in control) and what they are told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/listing.h"
#include "common/thread_safety.h"
#include "panel/panel_view.h"
#include "stream/stream_options.h"

namespace tarsel::tool::panel {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The answer to one command of the page: the HTTP status, and what the page is told
// (for a refusal, the field at fault and why).
struct Reply {
    int status = 200;
    std::string field;
    std::string error;

    static Reply Ok() { return {}; }
    static Reply Refused(int status, std::string field, std::string error) {
        return {status, std::move(field), std::move(error)};
    }
};

// Texts sent to every page as server-sent events, each kind numbered as it changes. A
// page that is slow to take them gets the newest on its next turn and never the ones it
// missed, so that no page holds up another or the acquisition.
class Broadcast {
public:
    struct Message {
        std::uint64_t statusNumber = 0;
        std::uint64_t viewNumber = 0;
        std::string status;
        std::string view;
    };
    void PublishStatus(std::string text);
    void PublishView(std::string text);
    // Waits until a text newer than `seen` is there, or the time-out; returns the newest.
    Message Wait(const Message& seen, std::chrono::milliseconds timeout);
    void WakeAll();

private:
    Mutex mutex_;
    std::condition_variable_any changed_;
    Message latest_ GUARDED_BY(mutex_);
};

// What the page may change of the view at any time, even while streaming.
struct ViewSettings {
    double timebase = 0.005;  // seconds across the screen
    bool trigger = false;
    std::string triggerInput;  // a trace name, "in0" or "b1in0"; empty: the first
    double level = 0;          // volts
    bool rising = true;
    // auto: the newest window when no edge is found; normal: only windows an edge places;
    // single: the first such window, then held until armed again.
    enum class Mode { Auto, Normal, Single } mode = Mode::Auto;
    bool armed = true;          // single: no window taken since it was set
    double position = 0.5;      // the trigger point on the screen, from its left edge
    std::string spectrumInput;  // empty: the first
    unsigned columns = 1000;
};

// What the panel found of a board before it changed any of it: the values an empty field
// stands for, as a new process of the command line finds them.
struct BoardOwn {
    std::uint32_t rateRatio = 0;
    std::uint32_t rateDivisorA = 0;
    std::uint32_t rateDivisorB = 0;
    std::uint32_t channelEnables = 0;  // Configuration's ChannelEnables bits
    std::uint32_t inputRange = 0;      // BoardControl's InputRange bits
    std::uint32_t boardOptions = 0;
    bool externalClock = false;
};

// Parses arguments as tarsel stream's command line does: its message, or empty and
// options set. The session checks each setting by it.
using StreamParser =
    std::function<std::string(const std::vector<std::string>& arguments, StreamOptions& options)>;

class Session {
public:
    explicit Session(StreamParser parse);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Broadcast& broadcast() { return broadcast_; }

    // The commands of the page, each checked whole before anything changes. body is the
    // request's JSON text.
    Reply ApplySettings(const std::string& body) EXCLUDES(mutex_);
    Reply ApplyView(const std::string& body) EXCLUDES(mutex_);
    Reply Start() EXCLUDES(mutex_);
    Reply Record(const std::string& body) EXCLUDES(mutex_);
    Reply Stop() EXCLUDES(mutex_);
    Reply Autocalibrate(const std::string& body) EXCLUDES(mutex_);

    // Pages: an event stream open per page, named by the page's own id; the page that
    // opened first of those still open controls, and only its commands are taken.
    void PageOpened(const std::string& id) EXCLUDES(mutex_);
    void PageClosed(const std::string& id) EXCLUDES(mutex_);
    // Empty when `page` may command, else who does.
    std::string CheckControl(const std::string& page) EXCLUDES(mutex_);

    // Called now and then by the server's main loop: the status published, an
    // acquisition that no page watches stopped after its grace time.
    void Tick() EXCLUDES(mutex_);
    // The status as published, for a plain GET.
    std::string StatusJson() EXCLUDES(mutex_);

    // Stops a running acquisition and waits for its thread.
    void Shutdown() EXCLUDES(mutex_);

private:
    struct Acquisition;
    // Starts an acquisition with the lock held and none running.
    void Launch(StreamOptions options) REQUIRES(mutex_);
    // The boards a run of these settings uses, their own values read once (before the
    // panel first changes them); empty, or the report of a board that cannot be read.
    std::string ReadOwn(const StreamOptions& options) REQUIRES(mutex_);
    Reply CheckBoards(const StreamOptions& options) REQUIRES(mutex_);
    // Puts back each board's own rate, inputs and range where the settings name none.
    void RestoreOwn(const StreamOptions& options) REQUIRES(mutex_);
    void Acquire(Acquisition& acquisition) EXCLUDES(mutex_);
    void WatchView(Acquisition& acquisition) EXCLUDES(mutex_);
    // Lets mutex_ go while the threads are joined, and takes it again.
    void StopAndJoin() REQUIRES(mutex_);
    void RefreshBoards() REQUIRES(mutex_);
    std::string BuildStatus() REQUIRES(mutex_);
    std::string BuildView(Acquisition& acquisition, std::vector<InputHistory>& histories)
        EXCLUDES(mutex_);

    const StreamParser parse_;
    Broadcast broadcast_;
    Mutex mutex_;
    StreamOptions settings_ GUARDED_BY(mutex_);
    ViewSettings view_ GUARDED_BY(mutex_);
    std::string boardsJson_ GUARDED_BY(mutex_) = "[]";
    std::vector<ListedBoard> listed_ GUARDED_BY(mutex_);
    std::map<std::uint32_t, BoardOwn> own_ GUARDED_BY(mutex_);
    json settingsFields_ GUARDED_BY(mutex_) = json::object();  // the fields as the page gave them
    std::uint64_t runs_ GUARDED_BY(mutex_) = 0;                // acquisitions started
    // The writer's queue as last looked at (the run and its bytes), and how fast it fills.
    std::pair<std::uint64_t, std::uint64_t> queueSeen_ GUARDED_BY(mutex_){0, 0};
    Clock::time_point queueSeenAt_ GUARDED_BY(mutex_);
    double queueFilling_ GUARDED_BY(mutex_) = 0;  // bytes a second
    std::vector<std::string> pages_ GUARDED_BY(mutex_);
    std::optional<Clock::time_point> unwatchedSince_ GUARDED_BY(mutex_);
    std::unique_ptr<Acquisition> acquisition_ GUARDED_BY(mutex_);
    bool joining_ GUARDED_BY(mutex_) = false;  // an acquisition's threads are being joined
    std::condition_variable_any joined_;
    std::vector<std::string> reports_ GUARDED_BY(mutex_);
    std::string result_ GUARDED_BY(mutex_);   // how the last acquisition ended
    std::string autocal_ GUARDED_BY(mutex_);  // what the last autocalibration gave
    std::string sidecar_ GUARDED_BY(mutex_);  // the last recording's sidecar
};

}  // namespace tarsel::tool::panel
