// The simulator's control interface for tests and tools (tarsel_sim.h).
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_model.h"
#include "sim_os.h"

using tarsel::sim::Board;
using tarsel::sim::Model;
namespace reg = tarsel::sim::reg;

namespace {

// Does nothing without a buffer. A long message is cut so that the terminator still fits: 20
// characters into an errorSize of 8 leave the first 7 and the NUL.
void CopyError(const std::string& message, char* error, std::size_t errorSize) {
    if (error == nullptr || errorSize == 0) return;
    const std::size_t n = std::min(message.size(), errorSize - 1);
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
}

// Parses before it takes the lock, so text that does not parse leaves the running simulation and
// its open boards as they were. On success Install rebuilds the model, and error is not written.
int InstallText(const std::string& text, char* error, std::size_t errorSize) {
    tarsel::sim::SimConfig parsed;
    std::string message;
    if (!tarsel::sim::ParseConfig(text, parsed, message)) {
        CopyError(message, error, errorSize);
        return -1;
    }
    Model& m = Model::Instance();
    {
        // The lock ends with this block because SyncPacing takes the same mutex, and may join a
        // pacing thread that needs it to finish.
        const auto lock = m.Lock();
        m.Install(std::move(parsed));
    }
    m.SyncPacing();
    return 0;
}

// Runs body with the model locked on a known device; fallback otherwise.
template <typename Result, typename Body>
Result OnBoard(int device, Result fallback, Body body) {
    // Covers the lock as well as the body: a throw from either becomes the fallback, so no
    // exception crosses the C interface. Lock may first bring the clock up to date, so body sees
    // current state.
    try {
        Model& m = Model::Instance();
        const auto lock = m.Lock();
        Board* board = m.BoardAt(device);
        return board == nullptr ? fallback : body(m, *board);
    } catch (...) {
        return fallback;
    }
}

// The offset becomes an index as offset / 4, so it has to be a whole word inside the register
// window.
bool ValidOffset(std::uint32_t offset) {
    return offset % 4 == 0 && offset < reg::kWindowBytes;
}

}  // namespace

extern "C" {

TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_Reset() {
    try {
        Model& m = Model::Instance();
        {
            const auto lock = m.Lock();
            // The environment's configuration is read again at each reset, under the lock because
            // it also rewrites loadError. A configuration that fails to load installs a model
            // without boards.
            m.Install(m.EnvironmentConfig());
        }
        m.SyncPacing();
    } catch (...) {
    }
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_Configure(const char* tomlText, char* error,
                                                       std::size_t errorSize) {
    // Tested before the call below, which builds a std::string from the pointer and may not be
    // given null.
    if (tomlText == nullptr) {
        CopyError("no configuration text", error, errorSize);
        return -1;
    }
    try {
        return InstallText(tomlText, error, errorSize);
    } catch (...) {
        CopyError("out of memory", error, errorSize);
        return -1;
    }
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_ConfigureFile(const char* path, char* error,
                                                           std::size_t errorSize) {
    try {
        // The stream needs a real string, so a null path opens "" and is then rejected by the test
        // below.
        std::ifstream file(path == nullptr ? "" : path, std::ios::binary);
        if (path == nullptr || !file) {
            CopyError(std::string("cannot read ") + (path ? path : "(null)"), error, errorSize);
            return -1;
        }
        std::ostringstream text;
        // An empty file inserts nothing and just sets the fail bit of text; str() is then empty
        // and goes to the parser like other input.
        text << file.rdbuf();
        return InstallText(text.str(), error, errorSize);
    } catch (...) {
        CopyError("out of memory", error, errorSize);
        return -1;
    }
}

// Reports the last load from the environment. TarselSim_Configure does not touch loadError, so the
// answer stays the same after text was installed by hand.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_LoadError(char* error, std::size_t errorSize) {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    CopyError(m.loadError, error, errorSize);
    return m.loadError.empty() ? 0 : -1;
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_DeviceCount() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    return static_cast<int>(m.boards.size());
}

// Arms a fault that TakeFault counts down on matching calls. With nth 3, two calls pass, the third
// gets status and the fault is gone; with nth 0 it stays until the faults are cleared or the model
// is installed again.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_FailCall(int function, std::int32_t status,
                                                       std::uint32_t nth, int device) {
    if (function < 0 || function >= kSimFunctionCount) return;
    try {
        Model& m = Model::Instance();
        const auto lock = m.Lock();
        // Negative devices all become -1, the one value TakeFault treats as any device. Faults are
        // kept in arming order, and the earliest one due supplies the status.
        m.faults.push_back({function, status, nth, nth == 0, device < 0 ? -1 : device});
    } catch (...) {
    }
}

TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_ClearFaults() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    m.faults.clear();
}

