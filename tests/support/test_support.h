// What every driver test shares: a fixture that starts each test on a fresh simulated
// board and a fresh driver, and small helpers for reading what the driver did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarsel_quenlo_lv.h"
#include "lv_host.h"
#include "tarsel_sim.h"

namespace tarsel::test {

// Replaces the simulator's configuration; fails the test on a parse error.
void ConfigureSim(const std::string& toml);

// A TOML text with one Tarsel board per subsystem ID given (bus 1, slots 1, 2, ...).
std::string BoardsToml(const std::vector<std::uint16_t>& subsystemIds);

// Every register write the simulator accepted for device, in order, as {offset, value}.
std::vector<std::pair<std::uint32_t, std::uint32_t>> WritesTo(int device);
// Every register access (read and write) of device, in order.
std::vector<TarselSimAccess> AccessesTo(int device);

// The process's id as text, for names in the shared temporary folder: the same test may
// run at once in other build folders (native, sanitizers, Wine) and other checkouts.
std::string ProcessTag();

// Back to the state at load: no log files, no acquisition, no board open or discovered.
void ResetDriver();
// Discovers the boards and opens boards 1..count; returns the number found.
std::int32_t OpenBoards(std::uint32_t count);

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace tarsel::test
