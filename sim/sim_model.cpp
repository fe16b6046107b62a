// The board model: time, the FIFOs, interrupts and the register side effects.
#include "sim_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim_os.h"
#include "sim_signals.h"

namespace tarsel::sim {

namespace {

constexpr std::uint32_t kObjectMagic = 0x4D495354;  // "TSIM"
// 1,048,576 entries; once the log holds that many, later accesses are dropped and the earliest
// ones stay.
constexpr std::size_t kAccessLogLimit = 1u << 20;
// Signal phase runs at this rate when the registers select none (pushed words, free DMA).
constexpr double kNominalRateHz = 100'000.0;
// The longest pause between two steps of the pacing thread, not the size of a step: each step
// covers whatever real time has passed, so a late wake-up loses nothing.
constexpr auto kPacingTick = std::chrono::milliseconds(1);
// Fewer words than this are made one at a time: a table is not worth looking up for them.
constexpr std::size_t kTableWords = 256;

// What a device object carries inside its opaque bytes. DeviceOf checks magic, epoch and device;
// IsOpenObject also compares generation, so an object can still name its device after the board
// was closed.
struct ObjectData {
    std::uint32_t magic;
    std::uint32_t epoch;
    std::uint32_t device;
    std::uint32_t generation;
};
static_assert(sizeof(ObjectData) <= sizeof(DeviceObject));

// The bytes are copied out rather than cast, because the opaque storage promises neither the
// alignment nor the type of ObjectData.
ObjectData ReadObject(const DeviceObject* object) {
    ObjectData data{};
    std::memcpy(&data, object->opaque, sizeof data);
    return data;
}

// Frames a sample clock of rateHz has ticked from time 0 to timeNs. Two boards at one
// rate tick together; the rounding is monotonic, so later times never give fewer frames.
std::uint64_t FramesAt(std::uint64_t timeNs, double rateHz) {
    // Callers subtract two totals instead of multiplying the rate by a step, so fractions of a
    // frame are not lost between steps. At 100 kHz a step from 8,000 to 12,000 ns goes from 0.8 to
    // 1.2 frames, floored to 0 and 1: one frame, though 4,000 ns alone would give none.
    const double frames = std::floor(static_cast<double>(timeNs) * rateHz / 1e9);
    return frames >= 1.8e19 ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(frames);
}

// Widened before multiplying: in 32 bits the product would wrap from 4,295 ms on.
std::uint64_t MsToNs(std::uint32_t ms) {
    return std::uint64_t{ms} * 1'000'000;
}

}  // namespace

Board::Board(const BoardConfig& boardConfig)
    : config(boardConfig), fifo(boardConfig.fifoDepthWords) {
    PowerOn();
}

void Board::PowerOn() {
    regs = config.powerOn;
    regs[reg::kConfiguration / 4] &= ~reg::kInitBusy;
    // Words dropped with the FIFO are counted as cleared, as ClearFifo does, so that the counters
    // still account for them.
    cleared += fifoCount;
    fifoHead = 0;
    fifoCount = 0;
    frame = 0;
    channelPos = 0;
    // Must agree with channelPos: PrepareChannels compares this set with the enabled one and
    // abandons a partly made frame when they differ.
    channelSet = regs[reg::kConfiguration / 4] & reg::kChannelEnablesMask;
    towardThreshold = 0;
    overflowing = false;
    init = InitState::Idle;
    initPollsLeft = 0;
    autocalRunning = false;
    gates = 0;
}

Model& Model::Instance() {
    // Never destroyed: a host may call the library from its own static destructors.
    static Model* const instance = [] {
        auto* model = new Model;
        // Install and what it calls expect the mutex to be held. Lock() would not do here, as it
        // may advance the clock of a model that has no configuration yet.
        std::lock_guard lock(model->mutex);
        model->Install(model->EnvironmentConfig());
        return model;
    }();
    return *instance;
}

std::unique_lock<std::mutex> Model::Lock() {
    std::unique_lock lock(mutex);
    // Without a pacing thread nothing else moves a running clock, so each caller catches up here.
    // A stepped clock is left alone: real time must not leak into it.
    if (!pacer.joinable() && clock != kSimClockStepped) AdvanceTo(RealTimeNs());
    return lock;
}

void Model::SyncPacing() {
    // Declared outside the locked block so that the join happens after the mutex is released. The
    // pacing thread needs the mutex to see that its run is over; joining under the lock would
    // deadlock.
    std::thread ended;
    {
        std::lock_guard lock(mutex);
        const bool anyOpen =
            std::any_of(boards.begin(), boards.end(), [](const Board& b) { return b.open; });
        const bool wanted = anyOpen && clock != kSimClockStepped;
        if (wanted && !pacer.joinable()) {
            // A pacing thread may run until the process ends if the host never closes its
            // boards: the library then stays mapped under it.
            os::PinLibrary();
            // The new thread blocks on the mutex held here until this block ends, so it finds
            // pacingRun equal to the run it was given.
            const std::uint32_t run = ++pacingRun;
            try {
                pacer = std::thread([this, run] { PacingLoop(run); });
            } catch (...) {
                // No thread: the clock still moves at every call, only events wait for one.
            }
        } else if (!wanted && pacer.joinable()) {
            // The new number makes the loop's condition false and the notification cuts its wait
            // short. Moving the thread out leaves pacer not joinable, so Lock() brings the clock
            // up to date itself from here on, even before the old thread has ended.
            ++pacingRun;
            clockChanged.notify_all();
            ended = std::move(pacer);
        }
    }
    if (ended.joinable()) ended.join();
}

SimConfig Model::EnvironmentConfig() {
    loadError.clear();
    const char* path = std::getenv("TARSEL_SIM_CONFIG");
    // An empty variable counts as unset and gives the default boards; a path that fails gives
    // none, so a mistyped name does not pass for a working setup.
    if (path == nullptr || *path == '\0') return DefaultConfig();
    SimConfig loaded;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        loadError = std::string("cannot read ") + path;
    } else {
        std::ostringstream text;
        text << file.rdbuf();
        std::string error;
        if (!ParseConfig(text.str(), loaded, error)) {
            loadError = std::string(path) + ": " + error;
            // Drops whatever the parser had filled in before it failed, so that no half-read
            // configuration is installed.
            loaded = SimConfig{};
        }
    }
    if (!loadError.empty()) {
        std::fprintf(stderr, "simulated board: %s; no devices\n", loadError.c_str());
    }
    return loaded;
}