// Counts calls since the last Install, including those that ended in a fault or a parameter error,
// because TakeFault counts before the arguments are checked.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_CallCount(int function) {
    if (function < 0 || function >= kSimFunctionCount) return 0;
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    return m.calls[static_cast<std::size_t>(function)];
}

// Goes through ReadRegister without side effects: InitBusy is worked out as for a real read, but
// no busy poll is used up and no word leaves the FIFO.
TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_PeekRegister(int device,
                                                                    std::uint32_t offset) {
    if (!ValidOffset(offset)) return 0;
    return OnBoard(device, std::uint32_t{0},
                   [&](Model& m, Board&) { return m.ReadRegister(device, offset, false); });
}

// Stores straight into the register file, past the rules of WriteRegister. It can therefore set
// interrupt flags or the two-channel option, which a driver's write cannot, and it starts neither
// an initialization nor a calibration.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_PokeRegister(int device, std::uint32_t offset,
                                                           std::uint32_t value) {
    if (!ValidOffset(offset) || offset == reg::kInputData) return;
    OnBoard(device, 0, [&](Model&, Board& board) {
        board.regs[offset / 4] = value;
        return 0;
    });
}

TARSEL_SIM_API std::size_t TARSEL_SIM_CALL TarselSim_AccessLogSize() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    return m.accessLog.size();
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_AccessLogEntry(std::size_t index,
                                                            TarselSimAccess* entry) {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    if (entry == nullptr || index >= m.accessLog.size()) return -1;
    *entry = m.accessLog[index];
    return 0;
}

TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_ClearAccessLog() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    m.accessLog.clear();
}

// Takes the path of a real interrupt: the flag is set in any case, while delivery still depends on
// the enable bit, the gates and the registrations.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_FireSource(int device, int bit) {
    if (bit < 0 || bit >= reg::kInterruptSourceCount) return;
    OnBoard(device, 0, [&](Model& m, Board&) {
        m.Fire(device, bit);
        return 0;
    });
}

TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_BridgeGates(int device) {
    return OnBoard(device, std::uint32_t{0}, [](Model&, Board& b) { return b.gates; });
}

// An unknown device gives -1, which keeps it apart from a known device with 0 registrations.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_RegistrationCount(int device) {
    return OnBoard(device, -1,
                   [](Model&, Board& b) { return static_cast<int>(b.registrations.size()); });
}

// Indexes follow the order of registration, and cancelling one moves the later ones down, so an
// index holds just until the next change.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_RegistrationAt(int device, int index,
                                                            TarselSimRegistration* out) {
    return OnBoard(device, -1, [&](Model&, Board& b) {
        if (out == nullptr || index < 0 ||
            static_cast<std::size_t>(index) >= b.registrations.size()) {
            return -1;
        }
        const auto& r = b.registrations[static_cast<std::size_t>(index)];
        out->selection = r.selection;
        out->record = r.record;
        // An atomic load, because the driver may replace the event while the record is registered.
        out->event = __atomic_load_n(&r.record->event, __ATOMIC_ACQUIRE);
        return 0;
    });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_InterruptsDelivered(int device) {
    return OnBoard(device, std::uint64_t{0},
                   [](Model&, Board& b) { return b.interruptsDelivered; });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_EventsSignalled(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.eventsSignalled; });
}

