// A setup that needs larger halves while a writer can still read the old ones: refused,
// and the halves the writer reads stay as they were.
#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

using BuffersInUseTest = StreamingTest;

// Threshold 1023 gives halves of 4096 words; 2047 gives 8192.
void SetThreshold(std::uint32_t threshold) {
    const std::uint32_t control = TarselSim_PeekRegister(0, regs::InputBufferControl);
    TarselSim_PokeRegister(0, regs::InputBufferControl,
                           (control & ~regs::BufferThreshold.mask()) | threshold);
}

TEST_F(BuffersInUseTest, LargerSetupWhileLoggingIsRefusedAndKeepsTheWritersHalves) {
    Start(1023);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
    std::uint32_t* const halfA = state.handOver.halfA.load();
    std::uint32_t* const halfB = state.handOver.halfB.load();

    SetThreshold(2047);
    EXPECT_EQ(SetUpAcquisition(), 1);
    EXPECT_TRUE(cluster.status());
    EXPECT_EQ(cluster.code(), 513);
    EXPECT_EQ(cluster.message(), "Setup Interrupts - Buffers In Use ");
    EXPECT_EQ(state.handOver.halfA.load(), halfA);
    EXPECT_EQ(state.handOver.halfB.load(), halfB);
    EXPECT_EQ(state.arrayWords, 4096u);

    // A setup that fits the halves goes on using them while the writer runs.
    cluster.clear();
    SetThreshold(511);
    EXPECT_EQ(SetUpAcquisition(), 0) << cluster.message();
    EXPECT_EQ(state.handOver.halfA.load(), halfA);

    // With the writer gone the larger setup replaces them.
    Tarsel_Close_Log_File();
    SetThreshold(2047);
    EXPECT_EQ(SetUpAcquisition(), 0) << cluster.message();
    EXPECT_EQ(state.arrayWords, 8192u);
    EXPECT_FALSE(cluster.status()) << cluster.message();
}

}  // namespace
}  // namespace tarsel::acquisition
