/*
 * Exercises the stage timer's report and log output, the replaceable now() clock, countdown
 * expiry, periodic tasks and the thread stop controller. ScriptedTimer writes the protected start
 * time and tick list directly, so report lines do not depend on the real clock. The other tests
 * either bound the real clock from one side or install their own clock through setNowSource.
 */
#include "Timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "TempDir.h"

using namespace Velmor;
using std::chrono::microseconds;
using std::chrono::seconds;

namespace {

// A timer whose ticks are placed at chosen offsets, so reports do not depend on the real clock.
class ScriptedTimer : public Timer {
public:
    ScriptedTimer() : Timer("scripted") {}

    // Places the start at 1000 s and each tick at the running sum of the offsets, so each offset
    // becomes that stage's own duration. Clearing first drops any ticks left from an earlier
    // script.
    void script(const std::vector<std::pair<std::string, microseconds>>& ticks)
    {
        startTime = TimePoint(seconds(1000));
        tickEntries.clear();
        TimePoint at = startTime;
        for (const auto& tick : ticks) {
            at += tick.second;
            tickEntries.push_back(TickEntry{tick.first, at});
        }
    }
    TimePoint getStartTime() const { return startTime; }
};

std::string blanks(size_t n)
{
    return std::string(n, ' ');
}

struct ReportCase {
    const char* label;
    std::vector<std::pair<std::string, microseconds>> ticks;
    std::string expected;
};

}  // namespace

TEST(TimerReport, FormatsEachStageWithAlignedNames)
{
    // Durations are whole milliseconds with the fraction cut off: 12700 us gives 12 ms and 999 us
    // gives 0 ms. Names are padded to the larger of 12 and the longest name plus 2, so 15 + 2 = 17
    // widens every line, while 10 + 2 = 12 leaves the width at 12.
    const std::vector<ReportCase> cases = {
        {"no ticks", {}, ""},
        {"short names use width 12",
         {{"detect", microseconds(12700)}, {"track", microseconds(2500)}},
         "detect" + blanks(6) + " : 12 ms\n" + "track" + blanks(7) + " : 2 ms\n"},
        {"a 15-character name widens every line to 17",
         {{"a", microseconds(999)}, {"fifteen_chars__", microseconds(1000)}},
         "a" + blanks(16) + " : 0 ms\n" + "fifteen_chars__" + blanks(2) + " : 1 ms\n"},
        {"a name of exactly 10 characters keeps width 12",
         {{"ten_chars_", microseconds(3000)}},
         "ten_chars_" + blanks(2) + " : 3 ms\n"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedTimer timer;
        timer.script(c.ticks);
        EXPECT_EQ(timer.getReport(), c.expected);
        EXPECT_EQ(timer.getNumberOfTicks(), static_cast<int>(c.ticks.size()));
    }
}

TEST(TimerReport, LogReportWritesTitleAndOneLinePerTick)
{
    TempDir dir;
    CapturingLogger logger(dir.file("log.txt"));
    ScriptedTimer timer;
    timer.script({{"detect", microseconds(12700)}, {"track", microseconds(2500)}});
    timer.logReport();
    g_haldenLogger.forgetLogger(&logger);

    // A title line naming the timer comes first; each report line then reaches the log with its
    // trailing newline kept.
    const std::vector<std::string> expected = {
        "HALDEN::logReport: Timer report for scripted",
        "HALDEN::logReport: detect" + blanks(6) + " : 12 ms\n",
        "HALDEN::logReport: track" + blanks(7) + " : 2 ms\n",
    };
    EXPECT_EQ(logger.messages(), expected);
}

TEST(TimerReport, ResetDropsTicksAndRestartsTheClock)
{
    ScriptedTimer timer;
    timer.script({{"detect", microseconds(1000)}});
    const TimePoint beforeReset = now();
    timer.reset();
    EXPECT_EQ(timer.getNumberOfTicks(), 0);
    EXPECT_EQ(timer.getReport(), "");
    // reset reads the real clock, so only a lower bound against a reading taken just before it can
    // be checked.
    EXPECT_GE(timer.getStartTime(), beforeReset);

    timer.tick("stage");
    EXPECT_EQ(timer.getNumberOfTicks(), 1);
}

TEST(TimeSince, CountsWholeMillisecondsFromAPastPoint)
{
    // Only a lower bound can be asserted without depending on scheduling.
    EXPECT_GE(timeSince(now() - seconds(10)), 10000);
    // A future point gives a negative count; -9000 leaves room for time passing between the two
    // now() calls.
    EXPECT_LE(timeSince(now() + seconds(10)), -9000);
}

// A test's own clock drives now() and everything measured with it, until the steady clock is back.
TEST(TimerClock, NowFollowsTheInstalledSourceUntilItIsRemoved)
{
    // Static storage lets the captureless lambda use fixed, and the test can still move it after
    // the source is installed.
    static TimePoint fixed = now() + seconds(5000);
    setNowSource([] { return fixed; });
    const TimePoint start = now();
    fixed += std::chrono::milliseconds(200);
    const int elapsed = timeSince(start);
    setNowSource(nullptr);
    EXPECT_EQ(start, fixed - std::chrono::milliseconds(200));
    EXPECT_EQ(elapsed, 200);
    // Once the source is removed, now() reads the real clock again, which is 5000 s behind the
    // readings taken from fixed.
    EXPECT_LT(now(), start);
}

TEST(CountdownTimer, ExpiresAtTheEndOfItsPeriod)
{
    CountdownTimer zero(0);
    EXPECT_TRUE(zero.isExpired());

    CountdownTimer hour(3600);
    EXPECT_FALSE(hour.isExpired());
    // The expiry is a system_clock time; with a 3600 s period, more than 3500 s must remain.
    const auto remaining = hour.getExpiryTime() - std::chrono::system_clock::now();
    EXPECT_GT(remaining, seconds(3500));

    // reset takes a new period, so an hour timer can expire at once and a zero timer can be pushed
    // an hour out.
    hour.reset(0);
    EXPECT_TRUE(hour.isExpired());
    zero.reset(3600);
    EXPECT_FALSE(zero.isExpired());
}

namespace {
// Exposes the protected run() as poll() and counts each doTask call.
class CountingTask : public TimedTask {
public:
    explicit CountingTask(unsigned period) : TimedTask(period) {}
    void poll() { run(); }
    int count = 0;

protected:
    void doTask() override { ++count; }
};
}  // namespace

TEST(TimedTask, RunsOnlyWhenItsPeriodHasExpired)
{
    // An hour period never expires during the test, so run() skips the task; a zero period runs it
    // on every call.
    CountingTask hourly(3600);
    hourly.poll();
    hourly.poll();
    EXPECT_EQ(hourly.count, 0);

    CountingTask always(0);
    always.poll();
    always.poll();
    EXPECT_EQ(always.count, 2);
}

TEST(ThreadController, KillEndsWaitsUntilStartClearsIt)
{
    ThreadController controller;
    // wait_for returns true when its time passes with no stop request, and false while a kill is
    // pending, every time, until start clears it.
    EXPECT_TRUE(controller.wait_for(seconds(0)));

    controller.kill();
    // Would block for an hour if the stop request were not seen.
    EXPECT_FALSE(controller.wait_for(seconds(3600)));
    EXPECT_FALSE(controller.wait_for(seconds(3600)));

    EXPECT_TRUE(controller.start(seconds(0)));
    EXPECT_TRUE(controller.wait_for(seconds(0)));
}