void Model::Install(SimConfig newConfig) {
    config = std::move(newConfig);
    // Makes every object filled earlier fail the check in DeviceOf, even where a board with the
    // same index and generation exists again.
    ++epoch;
    // Destroys the old boards with their registrations and open state. References and pointers to
    // a Board held across this call dangle.
    boards.clear();
    boards.reserve(config.boards.size());
    for (const BoardConfig& b : config.boards) boards.emplace_back(b);
    clock = config.clock;
    nowNs = 0;
    realBase = std::chrono::steady_clock::now();
    realBaseNs = 0;
    calls.fill(0);
    faults.clear();
    for (const FaultConfig& f : config.faults) {
        // An nth of 0 means every matching call fails; otherwise nth becomes the countdown, so 3
        // fires at the third matching call from now.
        faults.push_back({f.function, f.status, f.nth, f.nth == 0, f.device});
    }
    accessLog.clear();
    sampleTables = true;
    // Whoever waits may have been waiting on a board or a clock that no longer exists, and must
    // look at the model again.
    wordsArrived.notify_all();
    clockChanged.notify_all();
}

Board* Model::BoardAt(int device) {
    if (device < 0 || static_cast<std::size_t>(device) >= boards.size()) return nullptr;
    return &boards[static_cast<std::size_t>(device)];
}

