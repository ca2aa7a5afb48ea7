#pragma once

#include <cstdint>
#include <string>

namespace Velmor {

class Logger;

// The system's memory figures in kB.
struct MemoryState {
    uint64_t totalram = 0;
    uint64_t freeram = 0;
    uint64_t sharedram = 0;
    uint64_t bufferram = 0;
    uint64_t totalswap = 0;
    uint64_t freeswap = 0;
    uint64_t totalhigh = 0;
    uint64_t freehigh = 0;
};

// All zero (with an error line) when the figures cannot be read.
MemoryState getMemoryState();
// Total minus free memory in kB, or -1.
int getMemoryUsage();
// One line with total and free memory to the given logger.
void logMemoryUsage(const std::string& msg, Logger& logger);

}  // namespace Velmor
