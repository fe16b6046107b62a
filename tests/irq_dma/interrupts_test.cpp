// Interrupt control: what each enable and disable writes, which bridge sources it selects,
// when it calls the library, and the flag test.
#include <gtest/gtest.h>

#include "common/register_map.h"
#include "device/ovx_api.h"
#include "irq_dma/irq_dma.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tarsel::irq_dma {
namespace {

// Calls the interrupt functions on one simulated board and checks both places they act on: the
// interrupt control register, seen through the logged writes, and the source gates of the bridge.
// The fixture clears the access log after opening the board, so a test sees only the writes its
// own calls cause. Later tests inject library failures and register events, which the simulator
// signals when a source is fired.
class InterruptsTest : public test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        test::OpenBoards(1);
        TarselSim_ClearAccessLog();
    }
    // Repeated writes are kept, so comparing the result with a one-element vector also proves that
    // the register was written exactly once.
    std::vector<std::uint32_t> ControlWrites() {
        std::vector<std::uint32_t> values;
        for (const auto& [offset, value] : test::WritesTo(0)) {
            if (offset == regs::InterruptControl) values.push_back(value);
        }
        return values;
    }
    lvhost::Cluster cluster;
};

TEST_F(InterruptsTest, EnablingLocalSourcesWritesTheLowSixteenBitsAndSwitchesBothGates) {
    // 0x00012345 loses its upper half, so 0x2345 is both written and returned.
    EXPECT_EQ(Tarsel_EnableInterrupt(1, 0x00012345, 0, cluster), 0x2345u);
    EXPECT_EQ(ControlWrites(), std::vector<std::uint32_t>{0x00002345});
    EXPECT_EQ(TarselSim_BridgeGates(0), kSelectPciMain | kSelectLocal);
    EXPECT_FALSE(cluster.status());
}

TEST_F(InterruptsTest, EnablingReplacesTheEarlierEnables) {
    Tarsel_EnableInterrupt(1, 0x0001, 0, cluster);
    // 0x0100 rather than 0x0101 shows that the second enable does not merge with the first.
    EXPECT_EQ(Tarsel_EnableInterrupt(1, 0x0100, 0, cluster), 0x0100u);
    EXPECT_EQ(TarselSim_PeekRegister(0, regs::InterruptControl) & 0xFFFF, 0x0100u);
}

TEST_F(InterruptsTest, DmaDoneSourcesLeaveTheRegisterAloneAndAnswerTheSource) {
    // The lowest bit picks the channel: 5 is odd and selects channel 1. The answer is still the
    // full 5, not the reduced 1.
    struct Case {
        std::uint32_t source;
        std::uint32_t gate;
    } const cases[] = {{5, kSelectDma1Done}, {0, kSelectDma0Done}};
    for (const Case& c : cases) {
        // The simulator and driver are reset and the board reopened, so the gates of one case
        // cannot show up in the next.
        TarselSim_Reset();
        test::ResetDriver();
        test::OpenBoards(1);
        EXPECT_EQ(Tarsel_EnableInterrupt(1, c.source, 1, cluster), c.source);
        EXPECT_TRUE(ControlWrites().empty());
        EXPECT_EQ(TarselSim_BridgeGates(0), kSelectPciMain | c.gate);
        Tarsel_DisableInterrupt(1, c.source, 1, cluster);
        EXPECT_EQ(TarselSim_BridgeGates(0), kSelectPciMain);
        EXPECT_TRUE(ControlWrites().empty());
    }
}

// before is the register content put in place for the case and written is the value the disable
// must store. libraryCalled tells whether the local gate is switched off, which depends on written
// being zero in all 32 bits.
struct DisableCase {
    const char* name;
    std::uint32_t before;
    std::uint32_t source;
    std::uint32_t written;
    bool libraryCalled;
};

