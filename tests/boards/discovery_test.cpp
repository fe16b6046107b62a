// Discovery: the board table and the listing text, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boards/boards.h"
#include "test_support.h"

namespace tarsel::boards {
namespace {

using test::BoardsToml;
using test::ConfigureSim;

// Each test configures the simulated devices, then compares the whole listing, so a change in
// wording, spacing or numbering shows up as a failure.
class DiscoveryTest : public test::DriverTest {
protected:
    // The '#' fill leaves no zero byte in the buffer, so the text can match only if the driver
    // starts at the first byte and writes its own terminator. The return value and boardCount must
    // agree on the same number.
    std::string Find(std::int32_t expected) {
        char text[1024];
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(Tarsel_FindBoards(text), expected);
        EXPECT_EQ(boardCount, static_cast<std::uint32_t>(expected));
        return text;
    }
};

TEST_F(DiscoveryTest, NoDeviceListsNoDevicesAvailable) {
    ConfigureSim("");
    EXPECT_EQ(Find(0), "No Devices Available\n");
}

TEST_F(DiscoveryTest, ForeignVendorsAreSkippedAfterOneSearchEach) {
    ConfigureSim(
        "[[board]]\nbus = 1\nslot = 1\nvendor = 0x8086\nsubsystem = 0x3A21\n"
        "[[board]]\nbus = 1\nslot = 2\nvendor = 0x1234\nsubsystem = 0x3A21\n");
    const auto searchesBefore = TarselSim_CallCount(kSimDeviceFind);
    EXPECT_EQ(Find(0), "No Devices Available\n");
    // Two devices and the search that found no third.
    EXPECT_EQ(TarselSim_CallCount(kSimDeviceFind) - searchesBefore, 3u);
}

// Bus and slot print as unpadded hex, so slot 10 reads A, while the SSID is padded to four digits,
// so 0x0042 reads 0042. The foreign device in third place uses up no number, which makes the
// fourth device board 3.
TEST_F(DiscoveryTest, ListingLinesFormatBusSlotAndIdAsTheCallerSeesThem) {
    ConfigureSim(
        "[[board]]\nbus = 3\nslot = 10\nvendor = 0x10B5\nsubsystem = 0x3A21\n"
        "[[board]]\nbus = 0x1F\nslot = 0x1B\nvendor = 0x10B5\nsubsystem = 0x0042\n"
        "[[board]]\nbus = 0\nslot = 0\nvendor = 0x9999\nsubsystem = 0x3A21\n"
        "[[board]]\nbus = 0\nslot = 5\nvendor = 0x10B5\nsubsystem = 0x4500\n");
    EXPECT_EQ(Find(3),
              "Board # - 1 : Bus - 3 : Slot - A : SSID - 3A21 : Type - Quenlo 4ch 100MS\n"
              "Board # - 2 : Bus - 1F : Slot - 1B : SSID - 0042 : Type - Unknown\n"
              "Board # - 3 : Bus - 0 : Slot - 5 : SSID - 4500 : Type - Unknown\n");
    EXPECT_EQ(BoardTable[0].boardNumber, 1);
    EXPECT_EQ(BoardTable[1].bus, 0x1F);
    EXPECT_EQ(BoardTable[1].slot, 0x1B);
    EXPECT_EQ(BoardTable[2].key.subsystemDeviceId, 0x4500);
}

TEST_F(DiscoveryTest, TwelveBoardsRecordTheFirstTenWithoutAnEleventhSearch) {
    ConfigureSim(BoardsToml(std::vector<std::uint16_t>(12, 0x3B20)));
    const auto searchesBefore = TarselSim_CallCount(kSimDeviceFind);
    const std::string text = Find(10);
    // Ten matches end the loop by themselves. With fewer boards one more search is needed to learn
    // that none is left.
    EXPECT_EQ(TarselSim_CallCount(kSimDeviceFind) - searchesBefore, 10u);
    EXPECT_NE(
        text.find("Board # - 10 : Bus - 1 : Slot - A : SSID - 3B20 : Type - cQuenlo 4ch 50MS\n"),
        std::string::npos);
    EXPECT_EQ(text.find("Board # - 11"), std::string::npos);
    // The longest listing stays within what callers are told to provide.
    EXPECT_LE(text.size() + 1, 762u);
}

// The second run must start over at number 1 and lower boardCount from 3 to 1, with no line kept
// from the first.
TEST_F(DiscoveryTest, ASecondDiscoveryWithFewerBoardsRenumbersFromOne) {
    ConfigureSim(BoardsToml({0x3A00, 0x3A01, 0x3A02}));
    Find(3);
    ConfigureSim(BoardsToml({0x3A10}));
    EXPECT_EQ(Find(1), "Board # - 1 : Bus - 1 : Slot - 1 : SSID - 3A10 : Type - Quenlo 2ch 50MS\n");
}

TEST_F(DiscoveryTest, AFailedSearchEndsTheDiscovery) {
    ConfigureSim(BoardsToml({0x3A00, 0x3A01, 0x3A02}));
    TarselSim_FailCall(kSimDeviceFind, kSimFailed, 2, -1);
    // The board found before the failure stays in the table and the listing; the failure shows
    // only as a shorter count.
    EXPECT_EQ(Find(1), "Board # - 1 : Bus - 1 : Slot - 1 : SSID - 3A00 : Type - Quenlo 1ch 50MS\n");
}

TEST_F(DiscoveryTest, NullTextStillFillsTheTable) {
    ConfigureSim(BoardsToml({0x3A00, 0x3A01}));
    EXPECT_EQ(Tarsel_FindBoards(nullptr), 2);
    EXPECT_EQ(boardCount, 2u);
    EXPECT_EQ(BoardTable[1].boardNumber, 2);
}

TEST(BoardTypeTable, HasUniqueShortNamesAndEndsInTheSentinel) {
    // Stopping one row short keeps the sentinel out of the name and key checks.
    for (std::size_t i = 0; i + 1 < kBoardTypeRows; ++i) {
        EXPECT_NE(BoardTypeTable[i].key, kBoardTypeSentinel);
        // With 17 characters a line with two-digit bus and slot takes 76 bytes. Ten of them make
        // 760, the second digit of board 10 and the terminator bring it to 762, the size callers
        // are told to provide, so a longer name would break that limit.
        EXPECT_LE(std::strlen(BoardTypeTable[i].name), 17u);
        for (std::size_t j = i + 1; j + 1 < kBoardTypeRows; ++j) {
            EXPECT_NE(BoardTypeTable[i].key, BoardTypeTable[j].key);
            EXPECT_STRNE(BoardTypeTable[i].name, BoardTypeTable[j].name);
        }
    }
    EXPECT_EQ(BoardTypeTable[kBoardTypeRows - 1].key, kBoardTypeSentinel);
    EXPECT_STREQ(LookupBoardType(0x4500), "Unknown");
    EXPECT_STREQ(LookupBoardType(0xFFFF), "Unknown");
}

}  // namespace
}  // namespace tarsel::boards
