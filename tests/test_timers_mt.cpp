#include "Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace Velmor;

namespace {

// Worker whose tasks can be counted and awaited from the test thread.
class CountingWorker : public TimedTaskThreadBase {
public:
    CountingWorker(int period, bool launch) : TimedTaskThreadBase("counting", period)
    {
        if (launch) {
            start();
        }
    }
    ~CountingWorker() override { stop(); }

    void waitForTasks(int n)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [&] { return _tasks >= n; });
    }
    int tasks()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _tasks;
    }
    int counter() const { return taskCounter.load(); }
    int period() const { return sleepTime.load(); }
    void killController() { threadController.kill(); }
    bool stopRequested() { return !threadController.wait_for(std::chrono::seconds(0)); }

protected:
    void doTask() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_tasks;
        }
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _tasks = 0;
};

}  // namespace

TEST(TimedTaskThread, ShortPeriodWorkerRunsUntilStopped)
{
    CountingWorker worker(0, true);
    worker.waitForTasks(3);
    worker.stop();
    const int tasksAtStop = worker.tasks();
    EXPECT_GE(tasksAtStop, 3);
    EXPECT_EQ(worker.counter(), tasksAtStop);

    // A restart clears the stop request but does not bring the worker back; a further stop
    // then does nothing at all (it must not raise the stop request again).
    worker.restart(0);
    EXPECT_FALSE(worker.stopRequested());
    worker.stop();
    EXPECT_FALSE(worker.stopRequested());
    EXPECT_EQ(worker.tasks(), tasksAtStop);
}

TEST(TimedTaskThread, StopEndsTheWorkerWithinItsWait)
{
    // The wait is an hour long; stop must cut it short without running the task.
    CountingWorker worker(3600, true);
    worker.stop();
    EXPECT_EQ(worker.tasks(), 0);
}

TEST(TimedTaskThread, NoTaskRunsBeforeStartOrAfterAnEarlyStop)
{
    CountingWorker worker(0, false);
    worker.stop();
    worker.start();
    EXPECT_EQ(worker.tasks(), 0);
}

TEST(TimedTaskThread, DestroyingARunningWorkerJoinsIt)
{
    auto worker = std::make_unique<CountingWorker>(0, true);
    worker->waitForTasks(1);
    worker.reset();
    SUCCEED();
}

TEST(TimedTaskThread, SetSleepTimeWaitsOnlyForANewPeriod)
{
    CountingWorker worker(3600, false);
    // Same period: returns at once (an hour's wait otherwise).
    worker.setSleepTime(3600);
    EXPECT_EQ(worker.period(), 3600);

    // Another period blocks the caller until the period passes or a stop arrives.
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        worker.setSleepTime(7200);
        returned = true;
    });
    // The restart clears earlier stop requests, so keep asking until it has returned.
    while (!returned) {
        worker.killController();
        std::this_thread::yield();
    }
    caller.join();
    EXPECT_EQ(worker.period(), 7200);
}

namespace {

// Stops itself from inside its own task, as a worker that has finished its job would.
class SelfStoppingWorker : public TimedTaskThreadBase {
public:
    SelfStoppingWorker() : TimedTaskThreadBase("self-stopping", 0) { start(); }
    ~SelfStoppingWorker() override { stop(); }

    void waitUntilStopped()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [&] { return _stopCalled; });
    }
    bool stopRequested() { return !threadController.wait_for(std::chrono::seconds(0)); }
    int counter() const { return taskCounter.load(); }

protected:
    void doTask() override
    {
        stop();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopCalled = true;
        }
        _cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stopCalled = false;
};

}  // namespace

TEST(TimedTaskThread, WorkerStoppingItselfEndsAfterItsTaskAndIsJoinedByItsOwner)
{
    SelfStoppingWorker worker;
    worker.waitUntilStopped();
    EXPECT_TRUE(worker.stopRequested());
    worker.stop();
    EXPECT_EQ(worker.counter(), 1);
}
