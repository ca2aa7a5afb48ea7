// The host inference service's in-memory call log stays bounded on a long run.
#include <gtest/gtest.h>

#include "LarodTestSupport.h"
#include "larod.h"

TEST(HostLarodLog, LongRunKeepsTheNewestCallsWithinTheCap) {
    HostLarodScope scope;
    larodConnection* conn = nullptr;
    larodError* error = nullptr;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(larodConnect(&conn, &error));
        ASSERT_TRUE(larodDisconnect(&conn, &error));
    }
    char* raw = larodHostCallLog();
    const std::string log = raw;
    std::free(raw);
    EXPECT_LE(log.size(), size_t{1} << 20);
    EXPECT_GT(log.size(), size_t{1} << 18);
    // Whole lines only, the newest last.
    const std::vector<std::string> lines = larodCallLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("larod", 0), 0u);
    EXPECT_EQ(lines.back(), "larodDisconnect");
}
