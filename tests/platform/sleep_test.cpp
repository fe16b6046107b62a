// Sleeps never end early, on every path they can take. How close they come to the time
// asked is a matter for the sleep benchmark, not for a test.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/testing.h"

namespace tarsel::platform {
namespace {

// Timers may run a little fast against the monotonic clock: 200 us of slack still fails a
// sleep of the wrong unit or one that returns at once.
constexpr std::uint64_t kSlackNs = 200'000;

TEST(Sleep, LastsAtLeastTheTimeAskedOnEveryPath) {
    for (const bool fallback : {false, true}) {
        testing::ForceSleepFallback(fallback);
        for (const std::uint32_t ms : {1u, 2u, 5u, 10u}) {
            SCOPED_TRACE(::testing::Message() << ms << " ms" << (fallback ? ", fallback" : ""));
            const std::uint64_t start = MonotonicNs();
            SleepMs(ms);
            EXPECT_GE(MonotonicNs() - start + kSlackNs, ms * 1'000'000ull);
        }
    }
    testing::ResetFaults();
    SleepMs(0);
}

}  // namespace
}  // namespace tarsel::platform
