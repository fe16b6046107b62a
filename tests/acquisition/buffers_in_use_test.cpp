// A setup that needs larger halves while a writer can still read the old ones: refused,
// and the halves the writer reads stay as they were; halves of two sizes go back whole.
#include <cstring>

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

// A setup whose second half could not be made keeps the first while a writer runs; a later
// setup of smaller halves keeps it and makes the second at its own size. Each goes back
// to the system whole at the end, not at the size of the other.
TEST_F(BuffersInUseTest, HalvesOfTwoSizesAreEachReleasedWhole) {
    Start(0x3FFFF);  // halves of 1,048,576 words, 4 MiB
    ASSERT_EQ(Tarsel_Open_Log_File(kNullDevice, cluster), 1) << cluster.message();
    platform::testing::FailAllocations(1, 2);  // the header and halfA are made, halfB is not
    EXPECT_EQ(SetUpAcquisition(), 1);
    std::uint32_t* const large = state.handOver.halfA.load();
    ASSERT_NE(large, nullptr);
    ASSERT_EQ(state.handOver.halfB.load(), nullptr);
    constexpr std::size_t kLargeBytes = std::size_t{4} << 20;
#if !defined(_WIN32)
    // A half of a huge page or more starts on a huge page's boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % (std::size_t{2} << 20), 0u);
#endif

    cluster.clear();
    SetThreshold(1023);
    ASSERT_EQ(SetUpAcquisition(), 0) << cluster.message();
    ASSERT_EQ(state.handOver.halfA.load(), large);
    ASSERT_NE(state.handOver.halfB.load(), nullptr);
    EXPECT_EQ(state.arrayWords, 4096u);
    // Every page of the kept half held, so that what stays mapped after the release shows.
    std::memset(large, 0x5A, kLargeBytes);
    ASSERT_EQ(platform::testing::HeldBytes(large, kLargeBytes), kLargeBytes);

    Tarsel_Close_Log_File();
    Tarsel_Close_Handle(1, cluster);
    ASSERT_EQ(state.handOver.halfA.load(), nullptr);
    EXPECT_EQ(platform::testing::HeldBytes(large, kLargeBytes), 0u);
}

}  // namespace
}  // namespace tarsel::acquisition
