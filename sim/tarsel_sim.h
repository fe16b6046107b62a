// Control interface of the simulated Tarsel board library (libOvxApi / OvxApi.dll), for
// tests and tools. The driver never calls any of this; it sees only the device-access
// functions. Devices are named by their index in the configured device list, the index
// that PlxPci_DeviceFind takes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define TARSEL_SIM_CALL __cdecl
#if defined(OVX_BUILDING_LIBRARY)
#define TARSEL_SIM_API __declspec(dllexport)
#else
#define TARSEL_SIM_API __declspec(dllimport)
#endif
#else
#define TARSEL_SIM_CALL
#define TARSEL_SIM_API __attribute__((visibility("default")))
#endif

// Statuses the simulated library answers with (512 is success).
enum TarselSimStatus : std::int32_t {
    kSimOk = 512,
    kSimFailed = 0x201,            // generic failure, and the default injected status
    kSimInvalidDevice = 0x202,     // object never opened, closed, or of no known device
    kSimNoMoreDevices = 0x203,     // device search past the last device
    kSimInvalidParameter = 0x204,  // null pointer, bad BAR/size/access type, bad DMA record
    kSimChannelNotOpen = 0x205,    // DMA on a channel that is not open
    kSimChannelBusy = 0x206,       // DMA channel opened twice
    kSimTimeout = 0x207,           // DMA words did not arrive within the time-out
    kSimNotRegistered = 0x208,     // cancel of a record that carries no registration
};

// The device-access functions, for fault injection and call counting.
enum TarselSimFunction : int {
    kSimDeviceFind = 0,
    kSimDeviceOpen,
    kSimDeviceClose,
    kSimDeviceReset,
    kSimBarRead,
    kSimBarWrite,
    kSimInterruptEnable,
    kSimInterruptDisable,
    kSimRegisterNotify,
    kSimCancelNotify,
    kSimDmaOpen,
    kSimDmaTransfer,
    kSimDmaClose,
    kSimFunctionCount
};

// How the boards' sample clock runs.
enum TarselSimClock : int {
    kSimClockRealTime = 0,  // the FIFOs fill by the monotonic clock (the default)
    kSimClockStepped = 1,   // time moves only through TarselSim_Advance
    kSimClockFree = 2,      // words made on demand by each DMA, interrupts signalled at once
};

struct TarselSimAccess {
    std::int32_t device;
    std::int32_t isWrite;  // 1 write, 0 read
    std::uint32_t offset;
    std::uint32_t value;  // value written, or value returned by the read
};

struct TarselSimRegistration {
    std::uint32_t selection;  // selection word it was registered with
    const void* record;       // the caller's NotifyRecord
    std::int64_t event;       // the record's event field as it reads now
};

struct TarselSimDmaRecord {
    std::int32_t valid;  // 0 when no transfer was made since the reset
    std::uint8_t channel;
    std::uint64_t timeoutMs;
    std::uint8_t params[24];  // the DmaParams record as the driver passed it
};

extern "C" {

// Back to the start: the configuration named by TARSEL_SIM_CONFIG (read again), or one
// default board; no faults, counts and logs empty, nothing open, nothing registered, every
// board at power-on, the configured clock (real time unless the file says otherwise).
// Objects opened before are stale afterwards (kSimInvalidDevice), and a DMA transfer that
// is waiting returns with kSimInvalidDevice.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_Reset();
// Replaces the whole configuration by the TOML text (see sim/README.md) and resets.
// Returns 0, or -1 with a message in error (when error is not null).
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_Configure(const char* tomlText, char* error,
                                                       std::size_t errorSize);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_ConfigureFile(const char* path, char* error,
                                                           std::size_t errorSize);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_DeviceCount();
// Why the TARSEL_SIM_CONFIG file gave no devices at the last reset: returns -1 and copies
// the message, or 0 (and an empty message) when it loaded or none was named.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_LoadError(char* error, std::size_t errorSize);

// Fault injection: function answers status on its nth call from now (nth >= 1), or on
// every call (nth 0). device -1 matches any device; otherwise only calls on that device
// count. Several faults may be armed at once.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_FailCall(int function, std::int32_t status,
                                                       std::uint32_t nth, int device);
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_ClearFaults();
// Calls of a device-access function since the last reset (failed ones included).
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_CallCount(int function);

