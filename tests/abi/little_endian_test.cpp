// Little-endian words and the stream header in bytes: low byte first whatever the host's
// order, and the header's ten words in file order.
#include "common/little_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acquisition/acquisition.h"
#include "common/stream_header.h"

namespace tarsel {
namespace {

// `bytes` needs all eight entries: the 64-bit check compares the whole vector, while the 16- and
// 32-bit checks take its first two or four.
struct WordCase {
    std::uint64_t value;
    std::vector<unsigned char> bytes;  // the widest store's bytes; narrower ones are a prefix
};

// The last two rows have high bits that narrower words must drop: 0x8000000000007FFF cut to 16
// bits is 0x7FFF, stored as FF 7F.
const WordCase kWordCases[] = {
    {0x0000000000000000ull, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0102030405060708ull, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {0x00000000000EADE0ull, {0xE0, 0xAD, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xFFFFFFFF80000001ull, {0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x8000000000007FFFull, {0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
};

TEST(LittleEndianTest, WordsAreStoredLowByteFirstAndLoadedBack) {
    for (const WordCase& c : kWordCases) {
        unsigned char b16[2], b32[4], b64[8];
        // The casts keep the low bits, so 0xFFFFFFFF80000001 is stored as 0x0001 here and as
        // 0x80000001 in the 32-bit store below.
        le::StoreLE16(b16, static_cast<std::uint16_t>(c.value));
        le::StoreLE32(b32, static_cast<std::uint32_t>(c.value));
        le::StoreLE64(b64, c.value);
        EXPECT_EQ(std::vector<unsigned char>(b16, b16 + 2),
                  std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + 2))
            << c.value;
        EXPECT_EQ(std::vector<unsigned char>(b32, b32 + 4),
                  std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + 4))
            << c.value;
        EXPECT_EQ(std::vector<unsigned char>(b64, b64 + 8), c.bytes) << c.value;
        // The loads read the table's bytes, not those just stored, so a store and a load that
        // share one wrong order cannot cancel out.
        EXPECT_EQ(le::LoadLE16(c.bytes.data()), static_cast<std::uint16_t>(c.value)) << c.value;
        EXPECT_EQ(le::LoadLE32(c.bytes.data()), static_cast<std::uint32_t>(c.value)) << c.value;
    }
}

// Each field its own value, so that a field out of place or a word in the wrong order shows.
TEST(LittleEndianTest, TheStreamHeaderIsTenWordsInFileOrder) {
    StreamHeader header{};
    header.signature = kStreamSignature;
    // Four different bytes, so any swap shows: the word must come out as 04 03 02 01.
    header.sampleRate = 0x01020304;
    header.channelCount = 16;
    header.sampleBits = kSampleBits;
    header.rangeWhole = 2;
    // 500 is 0x1F4, which fills two bytes: F4 01 00 00.
    header.rangeThousandths = 500;
    header.reserved1 = 0xA1A2A3A4;
    header.controlBit6 = 1;
    // Only the third byte is set, giving 00 00 01 00 at bytes 32 to 35.
    header.dataModeBit = 0x00010000;
    header.reserved2 = 0xFFFFFFFE;
    const unsigned char expected[kStreamHeaderBytes] = {
        0xE0, 0xAD, 0x0E, 0x00, 0x04, 0x03, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x0E, 0x00,
        0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xA4, 0xA3, 0xA2, 0xA1,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
    unsigned char bytes[kStreamHeaderBytes];
    EncodeStreamHeader(header, bytes);
    // EXPECT lets the loop go on after a mismatch, so one run lists every wrong byte by its
    // offset.
    for (std::size_t i = 0; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;

    // Decoding starts from the hand-written bytes, so it is tested independently of the encoder.
    const StreamHeader back = DecodeStreamHeader(expected);
    EXPECT_EQ(back.signature, header.signature);
    EXPECT_EQ(back.sampleRate, header.sampleRate);
    EXPECT_EQ(back.channelCount, header.channelCount);
    EXPECT_EQ(back.sampleBits, header.sampleBits);
    EXPECT_EQ(back.rangeWhole, header.rangeWhole);
    EXPECT_EQ(back.rangeThousandths, header.rangeThousandths);
    EXPECT_EQ(back.reserved1, header.reserved1);
    EXPECT_EQ(back.controlBit6, header.controlBit6);
    EXPECT_EQ(back.dataModeBit, header.dataModeBit);
    EXPECT_EQ(back.reserved2, header.reserved2);
}

}  // namespace
}  // namespace tarsel