TEST_F(InterruptsTest, DisablingClearsOnlyTheNamedBitsAndSwitchesTheGateOffOnlyAtZero) {
    // In the first case 0x103 without bit 0 leaves 0x102, so the gate stays on. In the second no
    // enable is left, but 0x01000000 is not zero, so it stays on too. In the last, cutting the
    // source to sixteen bits as enabling does would leave 0x00010000 and skip the library call.
    const DisableCase cases[] = {
        {"other enables remain", 0x00000103, 0x0001, 0x00000102, false},
        {"a request flag remains", 0x01000100, 0x0100, 0x01000000, false},
        {"nothing remains", 0x00000100, 0x0100, 0x00000000, true},
        {"all 32 bits of source count", 0x00010001, 0x00010001, 0x00000000, true},
    };
    for (const DisableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have switched the local gate off, so it is switched on again here.
        // The poke then replaces the register value, and clearing the log removes this enable's
        // write from the count.
        Tarsel_EnableInterrupt(1, 0xFFFF, 0, cluster);
        TarselSim_PokeRegister(0, regs::InterruptControl, c.before);
        TarselSim_ClearAccessLog();
        // The call counter runs on through the cases, so each one looks at the difference.
        const auto callsBefore = TarselSim_CallCount(kSimInterruptDisable);
        Tarsel_DisableInterrupt(1, c.source, 0, cluster);
        EXPECT_EQ(ControlWrites(), std::vector<std::uint32_t>{c.written});
        EXPECT_EQ(TarselSim_CallCount(kSimInterruptDisable) - callsBefore,
                  c.libraryCalled ? 1u : 0u);
        // The PCI main interrupt is never switched off here.
        EXPECT_EQ(TarselSim_BridgeGates(0),
                  c.libraryCalled ? kSelectPciMain : kSelectPciMain | kSelectLocal);
    }
    EXPECT_FALSE(cluster.status());
}

// hits is the expected return value. written is compared only when writes is true; otherwise the
// register must not be written at all.
struct FlagCase {
    std::uint32_t value;
    std::uint32_t mask;
    std::uint32_t hits;
    bool writes;
    std::uint32_t written;
};

TEST_F(InterruptsTest, StatusCheckClearsTheFlagsItFindsAndNothingElse) {
    // The first case has every bit set but a mask of the low half, and finds nothing: enables are
    // not flags. In the third, 0x03010001 loses only the masked 0x01000000 and becomes 0x02010001,
    // so the other flag and the enable survive for later checks.
    const FlagCase cases[] = {
        {0xFFFFFFFF, 0x0000FFFF, 0, false, 0},
        {0x01000100, 0xFFFFFFFF, 0x01000000, true, 0x00000100},
        {0x03010001, 0x01000000, 0x01000000, true, 0x02010001},
        {0x00000001, 0xFFFF0000, 0, false, 0},
    };
    for (const FlagCase& c : cases) {
        TarselSim_PokeRegister(0, regs::InterruptControl, c.value);
        TarselSim_ClearAccessLog();
        EXPECT_EQ(Tarsel_CheckInterruptStatus(1, c.mask, cluster), c.hits);
        const auto writes = ControlWrites();
        if (c.writes) {
            EXPECT_EQ(writes, std::vector<std::uint32_t>{c.written});
        } else {
            EXPECT_TRUE(writes.empty());
        }
    }
}

TEST_F(InterruptsTest, LibraryFailuresAreReportedAndTheOperationGoesOn) {
    // The failed library call must not stop the enable, which still returns its sources.
    TarselSim_FailCall(kSimInterruptEnable, 0x2F0, 1, -1);
    EXPECT_EQ(Tarsel_EnableInterrupt(1, 0x0003, 0, cluster), 0x0003u);
    EXPECT_EQ(cluster.message(), "Enable Interrupt ");
    EXPECT_EQ(cluster.code(), 0x2F0);
    TarselSim_FailCall(kSimInterruptDisable, 0x2F1, 1, -1);
    Tarsel_DisableInterrupt(1, 0x0003, 0, cluster);
    EXPECT_EQ(cluster.message(), "Disable Interrupt ");
    EXPECT_EQ(cluster.code(), 0x2F1);
    // The enables are cleared in the register even though the library refused to switch the gate
    // off.
    EXPECT_EQ(TarselSim_PeekRegister(0, regs::InterruptControl) & 0xFFFF, 0u);
}

