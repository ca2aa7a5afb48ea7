/*
 * Stress-tests Logger under concurrency: two writer threads each log 2000 lines, one in seven as
 * warnings, while a reader fetches every entry, checks each field and clears the log every fifth
 * round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Logger.h"
#include "TempDir.h"

using namespace Velmor;

// Two threads log while a third reads back and clears: no record is torn or mixed.
TEST(LoggerThreads, ConcurrentLoggingReadingAndClearing) {
    TempDir dir;
    Logger logger("app", dir.file("log.txt"));
    logger.setSizeLimits(2000, 4000);  // purges happen during the run too
    std::atomic<bool> stop{false};
    auto writer = [&](const std::string& name) {
        for (int i = 0; i < 2000; ++i) {
            if (i % 7 == 0) logger.warning(name + " warning " + std::to_string(i));
            else logger.info(name + " info " + std::to_string(i));
        }
    };
    std::atomic<int> badRecords{0};
    std::thread reader([&] {
        for (int round = 0; !stop; ++round) {
            for (const LogEntry& entry : logger.getLogEntries()) {
                // A torn or mixed record would show as an unknown level, a wrong app name, an
                // empty message or a timestamp that is not 19 characters long.
                const bool known = entry._logLevel == "info" || entry._logLevel == "warning";
                if (entry._appName != "app" || !known || entry._dateTime.size() != 19 || entry._message.empty())
                    ++badRecords;
            }
            if (round % 5 == 0) logger.clear();
        }
    });
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    // Set only after both writers have joined, so the reader checks for the whole writing period
    // and leaves at its next loop test.
    stop = true;
    reader.join();
    EXPECT_EQ(badRecords.load(), 0);
    for (const LogEntry& entry : logger.getLogEntries()) {
        EXPECT_EQ(entry._appName, "app");
        EXPECT_FALSE(entry._message.empty());
    }
}
