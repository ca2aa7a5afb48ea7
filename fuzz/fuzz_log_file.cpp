// The log file read back (slow: every input goes through a file and a purge): any bytes in the file give one record per line, each record writes back to a
// line that reads to the same fields, no more than the size limits is read, and a purge keeps a tail of whole lines.
#include <fstream>

#include "FuzzSupport.h"
#include "Logger.h"

using namespace Velmor;

namespace {

class FileLogger : public Logger {
public:
    explicit FileLogger(const std::string& path) : Logger("halden_fuzz", path) { setSizeLimits(64, 256); }
    // The purge notice would be added to the file under test.
    void info(const std::string&) override {}
    using Logger::getLogLines;
};

const std::string& logPath() {
    static const std::string path = fuzzScratchFile("log.txt");
    return path;
}

bool sameFields(const LogEntry& a, const LogEntry& b) {
    return a._dateTime == b._dateTime && a._appName == b._appName && a._logLevel == b._logLevel &&
           a._message == b._message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FileLogger logger(logPath());
    {
        std::ofstream file(logPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Logger::LogLines lines = logger.getLogLines();
    const LogEntries entries = logger.getLogEntriesFromFile();
    FUZZ_CHECK(entries.size() == lines.size());
    // Never read past the newest bytes a purge could keep, the two limits together.
    size_t bytesRead = 0;
    for (const std::string& line : lines) bytesRead += line.size() + 1;
    FUZZ_CHECK(bytesRead <= 64 + 256 + 1);  // + 1: a last line without its line end
    for (const LogEntry& entry : entries) {
        std::string line = entry.serialize();
        LogEntry again;
        again.deserialize(line);
        FUZZ_CHECK(sameFields(entry, again));
    }
    logger.getPlainLogContents();
    logger.getSerializedLogContents();

    logger.purge();
    const Logger::LogLines kept = logger.getLogLines();
    FUZZ_CHECK(kept.size() <= lines.size());
    for (size_t i = 0; i < kept.size(); ++i) FUZZ_CHECK(kept[i] == lines[lines.size() - kept.size() + i]);
    return 0;
}
