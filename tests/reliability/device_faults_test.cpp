// Every device-library function made to fail in every exported operation that calls it:
// the exact report, the result, and that the operation goes on as it should.
#include <algorithm>
#include <functional>
#include <string>

#include "../acquisition/streaming_fixture.h"
#include "platform/testing.h"
#include "report_check.h"

namespace tarsel::acquisition {
namespace {

constexpr std::int32_t kFault = 0x2A5;

struct FaultCase {
    const char* operation;
    int function;
    std::uint32_t nth;  // 0: every call fails
    // Runs the operation on board 1 (open, DMA channel 0 open, stepped clock) and returns
    // its result as a number.
    std::function<std::int64_t(ErrorCluster*)> run;
    const char* message;  // nullptr: the operation has no cluster and reports nothing
    std::int32_t code;
    std::int64_t result;
    // Further checks of what the operation still did.
    std::function<void()> check = [] {};
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.operation;
}

// Calls of a device function since the operation began.
std::uint64_t g_baseline[kSimFunctionCount];
std::uint64_t Calls(int function) {
    return TarselSim_CallCount(function) - g_baseline[function];
}

class DeviceFaultsTest : public StreamingTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaultsTest, ReportsTheStatusAndGoesOn) {
    const FaultCase& c = GetParam();
    Start(1023, 1, "autocal_ms = 1\n");
    TarselSim_PushWords(0, 4096);
    for (int f = 0; f < kSimFunctionCount; ++f) g_baseline[f] = TarselSim_CallCount(f);
    TarselSim_FailCall(c.function, kFault, c.nth, -1);
    const std::int64_t result = c.run(cluster);
    test::ExpectReport(cluster, c.message, c.code);
    EXPECT_EQ(result, c.result);
    c.check();
}

std::uint32_t g_words[4096];

void FillStale(std::uint32_t* words, std::size_t count) {
    std::fill(words, words + count, 0xDEADBEEFu);
}

void ExpectZeros(const std::uint32_t* words, std::size_t count) {
    EXPECT_EQ(std::count(words, words + count, 0u), static_cast<std::ptrdiff_t>(count));
}

// A calibration needs the board's time to run.
std::int64_t Calibrate(ErrorCluster* cluster) {
    TarselSim_SetClock(kSimClockRealTime);
    return Tarsel_Autocal(1, cluster);
}

const FaultCase kCases[] = {
    {"FindBoards", kSimDeviceFind, 0,
     [](ErrorCluster*) {
         char text[64];
         const std::int32_t found = Tarsel_FindBoards(text);
         EXPECT_STREQ(text, "No Devices Available\n");
         return std::int64_t{found};
     },
     nullptr, 0, 0},
    {"Get_Handle", kSimDeviceOpen, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Get_Handle(c, 1)}; }, "Get Handle ", kFault,
     -1},
    {"Close_Handle", kSimDeviceClose, 0,
     [](ErrorCluster* c) {
         EXPECT_EQ(Tarsel_Setup_Interrupts(1, 0, 1, c), 0);
         Tarsel_Close_Handle(1, c);
         return std::int64_t{0};
     },
     "Close Handle ", kFault, 0,
     [] {
         // The acquisition ended all the same.
         EXPECT_EQ(state.dmaTarget, nullptr);
         EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
     }},
    {"Reset_Device", kSimDeviceReset, 0,
     [](ErrorCluster*) { return std::int64_t{Tarsel_Reset_Device(1)}; }, nullptr, 0, kFault},
    {"Read_Local32", kSimBarRead, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Read_Local32(1, c, 0x28)}; }, "Read Local32 ",
     kFault, 0},
    {"Write_Local32", kSimBarWrite, 0,
     [](ErrorCluster* c) {
         Tarsel_Write_Local32(1, c, 0x28, 1);
         return std::int64_t{0};
     },
     "Write Local32 ", kFault, 0},
    {"Initialize read", kSimBarRead, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Initialize(1, c)}; },
     // A poll that cannot read counts as busy: all fifty polls run and the result says busy.
     "Read Local32 ", kFault, 0x20, [] { EXPECT_EQ(Calls(kSimBarRead), 50u); }},
    {"Initialize write", kSimBarWrite, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Initialize(1, c) & 0x20}; }, "Write Local32 ",
     kFault, 0, [] { EXPECT_GE(Calls(kSimBarRead), 1u); }},
    {"Set_Input_Mode read", kSimBarRead, 0,
     [](ErrorCluster* c) {
         Tarsel_Set_Input_Mode(1, c, 2);
         return std::int64_t{0};
     },
     "Read Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimBarWrite), 1u); }},
    {"Clear_Input_Buffer write", kSimBarWrite, 0,
     [](ErrorCluster* c) {
         Tarsel_Clear_Input_Buffer(1, c);
         return std::int64_t{0};
     },
     "Write Local32 ", kFault, 0},
    {"Enable_Input_Buffer read", kSimBarRead, 0,
     [](ErrorCluster* c) {
         Tarsel_Enable_Input_Buffer(1, c);
         return std::int64_t{0};
     },
     "Read Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimBarWrite), 1u); }},
    {"Disable_Input_Buffer write", kSimBarWrite, 0,
     [](ErrorCluster* c) {
         Tarsel_Disable_Input_Buffer(1, c);
         return std::int64_t{0};
     },
     "Write Local32 ", kFault, 0},
    {"Dma_DataMode", kSimBarRead, 0,
     [](ErrorCluster*) {
         Tarsel_Dma_DataMode(1, 1);
         return std::int64_t{0};
     },
     nullptr, 0, 0, [] { EXPECT_EQ(Calls(kSimBarWrite), 1u); }},
    {"EnableInterrupt library", kSimInterruptEnable, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_EnableInterrupt(1, 0x3, 0, c)}; },
     "Enable Interrupt ", kFault, 0x3},
    {"EnableInterrupt read-back", kSimBarRead, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_EnableInterrupt(1, 0x3, 0, c)}; },
     "Read Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimInterruptEnable), 1u); }},
    {"EnableInterrupt write", kSimBarWrite, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_EnableInterrupt(1, 0x3, 0, c)}; },
     "Write Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimInterruptEnable), 1u); }},
    {"DisableInterrupt library", kSimInterruptDisable, 0,
     [](ErrorCluster* c) {
         Tarsel_DisableInterrupt(1, 0xFFFFFFFF, 0, c);
         return std::int64_t{0};
     },
     "Disable Interrupt ", kFault, 0},
    {"DisableInterrupt DMA", kSimInterruptDisable, 0,
     [](ErrorCluster* c) {
         Tarsel_DisableInterrupt(1, 1, 1, c);
         return std::int64_t{0};
     },
     "Disable Interrupt ", kFault, 0},
    {"DisableInterrupt read", kSimBarRead, 0,
     [](ErrorCluster* c) {
         Tarsel_DisableInterrupt(1, 0x1, 0, c);
         return std::int64_t{0};
     },
     // The failed read gave 0, so nothing is left and the bridge's source goes off too.
     "Read Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimInterruptDisable), 1u); }},
    {"CheckInterruptStatus read", kSimBarRead, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_CheckInterruptStatus(1, 0xFFFFFFFF, c)}; },
     "Read Local32 ", kFault, 0, [] { EXPECT_EQ(Calls(kSimBarWrite), 0u); }},
    {"CheckInterruptStatus write", kSimBarWrite, 0,
     [](ErrorCluster* c) {
         TarselSim_PokeRegister(0, 0x04, 0x00010000);
         return std::int64_t{Tarsel_CheckInterruptStatus(1, 0xFFFFFFFF, c)};
     },
     "Write Local32 ", kFault, 0x00010000},
    {"Autocal enable", kSimInterruptEnable, 0,
     [](ErrorCluster* c) {
         // With the bridge's sources off the end of the calibration never arrives.
         platform::testing::SetWaitCapMs(50);
         return std::int64_t{Tarsel_Autocal(1, c)};
     },
     "Enable Interrupt ", kFault, 170, [] { EXPECT_EQ(TarselSim_RegistrationCount(0), 0); }},
    {"Autocal cancel", kSimCancelNotify, 0, Calibrate, "Register Intr Cancel ", kFault, 1},
    {"Autocal start read", kSimBarRead, 2, Calibrate,
     // The start still went out, computed from the 0 the read gave; the calibration runs.
     "Read Local32 ", kFault, 1},
    {"Setup enable", kSimInterruptEnable, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Setup_Interrupts(1, 0, 1, c)}; },
     "Enable Interrupt ", kFault, 1, [] { EXPECT_EQ(state.primaryEvent, platform::kNoEvent); }},
    {"Setup register", kSimRegisterNotify, 0,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Setup_Interrupts(1, 0, 1, c)}; },
     "Register Intr Notify ", kFault, 1},
    {"Setup read", kSimBarRead, 2,
     [](ErrorCluster* c) { return std::int64_t{Tarsel_Setup_Interrupts(1, 0, 1, c)}; },
     "Read Local32 ", kFault, 1, [] { EXPECT_EQ(state.dmaTarget, nullptr); }},
    {"Open_DMA_Channel", kSimDmaOpen, 0,
     [](ErrorCluster* c) {
         Tarsel_Open_DMA_Channel(1, 1, 0, c);
         return std::int64_t{0};
     },
     "Open DMA ", kFault, 0},
    {"DMA_FROM_Buffer", kSimDmaTransfer, 0,
     [](ErrorCluster* c) {
         FillStale(g_words, 64);
         return std::int64_t{Tarsel_DMA_FROM_Buffer(1, 0, 64, g_words, c)};
     },
     // What was in the caller's memory before is not passed off as this block.
     "DMA Transfer ", kFault, 0, [] { ExpectZeros(g_words, 64); }},
    {"Wait_And_Transfer", kSimDmaTransfer, 0,
     [](ErrorCluster* c) {
         TarselSim_ClearFaults();
         EXPECT_EQ(Tarsel_Setup_Interrupts(1, 0, 1, c), 0);
         // Words of an earlier round where this block goes, in the half and in the caller's.
         FillStale(state.handOver.halfA.load(), 1024);
         FillStale(g_words, 1024);
         TarselSim_FailCall(kSimDmaTransfer, kFault, 0, -1);
         TarselSim_FireSource(0, 0);
         return std::int64_t{Tarsel_Wait_And_Transfer(1, 0, 0, 0, 1024, 0, g_words, c)};
     },
     // The block counts as moved, and it holds zeros in the half and in the caller's copy.
     "DMA Transfer ", kFault, 1024,
     [] {
         EXPECT_EQ(state.fill, 1024u);
         ExpectZeros(state.handOver.halfA.load(), 1024);
         ExpectZeros(g_words, 1024);
     }},
    {"Close_DMA_Channel", kSimDmaClose, 0,
     [](ErrorCluster* c) {
         Tarsel_Close_DMA_Channel(1, 0, c);
         return std::int64_t{0};
     },
     "DMA Close ", kFault, 0},
};

INSTANTIATE_TEST_SUITE_P(EveryCall, DeviceFaultsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             std::string name;
                             for (const char* p = param.param.operation; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
                             }
                             return name;
                         });

// The platform's own faults: events, threads and memory.
class PlatformFaultsTest : public StreamingTest {};

TEST_F(PlatformFaultsTest, EachReportsAndLeavesNothingBehind) {
    Start(1023);
    platform::testing::FailEventCreations(1);
    EXPECT_EQ(Tarsel_Autocal(1, cluster), 85);
    EXPECT_EQ(cluster.message(), "Autocal ");
    platform::testing::FailEventCreations(1);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Create Event ");
    cluster.clear();
    platform::testing::FailAllocations(3);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Mem Allocation ");
    EXPECT_EQ(state.handOver.halfA.load(), nullptr);
    cluster.clear();
    EXPECT_EQ(SetUpAcquisition(), 0);
    // The open's file-system calls run on a thread of their own, which passes.
    platform::testing::FailThreadStarts(1, 1);
    EXPECT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 0);
    EXPECT_EQ(cluster.message(), "Open Log File - Create Thread ");
    EXPECT_EQ(LogFileCount(), 0);
}

}  // namespace
}  // namespace tarsel::acquisition