TEST_F(InterruptsTest, ARegisteredEventIsSignalledAtTheLocalInterruptUntilCancelled) {
    const platform::Event event = platform::CreateAutoResetEvent();
    NotifyRecord notify{};
    // The event has to be in the record before registering, since the registration takes it from
    // there.
    StoreNotifyEvent(&notify, event);
    Tarsel_EnableInterrupt(1, 0x0001, 0, cluster);
    EXPECT_TRUE(RegisterInterruptNotify(1, &notify, 0x0001, 0, cluster));
    TarselSimRegistration registration{};
    ASSERT_EQ(TarselSim_RegistrationCount(0), 1);
    ASSERT_EQ(TarselSim_RegistrationAt(0, 0, &registration), 0);
    EXPECT_EQ(registration.selection, kSelectLocal);
    EXPECT_EQ(registration.event, static_cast<std::int64_t>(event));

    TarselSim_FireSource(0, 0);
    // The long limit only matters on failure, as the wait ends with the signal. It also resets the
    // event, so the later wait can succeed only on a new signal.
    EXPECT_EQ(platform::WaitEvent(event, 30000), platform::kWaitFirst);

    EXPECT_TRUE(CancelInterruptNotify(1, &notify, cluster));
    EXPECT_EQ(TarselSim_RegistrationCount(0), 0);
    TarselSim_FireSource(0, 0);
    // This wait runs its full time whenever the test passes, so it is kept short.
    EXPECT_EQ(platform::WaitEvent(event, 50), platform::kWaitTimeout);
    EXPECT_FALSE(cluster.status());

    // The record is no longer registered, so a second cancel fails and reports it.
    EXPECT_FALSE(CancelInterruptNotify(1, &notify, cluster));
    EXPECT_EQ(cluster.message(), "Register Intr Cancel ");
    TarselSim_FailCall(kSimRegisterNotify, 0x2F2, 1, -1);
    EXPECT_FALSE(RegisterInterruptNotify(1, &notify, 0, 0, cluster));
    EXPECT_EQ(cluster.message(), "Register Intr Notify ");
    EXPECT_EQ(cluster.code(), 0x2F2);
    platform::CloseEvent(event);
}

TEST_F(InterruptsTest, DmaDoneRegistrationsSelectTheChannelsSource) {
    NotifyRecord zero{};
    NotifyRecord one{};
    EXPECT_TRUE(RegisterInterruptNotify(1, &zero, 0, 1, cluster));
    EXPECT_TRUE(RegisterInterruptNotify(1, &one, 7, 1, cluster));
    TarselSimRegistration first{};
    TarselSimRegistration second{};
    ASSERT_EQ(TarselSim_RegistrationAt(0, 0, &first), 0);
    ASSERT_EQ(TarselSim_RegistrationAt(0, 1, &second), 0);
    // Combining both selections checks the pair without relying on the order in which the
    // simulator lists them.
    EXPECT_EQ(first.selection | second.selection, kSelectDma0Done | kSelectDma1Done);
    // Both records live on the stack, so their registrations are cancelled before they go out of
    // scope.
    CancelInterruptNotify(1, &zero, cluster);
    CancelInterruptNotify(1, &one, cluster);
}

TEST_F(InterruptsTest, HandlesWithoutASlotAreRefused) {
    // 0, 11 and 0xFFFFFFFF lie outside the board numbers. The counts at the end show that neither
    // the enable nor the disable got as far as the library.
    EXPECT_EQ(Tarsel_EnableInterrupt(0, 1, 0, cluster), 0u);
    EXPECT_EQ(cluster.code(), -1);
    EXPECT_EQ(Tarsel_CheckInterruptStatus(11, 0xFFFFFFFF, cluster), 0u);
    Tarsel_DisableInterrupt(0xFFFFFFFF, 1, 0, cluster);
    EXPECT_EQ(TarselSim_CallCount(kSimInterruptEnable) + TarselSim_CallCount(kSimInterruptDisable),
              0u);
}

}  // namespace
}  // namespace tarsel::irq_dma
