// The log file writer: buffered info records (the frequent case) against warnings, which go to the file
// at once. Files are written to a fresh temporary folder, removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "Logger.h"

namespace {

// About the length of the pass's own info lines.
const std::string kMessage =
    "runAnalysisPipeline: Timer runAnalysisPipeline g_AnalysisIndex=1234 : Fallen People Detection : 57 ms";

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halden_bench_XXXXXX").string();
        if (mkdtemp(pattern.data())) _path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
    }
    bool ok() const { return !_path.empty(); }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// Exposes the record buffer, to report its memory.
class MeasuredLogger : public Velmor::Logger {
public:
    using Logger::Logger;

    size_t bufferBytes() const {
        size_t bytes = _logEntries.capacity() * sizeof(Velmor::LogEntry);
        for (const Velmor::LogEntry& e : _logEntries)
            bytes += e._dateTime.capacity() + e._appName.capacity() + e._logLevel.capacity() + e._message.capacity();
        return bytes;
    }
};

void reportFile(benchmark::State& state, MeasuredLogger& logger) {
    state.counters["fileBytes"] = static_cast<double>(logger.getLogFileSize());
}

// Info records: buffered, the file is appended once every 101 records (and purged when it reached its
// limit, so the steady state includes the occasional purge). bufferBytes is the full buffer's memory.
void BM_LoggerInfo(benchmark::State& state) {
    TempFolder folder;
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    MeasuredLogger logger("velmor_kinetra", folder.file("KinetraLog.txt"));
    for (int i = 0; i < 100; ++i) logger.info(kMessage);
    const size_t fullBufferBytes = logger.bufferBytes();
    auto record = [&logger] { logger.info(kMessage); };
    for (auto _ : state) record();
    // Over ten whole buffer cycles, so the flushes are in the average.
    bench::reportAllocations(state, 1010, record);
    state.counters["bufferBytes"] = static_cast<double>(fullBufferBytes);
    reportFile(state, logger);
}
BENCHMARK(BM_LoggerInfo)->Unit(benchmark::kNanosecond);

// The library's path: the same record through the process-wide forwarder and its prefix.
void BM_HaldenLoggerInfo(benchmark::State& state) {
    TempFolder folder;
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    MeasuredLogger logger("velmor_kinetra", folder.file("KinetraLog.txt"));
    Velmor::useLogger(logger);
    auto record = [] { Velmor::g_haldenLogger.info(kMessage); };
    for (auto _ : state) record();
    bench::reportAllocations(state, 1010, record);
    reportFile(state, logger);
    logger.flush();
}
BENCHMARK(BM_HaldenLoggerInfo)->Unit(benchmark::kNanosecond);

// Warnings flush at once: one file open, append and size check per record.
void BM_LoggerWarning(benchmark::State& state) {
    TempFolder folder;
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    MeasuredLogger logger("velmor_kinetra", folder.file("KinetraLog.txt"));
    auto record = [&logger] { logger.warning(kMessage); };
    for (auto _ : state) record();
    bench::reportAllocations(state, 10, record);
    reportFile(state, logger);
}
BENCHMARK(BM_LoggerWarning)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
