/*
 * Supplies every fuzz target with a quiet logger, installed during static initialization, and a
 * check failure that prints the file, line and condition and then aborts. It also hands out
 * per-process scratch paths, which are removed at exit.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Logger.h"

namespace {

// Millions of rejected inputs would otherwise each write an error line.
class QuietLogger : public Velmor::Logger {
public:
    QuietLogger() : Velmor::Logger("halden_fuzz", "/tmp/halden_fuzz_quiet.log") {}
    void info(const std::string&) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
};

// Building this global installs the quiet logger before any target runs; the member is built
// before the constructor body, so useLogger gets a live object.
struct InstallQuietLogger {
    InstallQuietLogger() { Velmor::useLogger(logger); }
    QuietLogger logger;
} quietLogger;

}  // namespace

void fuzzFailure(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

namespace {

std::vector<std::string> g_scratchFiles;

void removeScratchFiles() {
    for (const std::string& path : g_scratchFiles) std::remove(path.c_str());
}

}  // namespace

std::string fuzzScratchFile(const std::string& name) {
    static const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (g_scratchFiles.empty()) std::atexit(removeScratchFiles);
    // The process id keeps parallel runs apart: pid 4242 and "work" give
    // /dev/shm/halden_fuzz_4242_work.
    g_scratchFiles.push_back(folder + "/halden_fuzz_" + std::to_string(getpid()) + "_" + name);
    return g_scratchFiles.back();
}