int Model::DeviceOf(const DeviceObject* object) const {
    if (object == nullptr) return -1;
    const ObjectData data = ReadObject(object);
    if (data.magic != kObjectMagic || data.epoch != epoch || data.device >= boards.size()) {
        return -1;
    }
    return static_cast<int>(data.device);
}

bool Model::IsOpenObject(const DeviceObject* object) const {
    const int device = DeviceOf(object);
    if (device < 0) return false;
    const Board& board = boards[static_cast<std::size_t>(device)];
    // The generation changes at every close, so an object from an earlier opening is refused even
    // while the board is open again.
    return board.open && ReadObject(object).generation == board.generation;
}

void Model::FillObject(DeviceObject* object, int device) const {
    // Zeroes the bytes behind ObjectData, so that two objects filled for one device and generation
    // are identical byte for byte.
    std::memset(object->opaque, 0, sizeof object->opaque);
    const ObjectData data{kObjectMagic, epoch, static_cast<std::uint32_t>(device),
                          boards[static_cast<std::size_t>(device)].generation};
    std::memcpy(object->opaque, &data, sizeof data);
}

std::optional<std::int32_t> Model::TakeFault(int function, int device) {
    // Every call is counted, whether or not a fault fires. The function number indexes the array
    // unchecked, so it must lie below kSimFunctionCount.
    ++calls[static_cast<std::size_t>(function)];
    std::optional<std::int32_t> status;
    // The scan goes on after a match: the first fault that fires gives the status, but the others
    // that match still count this call. Two faults due at the same call are therefore both used
    // up, and the later one's status is not reported.
    for (auto it = faults.begin(); it != faults.end();) {
        if (it->function != function || (it->device != -1 && it->device != device)) {
            ++it;
            continue;
        }
        if (it->always) {
            if (!status) status = it->status;
            ++it;
        } else if (--it->countdown == 0) {
            if (!status) status = it->status;
            it = faults.erase(it);
        } else {
            ++it;
        }
    }
    return status;
}

void Model::SetClock(TarselSimClock newClock) {
    if (newClock == clock) return;
    // The time up to the switch belongs to the old clock, so it is played out under the old rules
    // before the clock changes.
    if (clock != kSimClockStepped) AdvanceTo(RealTimeNs());
    clock = newClock;
    // Real time is measured anew from this moment and added to the model's present time. Ten
    // seconds of wall time spent stepped thus do not appear as a jump when the clock runs again.
    realBase = std::chrono::steady_clock::now();
    realBaseNs = nowNs;
    clockChanged.notify_all();
    wordsArrived.notify_all();
}

