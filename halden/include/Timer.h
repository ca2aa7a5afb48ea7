#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmor {

using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
using TimeStamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

TimePoint now();
// Replaces the steady clock behind now() (null restores it): whole-program tests drive the program's time
// and their scene's together, one pass at a time, however fast the machine runs the passes.
void setNowSource(TimePoint (*source)());
// Whole milliseconds elapsed since start, truncated toward zero.
int timeSince(TimePoint start);

// Named stopwatch: each tick records when a stage ended; the report gives the time of every stage.
class Timer {
public:
    struct TickEntry {
        std::string name;
        TimePoint start;
    };
    using TickEntries = std::vector<TickEntry>;

    explicit Timer(const std::string& name);

    void tick(const std::string& name);
    std::string getReport() const;
    void logReport() const;
    int getNumberOfTicks() const;
    void reset();

protected:
    size_t getNameWidth() const;
    std::string getReportLine(const TickEntry& entry, TimePoint previous, size_t nameWidth) const;

    std::string timerName;
    TimePoint startTime;
    TickEntries tickEntries;
};

// Countdown of whole seconds on the wall clock.
class CountdownTimer {
public:
    explicit CountdownTimer(int nSeconds);

    bool isExpired() const;
    TimeStamp getExpiryTime() const;
    void restart();
    void reset(int nSeconds);

private:
    TimeStamp expiryTime;
    int seconds;
};

// Periodic work that the owner polls through run().
class TimedTask {
public:
    explicit TimedTask(unsigned nSeconds);
    virtual ~TimedTask() = default;

protected:
    virtual void run();
    virtual void doTask() = 0;

    CountdownTimer timer;
};

// Stop signal a worker waits on.
class ThreadController {
public:
    ThreadController() = default;
    ThreadController(const ThreadController&) = delete;
    ThreadController& operator=(const ThreadController&) = delete;

    void kill();
    // Clears a stop request, then waits as wait_for does.
    bool start(std::chrono::seconds duration);
    // True when the duration passed without a stop request; false once stopped (at once if already).
    bool wait_for(std::chrono::seconds duration);

private:
    std::condition_variable cv;
    std::mutex m;
    bool terminate = false;
};

// Worker thread that runs doTask every sleepTime seconds until stopped.
//
// The worker calls virtual members, so it must never run while the derived object is still being
// built or is already being torn down. The constructor therefore does not launch it: the most-derived
// class calls start() as the last step of its constructor and stop() as the first step of its
// destructor. The base destructor stops a worker that is still running, as a last resort.
class TimedTaskThreadBase {
public:
    TimedTaskThreadBase(const std::string& threadName, int sleepTime);
    virtual ~TimedTaskThreadBase();
    TimedTaskThreadBase(const TimedTaskThreadBase&) = delete;
    TimedTaskThreadBase& operator=(const TimedTaskThreadBase&) = delete;

    // Launches the worker; only the first call (before any stop) has an effect.
    void start();
    virtual void setSleepTime(int newSleepTime);
    virtual void restart(int newSleepTime);
    virtual void stop();

protected:
    virtual void doTask() = 0;
    virtual void threadFunction();

    std::string threadName;
    std::atomic<int> sleepTime;
    std::atomic<int> taskCounter{0};
    ThreadController threadController;
    std::thread threadObj;

private:
    std::mutex lifecycleMutex;
    std::atomic<std::thread::id> workerId{};
    bool launched = false;
    bool stopped = false;
};

class ApplicationBase {
public:
    ApplicationBase() = default;
    virtual ~ApplicationBase() = default;
    virtual void run() {}
    bool isRunning() { return false; }
};

}  // namespace Velmor
