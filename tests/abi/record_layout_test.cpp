// The records that cross the library's boundaries, byte for byte as the other side reads
// them: the host's error cluster, the notify record's event field and the DMA record's
// destination address. The same tests run on the 64-bit Linux build and on the 32-bit
// Windows build, each against its own layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "device/ovx_api.h"
#include "host/host.h"
#include "irq_dma/irq_dma.h"
#include "lv_host.h"
#include "test_support.h"

namespace tarsel {
namespace {

// Where the host expects the cluster's fields.
struct ClusterLayout {
    std::size_t size;
    std::size_t codeAt;
    std::size_t sourceAt;
};
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(void*) == 4, "the Windows product is a 32-bit build");
constexpr ClusterLayout kHostCluster{9, 1, 5};
#else
constexpr ClusterLayout kHostCluster{16, 4, 8};
#endif

// The bytes of value as the record holds it: its low sizeof(T) bytes, low byte first.
template <typename T>
std::vector<std::uint8_t> LittleEndian(T value) {
    static_assert(sizeof(T) <= 8);
    unsigned char bytes[8];
    le::StoreLE64(bytes, static_cast<std::uint64_t>(value));
    return std::vector<std::uint8_t>(bytes, bytes + sizeof(T));
}

std::vector<std::uint8_t> Bytes(const void* data, std::size_t offset, std::size_t count) {
    const auto* first = static_cast<const std::uint8_t*>(data) + offset;
    return {first, first + count};
}

class RecordLayoutTest : public test::DriverTest {};

TEST_F(RecordLayoutTest, ReportFillsTheClusterAtTheHostsOffsets) {
    ASSERT_EQ(sizeof(ErrorCluster), kHostCluster.size);
    lvhost::Cluster cluster;
    const LStrHandle source = cluster.get()->source;

    host::ReportError(cluster, "Get Handle ", 0x12345678);

    const void* raw = cluster.get();
    EXPECT_EQ(Bytes(raw, 0, 1), std::vector<std::uint8_t>{1});
    EXPECT_EQ(Bytes(raw, kHostCluster.codeAt, 4), LittleEndian<std::uint32_t>(0x12345678));
    EXPECT_EQ(Bytes(raw, kHostCluster.sourceAt, sizeof(void*)),
              LittleEndian(reinterpret_cast<std::uintptr_t>(source)));
    // The block the handle points to: count 11, then the characters, no terminator.
    EXPECT_EQ(lvhost::BlockSize(source), 4u + 11u);
    EXPECT_EQ(Bytes(*source, 0, 4), LittleEndian<std::uint32_t>(11));
    EXPECT_EQ(std::memcmp(Bytes(*source, 4, 11).data(), "Get Handle ", 11), 0);
}

// Event handles go into bytes 16-23 sign-extended, whatever the handle's width; bytes 0-15
// are the device library's and stay as they were.
TEST_F(RecordLayoutTest, NotifyEventIsStoredSignExtendedBehindTheLibrarysBytes) {
    struct Case {
        std::int32_t handle;
        std::uint64_t stored;
    } const cases[] = {
        {0x00000010, 0x0000000000000010ull},
        {0x7FFFFFFC, 0x000000007FFFFFFCull},
        {static_cast<std::int32_t>(0x80000010u), 0xFFFFFFFF80000010ull},
        {-1, 0xFFFFFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        NotifyRecord notify;
        std::memset(&notify, 0xA5, sizeof notify);
        irq_dma::StoreNotifyEvent(&notify, static_cast<platform::Event>(c.handle));
        EXPECT_EQ(Bytes(&notify, 16, 8), LittleEndian(c.stored)) << c.handle;
        EXPECT_EQ(Bytes(&notify, 0, 16), std::vector<std::uint8_t>(16, 0xA5)) << c.handle;
    }
}

// The device library reads the event field where the driver wrote it: a handle with its top
// bit set arrives as the same negative 64-bit value.
TEST_F(RecordLayoutTest, DeviceLibraryReadsTheSignExtendedEvent) {
    test::OpenBoards(1);
    lvhost::Cluster cluster;
    NotifyRecord notify{};
    irq_dma::StoreNotifyEvent(&notify,
                              static_cast<platform::Event>(static_cast<std::int32_t>(0x80000010u)));
    ASSERT_TRUE(irq_dma::RegisterInterruptNotify(1, &notify, 0, 0, cluster)) << cluster.message();
    TarselSimRegistration registration{};
    ASSERT_EQ(TarselSim_RegistrationAt(0, 0, &registration), 0);
    EXPECT_EQ(registration.event, static_cast<std::int64_t>(0xFFFFFFFF80000010ull));
    EXPECT_TRUE(irq_dma::CancelInterruptNotify(1, &notify, cluster)) << cluster.message();
}

// Bytes 0-7 carry the destination as a 64-bit address: on a 32-bit build the pointer in
// bytes 0-3 and zero in bytes 4-7, also for an address with its top bit set.
TEST_F(RecordLayoutTest, DmaRecordCarriesTheDestinationZeroExtendedTo64Bits) {
    TarselSim_SetClock(kSimClockStepped);
    test::OpenBoards(1);
    lvhost::Cluster cluster;
    Tarsel_Enable_Input_Buffer(1, cluster);
    Tarsel_Open_DMA_Channel(1, 0, 0, cluster);
    std::vector<std::uint32_t> words(16, 0);
    // A block of no words never touches its destination, so any address will do.
    auto* const highAddress = reinterpret_cast<std::uint32_t*>(~std::uintptr_t{0xFFF});
    struct Case {
        std::uint32_t* destination;
        std::uint32_t count;
    } const cases[] = {{words.data(), 16}, {highAddress, 0}};
    for (const Case& c : cases) {
        TarselSim_PushWords(0, c.count);
        EXPECT_EQ(Tarsel_DMA_FROM_Buffer(1, 0, c.count, c.destination, cluster), c.count);
        EXPECT_FALSE(cluster.status()) << cluster.message();
        TarselSimDmaRecord record{};
        ASSERT_EQ(TarselSim_LastDma(0, &record), 0);
        const auto address =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c.destination));
        EXPECT_EQ(Bytes(record.params, 0, 8), LittleEndian(address)) << c.destination;
    }
    Tarsel_Close_DMA_Channel(1, 0, cluster);
}

}  // namespace
}  // namespace tarsel
