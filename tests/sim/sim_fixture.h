// Shared fixture of the simulator's own tests: a stepped-clock configuration with two
// Tarsel boards and one foreign device, and thin helpers over the device functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/ovx_api.h"
#include "platform/platform.h"
#include "tarsel_sim.h"

namespace simtest {

// Device 0 and 2: Tarsel boards at 100 kS/s per channel, an interrupt every 4 words and a
// 64-word FIFO. Device 0 carries constant signals, so that every sample word is known.
// Device 1: a device of another maker.
inline const char* const kBaseConfig = R"(
clock = "stepped"

[[board]]
bus = 3
slot = 0x0A
buffer_threshold = 0
fifo_depth = 64
init_busy_polls = 3
autocal_ms = 20
signals = [
  { kind = "constant", offset = 100 },
  { kind = "constant", offset = -1 },
  { kind = "constant", offset = 8191 },
  { kind = "constant", offset = -8192 },
]

[[board]]
bus = 5
slot = 0x01
vendor = 0x8086
subsystem = 0x1234

[[board]]
bus = 3
slot = 0x0B
subsystem = 0x3A22
buffer_threshold = 0
fifo_depth = 64
)";

// The word device 0 makes for channel c of frame f.
inline std::uint32_t ConstantWord(std::uint32_t frame, int channel) {
    static const std::int16_t kLevels[4] = {100, -1, 8191, -8192};
    return ((frame & 0xFFFF) << 16) | static_cast<std::uint16_t>(kLevels[channel]);
}

inline constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { Configure(kBaseConfig); }

    void TearDown() override {
        // Reset first: it drops every registration, so no event is signalled once closed.
        TarselSim_Reset();
        for (auto event : events_) tarsel::platform::CloseEvent(event);
    }

    static void Configure(const std::string& toml) {
        char error[512] = {};
        ASSERT_EQ(TarselSim_Configure(toml.c_str(), error, sizeof error), 0) << error;
    }

    static DeviceKey FindKey(int device) {
        DeviceKey key;
        std::memset(&key, 0xFF, sizeof key);
        EXPECT_EQ(PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(device)), kSimOk);
        return key;
    }

    static DeviceObject Open(int device) {
        DeviceKey key = FindKey(device);
        DeviceObject object{};
        EXPECT_EQ(PlxPci_DeviceOpen(&key, &object), kSimOk);
        return object;
    }

    static std::int32_t ReadStatus(DeviceObject& object, std::uint32_t offset,
                                   std::uint32_t& value) {
        return PlxPci_PciBarSpaceRead(&object, 2, offset, &value, 4, 2, 0);
    }
    static std::int32_t WriteStatus(DeviceObject& object, std::uint32_t offset,
                                    std::uint32_t value) {
        return PlxPci_PciBarSpaceWrite(&object, 2, offset, &value, 4, 2, 0);
    }
    static std::uint32_t Read(DeviceObject& object, std::uint32_t offset) {
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(ReadStatus(object, offset, value), kSimOk) << "offset " << offset;
        return value;
    }
    static void Write(DeviceObject& object, std::uint32_t offset, std::uint32_t value) {
        EXPECT_EQ(WriteStatus(object, offset, value), kSimOk) << "offset " << offset;
    }

    static void SwitchGates(DeviceObject& object, std::uint32_t selection, bool on) {
        InterruptSelection s{0, selection, 0};
        EXPECT_EQ(on ? PlxPci_InterruptEnable(&object, &s) : PlxPci_InterruptDisable(&object, &s),
                  kSimOk);
    }

    // An auto-reset event of the platform layer, closed after the test.
    tarsel::platform::Event NewEvent() {
        const auto event = tarsel::platform::CreateAutoResetEvent();
        EXPECT_NE(event, tarsel::platform::kNoEvent);
        events_.push_back(event);
        return event;
    }
    static void SetEvent(NotifyRecord& record, tarsel::platform::Event event) {
        __atomic_store_n(&record.event, static_cast<std::int64_t>(event), __ATOMIC_RELEASE);
    }
    static std::int32_t Register(DeviceObject& object, NotifyRecord& record,
                                 std::uint32_t selection) {
        InterruptSelection s{0, selection, 0};
        return Ovx_RegisterForNotification(&object, &s, &record);
    }
    // Consumes the event's signal if it has one; never waits.
    static bool Signalled(tarsel::platform::Event event) {
        return tarsel::platform::WaitEvent(event, 0) == tarsel::platform::kWaitFirst;
    }

    static DmaParams Params(std::vector<std::uint32_t>& destination, std::uint32_t words) {
        destination.assign(words, 0xAAAAAAAA);
        DmaParams p{};
        p.destination = reinterpret_cast<std::uintptr_t>(destination.data());
        p.localAddress = 8;
        p.byteCount = words * 4;
        p.flags = 2;
        return p;
    }
    static std::int32_t Dma(DeviceObject& object, std::uint8_t channel,
                            std::vector<std::uint32_t>& destination, std::uint32_t words,
                            std::uint64_t timeoutMs = 0) {
        DmaParams p = Params(destination, words);
        return PlxPci_DmaTransferUserBuffer(&object, channel, &p, timeoutMs);
    }
    static void OpenChannel(DeviceObject& object, std::uint8_t channel) {
        DmaProperties properties{0x00006013};
        ASSERT_EQ(PlxPci_DmaChannelOpen(&object, channel, &properties), kSimOk);
    }
    // Clears BufferDisable: the board starts filling its FIFO.
    static void EnableBuffer(DeviceObject& object) {
        Write(object, 0x0C, Read(object, 0x0C) & ~(1u << 20));
    }

private:
    std::vector<tarsel::platform::Event> events_;
};

}  // namespace simtest
