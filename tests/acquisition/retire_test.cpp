// How an acquisition's events are retired: each record the library was given names no
// event by the time its event is closed, so a signal that comes late finds nothing to
// signal; a record whose registration may live on keeps naming its event, left open.
#include <atomic>
#include <functional>

#include "streaming_fixture.h"

namespace tarsel::acquisition {
namespace {

// The record the simulator holds for device's only registration.
NotifyRecord* RegisteredRecord(int device) {
    TarselSimRegistration registration{};
    if (TarselSim_RegistrationAt(device, 0, &registration) != 0) return nullptr;
    return const_cast<NotifyRecord*>(static_cast<const NotifyRecord*>(registration.record));
}

std::int64_t EventOf(NotifyRecord* record) {
    return std::atomic_ref<std::int64_t>(record->event).load();
}

struct RetireCase {
    const char* name;
    std::function<void(ErrorCluster*)> end;
    bool recordsKeepTheirEvents;
};

class RetireTest : public StreamingTest {};

TEST_F(RetireTest, ARetiredEventIsNamedByNoRecord) {
    const RetireCase cases[] = {
        {"a setup that fails after its registrations",
         [](ErrorCluster* c) {
             // A cluster that already holds an error ends the setup at its first status test.
             Tarsel_Get_Handle(c, 0);
             EXPECT_EQ(Tarsel_Setup_Interrupts(1, 2, 0x0001, c), 1);
         },
         false},
        {"closing the primary board", [](ErrorCluster* c) { Tarsel_Close_Handle(1, c); }, false},
        {"closing the secondary board", [](ErrorCluster* c) { Tarsel_Close_Handle(2, c); }, false},
        {"a failed close whose cancels fail too",
         [](ErrorCluster* c) {
             TarselSim_FailCall(kSimDeviceClose, 0x340, 0, -1);
             TarselSim_FailCall(kSimCancelNotify, 0x341, 0, -1);
             Tarsel_Close_Handle(1, c);
         },
         true},
    };
    for (const RetireCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(0x3FF, 2);
        ASSERT_EQ(SetUpAcquisition(), 0);
        NotifyRecord* const records[2] = {RegisteredRecord(0), RegisteredRecord(1)};
        ASSERT_NE(records[0], nullptr);
        ASSERT_NE(records[1], nullptr);
        const std::int64_t events[2] = {EventOf(records[0]), EventOf(records[1])};
        ASSERT_EQ(events[0], state.primaryEvent);
        ASSERT_EQ(events[1], state.secondaryEvent);

        c.end(cluster);
        EXPECT_EQ(state.primaryEvent, platform::kNoEvent);
        EXPECT_EQ(state.secondaryEvent, platform::kNoEvent);
        for (int board = 0; board < 2; ++board) {
            EXPECT_EQ(EventOf(records[board]),
                      c.recordsKeepTheirEvents ? events[board] : platform::kNoEvent)
                << "board " << board + 1;
        }
        if (c.recordsKeepTheirEvents) {
            // Still open: a late signal lands on the acquisition's own event.
            for (const std::int64_t event : events) {
                EXPECT_TRUE(platform::SignalEvent(static_cast<platform::Event>(event)));
                platform::CloseEvent(static_cast<platform::Event>(event));
            }
        }
        cluster.clear();
        test::ResetDriver();
    }
}

}  // namespace
}  // namespace tarsel::acquisition
