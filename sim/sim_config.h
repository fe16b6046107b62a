// The simulator's configuration: the boards it offers, their power-on state and
// behaviour, and the clock. Read from TOML text (format in sim/README.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim_registers.h"
#include "tarsel_sim.h"

namespace tarsel::sim {

enum class SignalKind { Sine, Square, Triangle, Noise, Constant };

// One channel's test signal, in ADC counts (the 14-bit range is -8192..8191).
struct SignalConfig {
    SignalKind kind = SignalKind::Sine;
    double amplitude = 6000.0;
    double frequencyHz = 1000.0;
    double offset = 0.0;
    std::uint32_t seed = 1;  // noise only
};

enum class InitBusyMode { Polls, Milliseconds, Forever };

struct BoardConfig {
    std::uint8_t bus = 3;
    std::uint8_t slot = 0x0A;
    std::uint16_t vendorId = 0x10B5;
    std::uint16_t subsystemId = 0x3A21;
    // Register file at power-on and after a device reset, one word per 4-byte offset.
    std::vector<std::uint32_t> powerOn = std::vector<std::uint32_t>(reg::kWindowWords, 0);
    double externalClockHz = 100'000.0;  // rate when Configuration bit 4 is set
    std::uint32_t fifoDepthWords = 262'144;
    std::array<SignalConfig, reg::kMaxChannels> signals{};
    InitBusyMode initBusyMode = InitBusyMode::Polls;
    std::uint32_t initBusyCount = 3;  // polls or milliseconds
    bool autocalNever = false;
    std::uint32_t autocalMs = 50;
    bool autocalStatus = true;  // AutocalStatus at the end of a calibration
};

// A fault armed at every reset, as TarselSim_FailCall arms one: the function answers
// status on its nth call from the reset (every call when nth is 0), on the device given
// or on any (-1).
struct FaultConfig {
    int function = 0;
    std::int32_t status = 0;
    std::uint32_t nth = 1;
    int device = -1;
};

struct SimConfig {
    TarselSimClock clock = kSimClockRealTime;
    std::vector<BoardConfig> boards;
    std::vector<FaultConfig> faults;
};

// A board with the default power-on state: four channels of sine, square, triangle and
// noise at 100 kS/s each, threshold 0xFFF, input buffer disabled, range code 2.
BoardConfig DefaultBoard();
// One default board, real-time clock.
SimConfig DefaultConfig();

// Parses TOML text into config. On failure returns false, sets error (with the line
// where the problem is, when known) and leaves config alone.
bool ParseConfig(std::string_view text, SimConfig& config, std::string& error);

}  // namespace tarsel::sim
