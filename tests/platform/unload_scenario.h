// The host unloads the driver library while its disk writer runs, as LabVIEW does when a
// VI stopped with the abort button leaves memory: the calls a host resolves at run time,
// a stepped simulated board streaming into a log file, and the check of what the file got.
// Shared by the Linux (dlopen) and Windows (LoadLibrary) programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lv_host.h"
#include "stream_check.h"
#include "tarsel_quenlo_lv.h"
#include "tarsel_sim.h"

namespace tarsel::unload {

// Words per interrupt at the threshold below, which is one half of the double buffer.
inline constexpr std::uint32_t kThreshold = 1023;
inline constexpr std::uint32_t kHalfWords = 4 * (kThreshold + 1);
inline constexpr unsigned kChannels = 4;
inline constexpr std::uint64_t kHeaderBytes = 40;

struct DriverCalls {
    decltype(&Tarsel_FindBoards) findBoards = nullptr;
    decltype(&Tarsel_Get_Handle) getHandle = nullptr;
    decltype(&Tarsel_Enable_Input_Buffer) enableBuffer = nullptr;
    decltype(&Tarsel_Open_DMA_Channel) openDma = nullptr;
    decltype(&Tarsel_Setup_Interrupts) setup = nullptr;
    decltype(&Tarsel_Open_Log_File) openLog = nullptr;
    decltype(&Tarsel_Wait_And_Transfer) transfer = nullptr;
    decltype(&Tarsel_Close_Log_File) closeLog = nullptr;
};

// Resolves every call through `lookup` (dlsym or GetProcAddress on the loaded library).
inline bool Resolve(DriverCalls& calls, const std::function<void*(const char*)>& lookup) {
    const auto take = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(lookup(name));
        return call != nullptr;
    };
    return take(calls.findBoards, "Tarsel_FindBoards") &&
           take(calls.getHandle, "Tarsel_Get_Handle") &&
           take(calls.enableBuffer, "Tarsel_Enable_Input_Buffer") &&
           take(calls.openDma, "Tarsel_Open_DMA_Channel") &&
           take(calls.setup, "Tarsel_Setup_Interrupts") &&
           take(calls.openLog, "Tarsel_Open_Log_File") &&
           take(calls.transfer, "Tarsel_Wait_And_Transfer") &&
           take(calls.closeLog, "Tarsel_Close_Log_File");
}

inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::uint64_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uint64_t>(in.tellg()) : 0;
}

// The writer has put at least the stream's first `bytes` into the file (it may keep the
// last, partial block of a direct file until more comes or the file is closed).
inline bool FileReaches(const std::string& path, std::uint64_t bytes) {
    return WaitUntil([&] { return FileSize(path) >= bytes; });
}

// Bytes of the stream that are surely in the file once the writer has written `halves`
// halves: all but the header's share of the last block, which a direct file may keep back.
inline std::uint64_t WrittenBytes(int halves) {
    return std::uint64_t{4} * kHalfWords * halves;
}

// Board 1 of a stepped simulated board, set up for streaming, logging into `path`; then
// `halves` halves delivered and handed over to the writer, each but the last once the
// writer has written the one before (the test is about the unload, not about a slow disk).
inline void StartLogging(const DriverCalls& calls, const std::string& path, int halves) {
    char error[512] = {};
    const std::string toml = "clock = \"stepped\"\n[[board]]\nslot = 1\nbuffer_threshold = " +
                             std::to_string(kThreshold) + "\n";
    ASSERT_EQ(TarselSim_Configure(toml.c_str(), error, sizeof error), 0) << error;
    char listing[4096] = {};
    ASSERT_EQ(calls.findBoards(listing), 1);
    lvhost::Cluster cluster;
    ASSERT_EQ(calls.getHandle(cluster, 1), 1) << cluster.message();
    calls.enableBuffer(1, cluster);
    calls.openDma(1, 0, 0, cluster);
    ASSERT_EQ(calls.setup(1, 0, 0x0001, cluster), 0) << cluster.message();
    ASSERT_EQ(calls.openLog(path.c_str(), cluster), 1) << cluster.message();
    std::vector<std::uint32_t> block(kHalfWords);
    for (int half = 0; half < halves; ++half) {
        TarselSim_PushWords(0, kHalfWords);
        TarselSim_FireSource(0, 0);
        ASSERT_EQ(calls.transfer(1, 0, 0, 0, kHalfWords, 0, block.data(), cluster), kHalfWords)
            << cluster.message();
        if (half + 1 < halves) {
            ASSERT_TRUE(FileReaches(path, WrittenBytes(half + 1)));
        }
    }
    ASSERT_FALSE(cluster.status()) << cluster.message();
}

// The file is the header and exactly `halves` halves of frames counted from 0, in order.
inline void ExpectHalvesInFile(const std::string& path, int halves) {
    EXPECT_EQ(FileSize(path), kHeaderBytes + std::uint64_t{4} * kHalfWords * halves);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kHeaderBytes));
    std::vector<std::uint32_t> words(static_cast<std::size_t>(kHalfWords) * halves);
    in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    ASSERT_TRUE(in) << "the file is shorter than " << halves << " halves";
    stream::FrameChecker checker(kChannels);
    checker.Feed(words.data(), words.size());
    EXPECT_TRUE(checker.ok()) << checker.firstFault();
    EXPECT_EQ(checker.firstFrame(), 0u);
    EXPECT_EQ(checker.frames(), words.size() / kChannels);
}

}  // namespace tarsel::unload
