/*
 * Each test is bracketed by the same two resets, so it neither inherits nor leaves driver or
 * simulator state. In between, a test describes its boards as TOML, opens them through the
 * driver's exported calls and reads back the register accesses that the simulator logged.
 */
#include "test_support.h"

#include <cstdio>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "driver_reset.h"
#include "platform/platform.h"
#include "platform/testing.h"

namespace tarsel::test {

void ConfigureSim(const std::string& toml) {
    char error[512] = {};
    ASSERT_EQ(TarselSim_Configure(toml.c_str(), error, sizeof error), 0) << error;
}

std::string BoardsToml(const std::vector<std::uint16_t>& subsystemIds) {
    std::string toml;
    int slot = 1;
    for (const std::uint16_t id : subsystemIds) {
        char entry[160];
        // An ID of 0x12 as the first entry gives slot = 1 and subsystem = 0x0012.
        std::snprintf(entry, sizeof entry,
                      "[[board]]\nbus = 1\nslot = %d\nvendor = 0x10B5\nsubsystem = 0x%04X\n\n",
                      slot++, static_cast<unsigned>(id));
        toml += entry;
    }
    return toml;
}

std::vector<TarselSimAccess> AccessesTo(int device) {
    std::vector<TarselSimAccess> found;
    const std::size_t size = TarselSim_AccessLogSize();
    for (std::size_t i = 0; i < size; ++i) {
        TarselSimAccess entry{};
        if (TarselSim_AccessLogEntry(i, &entry) == 0 && entry.device == device) {
            found.push_back(entry);
        }
    }
    return found;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> WritesTo(int device) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const TarselSimAccess& access : AccessesTo(device)) {
        if (access.isWrite != 0) writes.emplace_back(access.offset, access.value);
    }
    return writes;
}

std::string ProcessTag() {
#if defined(_WIN32)
    return std::to_string(_getpid());
#else
    return std::to_string(getpid());
#endif
}

// Faults are disarmed first, so that none armed by a test strikes the closes and the wait in
// ResetDriverState.
void ResetDriver() {
    platform::testing::ResetFaults();
    ResetDriverState();
}

// One cluster goes through all the calls and is checked once at the end. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::int32_t OpenBoards(std::uint32_t count) {
    char text[1024];
    const std::int32_t found = Tarsel_FindBoards(text);
    lvhost::Cluster cluster;
    for (std::uint32_t board = 1; board <= count; ++board) {
        EXPECT_EQ(Tarsel_Get_Handle(cluster, static_cast<std::int32_t>(board)), found);
    }
    EXPECT_FALSE(cluster.status()) << cluster.message();
    return found;
}

void DriverTest::SetUp() {
    ResetDriver();
    TarselSim_Reset();
}

void DriverTest::TearDown() {
    ResetDriver();
    TarselSim_Reset();
}

}  // namespace tarsel::test
