// Device search, objects, register access with its side effects, the rate formula, the
// configuration format and fault injection.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim_fixture.h"
#include "sim_registers.h"

namespace simtest {
namespace {

using DeviceTest = SimTest;
namespace reg = tarsel::sim::reg;

TEST_F(DeviceTest, FindListsEveryDeviceWhateverItsVendorThenStops) {
    struct Expected {
        std::uint8_t bus, slot;
        std::uint16_t vendor, subsystem;
    };
    const Expected expected[] = {
        {3, 0x0A, 0x10B5, 0x3A21}, {5, 0x01, 0x8086, 0x1234}, {3, 0x0B, 0x10B5, 0x3A22}};
    for (int i = 0; i < 3; ++i) {
        const DeviceKey key = FindKey(i);
        EXPECT_EQ(key.bus, expected[i].bus) << i;
        EXPECT_EQ(key.slot, expected[i].slot) << i;
        EXPECT_EQ(key.vendorId, expected[i].vendor) << i;
        EXPECT_EQ(key.subsystemDeviceId, expected[i].subsystem) << i;
    }
    // All ones in a field matches anything. The find past the last device must leave the key as it
    // was, for the same key is used again below with only the vendor filled in.
    DeviceKey key;
    std::memset(&key, 0xFF, sizeof key);
    EXPECT_EQ(PlxPci_DeviceFind(&key, 3), kSimNoMoreDevices);
    EXPECT_EQ(PlxPci_DeviceFind(nullptr, 0), kSimInvalidParameter);

    // A field that is not all ones narrows the search.
    key.vendorId = 0x10B5;
    // The index counts matches, not devices: with vendor 0x10B5 device 1 is passed over, and index
    // 1 is the third device, in slot 0x0B.
    EXPECT_EQ(PlxPci_DeviceFind(&key, 1), kSimOk);
    EXPECT_EQ(key.slot, 0x0B);
}

// The reset drops the configuration with three devices. The environment variable names a file that
// a reset would load instead, so with it set the default board cannot be seen and the test is
// skipped.
TEST_F(DeviceTest, WithoutConfigurationThereIsOneDefaultBoard) {
    if (std::getenv("TARSEL_SIM_CONFIG") != nullptr) GTEST_SKIP() << "TARSEL_SIM_CONFIG is set";
    TarselSim_Reset();
    ASSERT_EQ(TarselSim_DeviceCount(), 1);
    const DeviceKey key = FindKey(0);
    EXPECT_EQ(key.bus, 3);
    EXPECT_EQ(key.slot, 0x0A);
    EXPECT_EQ(key.vendorId, 0x10B5);
    EXPECT_EQ(key.subsystemDeviceId, 0x3A21);
    EXPECT_EQ(TarselSim_SampleRate(0), 100000.0);
    // Disabled, threshold 0xFFF.
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kInputBufferControl), reg::kBufferDisable | 0xFFF);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kConfiguration) & reg::kChannelEnablesMask, 0xFu);
    EXPECT_EQ(TarselSim_GetClock(), kSimClockRealTime);
}

// Validity belongs to the open device, not to the single object. Opening twice gives two working
// objects, a close through one ends both, and opens are not counted: the second close is refused.
TEST_F(DeviceTest, ObjectsAreValidFromOpenUntilClose) {
    DeviceObject never{};
    std::uint32_t value = 0;
    EXPECT_EQ(ReadStatus(never, reg::kBoardControl, value), kSimInvalidDevice);
    EXPECT_EQ(PlxPci_DeviceClose(&never), kSimInvalidDevice);
    EXPECT_EQ(PlxPci_DeviceClose(nullptr), kSimInvalidParameter);

    DeviceKey unknown = FindKey(0);
    unknown.bus = 9;
    DeviceObject object{};
    EXPECT_EQ(PlxPci_DeviceOpen(&unknown, &object), kSimInvalidDevice);

    object = Open(0);
    EXPECT_EQ(TarselSim_IsOpen(0), 1);
    DeviceObject again = Open(0);  // a re-open shares the open device
    EXPECT_EQ(ReadStatus(object, reg::kBoardControl, value), kSimOk);
    EXPECT_EQ(ReadStatus(again, reg::kBoardControl, value), kSimOk);

    EXPECT_EQ(PlxPci_DeviceClose(&again), kSimOk);
    EXPECT_EQ(TarselSim_IsOpen(0), 0);
    EXPECT_EQ(ReadStatus(object, reg::kBoardControl, value), kSimInvalidDevice);
    EXPECT_EQ(PlxPci_DeviceClose(&object), kSimInvalidDevice);

    object = Open(0);
    TarselSim_Reset();  // every object of before the reset is stale
    // The same devices are set up again, so the read is refused because the object is stale and
    // not because its device is gone.
    Configure(kBaseConfig);
    EXPECT_EQ(ReadStatus(object, reg::kBoardControl, value), kSimInvalidDevice);
}

