// The one check every fault table makes of the caller's cluster: the exact report, or none.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "lv_host.h"

namespace tarsel::test {

// message nullptr: the cluster holds no report.
inline void ExpectReport(const lvhost::Cluster& cluster, const char* message, std::int32_t code) {
    if (message == nullptr) {
        EXPECT_FALSE(cluster.status()) << cluster.message();
        return;
    }
    EXPECT_TRUE(cluster.status());
    EXPECT_EQ(cluster.message(), message);
    EXPECT_EQ(cluster.code(), code);
}

}  // namespace tarsel::test
