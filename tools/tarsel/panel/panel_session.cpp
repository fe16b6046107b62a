// tarsel panel's session: its life (the boards listed, the pages that watch it, the
// status published now and then, the acquisition stopped and joined), the acquisition on
// its own thread through the stream's stages, and the view taken from a bounded queue on
// another. Its commands are in panel_commands.cpp, its status text in panel_json.cpp.
#include "panel/panel_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/listing.h"
#include "common/stream_header.h"
#include "panel/panel_acquisition.h"
#include "panel/panel_json.h"
#include "panel/panel_view_text.h"
#include "stream/stream_run.h"
#include "tarsel_quenlo_lv.h"

namespace tarsel::tool::panel {

namespace {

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
constexpr std::size_t kListingBytes = 1024;
constexpr std::size_t kReportsKept = 50;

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

}  // namespace tarsel::tool::panel