// The accepted form is BAR 2, an aligned offset inside the window, 4 bytes, access type 2 and no
// local address. Each case departs from it in one argument, so one missing check fails one named
// case.
TEST_F(DeviceTest, RegisterAccessTakesOnlyTheDriversForm) {
    DeviceObject object = Open(0);
    struct Case {
        const char* what;
        std::uint8_t bar;
        std::uint32_t offset, byteCount;
        std::int32_t accessType;
        std::uint8_t local;
    };
    const Case cases[] = {
        {"bar 0", 0, 0x40, 4, 2, 0},         {"two bytes", 2, 0x40, 2, 2, 0},
        {"access type 1", 2, 0x40, 4, 1, 0}, {"local address", 2, 0x40, 4, 2, 1},
        {"unaligned", 2, 0x42, 4, 2, 0},     {"past the window", 2, reg::kWindowBytes, 4, 2, 0},
    };
    TarselSim_ClearAccessLog();
    for (const Case& c : cases) {
        std::uint32_t value = 7;
        EXPECT_EQ(PlxPci_PciBarSpaceWrite(&object, c.bar, c.offset, &value, c.byteCount,
                                          c.accessType, c.local),
                  kSimInvalidParameter)
            << c.what;
        EXPECT_EQ(PlxPci_PciBarSpaceRead(&object, c.bar, c.offset, &value, c.byteCount,
                                         c.accessType, c.local),
                  kSimInvalidParameter)
            << c.what;
    }
    EXPECT_EQ(PlxPci_PciBarSpaceRead(&object, 2, 0x40, nullptr, 4, 2, 0), kSimInvalidParameter);
    EXPECT_EQ(TarselSim_AccessLogSize(), 0u);
    EXPECT_EQ(TarselSim_PeekRegister(0, 0x40), 0u);
}

TEST_F(DeviceTest, PlainRegistersReadBackAndEveryAccessIsLogged) {
    DeviceObject board0 = Open(0);
    DeviceObject board2 = Open(2);
    TarselSim_ClearAccessLog();
    Write(board0, 0x40, 0x12345678);
    Write(board2, 0x40, 0x9ABCDEF0);
    EXPECT_EQ(Read(board0, 0x40), 0x12345678u);
    EXPECT_EQ(Read(board2, 0xFFC), 0u);

    const TarselSimAccess expected[] = {{0, 1, 0x40, 0x12345678},
                                        {2, 1, 0x40, 0x9ABCDEF0},
                                        {0, 0, 0x40, 0x12345678},
                                        {2, 0, 0xFFC, 0}};
    ASSERT_EQ(TarselSim_AccessLogSize(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        TarselSimAccess entry{};
        ASSERT_EQ(TarselSim_AccessLogEntry(i, &entry), 0);
        EXPECT_EQ(entry.device, expected[i].device) << i;
        EXPECT_EQ(entry.isWrite, expected[i].isWrite) << i;
        EXPECT_EQ(entry.offset, expected[i].offset) << i;
        EXPECT_EQ(entry.value, expected[i].value) << i;
    }
    // Peek and poke go around the log and the side effects.
    TarselSim_PokeRegister(0, 0x44, 5);
    EXPECT_EQ(TarselSim_PeekRegister(0, 0x44), 5u);
    EXPECT_EQ(TarselSim_AccessLogSize(), std::size(expected));
}

// Here the busy time is counted in reads of kConfiguration: three show kInitBusy and the fourth
// does not, so an extra read added before the loop would break the count.
TEST_F(DeviceTest, InitializationClearsControlAndIsBusyForTheConfiguredPolls) {
    DeviceObject object = Open(0);
    Write(object, reg::kBoardControl, 0x000C2037);  // mode, range, data mode, calibration start
    Write(object, reg::kBoardControl, reg::kInitializeBoard);
    // The initialize bit alone is left: the mode bits are gone, and so is the start bit of the
    // running calibration, which an ordinary write of 0 does not clear.
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kBoardControl), reg::kInitializeBoard);
    for (int poll = 1; poll <= 3; ++poll) {
        EXPECT_NE(Read(object, reg::kConfiguration) & reg::kInitBusy, 0u) << "poll " << poll;
    }
    EXPECT_EQ(Read(object, reg::kConfiguration) & reg::kInitBusy, 0u);
    EXPECT_EQ(Read(object, reg::kBoardControl), 0u);  // InitializeBoard has cleared itself
    // InitBusy is the board's: writing it changes nothing.
    Write(object, reg::kConfiguration, 0x2F);
    EXPECT_EQ(Read(object, reg::kConfiguration), 0x0Fu);
}

