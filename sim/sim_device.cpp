// The thirteen device-access functions of the simulated board library.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "sim_model.h"

using tarsel::sim::Board;
using tarsel::sim::Model;
namespace reg = tarsel::sim::reg;

using SimStatus = std::int32_t;

namespace {

// The selection bits that have a gate. SwitchGates drops the others without an error.
constexpr std::uint32_t kKnownSelection =
    kSelectPciMain | kSelectLocal | kSelectDma0Done | kSelectDma1Done;
// The deadline is added to a steady clock that commonly counts nanoseconds in 64 signed bits. This
// many milliseconds are 10^15 ns, about 11.6 days, while an uncapped timeoutMs could overflow.
constexpr std::uint64_t kLongestWaitMs = 1'000'000'000;  // keeps the deadline in range

// A key field of all ones matches any device.
bool KeyMatches(const DeviceKey& key, const Board& board) {
    return (key.bus == 0xFF || key.bus == board.config.bus) &&
           (key.slot == 0xFF || key.slot == board.config.slot) &&
           (key.vendorId == 0xFFFF || key.vendorId == board.config.vendorId) &&
           (key.subsystemDeviceId == 0xFFFF || key.subsystemDeviceId == board.config.subsystemId);
}

// Replaces the whole key, so wildcards the caller passed in are gone afterwards; to search on with
// the next index, the caller has to set them again.
void FillKey(DeviceKey& key, const Board& board) {
    std::memset(&key, 0, sizeof key);
    key.bus = board.config.bus;
    key.slot = board.config.slot;
    key.vendorId = board.config.vendorId;
    key.subsystemDeviceId = board.config.subsystemId;
}

// Numbers just the boards that match, in board order. The && leaves index alone on a mismatch: if
// boards 0 and 2 match and index is 1, board 0 lowers it to 0 and board 2 is returned.
int FindDevice(Model& m, const DeviceKey& key, std::uint32_t index) {
    for (std::size_t d = 0; d < m.boards.size(); ++d) {
        if (KeyMatches(key, m.boards[d]) && index-- == 0) return static_cast<int>(d);
    }
    return -1;
}

// Accepts one aligned 32-bit word in BAR 2, which is all the register model handles. The range
// test also keeps offset / 4 inside the register file.
bool RegisterAccessValid(std::uint8_t bar, std::uint32_t offset, const void* buffer,
                         std::uint32_t byteCount, std::int32_t accessType,
                         std::uint8_t offsetIsLocalAddress) {
    return bar == 2 && buffer != nullptr && byteCount == 4 && accessType == 2 &&
           offsetIsLocalAddress == 0 && offset % 4 == 0 && offset < reg::kWindowBytes;
}

// No exception leaves the library: anything unexpected is a generic failure. body runs
// with the model lock held and gets the model and the lock (a DMA transfer waits on it).
template <typename Body>
SimStatus Locked(Body body) {
    try {
        Model& m = Model::Instance();
        auto lock = m.Lock();
        return body(m, lock);
    } catch (...) {
        return kSimFailed;
    }
}

// The start of the functions that search by key: counts the call and applies an armed
// fault for the indexth device the key matches, then checks the key. body gets the
// model and that device, -1 when none matches.
template <typename Body>
SimStatus EnterByKey(int function, const DeviceKey* key, std::uint32_t index, Body body) {
    return Locked([&](Model& m, std::unique_lock<std::mutex>&) -> SimStatus {
        // A null key still counts as a call and can still take a fault armed for any device,
        // because device -1 passes to TakeFault before the key is rejected.
        const int device = key == nullptr ? -1 : FindDevice(m, *key, index);
        if (auto fault = m.TakeFault(function, device)) return *fault;
        if (key == nullptr) return kSimInvalidParameter;
        return body(m, device);
    });
}

// The start of every function that takes an open object: counts the call, applies an
// armed fault and checks the object. body gets the model, the device the object names
// and, when it asks for it, the lock.
template <typename Body>
SimStatus Enter(int function, const DeviceObject* object, Body body) {
    return Locked([&](Model& m, std::unique_lock<std::mutex>& lock) -> SimStatus {
        // DeviceOf also names the device for an object that has been closed, so a fault armed for
        // that device applies before the object is refused below. A fault ends the call here, and
        // body changes nothing.
        const int device = m.DeviceOf(object);
        if (auto fault = m.TakeFault(function, device)) return *fault;
        if (object == nullptr) return kSimInvalidParameter;
        if (!m.IsOpenObject(object)) return kSimInvalidDevice;
        // Chosen at compile time by the parameters body accepts. The transfer asks for the lock
        // because it must release it while waiting; the other bodies run from start to end with it
        // held.
        if constexpr (std::is_invocable_v<Body&, Model&, int>) {
            return body(m, device);
        } else {
            return body(m, device, lock);
        }
    });
}

// Opens or closes just the gates named in selection and keeps the rest. With the PCI gate open,
// enabling the local one leaves both open, which is what DeliverLocal requires.
SimStatus SwitchGates(int function, DeviceObject* device, InterruptSelection* selection, bool on) {
    return Enter(function, device, [&](Model& m, int d) -> SimStatus {
        if (selection == nullptr) return kSimInvalidParameter;
        Board& board = *m.BoardAt(d);
        const std::uint32_t bits = selection->selection & kKnownSelection;
        board.gates = on ? (board.gates | bits) : (board.gates & ~bits);
        return kSimOk;
    });
}

// The pacing thread follows the boards' open state; a failure to start it leaves the
// clock moving at every call.
void SyncPacing() {
    try {
        Model::Instance().SyncPacing();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceFind(DeviceKey* key, std::uint16_t deviceIndex) {
    return EnterByKey(kSimDeviceFind, key, deviceIndex, [&](Model& m, int d) -> SimStatus {
        // This result marks the end of an enumeration: a caller that counts deviceIndex up from 0
        // stops here.
        if (d < 0) return kSimNoMoreDevices;
        FillKey(*key, *m.BoardAt(d));
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceOpen(DeviceKey* key, DeviceObject* device) {
    // Index 0 takes the first board that matches, so a key with wildcards opens the
    // lowest-numbered one.
    const SimStatus status = EnterByKey(kSimDeviceOpen, key, 0, [&](Model& m, int d) -> SimStatus {
        if (device == nullptr) return kSimInvalidParameter;
        if (d < 0) return kSimInvalidDevice;
        // Opening an open device gives another object for the same open state.
        Board& board = *m.BoardAt(d);
        board.open = true;
        // Stamps the object with the board's current generation. Objects from several opens share
        // it, and one close makes them all invalid.
        m.FillObject(device, d);
        FillKey(*key, board);
        return kSimOk;
    });
    // Called after the lock is gone, since it takes the mutex itself. After a failed open it finds
    // the state unchanged and has nothing to start.
    SyncPacing();
    return status;
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceClose(DeviceObject* device) {
    const SimStatus status = Enter(kSimDeviceClose, device, [&](Model& m, int d) -> SimStatus {
        Board& board = *m.BoardAt(d);
        // Held under the model lock: once this returns, no registration of the device is
        // signalled again.
        board.open = false;
        // Objects handed out before carry the old number and are refused from now on, even if the
        // board is opened again.
        ++board.generation;
        board.registrations.clear();
        board.dma = {};
        // Wakes a transfer that waits on this board; it finds its object no longer open and
        // returns kSimInvalidDevice. Registers, FIFO and gates keep their state over a close.
        m.wordsArrived.notify_all();
        return kSimOk;
    });
    SyncPacing();
    return status;
}

// The board stays open and the object valid, and registrations and DMA channels are kept. PowerOn
// closes the gates, though, so the registrations stay silent until interrupts are enabled again.
OVX_IMPORT std::int32_t OVX_CALL PlxPci_DeviceReset(DeviceObject* device) {
    return Enter(kSimDeviceReset, device, [&](Model& m, int d) -> SimStatus {
        m.BoardAt(d)->PowerOn();
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_PciBarSpaceRead(DeviceObject* device, std::uint8_t bar,
                                                        std::uint32_t offset, void* buffer,
                                                        std::uint32_t byteCount,
                                                        std::int32_t accessType,
                                                        std::uint8_t offsetIsLocalAddress) {
    return Enter(kSimBarRead, device, [&](Model& m, int d) -> SimStatus {
        if (!RegisterAccessValid(bar, offset, buffer, byteCount, accessType,
                                 offsetIsLocalAddress)) {
            return kSimInvalidParameter;
        }
        const std::uint32_t value = m.ReadRegister(d, offset, true);
        // Copied by bytes, as nothing has checked how the caller's buffer is aligned.
        std::memcpy(buffer, &value, sizeof value);
        // Logged after the access, so calls refused by the checks above or by a fault leave no
        // entry.
        m.LogAccess(d, false, offset, value);
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_PciBarSpaceWrite(DeviceObject* device, std::uint8_t bar,
                                                         std::uint32_t offset, void* buffer,
                                                         std::uint32_t byteCount,
                                                         std::int32_t accessType,
                                                         std::uint8_t offsetIsLocalAddress) {
    return Enter(kSimBarWrite, device, [&](Model& m, int d) -> SimStatus {
        if (!RegisterAccessValid(bar, offset, buffer, byteCount, accessType,
                                 offsetIsLocalAddress)) {
            return kSimInvalidParameter;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, buffer, sizeof value);
        m.WriteRegister(d, offset, value);
        // Logs the word as written, which can differ from what the register now holds, for
        // instance after a self-clearing bit.
        m.LogAccess(d, true, offset, value);
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_InterruptEnable(DeviceObject* device,
                                                        InterruptSelection* selection) {
    return SwitchGates(kSimInterruptEnable, device, selection, true);
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_InterruptDisable(DeviceObject* device,
                                                         InterruptSelection* selection) {
    return SwitchGates(kSimInterruptDisable, device, selection, false);
}

OVX_IMPORT std::int32_t OVX_CALL Ovx_RegisterForNotification(DeviceObject* device,
                                                             InterruptSelection* selection,
                                                             NotifyRecord* notify) {
    return Enter(kSimRegisterNotify, device, [&](Model& m, int d) -> SimStatus {
        if (selection == nullptr || notify == nullptr) return kSimInvalidParameter;
        Board& board = *m.BoardAt(d);
        auto it = std::find_if(board.registrations.begin(), board.registrations.end(),
                               [&](const auto& r) { return r.record == notify; });
        if (it != board.registrations.end()) {
            it->selection = selection->selection;  // one record, one registration
        } else {
            board.registrations.push_back({notify, selection->selection});
        }
        // With the free clock, time makes no words and so raises no threshold interrupts.
        // Registering raises the first one and each transfer the next, which keeps a waiting
        // driver going. It comes after the list is updated so that the new record is signalled
        // too.
        if (m.clock == kSimClockFree && (selection->selection & kSelectLocal)) {
            m.FreeRunningInterrupt(d);
        }
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL Ovx_CancelNotification(DeviceObject* device,
                                                        NotifyRecord* notify) {
    return Enter(kSimCancelNotify, device, [&](Model& m, int d) -> SimStatus {
        if (notify == nullptr) return kSimInvalidParameter;
        auto& list = m.BoardAt(d)->registrations;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& r) { return r.record == notify; });
        // Cancelling twice, or after the device was closed and opened again, ends here because the
        // record is no longer in the list.
        if (it == list.end()) return kSimNotRegistered;
        // Removed under the lock that interrupts are delivered under, so once this returns no
        // interrupt reads the record.
        list.erase(it);
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaChannelOpen(DeviceObject* device, std::uint8_t channel,
                                                       DmaProperties* properties) {
    return Enter(kSimDmaOpen, device, [&](Model& m, int d) -> SimStatus {
        if (channel > 1 || properties == nullptr) return kSimInvalidParameter;
        auto& ch = m.BoardAt(d)->dma[channel];
        // An open channel keeps its first properties; the second open changes nothing.
        if (ch.open) return kSimChannelBusy;
        ch.open = true;
        ch.properties = properties->word;
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaChannelClose(DeviceObject* device,
                                                        std::uint8_t channel) {
    return Enter(kSimDmaClose, device, [&](Model& m, int d) -> SimStatus {
        if (channel > 1) return kSimInvalidParameter;
        auto& ch = m.BoardAt(d)->dma[channel];
        if (!ch.open) return kSimChannelNotOpen;
        ch.open = false;
        // A transfer waiting on this channel wakes, sees it closed and returns kSimChannelNotOpen
        // without taking words.
        m.wordsArrived.notify_all();
        return kSimOk;
    });
}

OVX_IMPORT std::int32_t OVX_CALL PlxPci_DmaTransferUserBuffer(DeviceObject* device,
                                                              std::uint8_t channel,
                                                              DmaParams* params,
                                                              std::uint64_t timeoutMs) {
    // Takes the lock as well: the wait for the block releases it.
    const auto transfer = [&](Model& m, int d, std::unique_lock<std::mutex>& lock) -> SimStatus {
        if (params == nullptr || channel > 1) return kSimInvalidParameter;
        {
            Board& board = *m.BoardAt(d);
            board.lastDma.valid = 1;
            board.lastDma.channel = channel;
            board.lastDma.timeoutMs = timeoutMs;
            std::memcpy(board.lastDma.params, params, sizeof board.lastDma.params);
            if (!board.dma[channel].open) return kSimChannelNotOpen;
        }
        if (params->reserved != 0 || params->localAddress != reg::kInputData ||
            params->flags != 2 || params->byteCount % 4 != 0) {
            return kSimInvalidParameter;
        }
        const std::size_t words = params->byteCount / 4;
        if (words == 0) return kSimOk;
        // The record carries the address as an integer; on a 32-bit build only its low
        // half is the address.
        auto* destination =
            reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(params->destination));
        if (destination == nullptr) return kSimInvalidParameter;

        if (m.clock == kSimClockFree) {
            Board& board = *m.BoardAt(d);
            std::uint32_t chunk[1024];
            for (std::size_t done = 0; done < words;) {
                const std::size_t n = std::min(words - done, std::size(chunk));
                m.MakeWords(board, chunk, n);
                std::memcpy(destination + done * 4, chunk, n * 4);
                done += n;
            }
            board.delivered += words;
            m.DeliverDmaDone(d, channel);
            m.FreeRunningInterrupt(d);
            return kSimOk;
        }

        if (words > m.BoardAt(d)->fifo.size()) return kSimInvalidParameter;
        // Wait for the whole block with the lock released; the device may be closed, its
        // channel closed or the simulator reset meanwhile.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::min(timeoutMs, kLongestWaitMs));
        for (;;) {
            if (!m.IsOpenObject(device)) return kSimInvalidDevice;
            Board& board = *m.BoardAt(d);
            if (!board.dma[channel].open) return kSimChannelNotOpen;
            if (board.fifoCount >= words) break;
            board.wordsAwaited =
                board.wordsAwaited == 0 ? words : std::min(board.wordsAwaited, words);
            if (m.wordsArrived.wait_until(lock, deadline) == std::cv_status::timeout &&
                m.IsOpenObject(device) && m.BoardAt(d)->fifoCount < words) {
                return kSimTimeout;
            }
        }

        Board& board = *m.BoardAt(d);
        const std::size_t depth = board.fifo.size();
        const std::size_t first = std::min(words, depth - board.fifoHead);
        std::memcpy(destination, &board.fifo[board.fifoHead], first * 4);
        std::memcpy(destination + first * 4, board.fifo.data(), (words - first) * 4);
        board.fifoHead = (board.fifoHead + words) % depth;
        board.fifoCount -= words;
        board.delivered += words;
        m.DeliverDmaDone(d, channel);
        return kSimOk;
    };
    return Enter(kSimDmaTransfer, device, transfer);
}

}  // extern "C"
