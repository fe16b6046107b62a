// The simulated boards' state and behaviour: register files with side effects, FIFOs
// filled by a shared clock, bridge interrupt gates and event registrations, DMA channels,
// fault injection and the read-back that tests use. One mutex guards all of it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/ovx_api.h"
#include "sim_config.h"
#include "sim_signals.h"
#include "tarsel_sim.h"

namespace tarsel::sim {

struct Registration {
    const NotifyRecord* record;
    std::uint32_t selection;
};

struct DmaChannel {
    bool open = false;
    std::uint32_t properties = 0;
};

enum class InitState { Idle, Polls, Timed, Forever };

struct Board {
    explicit Board(const BoardConfig& boardConfig);
    // Power-on state: registers, empty FIFO, frame counter 0, no initialization or
    // calibration running, bridge gates off. Host-side state (open, registrations,
    // channels) and the counters are kept.
    void PowerOn();

    BoardConfig config;
    std::vector<std::uint32_t> regs;

    // The input FIFO, a ring of config.fifoDepthWords words.
    std::vector<std::uint32_t> fifo;
    std::size_t fifoHead = 0;
    std::size_t fifoCount = 0;

    // Where the next sample word comes from: frame number and position in the frame.
    std::uint64_t frame = 0;
    int channelPos = 0;
    std::uint32_t channelSet = 0;       // the channel mask the position refers to
    std::uint64_t towardThreshold = 0;  // words stored since the last threshold interrupt
    // The fewest words a DMA transfer has waited for in the FIFO since waiters were last
    // woken (0: none waits): words that bring the FIFO to it wake the waiters, fewer do not,
    // so that a transfer of a large block is not woken at every tick of the clock.
    std::size_t wordsAwaited = 0;
    bool overflowing = false;
    SampleTables tables;  // the signals' periods, made at first use

    InitState init = InitState::Idle;
    std::uint32_t initPollsLeft = 0;
    std::uint64_t initEndNs = 0;
    bool autocalRunning = false;
    std::uint64_t autocalEndNs = 0;

    bool open = false;
    std::uint32_t generation = 1;  // changes at every close, so old objects go stale
    std::uint32_t gates = 0;       // bridge sources switched on, as selection bits
    std::vector<Registration> registrations;
    std::array<DmaChannel, 2> dma{};
    TarselSimDmaRecord lastDma{};

    std::uint64_t produced = 0;
    std::uint64_t lost = 0;
    std::uint64_t delivered = 0;
    std::uint64_t cleared = 0;
    std::uint64_t interruptsDelivered = 0;
    std::uint64_t eventsSignalled = 0;
};

struct Fault {
    int function;
    std::int32_t status;
    std::uint32_t countdown;  // calls still to pass before it fires; unused when always
    bool always;
    int device;  // -1: any
};

struct Model {
    // The one instance, created at first use; it lives until the process ends.
    static Model& Instance();

    // Locks the model. While no pacing thread runs, a running clock is first brought up
    // to the present, so that a caller always sees the boards as the clock has filled them.
    std::unique_lock<std::mutex> Lock();
    // Starts the pacing thread when it is needed and stops it when it is not; called
    // without the lock after every change of the clock or of a board's open state. The
    // thread is needed only while a board is open and the clock runs by itself: it is what
    // signals events and wakes waiting transfers between calls. A stopped thread is joined
    // before this returns, so a host that closes its boards before it exits leaves no
    // thread of the simulator running into the process's teardown.
    void SyncPacing();

    // Everything below is called with mutex held.

    // Replaces the configuration and starts over: every object goes stale, every board
    // is powered on, faults, counts and logs are cleared, waiters are woken.
    void Install(SimConfig newConfig);
    // The configuration named by TARSEL_SIM_CONFIG, or the default one. A file that cannot
    // be read or parsed gives no devices, and its error is kept in loadError.
    SimConfig EnvironmentConfig();

    Board* BoardAt(int device);
    // The device an object names (open or not), or -1 for an object of no known device.
    int DeviceOf(const DeviceObject* object) const;
    bool IsOpenObject(const DeviceObject* object) const;
    void FillObject(DeviceObject* object, int device) const;
    // Counts a call of function on device and answers the status of an armed fault that
    // fires now, if any.
    std::optional<std::int32_t> TakeFault(int function, int device);

    void SetClock(TarselSimClock newClock);
    std::uint64_t RealTimeNs() const;
    // Moves the model's time to target (never backwards): fills the FIFOs by their rates
    // and ends the initializations and calibrations that fall due.
    void AdvanceTo(std::uint64_t target);

    double Rate(const Board& board) const;
    // The enabled channels, in order; returns their count.
    int ChannelList(const Board& board, std::array<int, 4>& list) const;
    // Samples words into the FIFO of device (those that do not fit are lost), raising the
    // threshold and overflow interrupts.
    void Produce(int device, std::uint64_t words);
    // Makes the next count sample words of board without the FIFO (free-running DMA).
    void MakeWords(Board& board, std::uint32_t* out, std::size_t count);
    // Makes the next count sample words of board into out: from the signals' tables when
    // they are on and the words are many, else one at a time. The words are the same.
    void MakeInto(Board& board, const std::array<int, 4>& list, int channels, double rate,
                  std::uint32_t* out, std::size_t count);

    // Sets the request flag of board source bit and delivers the local interrupt when its
    // enable and the bridge gates are on; times counts coalesced interrupts.
    void Fire(int device, int bit, std::uint64_t times = 1);
    void DeliverLocal(int device, std::uint64_t times);
    void DeliverDmaDone(int device, int channel);
    // Free-running clock: flag source 0 and hand the local interrupt to the registrations
    // at once, whatever the enable bits say.
    void FreeRunningInterrupt(int device);

    std::uint32_t ReadRegister(int device, std::uint32_t offset, bool sideEffects);
    void WriteRegister(int device, std::uint32_t offset, std::uint32_t value);
    void ClearFifo(Board& board);
    void LogAccess(int device, bool isWrite, std::uint32_t offset, std::uint32_t value);

    std::mutex mutex;
    std::condition_variable wordsArrived;  // DMA transfers waiting for words
    std::condition_variable clockChanged;  // the pacing thread

    std::thread pacer;
    // Changes at every start and stop; a pacing thread runs while it holds the value it
    // was started with, so a stopped one ends even if a new one has started meanwhile.
    std::uint32_t pacingRun = 0;

    SimConfig config;
    std::string loadError;
    std::vector<Board> boards;
    std::uint32_t epoch = 0;  // changes at every Install, so old objects go stale

    TarselSimClock clock = kSimClockRealTime;
    std::uint64_t nowNs = 0;
    std::chrono::steady_clock::time_point realBase{};
    std::uint64_t realBaseNs = 0;

    std::array<std::uint64_t, kSimFunctionCount> calls{};
    std::vector<Fault> faults;
    std::vector<TarselSimAccess> accessLog;
    // Whether words come from the signals' tables (TarselSim_SetSampleTables); on again at
    // every Install.
    bool sampleTables = true;

private:
    void EndInit(Board& board);
    void EndAutocal(int device);
    bool SignalRegistrations(Board& board, std::uint32_t selectBit);
    std::uint32_t NextWord(Board& board, const std::array<int, 4>& list, int count, double rate);
    void PacingLoop(std::uint32_t run);
};

}  // namespace tarsel::sim