TEST_F(DeviceTest, InitializationBusyForMillisecondsOrForever) {
    Configure(R"(
clock = "stepped"
[[board]]
init_busy_ms = 10
[[board]]
init_busy_forever = true
)");
    DeviceObject timed = Open(0);
    DeviceObject stuck = Open(1);
    Write(timed, reg::kBoardControl, reg::kInitializeBoard);
    Write(stuck, reg::kBoardControl, reg::kInitializeBoard);
    // Fifty polls show that neither board counts reads. The first is done after 10 ms of simulated
    // time; the second stays busy even an hour later, an hour that costs no real time on the
    // stepped clock.
    for (int poll = 0; poll < 50; ++poll) {
        ASSERT_NE(Read(timed, reg::kConfiguration) & reg::kInitBusy, 0u);
        ASSERT_NE(Read(stuck, reg::kConfiguration) & reg::kInitBusy, 0u);
    }
    TarselSim_Advance(10 * kMs);
    EXPECT_EQ(Read(timed, reg::kConfiguration) & reg::kInitBusy, 0u);
    EXPECT_EQ(Read(timed, reg::kBoardControl), 0u);
    TarselSim_Advance(3600'000 * kMs);
    EXPECT_NE(Read(stuck, reg::kConfiguration) & reg::kInitBusy, 0u);
}

// Covers a calibration that ends with the status bit set, one that ends with it clear and one that
// does not end. Both endings raise the interrupt, so it says only that the run is over; the status
// bit gives the result.
TEST_F(DeviceTest, AutocalibrationEndsWithItsStatusAndInterruptEight) {
    struct Case {
        const char* keys;
        bool ends;
        std::uint32_t status;
    };
    const Case cases[] = {{"autocal_ms = 20", true, reg::kAutocalStatus},
                          {"autocal_ms = 20\nautocal_status = 0", true, 0},
                          {"autocal_never = true", false, 0}};
    for (const Case& c : cases) {
        Configure(std::string("clock = \"stepped\"\n[[board]]\n") + c.keys + "\n");
        DeviceObject object = Open(0);
        // The status of an earlier run goes at the start.
        Write(object, reg::kBoardControl, reg::kAutocalStart | reg::kAutocalStatus);
        EXPECT_EQ(Read(object, reg::kBoardControl), reg::kAutocalStart) << c.keys;
        Write(object, reg::kBoardControl, 0);  // the start bit is held while the calibration runs
        // 19 ms is one short of the configured 20, so the start bit still reads as set and no flag
        // is up. The next 1 ms reaches the end exactly.
        TarselSim_Advance(19 * kMs);
        EXPECT_EQ(Read(object, reg::kBoardControl), reg::kAutocalStart) << c.keys;
        EXPECT_EQ(Read(object, reg::kInterruptControl), 0u) << c.keys;
        TarselSim_Advance(1 * kMs);
        if (c.ends) {
            EXPECT_EQ(Read(object, reg::kBoardControl), c.status) << c.keys;
            // Flag n sits at bit 16 + n, so interrupt 8 is bit 24. It is raised although the
            // enables in the low half are all 0.
            EXPECT_EQ(Read(object, reg::kInterruptControl), 1u << 24) << c.keys;
        } else {
            TarselSim_Advance(3600'000 * kMs);
            EXPECT_EQ(Read(object, reg::kBoardControl), reg::kAutocalStart) << c.keys;
        }
    }
}

// The upper 16 bits are flags, the lower 16 enables. A flag written as 1 stays as it is and one
// written as 0 is cleared, so code that changes only the enables must write ones to the flags it
// wants to keep.
TEST_F(DeviceTest, InterruptFlagsClearWhenWrittenZeroAndStayWhenWrittenOne) {
    DeviceObject object = Open(0);
    TarselSim_FireSource(0, 0);
    TarselSim_FireSource(0, 2);
    EXPECT_EQ(Read(object, reg::kInterruptControl), 0x00050000u);
    // Keep flag 0, clear flag 2, enables 0 and 1.
    Write(object, reg::kInterruptControl, 0x00010003);
    EXPECT_EQ(Read(object, reg::kInterruptControl), 0x00010003u);
    Write(object, reg::kInterruptControl, 0xFFFF0000);  // ones set no flag; enables all off
    EXPECT_EQ(Read(object, reg::kInterruptControl), 0x00010000u);
}

TEST_F(DeviceTest, InputBufferClearDisableAndReadOnlyBits) {
    DeviceObject object = Open(0);
    // Pushed words go in although the input buffer is disabled; the clock's words do not, as the
    // first 1 ms step below shows. The read and OR sets the clear bit without touching the
    // register's other bits.
    TarselSim_PushWords(0, 10);
    Write(object, reg::kInputBufferControl,
          Read(object, reg::kInputBufferControl) | reg::kBufferClear);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
    EXPECT_EQ(TarselSim_WordsCleared(0), 10u);
    // BufferClear clears itself.
    EXPECT_EQ(Read(object, reg::kInputBufferControl) & reg::kBufferClear, 0u);

    TarselSim_Advance(1 * kMs);  // disabled at power-on: nothing arrives
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
    EnableBuffer(object);
    TarselSim_Advance(1 * kMs);
    EXPECT_EQ(TarselSim_FifoLevel(0), 64u);  // 400 words came, the FIFO holds 64
    Write(object, reg::kInputBufferControl,
          Read(object, reg::kInputBufferControl) | reg::kBufferDisable | reg::kBufferClear);
    TarselSim_Advance(1 * kMs);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);

    // InputData pops one word per read.
    TarselSim_PushWords(0, 2);
    // The sequence counts lost and cleared words too: 10 pushed, then 400 from the clock, of which
    // 64 were stored. 410 / 4 is 102 with 2 left over, so the next word is frame 102, channel 2.
    EXPECT_EQ(Read(object, reg::kInputData), ConstantWord(102, 2));  // 410 words came before
    EXPECT_EQ(TarselSim_FifoLevel(0), 1u);

    // The bit is set with a poke because a register write cannot change it: the value written next
    // has bit 16 clear, yet the bit reads back set.
    TarselSim_PokeRegister(0, reg::kBoardOptions, reg::kTwoChannels);
    Write(object, reg::kBoardOptions, 0x0000FFFF);
    EXPECT_EQ(Read(object, reg::kBoardOptions), 0x0001FFFFu);  // TwoChannels is the board's
}

// The rate is 30 MHz * numerator / denominator / (divisor A * divisor B). With 1, 1, 1 and 300
// that is 100,000 frames per second; with 2, 3, 1 and 7 it is about 2,857,143. A zero in any of
// the four fields gives a rate of 0.
TEST_F(DeviceTest, SampleRateFollowsTheRateRegisters) {
    struct Case {
        std::uint32_t numerator, denominator, divisorA, divisorB;
        double rate;
    };
    const Case cases[] = {
        {1, 1, 1, 3, 10'000'000.0},
        {2, 3, 1, 7, 2.0 / 3.0 * 30e6 / 7},
        {1, 1, 1, 300, 100'000.0},
        {65535, 65535, 31, 1023, 30e6 / (1023.0 * 31)},
        {1, 0, 1, 3, 0},
        {1, 1, 0, 3, 0},
        {1, 1, 1, 0, 0},
        {0, 1, 1, 3, 0},
    };
    DeviceObject object = Open(0);
    for (const Case& c : cases) {
        // Bits outside the fields must not count.
        Write(object, reg::kRateRatio, (c.denominator << 16) | c.numerator);
        Write(object, reg::kRateDivisorA, (c.divisorA << 24) | 0xE0FFFFFF);
        Write(object, reg::kRateDivisorB, c.divisorB | 0xFFFFFC00);
        EXPECT_DOUBLE_EQ(TarselSim_SampleRate(0), c.rate)
            << c.numerator << "/" << c.denominator << " A " << c.divisorA << " B " << c.divisorB;
    }
    Configure("[[board]]\nexternal_clock = true\nexternal_clock_hz = 12345\n");
    EXPECT_EQ(TarselSim_SampleRate(0), 12345.0);
}

TEST_F(DeviceTest, DeviceResetRestoresPowerOn) {
    DeviceObject object = Open(0);
    const std::uint32_t powerOn = Read(object, reg::kInputBufferControl);
    EnableBuffer(object);
    Write(object, 0x40, 1);
    SwitchGates(object, kSelectPciMain | kSelectLocal, true);
    TarselSim_Advance(1 * kMs);
    ASSERT_GT(TarselSim_FifoLevel(0), 0u);
    EXPECT_EQ(PlxPci_DeviceReset(&object), kSimOk);
    // The object opened before still works: a device reset restores registers, FIFO, frame counter
    // and bridge gates but does not close the device, unlike TarselSim_Reset, which makes objects
    // stale.
    EXPECT_EQ(Read(object, reg::kInputBufferControl), powerOn);
    EXPECT_EQ(Read(object, 0x40), 0u);
    EXPECT_EQ(TarselSim_FifoLevel(0), 0u);
    EXPECT_EQ(TarselSim_NextFrame(0), 0u);
    EXPECT_EQ(TarselSim_BridgeGates(0), 0u);
    EXPECT_EQ(TarselSim_IsOpen(0), 1);
}

// A friendly key overwrites its own field and leaves the rest of a raw register value alone.
// input_range 3 goes to bits 4 and 5, so 0x40 becomes 0x70; channels 0x5 replaces the raw 0x3, for
// merging the two would give 0x7.
TEST_F(DeviceTest, FriendlyKeysAndRawRegistersSetPowerOnValues) {
    Configure(R"(
[[board]]
registers = { BoardControl = 0x40, "0x44" = 0xCAFE, Configuration = 0x3 }
channels = 0x5
two_channels = true
input_range = 3
buffer_threshold = 0x3FF
buffer_enabled = true
rate = { numerator = 2, denominator = 3, divisor_a = 2, divisor_b = 5 }
)");
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kBoardControl), 0x70u);
    EXPECT_EQ(TarselSim_PeekRegister(0, 0x44), 0xCAFEu);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kConfiguration), 0x5u);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kBoardOptions), reg::kTwoChannels);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kInputBufferControl), 0x3FFu);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kRateRatio), 0x00030002u);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kRateDivisorA), 2u << 24);
    EXPECT_EQ(TarselSim_PeekRegister(0, reg::kRateDivisorB), 5u);
    EXPECT_EQ(TarselSim_GetClock(), kSimClockRealTime);
}

