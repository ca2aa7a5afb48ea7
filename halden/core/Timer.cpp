/*
 * Provides timing helpers around a replaceable clock: now() reads steady_clock unless setNowSource
 * has installed another function. Timer records named ticks and reports each tick's gap from the
 * one before; the first gap counts from construction or reset. CountdownTimer and TimedTask use
 * the system clock to run work at most once per period when polled. ThreadController is a flag
 * guarded by a mutex and condition variable. TimedTaskThreadBase uses it as an interruptible sleep
 * between doTask calls on its own thread, with lifecycleMutex serialising start and stop.
 */
#include "Timer.h"

#include "Logger.h"

#include <algorithm>

namespace Velmor {

namespace {
// Report names are padded to at least this width plus NAME_PADDING, so the columns line up.
const size_t MIN_NAME_WIDTH = 10;
const size_t NAME_PADDING = 2;
}  // namespace

namespace {
std::atomic<TimePoint (*)()> g_nowSource{nullptr};
}  // namespace

TimePoint now()
{
    // The acquire load pairs with the release store, so a source installed on another thread is
    // seen here. Passing nullptr restores steady_clock.
    if (TimePoint (*source)() = g_nowSource.load(std::memory_order_acquire)) return source();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

void setNowSource(TimePoint (*source)())
{
    g_nowSource.store(source, std::memory_order_release);
}

int timeSince(TimePoint start)
{
    // The result is truncated to whole milliseconds and fits an int only up to about 24.8 days.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count());
}

Timer::Timer(const std::string& name) : timerName(name), startTime(now()) {}

void Timer::tick(const std::string& name)
{
    tickEntries.push_back(TickEntry{name, now()});
}

size_t Timer::getNameWidth() const
{
    size_t nameWidth = MIN_NAME_WIDTH;
    for (const TickEntry& entry : tickEntries) {
        nameWidth = std::max(nameWidth, entry.name.size());
    }
    // For example, the names "load" and "decode_frames" give max(10, 13) + 2 = 15.
    return nameWidth + NAME_PADDING;
}

std::string Timer::getReportLine(const TickEntry& entry, TimePoint previous, size_t nameWidth) const
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(entry.start - previous).count();
    std::string line = entry.name;
    // nameWidth is at least each name's size plus 2 when it comes from getNameWidth over these
    // entries, so the count cannot wrap.
    line.append(nameWidth - entry.name.size(), ' ');
    line += " : " + std::to_string(elapsed) + " ms\n";
    return line;
}

std::string Timer::getReport() const
{
    const size_t nameWidth = getNameWidth();
    std::string report;
    // For example, ticks at 5 ms and 12 ms after start are reported as 5 ms and 7 ms.
    TimePoint previous = startTime;
    for (const TickEntry& entry : tickEntries) {
        report += getReportLine(entry, previous, nameWidth);
        previous = entry.start;
    }
    return report;
}

void Timer::logReport() const
{
    const size_t nameWidth = getNameWidth();
    g_haldenLogger.info("logReport: Timer report for " + timerName);
    TimePoint previous = startTime;
    for (const TickEntry& entry : tickEntries) {
        // Each report line already ends in '\n', so every logged line carries it as well.
        g_haldenLogger.info("logReport: " + getReportLine(entry, previous, nameWidth));
        previous = entry.start;
    }
}

int Timer::getNumberOfTicks() const
{
    return static_cast<int>(tickEntries.size());
}

void Timer::reset()
{
    tickEntries.clear();
    startTime = now();
}

CountdownTimer::CountdownTimer(int nSeconds) : seconds(nSeconds)
{
    restart();
}

bool CountdownTimer::isExpired() const
{
    // This uses system_clock rather than now(), so setNowSource has no effect here and a
    // wall-clock change moves the expiry.
    return std::chrono::system_clock::now() >= expiryTime;
}

TimeStamp CountdownTimer::getExpiryTime() const
{
    return expiryTime;
}

void CountdownTimer::restart()
{
    // A negative seconds value gives a timer that is already expired.
    expiryTime = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                 std::chrono::seconds(seconds);
}

void CountdownTimer::reset(int nSeconds)
{
    seconds = nSeconds;
    restart();
}

TimedTask::TimedTask(unsigned nSeconds) : timer(static_cast<int>(nSeconds)) {}

void TimedTask::run()
{
    // Work runs only when the caller polls after expiry; missed periods are not caught up.
    if (!timer.isExpired()) {
        return;
    }
    doTask();
    // The next period counts from the end of the work.
    timer.restart();
}

void ThreadController::kill()
{
    {
        // Setting the flag under the lock means a waiter cannot miss it between checking the
        // predicate and blocking.
        std::lock_guard<std::mutex> lock(m);
        terminate = true;
    }
    cv.notify_all();
}

bool ThreadController::start(std::chrono::seconds duration)
{
    {
        std::lock_guard<std::mutex> lock(m);
        terminate = false;
    }
    // The calling thread blocks for up to duration, and returns false early if kill is called.
    return wait_for(duration);
}

bool ThreadController::wait_for(std::chrono::seconds duration)
{
    std::unique_lock<std::mutex> lock(m);
    // Waiting with a predicate absorbs spurious wakeups and returns true only if terminate was
    // set, so a full timeout yields true.
    const bool stopped = cv.wait_for(lock, duration, [this] { return terminate; });
    return !stopped;
}

TimedTaskThreadBase::TimedTaskThreadBase(const std::string& name, int period)
    : threadName(name), sleepTime(period)
{
}

TimedTaskThreadBase::~TimedTaskThreadBase()
{
    // A joinable std::thread destroyed without a join calls std::terminate, so the thread must be
    // stopped and joined here.
    TimedTaskThreadBase::stop();
}

void TimedTaskThreadBase::start()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // launched allows only one worker ever; stop also sets it.
    if (launched) {
        return;
    }
    launched = true;
    threadObj = std::thread([this] {
        // The worker records its own id so that stop can tell when the worker is calling it.
        workerId.store(std::this_thread::get_id());
        threadFunction();
    });
}

void TimedTaskThreadBase::setSleepTime(int newSleepTime)
{
    if (newSleepTime != sleepTime.load()) {
        // restart blocks this caller for newSleepTime seconds, unless stop ends the wait, before
        // storing the new value.
        restart(newSleepTime);
    }
}

void TimedTaskThreadBase::restart(int newSleepTime)
{
    threadController.start(std::chrono::seconds(newSleepTime));
    // The worker reads the new value only on its next wait.
    sleepTime.store(newSleepTime);
}

void TimedTaskThreadBase::stop()
{
    if (std::this_thread::get_id() == workerId.load()) {
        // The worker stopping itself cannot join itself (and must not wait for the lock an owner may hold
        // while joining it): it only asks to stop; its owner's stop or destructor joins it.
        threadController.kill();
        return;
    }
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (stopped) {
        // The worker has been joined already: a further stop must not wake a caller blocked in restart.
        return;
    }
    stopped = true;
    // A worker that was never launched must not be launched after a stop.
    launched = true;
    threadController.kill();
    // A worker that was never launched leaves threadObj unjoinable.
    if (threadObj.joinable()) {
        threadObj.join();
    }
}

void TimedTaskThreadBase::threadFunction()
{
    // sleepTime is reloaded on every pass, and doTask first runs one full period after start. A
    // kill makes wait_for return false and ends the thread; taskCounter counts finished tasks.
    while (threadController.wait_for(std::chrono::seconds(sleepTime.load()))) {
        doTask();
        ++taskCounter;
    }
}

}  // namespace Velmor
