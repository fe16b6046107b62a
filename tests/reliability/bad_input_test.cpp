// Bad input from a caller: handles with no board behind them, null pointers, and clusters
// that are missing. Each gets a clear report or the documented result, and no crash.
#include <functional>
#include <string>

#include "../acquisition/streaming_fixture.h"
#include "platform/testing.h"

namespace tarsel::acquisition {
namespace {

// Passes wrong handles, null pointers, odd counts and unusable paths to the driver's exported
// calls, and checks return values, the error cluster and the simulated board's state. The table
// below wraps calls in lambdas that fix the other arguments, so that only handle and cluster vary.
// Three tests loop over that table, and the other two call the driver directly. Every test begins
// with Start, which has to come before the driver calls.
struct Call {
    const char* name;
    std::function<void(std::uint32_t handle, ErrorCluster* cluster)> run;
};

// Target of the transfers, as large as the 64 words they ask for at most. Its contents are not
// checked.
std::uint32_t g_words[64];

// Every exported operation that takes a board handle.
const Call kHandleCalls[] = {
    {"Close_Handle", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Close_Handle(h, c); }},
    {"Read_Local32", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Read_Local32(h, c, 0); }},
    {"Write_Local32", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Write_Local32(h, c, 0, 1); }},
    {"Initialize", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Initialize(h, c); }},
    {"Set_Input_Mode", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Set_Input_Mode(h, c, 1); }},
    {"Clear_Input_Buffer",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Clear_Input_Buffer(h, c); }},
    {"Enable_Input_Buffer",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Enable_Input_Buffer(h, c); }},
    {"Disable_Input_Buffer",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Disable_Input_Buffer(h, c); }},
    {"Autocal", [](std::uint32_t h, ErrorCluster* c) { Tarsel_Autocal(h, c); }},
    {"EnableInterrupt",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_EnableInterrupt(h, 1, 0, c); }},
    {"DisableInterrupt",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_DisableInterrupt(h, 1, 0, c); }},
    {"CheckInterruptStatus",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_CheckInterruptStatus(h, ~0u, c); }},
    {"Open_DMA_Channel",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Open_DMA_Channel(h, 0, 0, c); }},
    {"DMA_FROM_Buffer",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_DMA_FROM_Buffer(h, 0, 64, g_words, c); }},
    {"Close_DMA_Channel",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Close_DMA_Channel(h, 0, c); }},
    {"Setup_Interrupts",
     [](std::uint32_t h, ErrorCluster* c) { Tarsel_Setup_Interrupts(h, 0, 1, c); }},
};

class BadInputTest : public StreamingTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so nothing it does can undo the cap set after it.
        StreamingTest::SetUp();
        // The wait of a calibration on a board that answers nothing is cut short.
        platform::testing::SetWaitCapMs(20);
    }
};

TEST_F(BadInputTest, HandlesOutsideOneToTenAreRefusedWithoutReachingTheLibrary) {
    Start(1023);
    for (const std::uint32_t handle : {0u, 11u, 0xFFFFFFFFu}) {
        for (const Call& call : kHandleCalls) {
            // The signed cast makes 0xFFFFFFFF read as -1 in a failure message.
            SCOPED_TRACE(std::string(call.name) + " on handle " +
                         std::to_string(static_cast<std::int32_t>(handle)));
            // A new cluster for each call, so an error left by the previous call cannot pass for
            // this one's.
            lvhost::Cluster local;
            std::uint64_t before = 0;
            // Summing the counters of all simulated functions catches a call to any of them. The
            // two runs below, with and without a cluster, must leave the sum unchanged.
            for (int f = 0; f < kSimFunctionCount; ++f) before += TarselSim_CallCount(f);
            call.run(handle, local);
            call.run(handle, nullptr);
            std::uint64_t after = 0;
            for (int f = 0; f < kSimFunctionCount; ++f) after += TarselSim_CallCount(f);
            EXPECT_EQ(after, before);
            EXPECT_EQ(local.message(), "Invalid Board Number ");
            EXPECT_EQ(local.code(), -1);
        }
    }
    // These two take no cluster, so the return value is the only report.
    EXPECT_EQ(Tarsel_Reset_Device(0), -1);
    EXPECT_EQ(Tarsel_Wait_For_Interrupt(-1, 11), 0);
}

TEST_F(BadInputTest, ABoardNumberNeverOpenedGetsTheLibrarysAnswer) {
    Start(1023);
    for (const Call& call : kHandleCalls) {
        SCOPED_TRACE(call.name);
        lvhost::Cluster local;
        // Handle 7 is inside one to ten, so it passes the range check that stops 11, and the error
        // code is the simulated library's own.
        call.run(7, cluster);
        call.run(7, nullptr);
        EXPECT_EQ(cluster.code(), kSimInvalidDevice) << cluster.message();
    }
}

