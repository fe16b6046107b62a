// A stepped-clock simulated board set up for streaming, with helpers that make one
// interrupt's worth of words arrive and wait for the writer.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "common/little_endian.h"
#include "common/register_map.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "stream_check.h"
#include "test_support.h"

namespace tarsel::acquisition {

// The null device: everything written to it is taken and dropped.
#if defined(_WIN32)
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

// Waits for a condition with a generous bound; false when it never came.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A stop waits only a bounded time for the disk and leaves a writer still inside a write to
// finish the files itself; before a test reads a file after a stop, that writer has ended
// (unless the test holds the disk on purpose). A busy disk makes this take longer, never
// fail.
inline void WaitForLingeringWriter() {
    if (acquisition::state.handOver.writerRun.load() != 0) return;
    WaitUntil(
        [] {
            return platform::testing::HeldFileWrites() != 0 ||
                   acquisition::state.writerCounts.writersEnded.load() ==
                       acquisition::state.writerCounts.writersStarted.load();
        },
        120);
}

inline std::vector<std::uint32_t> ReadWords(const std::string& path, std::size_t skipBytes) {
    WaitForLingeringWriter();
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(skipBytes));
    std::vector<std::uint32_t> words;
    std::uint32_t word = 0;
    while (in.read(reinterpret_cast<char*>(&word), sizeof word)) words.push_back(word);
    return words;
}

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
    WaitForLingeringWriter();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header of the last setup, as the log files carry it.
inline std::vector<unsigned char> SetupHeaderBytes() {
    std::vector<unsigned char> bytes(kStreamHeaderBytes, 0);
    EncodeStreamHeader(*acquisition::state.header, bytes.data());
    return bytes;
}

// What a log file must hold: its header, then words[first, end) as little-endian words.
inline std::vector<unsigned char> LogBytes(const std::vector<unsigned char>& header,
                                           const std::vector<std::uint32_t>& words,
                                           std::size_t first, std::size_t end) {
    std::vector<unsigned char> bytes(header);
    for (std::size_t i = first; i < end; ++i) {
        bytes.resize(bytes.size() + 4);
        le::StoreLE32(&bytes[bytes.size() - 4], words[i]);
    }
    return bytes;
}

inline std::uintmax_t FileSize(const std::string& path) {
    WaitForLingeringWriter();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uintmax_t>(in.tellg()) : 0;
}

// Named by process too, so that test programs run side by side never share a file.
inline std::string TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path().string() + "/tarsel-test-" + test::ProcessTag() +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
}

class StreamingTest : public test::DriverTest {
protected:
    // A small staging queue, so that tests neither take 192 MiB each nor need long
    // streams to fill it; tests of the queue's own size set it back.
    void SetUp() override {
        test::DriverTest::SetUp();
        state.testing.queueSlotBytes = 1u << 20;
        state.testing.queueSlots = 8;
    }
    // The files a test made with File() go once the driver has let go of them.
    void TearDown() override {
        test::DriverTest::TearDown();
        for (const std::string& path : made) std::remove(path.c_str());
    }
    std::string File(const std::string& name) {
        made.push_back(TempPath(name));
        return made.back();
    }
    // One or two boards of the given threshold, four channels each, stepped clock.
    void Start(std::uint32_t threshold, int boards = 1, const std::string& extra = "") {
        std::string toml = "clock = \"stepped\"\n";
        for (int b = 0; b < boards; ++b) {
            toml += "[[board]]\nslot = " + std::to_string(b + 1) +
                    "\nbuffer_threshold = " + std::to_string(threshold) + "\n" + extra;
        }
        test::ConfigureSim(toml);
        boardCount = boards;
        test::OpenBoards(static_cast<std::uint32_t>(boards));
        for (std::uint32_t board = 1; board <= static_cast<std::uint32_t>(boards); ++board) {
            Tarsel_Enable_Input_Buffer(board, cluster);
            Tarsel_Open_DMA_Channel(board, 0, 0, cluster);
        }
        ASSERT_FALSE(cluster.status()) << cluster.message();
    }
    std::int32_t SetUpAcquisition() {
        return Tarsel_Setup_Interrupts(1, boardCount == 2 ? 2 : 0, 0x0001, cluster);
    }
    // Makes words arrive on every board and raises its buffer interrupt.
    void Arrive(std::uint64_t words) {
        for (int device = 0; device < boardCount; ++device) {
            TarselSim_PushWords(device, words);
            TarselSim_FireSource(device, 0);
        }
    }
    std::uint32_t Transfer(std::uint32_t countA, std::uint32_t countB = 0) {
        block.assign(static_cast<std::size_t>(countA) + countB, 0xFFFFFFFF);
        return Tarsel_Wait_And_Transfer(1, boardCount == 2 ? 2 : 0, 0, 0, countA, countB,
                                        block.data(), cluster);
    }
    // One interrupt and one transfer of count words per board.
    std::uint32_t Step(std::uint32_t count) {
        Arrive(count);
        return Transfer(count, boardCount == 2 ? count : 0);
    }

    int boardCount = 1;
    std::vector<std::string> made;
    lvhost::Cluster cluster;
    std::vector<std::uint32_t> block;
};

}  // namespace tarsel::acquisition