TEST_F(DeviceTest, BadConfigurationIsRefusedWithItsReasonAndChangesNothing) {
    struct Case {
        const char* toml;
        const char* reason;  // a part of the message
    };
    // Each text breaks one rule, and the reason often names the place by path, such as
    // board[0].rate.divisor_b, or by line where the TOML itself does not parse. Limits are tried
    // just past the end: slot 256 is outside 0..255, and divisor_b 1024 needs an eleventh bit in a
    // field of ten.
    const Case cases[] = {
        {"[[board]\nbus = 1\n", "line 1"},
        {"[[board]]\nbuss = 1\n", "board[0].buss: unknown key"},
        {"[[board]]\nbus = \"three\"\n", "board[0].bus must be an integer"},
        {"[[board]]\nslot = 256\n", "board[0].slot must be within 0..255"},
        {"[[board]]\nbuffer_threshold = 0x40000\n", "buffer_threshold"},
        {"[[board]]\nrate = { divisor_b = 1024 }\n", "board[0].rate.divisor_b"},
        {"[[board]]\nbus = 1\nslot = 2\n[[board]]\nbus = 1\nslot = 2\n", "already used"},
        {"[[board]]\nsignals = [{ kind = \"saw\" }]\n", "kind must be"},
        {"[[board]]\nsignals = [{ amplitude = 1 }]\n", "kind is missing"},
        {"[[board]]\nsignals = [{kind=\"sine\"},{kind=\"sine\"},{kind=\"sine\"},{kind=\"sine\"},"
         "{kind=\"sine\"}]\n",
         "at most 4"},
        {"[[board]]\nregisters = { \"0x42\" = 1 }\n", "0x42"},
        {"[[board]]\ninit_busy_polls = 2\ninit_busy_ms = 3\n", "exclude"},
        {"clock = \"sometimes\"\n", "clock must be"},
        {"[[fault]]\nstatus = 1\n", "fault[0].function is required"},
        {"[[fault]]\nfunction = \"dma\"\n", "fault[0].function must be one of"},
        {"[[fault]]\nfunction = \"bar_read\"\nnth = -1\n", "fault[0].nth"},
    };
    for (const Case& c : cases) {
        char error[256] = {};
        EXPECT_EQ(TarselSim_Configure(c.toml, error, sizeof error), -1) << c.toml;
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos)
            << c.toml << " gave: " << error;
        // None of the texts describes three devices, so a count of 3 means the earlier
        // configuration is still in place.
        EXPECT_EQ(TarselSim_DeviceCount(), 3) << c.toml;
    }
}

