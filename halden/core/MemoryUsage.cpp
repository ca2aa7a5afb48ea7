/*
 * Queries the Linux sysinfo call and reports memory figures in kilobytes, in three forms: a full
 * MemoryState, used RAM as an int, or a log line. Every function queries sysinfo again rather than
 * caching. On failure each function logs the error and returns a default MemoryState, -1, or
 * nothing.
 */
#include "MemoryUsage.h"

#include <sys/sysinfo.h>

#include "Logger.h"

namespace Velmor {

namespace {

const char* const kNoMemoryInformation = "Failed to retrieve memory information.";

// sysinfo counts in units of mem_unit bytes. Widening to 64 bits before multiplying avoids
// overflow where unsigned long is 32 bits. For example, 2,000,000 units of 4096 bytes give
// 8,000,000 kB.
uint64_t toKilobytes(unsigned long figure, unsigned int unit) {
    return static_cast<uint64_t>(figure) * unit / 1024;
}

}  // namespace

MemoryState getMemoryState() {
    MemoryState state;
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        g_haldenLogger.error(std::string("getMemoryState: ") + kNoMemoryInformation);
        // On failure the fields keep the defaults from MemoryState's own declaration.
        return state;
    }
    state.totalram = toKilobytes(info.totalram, info.mem_unit);
    state.freeram = toKilobytes(info.freeram, info.mem_unit);
    state.sharedram = toKilobytes(info.sharedram, info.mem_unit);
    state.bufferram = toKilobytes(info.bufferram, info.mem_unit);
    state.totalswap = toKilobytes(info.totalswap, info.mem_unit);
    state.freeswap = toKilobytes(info.freeswap, info.mem_unit);
    state.totalhigh = toKilobytes(info.totalhigh, info.mem_unit);
    state.freehigh = toKilobytes(info.freehigh, info.mem_unit);
    return state;
}

int getMemoryUsage() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        g_haldenLogger.error(std::string("getMemoryUsage: ") + kNoMemoryInformation);
        return -1;
    }
    // Only freeram is subtracted, so buffer and shared memory count as used. For example,
    // 8,000,000 kB total and 3,000,000 kB free give 5,000,000.
    return static_cast<int>(toKilobytes(info.totalram, info.mem_unit) - toKilobytes(info.freeram, info.mem_unit));
}

void logMemoryUsage(const std::string& msg, Logger& logger) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        logger.error(std::string("logMemoryUsage: ") + kNoMemoryInformation);
        return;
    }
    logger.info("logMemoryUsage: " + msg + " - Total memory: " +
                std::to_string(toKilobytes(info.totalram, info.mem_unit)) +
                " kB. Free memory: " + std::to_string(toKilobytes(info.freeram, info.mem_unit)) + " kB.");
}

}  // namespace Velmor
