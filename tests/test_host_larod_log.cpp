// The host inference service's call log, in memory and in its file, stays bounded on a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LarodTestSupport.h"
#include "larod.h"

TEST(HostLarodLog, LongRunKeepsTheNewestCallsWithinTheCap) {
    HostLarodScope scope;
    std::filesystem::create_directories(scope.dir().file("out"));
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

    // The file: bounded the same way, whole lines only, the newest last.
    std::ifstream file(scope.dir().file("out/larod_calls.log"), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_LE(text.size(), size_t{1} << 20);
    ASSERT_GT(text.size(), size_t{1} << 18);
    ASSERT_EQ(text.back(), '\n');
    size_t connects = 0;
    size_t disconnects = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        connects += line == "larodConnect";
        disconnects += line == "larodDisconnect";
        start = end + 1;
    }
    EXPECT_EQ(connects + disconnects, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_EQ(text.compare(text.size() - 16, 16, "larodDisconnect\n"), 0);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scope.dir().file("out"))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no copy left behind
}