TEST_F(DeviceTest, ExampleConfigurationsLoad) {
    const std::pair<const char*, int> examples[] = {{"one-board.toml", 1}, {"two-boards.toml", 3}};
    for (const auto& [name, boards] : examples) {
        char error[256] = {};
        const std::string path = std::string(TARSEL_SIM_EXAMPLES) + "/" + name;
        EXPECT_EQ(TarselSim_ConfigureFile(path.c_str(), error, sizeof error), 0) << error;
        EXPECT_EQ(TarselSim_DeviceCount(), boards) << name;
    }
}

// An empty value removes the variable on both platforms. _putenv_s does so by itself; setenv would
// leave a variable defined as empty, which getenv still finds, so that case goes to unsetenv.
void SetConfigVariable(const std::string& value) {
#if defined(_WIN32)
    _putenv_s("TARSEL_SIM_CONFIG", value.c_str());
#else
    if (value.empty()) {
        unsetenv("TARSEL_SIM_CONFIG");
    } else {
        setenv("TARSEL_SIM_CONFIG", value.c_str(), 1);
    }
#endif
}

TEST_F(DeviceTest, ResetLoadsTheFileNamedByTheEnvironment) {
    // The test changes the variable of the whole process and does not put an earlier value back,
    // so it is skipped where one is set.
    if (std::getenv("TARSEL_SIM_CONFIG") != nullptr) GTEST_SKIP() << "TARSEL_SIM_CONFIG is set";
    const std::string bad = ::testing::TempDir() + "sim_test_bad.toml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reset reads the file.
    std::ofstream(bad) << "[[board]]\nbus = 300\n";

    SetConfigVariable(std::string(TARSEL_SIM_EXAMPLES) + "/two-boards.toml");
    TarselSim_Reset();
    EXPECT_EQ(TarselSim_DeviceCount(), 3);
    char error[256] = "unchanged";
    EXPECT_EQ(TarselSim_LoadError(error, sizeof error), 0);
    EXPECT_STREQ(error, "");

    // A bad file must not fall back to the default board, or a mistake in it could go unseen; the
    // reason is kept for TarselSim_LoadError.
    SetConfigVariable(bad);
    TarselSim_Reset();
    EXPECT_EQ(TarselSim_DeviceCount(), 0) << "a broken file gives no devices";
    EXPECT_EQ(TarselSim_LoadError(error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("board[0].bus"), std::string::npos) << error;

    SetConfigVariable("");
    TarselSim_Reset();
    EXPECT_EQ(TarselSim_DeviceCount(), 1);
    std::remove(bad.c_str());
}

TEST_F(DeviceTest, FaultOnTheNthCallOnlyAndWithoutSideEffects) {
    DeviceObject object = Open(0);
    // The arguments are function, status, which call, and device, with -1 for any. Calls are
    // counted from the moment the fault is armed: the second fault below asks for call 1 and hits
    // the next write although three have gone before.
    TarselSim_FailCall(kSimBarWrite, 0x777, 2, -1);
    const std::uint64_t before = TarselSim_CallCount(kSimBarWrite);
    TarselSim_ClearAccessLog();
    EXPECT_EQ(WriteStatus(object, 0x40, 1), kSimOk);
    EXPECT_EQ(WriteStatus(object, 0x40, 2), 0x777);
    EXPECT_EQ(WriteStatus(object, 0x44, 3), kSimOk);
    EXPECT_EQ(TarselSim_PeekRegister(0, 0x40), 1u);  // the failed write wrote nothing
    // The failed write is missing from the access log but counts as a call: two entries, three
    // calls.
    EXPECT_EQ(TarselSim_AccessLogSize(), 2u);
    EXPECT_EQ(TarselSim_CallCount(kSimBarWrite), before + 3);

    // A faulted initialization does not start one.
    TarselSim_FailCall(kSimBarWrite, kSimFailed, 1, -1);
    EXPECT_EQ(WriteStatus(object, reg::kBoardControl, reg::kInitializeBoard), kSimFailed);
    EXPECT_EQ(Read(object, reg::kConfiguration) & reg::kInitBusy, 0u);
}

TEST_F(DeviceTest, FaultsOfTheConfigurationAreArmedAsItIsInstalled) {
    char error[256] = {};
    ASSERT_EQ(TarselSim_Configure("[[board]]\n[[fault]]\nfunction = \"bar_write\"\n"
                                  "status = 0x777\nnth = 2\n",
                                  error, sizeof error),
              0)
        << error;
    DeviceObject object = Open(0);
    // The count starts with the installed configuration, so this is call 1 and passes. The fault
    // hits call 2 and is then spent, just as one armed by TarselSim_FailCall.
    EXPECT_EQ(WriteStatus(object, 0x40, 1), kSimOk);
    EXPECT_EQ(WriteStatus(object, 0x40, 2), 0x777);
    EXPECT_EQ(WriteStatus(object, 0x40, 3), kSimOk);
}

TEST_F(DeviceTest, FaultAlwaysUntilClearedAndOnlyOnItsDevice) {
    DeviceObject board0 = Open(0);
    DeviceObject board2 = Open(2);
    std::uint32_t value = 0;
    // Call number 0 means every matching call, so all three reads of board 2 fail while those of
    // board 0 pass.
    TarselSim_FailCall(kSimBarRead, 0x555, 0, 2);
    TarselSim_FailCall(kSimDeviceFind, 0x666, 2, 1);  // counts only searches for device 1
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadStatus(board0, reg::kBoardControl, value), kSimOk);
        EXPECT_EQ(ReadStatus(board2, reg::kBoardControl, value), 0x555);
    }
    const auto find = [](std::uint16_t index) {
        // A successful find fills in the key, so each search starts from a new one of all ones; a
        // reused key would look for the device found last.
        DeviceKey key;
        std::memset(&key, 0xFF, sizeof key);
        return PlxPci_DeviceFind(&key, index);
    };
    EXPECT_EQ(find(0), kSimOk);
    EXPECT_EQ(find(1), kSimOk);
    // This search for device 0 does not advance the count of the second fault. For device 1 the
    // first search passed, the second gives 0x666 and the third passes again.
    EXPECT_EQ(find(0), kSimOk);
    EXPECT_EQ(find(1), 0x666);
    EXPECT_EQ(find(1), kSimOk);

    TarselSim_ClearFaults();
    EXPECT_EQ(ReadStatus(board2, reg::kBoardControl, value), kSimOk);
    // Closing a device can be made to fail too, and then it stays open.
    TarselSim_FailCall(kSimDeviceClose, 0x444, 1, -1);
    EXPECT_EQ(PlxPci_DeviceClose(&board0), 0x444);
    EXPECT_EQ(TarselSim_IsOpen(0), 1);
}

}  // namespace
}  // namespace simtest