// Register file, without side effects.
TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_PeekRegister(int device,
                                                                    std::uint32_t offset);
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_PokeRegister(int device, std::uint32_t offset,
                                                           std::uint32_t value);
// Every BAR access that the library accepted, in order, for all devices.
TARSEL_SIM_API std::size_t TARSEL_SIM_CALL TarselSim_AccessLogSize();
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_AccessLogEntry(std::size_t index,
                                                            TarselSimAccess* entry);
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_ClearAccessLog();

// Interrupts: raise board source bit (0..15) now: its request flag (bit + 16) is set, and
// when its enable bit and the bridge gates are on, the local interrupt is delivered.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_FireSource(int device, int bit);
// Bridge sources now switched on (selection word bits).
TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_BridgeGates(int device);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_RegistrationCount(int device);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_RegistrationAt(int device, int index,
                                                            TarselSimRegistration* out);
// Local interrupts that passed the gates and reached at least one registration, since
// the reset (interrupts raised together in one step count one each).
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_InterruptsDelivered(int device);
// Events signalled for the device, local and DMA-done alike, since the reset. A record whose
// event is "no event" is skipped and not counted.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_EventsSignalled(int device);
// A notification that arrives after its cancel, as from a library whose interrupt raced
// the cancel: signals the event that record names now, whether or not it is registered on
// the device. Returns 1 when an event was signalled, 0 when the record names none (or the
// device or record is unknown).
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_SignalLate(int device, const void* record);
// True while the device is open.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_IsOpen(int device);

// DMA.
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_DmaChannelIsOpen(int device, int channel);
TARSEL_SIM_API std::uint32_t TARSEL_SIM_CALL TarselSim_DmaChannelProperties(int device,
                                                                            int channel);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_LastDma(int device, TarselSimDmaRecord* out);

// Acquisition.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_SetClock(int clock);
TARSEL_SIM_API int TARSEL_SIM_CALL TarselSim_GetClock();
// The model's time in nanoseconds since the reset (all boards share it).
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_ClockNs();
// Stepped clock: moves every board's time on by the given nanoseconds, fills the FIFOs and
// delivers the interrupts that fall due, before it returns.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_Advance(std::uint64_t nanoseconds);
// Appends words to a board's FIFO directly, as if that many had arrived (any clock, even
// with the input buffer disabled): stamped, counted, lost when the FIFO is full, and
// raising the threshold interrupt like any other words.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_PushWords(int device, std::uint64_t words);
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_FifoLevel(int device);
// Word counts since the reset. Produced: words the board sampled (pushed words and
// free-running DMA words included), lost ones too. Lost: produced while the FIFO was full.
// Delivered: taken out by DMA or by reads of InputData. The FIFO holds produced - lost -
// delivered - cleared.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsProduced(int device);
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsLost(int device);
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsDelivered(int device);
// Words emptied out of the FIFO by BufferClear or a device reset.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_WordsCleared(int device);
// The frame number (not wrapped) that the board's next sample word will carry.
TARSEL_SIM_API std::uint64_t TARSEL_SIM_CALL TarselSim_NextFrame(int device);
// The sample rate (per channel) that the board's registers select now, in hertz.
TARSEL_SIM_API double TARSEL_SIM_CALL TarselSim_SampleRate(int device);
// Whether the boards make their words from tables of each signal's period (1, the
// default, and again after every reset) or one at a time from the signal's formula (0).
// The words are the same either way; the tables only cost less.
TARSEL_SIM_API void TARSEL_SIM_CALL TarselSim_SetSampleTables(int on);

}  // extern "C"