std::uint64_t Model::RealTimeNs() const {
    const auto elapsed = std::chrono::steady_clock::now() - realBase;
    return realBaseNs + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void Model::PacingLoop(std::uint32_t run) {
    std::unique_lock lock(mutex);
    while (pacingRun == run) {
        if (clock != kSimClockStepped) AdvanceTo(RealTimeNs());
        // Waiting releases the mutex, which lets API calls in between steps. A notification ends
        // the pause early, and the loop then checks its run number again.
        clockChanged.wait_for(lock, kPacingTick);
    }
}

void Model::AdvanceTo(std::uint64_t target) {
    // An equal target still goes through: no frames result, but an initialization or calibration
    // of 0 ms that was started at this same time gets ended.
    if (target < nowNs) return;
    const std::uint64_t from = nowNs;
    nowNs = target;
    for (std::size_t d = 0; d < boards.size(); ++d) {
        Board& board = boards[d];
        const int device = static_cast<int>(d);
        // A free-running clock moves time, and with it the ends of initializations and
        // calibrations, but puts no words into the FIFO; nor does a disabled buffer.
        if (clock != kSimClockFree &&
            (board.regs[reg::kInputBufferControl / 4] & reg::kBufferDisable) == 0) {
            const double rate = Rate(board);
            std::array<int, 4> list{};
            const int channels = ChannelList(board, list);
            if (rate > 0 && channels > 0) {
                // Both totals use the present rate, so a rate written since the last step applies
                // to the whole step.
                const std::uint64_t frames = FramesAt(target, rate) - FramesAt(from, rate);
                if (frames > 0) Produce(device, frames * static_cast<std::uint64_t>(channels));
            }
        }
        if (board.init == InitState::Timed && target >= board.initEndNs) EndInit(board);
        if (board.autocalRunning && !board.config.autocalNever && target >= board.autocalEndNs) {
            EndAutocal(device);
        }
    }
}

// The reference frequency times numerator/denominator, divided by both divisors: a ratio of 3/2
// with divisors 5 and 10 gives 0.03 of the reference. An external clock bypasses all of this. A
// zero denominator or divisor gives 0, which AdvanceTo takes as no sampling.
double Model::Rate(const Board& board) const {
    if (board.regs[reg::kConfiguration / 4] & reg::kExternalClock) {
        return board.config.externalClockHz;
    }
    const std::uint32_t ratio = board.regs[reg::kRateRatio / 4];
    const std::uint32_t numerator = ratio & reg::kRateNumeratorMask;
    const std::uint32_t denominator = ratio >> reg::kRateDenominatorShift;
    const std::uint32_t divisorA =
        (board.regs[reg::kRateDivisorA / 4] & reg::kDivisorAMask) >> reg::kDivisorAShift;
    const std::uint32_t divisorB = board.regs[reg::kRateDivisorB / 4] & reg::kDivisorBMask;
    if (denominator == 0 || divisorA == 0 || divisorB == 0) return 0;
    const double scaled = static_cast<double>(numerator) / denominator * reg::kReferenceHz;
    return scaled / static_cast<double>(divisorB * divisorA);
}

int Model::ChannelList(const Board& board, std::array<int, 4>& list) const {
    std::uint32_t mask = board.regs[reg::kConfiguration / 4] & reg::kChannelEnablesMask;
    // A two-channel board ignores the enables of channels 2 and 3: mask 0xB lists channels 0, 1
    // and 3 on a full board, but 0 and 1 here.
    if (board.regs[reg::kBoardOptions / 4] & reg::kTwoChannels) mask &= 0x3;
    int count = 0;
    for (int c = 0; c < reg::kMaxChannels; ++c) {
        if (mask & (1u << c)) list[static_cast<std::size_t>(count++)] = c;
    }
    return count;
}

std::uint32_t Model::NextWord(Board& board, const std::array<int, 4>& list, int count,
                              double rate) {
    // channelPos indexes the packed list, not the channel numbers. It stays below count because
    // PrepareChannels resets it whenever the channel set changes, and equal sets have equal
    // counts.
    const int channel = list[static_cast<std::size_t>(board.channelPos)];
    const std::int16_t sample = SampleAt(board.config.signals[static_cast<std::size_t>(channel)],
                                         channel, board.frame, rate);
    const std::uint32_t word = SampleWord(board.frame, sample);
    // The frame number moves on after the last channel, so all words of one frame carry the same
    // number and sample time.
    if (++board.channelPos == count) {
        board.channelPos = 0;
        ++board.frame;
    }
    return word;
}

// A frame always holds the words of one channel set: when the set changes in the middle
// of a frame, the rest of that frame is skipped.
static int PrepareChannels(const Model& model, Board& board, std::array<int, 4>& list) {
    int count = model.ChannelList(board, list);
    std::uint32_t mask = 0;
    // The set is rebuilt from the list rather than read from the register, so enables that a
    // two-channel board ignores do not count as a change.
    for (int i = 0; i < count; ++i) mask |= 1u << list[static_cast<std::size_t>(i)];
    if (count == 0) {  // words made with no channel enabled come from channel 0
        list[0] = 0;
        count = 1;
        // A bit outside the four channels, so that this stand-by set differs from a real set of
        // channel 0 alone and switching between them counts as a change.
        mask = 0x10;
    }
    if (mask != board.channelSet) {
        // A frame that was only begun is given up; at position 0 nothing of it was made and its
        // number is still free.
        if (board.channelPos != 0) ++board.frame;
        board.channelPos = 0;
        board.channelSet = mask;
    }
    return count;
}

// Stores what fits, skips the sequence past what does not, then raises overflow before threshold
// and finally wakes a waiting transfer. The words are in the ring before an event is signalled, so
// a woken host finds them.
void Model::Produce(int device, std::uint64_t words) {
    Board& board = boards[static_cast<std::size_t>(device)];
    std::array<int, 4> list{};
    const int count = PrepareChannels(*this, board, list);
    const double rate = Rate(board) > 0 ? Rate(board) : kNominalRateHz;

    const std::size_t depth = board.fifo.size();
    const std::uint64_t stored = std::min<std::uint64_t>(words, depth - board.fifoCount);
    for (std::uint64_t left = stored; left > 0;) {
        // The free part of the ring in at most two spans: up to its end, then from its start.
        const std::size_t tail = (board.fifoHead + board.fifoCount) % depth;
        const auto span = static_cast<std::size_t>(std::min<std::uint64_t>(left, depth - tail));
        MakeInto(board, list, count, rate, &board.fifo[tail], span);
        board.fifoCount += span;
        left -= span;
    }
    const std::uint64_t lost = words - stored;
    if (lost > 0) {
        // Lost words still take their place in the frame sequence: the gap shows.
        const std::uint64_t position = static_cast<std::uint64_t>(board.channelPos) + lost;
        board.frame += position / static_cast<std::uint64_t>(count);
        board.channelPos = static_cast<int>(position % static_cast<std::uint64_t>(count));
        board.lost += lost;
    }
    // Includes the lost words, which are also counted in lost.
    board.produced += words;

    if (lost > 0) {
        // One overflow interrupt per episode: a new episode starts once words were stored.
        if (!board.overflowing || stored > 0) Fire(device, reg::kSourceOverflow);
        board.overflowing = true;
    } else if (stored > 0) {
        board.overflowing = false;
    }

    if (stored > 0) {
        board.towardThreshold += stored;
        // The register field counts in units of four words and starts at one unit: 0 means 4
        // words, 255 means 1,024.
        const std::uint64_t thresholdWords =
            4 *
            (std::uint64_t{board.regs[reg::kInputBufferControl / 4] & reg::kBufferThresholdMask} +
             1);
        if (board.towardThreshold >= thresholdWords) {
            // One large step may pass the threshold several times. With 1,024 words, 1,000 pending
            // and 2,100 stored give 3 crossings and leave 28; the host gets one signal, but the
            // delivered count rises by 3.
            const std::uint64_t crossings = board.towardThreshold / thresholdWords;
            board.towardThreshold %= thresholdWords;
            Fire(device, reg::kSourceThreshold, crossings);
        }
        if (board.wordsAwaited != 0 && board.fifoCount >= board.wordsAwaited) {
            board.wordsAwaited = 0;  // each waiter not yet served sets it again
            wordsArrived.notify_all();
        }
    }
}

// Continues the same frame sequence as Produce but leaves the FIFO, the threshold and the overflow
// state untouched.
void Model::MakeWords(Board& board, std::uint32_t* out, std::size_t count) {
    std::array<int, 4> list{};
    const int channels = PrepareChannels(*this, board, list);
    const double rate = Rate(board) > 0 ? Rate(board) : kNominalRateHz;
    board.produced += count;
    MakeInto(board, list, channels, rate, out, count);
}

void Model::MakeInto(Board& board, const std::array<int, 4>& list, int channels, double rate,
                     std::uint32_t* out, std::size_t count) {
    if (sampleTables && count >= kTableWords) {
        board.tables.Make(board.config.signals, list, channels, rate, board.frame, board.channelPos,
                          out, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = NextWord(board, list, channels, rate);
}

bool Model::SignalRegistrations(Board& board, std::uint32_t selectBit) {
    bool any = false;
    // The answer tells whether a registration selected this source, not whether an event was
    // signalled: one whose record holds no event still counts as having received the interrupt.
    for (const Registration& r : board.registrations) {
        if ((r.selection & selectBit) == 0) continue;
        any = true;
        // The driver may replace the event while registered; it stores it atomically.
        const std::int64_t event = __atomic_load_n(&r.record->event, __ATOMIC_ACQUIRE);
        if (os::IsNoEvent(event)) continue;
        os::SignalEvent(event);
        ++board.eventsSignalled;
    }
    return any;
}

void Model::Fire(int device, int bit, std::uint64_t times) {
    Board& board = boards[static_cast<std::size_t>(device)];
    std::uint32_t& control = board.regs[reg::kInterruptControl / 4];
    // The flag is set even when the source is disabled, so a host that polls the register sees the
    // request. Enabling the source later does not deliver it: delivery happens here, at the moment
    // of firing.
    control |= 1u << (reg::kInterruptFlagShift + bit);
    if (control & (1u << bit)) DeliverLocal(device, times);
}

void Model::DeliverLocal(int device, std::uint64_t times) {
    Board& board = boards[static_cast<std::size_t>(device)];
    constexpr std::uint32_t kGates = kSelectLocal | kSelectPciMain;
    // Both the local gate and the main gate must be on. With either off the interrupt stops here,
    // though the flag in the register remains set.
    if ((board.gates & kGates) != kGates) return;
    if (SignalRegistrations(board, kSelectLocal)) board.interruptsDelivered += times;
}

void Model::DeliverDmaDone(int device, int channel) {
    Board& board = boards[static_cast<std::size_t>(device)];
    const std::uint32_t source = channel == 0 ? kSelectDma0Done : kSelectDma1Done;
    // The same main gate applies as for local interrupts, but each channel has its own source
    // gate. These are not added to interruptsDelivered.
    if ((board.gates & source) == 0 || (board.gates & kSelectPciMain) == 0) return;
    SignalRegistrations(board, source);
}

void Model::FreeRunningInterrupt(int device) {
    Board& board = boards[static_cast<std::size_t>(device)];
    // Sets the flag without going through Fire, which would test the enable bit. The bridge gates
    // still apply in DeliverLocal.
    board.regs[reg::kInterruptControl / 4] |= 1u
                                              << (reg::kInterruptFlagShift + reg::kSourceThreshold);
    DeliverLocal(device, 1);
}

void Model::EndInit(Board& board) {
    board.init = InitState::Idle;
    // The board's way of reporting completion: the host sees the bit it wrote drop back to 0.
    // Control bits written during the initialization stay.
    board.regs[reg::kBoardControl / 4] &= ~reg::kInitializeBoard;
}

void Model::EndAutocal(int device) {
    Board& board = boards[static_cast<std::size_t>(device)];
    board.autocalRunning = false;
    std::uint32_t& control = board.regs[reg::kBoardControl / 4];
    // The status of an earlier calibration is removed with the start bit, so the result reflects
    // this run's configured outcome alone. The register is final before the interrupt tells the
    // host to read it.
    control &= ~(reg::kAutocalStart | reg::kAutocalStatus);
    if (board.config.autocalStatus) control |= reg::kAutocalStatus;
    Fire(device, reg::kSourceAutocalDone);
}

void Model::ClearFifo(Board& board) {
    board.cleared += board.fifoCount;
    board.fifoHead = 0;
    board.fifoCount = 0;
    board.towardThreshold = 0;
    board.overflowing = false;
}

// With sideEffects false this is a mere look: it neither pops the FIFO nor uses up a poll of the
// initialization. The offset is in bytes and must name a register within regs.
std::uint32_t Model::ReadRegister(int device, std::uint32_t offset, bool sideEffects) {
    Board& board = boards[static_cast<std::size_t>(device)];
    switch (offset) {
        case reg::kConfiguration: {
            std::uint32_t value = board.regs[offset / 4] & ~reg::kInitBusy;
            const bool busy = (board.init == InitState::Polls && board.initPollsLeft > 0) ||
                              (board.init == InitState::Timed && nowNs < board.initEndNs) ||
                              board.init == InitState::Forever;
            if (busy) value |= reg::kInitBusy;
            // The value was settled before the count drops, so a count of 3 gives exactly three
            // busy reads; the third ends the initialization and the fourth reads ready.
            if (sideEffects && board.init == InitState::Polls && --board.initPollsLeft == 0) {
                EndInit(board);
            }
            return value;
        }
        case reg::kInputData: {
            // An empty FIFO reads as 0 and counts nothing as delivered.
            if (board.fifoCount == 0) return 0;
            const std::uint32_t word = board.fifo[board.fifoHead];
            if (sideEffects) {
                board.fifoHead = (board.fifoHead + 1) % board.fifo.size();
                --board.fifoCount;
                ++board.delivered;
            }
            return word;
        }
        default:
            return board.regs[offset / 4];
    }
}

void Model::WriteRegister(int device, std::uint32_t offset, std::uint32_t value) {
    Board& board = boards[static_cast<std::size_t>(device)];
    std::uint32_t& stored = board.regs[offset / 4];
    switch (offset) {
        case reg::kBoardControl:
            if (value & reg::kInitializeBoard) {
                // Initialization clears every control field and cancels a calibration; the
                // board reports InitBusy until it is done, then clears InitializeBoard.
                stored = reg::kInitializeBoard;
                board.autocalRunning = false;
                switch (board.config.initBusyMode) {
                    case InitBusyMode::Polls:
                        board.init = InitState::Polls;
                        board.initPollsLeft = board.config.initBusyCount;
                        // A count of 0 must end at once: the read path decrements before it tests
                        // for 0 and would wrap around.
                        if (board.initPollsLeft == 0) EndInit(board);
                        break;
                    case InitBusyMode::Milliseconds:
                        board.init = InitState::Timed;
                        board.initEndNs = nowNs + MsToNs(board.config.initBusyCount);
                        break;
                    case InitBusyMode::Forever:
                        board.init = InitState::Forever;
                        break;
                }
                return;
            }
            if (board.autocalRunning) {
                value |= reg::kAutocalStart;  // held by the board until the calibration ends
            } else if (value & reg::kAutocalStart) {
                board.autocalRunning = true;
                board.autocalEndNs = nowNs + MsToNs(board.config.autocalMs);
                // Starting a calibration withdraws the old result, so a host polling the status
                // cannot take it for the new one.
                value &= ~reg::kAutocalStatus;
            }
            // The host cannot cancel an initialization by writing 0 to its bit; the bit stays
            // until EndInit removes it.
            if (board.init != InitState::Idle) value |= reg::kInitializeBoard;
            stored = value;
            return;
        case reg::kInterruptControl:
            // Enables are written as given; a flag written as 0 is cleared, as 1 kept.
            stored =
                (value & reg::kInterruptEnablesMask) | (stored & value & reg::kInterruptFlagsMask);
            return;
        case reg::kInputData:
            return;  // the FIFO's read port takes no writes
        case reg::kInputBufferControl:
            if (value & reg::kBufferClear) ClearFifo(board);
            // The clear bit is a command and is not kept, so it reads back as 0 and the next write
            // of the value read does not clear the FIFO again.
            stored = value & ~reg::kBufferClear;
            return;
        case reg::kConfiguration:
            stored = value & ~reg::kInitBusy;
            return;
        case reg::kBoardOptions:
            // The channel-count bit describes the board and keeps its power-on value whatever the
            // host writes; ChannelList relies on it.
            stored = (value & ~reg::kTwoChannels) | (stored & reg::kTwoChannels);
            return;
        default:
            stored = value;
            return;
    }
}

void Model::LogAccess(int device, bool isWrite, std::uint32_t offset, std::uint32_t value) {
    if (accessLog.size() < kAccessLogLimit) {
        accessLog.push_back({device, isWrite ? 1 : 0, offset, value});
    }
}

}  // namespace tarsel::sim