// Signals a record without looking for it among the registrations, so a test can imitate a signal
// that arrives after a cancel. The record's memory must still be readable. It counts as an event
// signalled, not as an interrupt delivered.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_SignalLate(int device, const void* record) {
    if (record == nullptr) return 0;
    return OnBoard(device, 0, [&](Model&, Board& b) {
        const auto* notify = static_cast<const NotifyRecord*>(record);
        const std::int64_t event = __atomic_load_n(&notify->event, __ATOMIC_ACQUIRE);
        if (tarsel::sim::os::IsNoEvent(event)) return 0;
        tarsel::sim::os::SignalEvent(event);
        ++b.eventsSignalled;
        return 1;
    });
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_IsOpen(int device) {
    return OnBoard(device, 0, [](Model&, Board& b) { return b.open ? 1 : 0; });
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_DmaChannelIsOpen(int device, int channel) {
    if (channel < 0 || channel > 1) return 0;
    return OnBoard(device, 0, [&](Model&, Board& b) {
        return b.dma[static_cast<std::size_t>(channel)].open ? 1 : 0;
    });
}

// Closing the channel keeps its properties, so they can be read afterwards; closing the device
// clears them.
TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_DmaChannelProperties(int device,
                                                                            int channel) {
    if (channel < 0 || channel > 1) return 0;
    return OnBoard(device, std::uint32_t{0}, [&](Model&, Board& b) {
        return b.dma[static_cast<std::size_t>(channel)].properties;
    });
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_LastDma(int device, TarselSimDmaRecord* out) {
    if (out == nullptr) return -1;
    return OnBoard(device, -1, [&](Model&, Board& b) {
        *out = b.lastDma;
        return 0;
    });
}

// Other values are ignored, which keeps the cast below within the enum.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_SetClock(int clock) {
    if (clock != kSimClockRealTime && clock != kSimClockStepped && clock != kSimClockFree) return;
    Model& m = Model::Instance();
    {
        const auto lock = m.Lock();
        m.SetClock(static_cast<TarselSimClock>(clock));
    }
    // Stepped time needs no pacing thread and the other clocks want one while a board is open, so
    // a change of clock may have to end or start it.
    m.SyncPacing();
}

TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_GetClock() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    return m.clock;
}

TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_Advance(std::uint64_t nanoseconds) {
    try {
        Model& m = Model::Instance();
        const auto lock = m.Lock();
        // Time moves by hand in the stepped clock alone. A sum that wraps round falls below nowNs,
        // and AdvanceTo then ignores it.
        if (m.clock == kSimClockStepped) m.AdvanceTo(m.nowNs + nanoseconds);
    } catch (...) {
    }
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_ClockNs() {
    Model& m = Model::Instance();
    const auto lock = m.Lock();
    return m.nowNs;
}

// Adds words whatever the clock and even while the input buffer is disabled, since that test is
// made in AdvanceTo and not in Produce. Words that find the FIFO full are counted as lost.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_PushWords(int device, std::uint64_t words) {
    OnBoard(device, 0, [&](Model& m, Board&) {
        m.Produce(device, words);
        return 0;
    });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_FifoLevel(int device) {
    return OnBoard(device, std::uint64_t{0},
                   [](Model&, Board& b) { return static_cast<std::uint64_t>(b.fifoCount); });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsProduced(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.produced; });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsLost(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.lost; });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsDelivered(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.delivered; });
}

TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsCleared(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.cleared; });
}

// The frame of the next word to be made, not of the next one to be read: words waiting in the FIFO
// belong to this frame or earlier ones.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_NextFrame(int device) {
    return OnBoard(device, std::uint64_t{0}, [](Model&, Board& b) { return b.frame; });
}

// Gives 0 when the registers select no rate, although words pushed in that state take their signal
// phase from a nominal rate.
TARSEL_SIM_API double TARSEL_SIM_CALL TarselSim_SampleRate(int device) {
    return OnBoard(device, 0.0, [](Model& m, Board& b) { return m.Rate(b); });
}

TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_SetSampleTables(int on) {
    try {
        Model& m = Model::Instance();
        const auto lock = m.Lock();
        m.sampleTables = on != 0;
    } catch (...) {
    }
}

}  // extern "C"
