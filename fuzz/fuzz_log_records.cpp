// Log records read back, one per line: every line gives a record that writes back to a line reading to
// the same fields.
#include "FuzzSupport.h"
#include "Logger.h"

using namespace Velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzzText(data, size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        LogEntry entry;
        entry.deserialize(line);
        FUZZ_CHECK(line.empty());
        std::string written = entry.serialize();
        LogEntry again;
        again.deserialize(written);
        FUZZ_CHECK(again._dateTime == entry._dateTime && again._appName == entry._appName &&
                   again._logLevel == entry._logLevel && again._message == entry._message);
        entry.serializeAsPlainText();
        start = end + 1;
    }
    return 0;
}