TEST_F(BadInputTest, MissingClustersAndPointersNeverCrash) {
    Start(1023);
    // The count of boards is returned even when there is nowhere to put the listing.
    EXPECT_EQ(Tarsel_FindBoards(nullptr), 1);
    EXPECT_EQ(Tarsel_Get_Handle(nullptr, 1), 1);
    EXPECT_EQ(Tarsel_Get_Handle(nullptr, 0), -1);
    TarselSim_PushWords(0, 64);
    for (const Call& call : kHandleCalls) {
        // Close_Handle is held back because the rest of the test still needs board 1; it gets its
        // null cluster at the end.
        if (std::string(call.name) != "Close_Handle") call.run(1, nullptr);
    }
    // The table's Disable_Input_Buffer ran after its enable, so the buffer is switched on again
    // before words arrive.
    Tarsel_Enable_Input_Buffer(1, nullptr);
    EXPECT_EQ(Tarsel_Setup_Interrupts(1, 0, 1, nullptr), 0);
    EXPECT_EQ(Tarsel_Open_Log_File(nullptr, nullptr), 0);
    EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, 16, nullptr, nullptr), 0u);
    Arrive(64);
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, 64, 0, nullptr, nullptr), 0u);
    TarselSim_FireSource(0, 0);
    // No words are pushed between the two transfers: the one without a destination returned 0, and
    // after a second interrupt all 64 are still delivered.
    EXPECT_EQ(Tarsel_Wait_And_Transfer(1, 0, 0, 0, 64, 0, g_words, nullptr), 64u);
    // A setup whose registration fails without a cluster still fails.
    TarselSim_FailCall(kSimRegisterNotify, 0x2A6, 1, -1);
    // Here 0 is success and 1 failure, so the return value tells the caller what the absent
    // cluster cannot.
    EXPECT_EQ(Tarsel_Setup_Interrupts(1, 0, 1, nullptr), 1);
    EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
    // A missing source handle still gets status and code.
    ErrorCluster bare{};
    // Value-initialisation leaves the source handle null, and 12 is out of range, so the error
    // path runs with no place for its text.
    Tarsel_Get_Handle(&bare, 12);
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.code, -1);
    EXPECT_EQ(SetLVRTModule(nullptr), nullptr);
    Tarsel_Close_Handle(1, nullptr);
    // Handle 1 is the simulator's board 0: handles count from one, the simulator from zero.
    EXPECT_FALSE(TarselSim_IsOpen(0));
}

TEST_F(BadInputTest, CountsAndChannelsOutOfRangeAreRefusedOrFolded) {
    Start(1023);
    // The large counts are chosen for their size in bytes. At four bytes a word, 1u << 30 words
    // make 2^32 bytes, which wraps to 0 in 32 bits, and 0xFFFFFFFF words wrap to 0xFFFFFFFC. A
    // count of 0 is no error: it moves nothing and leaves the message empty.
    struct Case {
        std::uint32_t count;
        std::uint32_t expected;
        const char* message;  // nullptr: no report
    } const cases[] = {
        {0, 0, nullptr},
        {1u << 30, 0, "DMA Transfer "},
        {0xFFFFFFFFu, 0, "DMA Transfer "},
    };
    for (const Case& c : cases) {
        lvhost::Cluster local;
        EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, c.count, g_words, local), c.expected);
        EXPECT_EQ(local.message(), c.message != nullptr ? c.message : "");
    }
    // Odd channel numbers fold onto channel 1: open, use and close it.
    lvhost::Cluster local;
    // Opened as -7 and closed as 9, both odd, so both must reach channel 1. In C++ -7 % 2 is -1,
    // so a plain remainder would not fold the negative number.
    Tarsel_Open_DMA_Channel(1, -7, 1, local);
    EXPECT_TRUE(TarselSim_DmaChannelIsOpen(0, 1));
    Tarsel_Close_DMA_Channel(1, 9, local);
    EXPECT_FALSE(TarselSim_DmaChannelIsOpen(0, 1));
    EXPECT_FALSE(local.status()) << local.message();
}

TEST_F(BadInputTest, LogPathsThatCannotBeFilesAreRefused) {
    Start(1023);
    // Acquisition is set up before the log is opened, so that the refusal comes from opening the
    // file, as the message checked below says.
    ASSERT_EQ(SetUpAcquisition(), 0);
    for (const char* path : {"/", "/proc/no-such-file.tlog", "/nonexistent-folder/a.tlog", ""}) {
        lvhost::Cluster local;
        EXPECT_EQ(Tarsel_Open_Log_File(path, local), 0) << path;
        EXPECT_EQ(local.message(), "Open Log File - File Open ") << path;
        // A refused path must not leave a writer run behind.
        EXPECT_EQ(state.handOver.writerRun.load(), 0);
    }
}

}  // namespace
}  // namespace tarsel::acquisition
