#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Stops the run with a report libFuzzer keeps as a crash: a reader broke a promise it makes.
#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) fuzzFailure(__FILE__, __LINE__, #condition);                               \
    } while (0)

[[noreturn]] void fuzzFailure(const char* file, int line, const char* condition);

inline std::string fuzzText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A per-process file path for targets that must go through a file, in memory where the system has it.
std::string fuzzScratchFile(const std::string& name);
