#pragma once

// Helpers for tests that run models on the host inference service (host/larod_host.h).

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Logger.h"
#include "TempDir.h"
#include "host/larod_host.h"

// Collects the library's log lines ("HALDEN::" stripped) while it lives.
class CapturingLogger : public Velmor::Logger {
public:
    struct Line {
        Velmor::LogLevel level;
        std::string text;
    };

    explicit CapturingLogger(const std::string& logfilePath) : Velmor::Logger("larod_test", logfilePath) {
        Velmor::useLogger(*this);
    }

    void info(const std::string& message) override { add(Velmor::LogLevel::Info, message); }
    void warning(const std::string& message) override { add(Velmor::LogLevel::Warning, message); }
    void error(const std::string& message) override { add(Velmor::LogLevel::Error, message); }

    const std::vector<Line>& lines() const { return _lines; }
    void clear() { _lines.clear(); }

    std::vector<std::string> texts(Velmor::LogLevel level) const {
        std::vector<std::string> result;
        for (const Line& line : _lines) {
            if (line.level == level) result.push_back(line.text);
        }
        return result;
    }
    std::vector<std::string> errors() const { return texts(Velmor::LogLevel::Error); }
    std::vector<std::string> infos() const { return texts(Velmor::LogLevel::Info); }

private:
    void add(Velmor::LogLevel level, std::string message) {
        static const std::string prefix = "HALDEN::";
        if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
        _lines.push_back({level, message});
    }

    std::vector<Line> _lines;
};

// The call log of the host service as lines, optionally only those starting with one of the prefixes.
inline std::vector<std::string> larodCallLines(const std::vector<std::string>& prefixes = {}) {
    char* raw = larodHostCallLog();
    std::vector<std::string> lines;
    std::string text = raw ? raw : "";
    std::free(raw);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        bool keep = prefixes.empty();
        for (const std::string& p : prefixes) keep = keep || line.compare(0, p.size(), p) == 0;
        if (keep) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A scratch host-platform directory: HOST_PLATFORM_DIR points at it while the object lives, and the
// host service starts from a clean state.
class HostLarodScope {
public:
    HostLarodScope() : _logger(_dir.file("test.log")) {
        const char* previous = std::getenv("HOST_PLATFORM_DIR");
        _hadPrevious = previous != nullptr;
        if (previous) _previous = previous;
        setenv("HOST_PLATFORM_DIR", _dir.path().c_str(), 1);
        larodHostReset();
    }
    ~HostLarodScope() {
        larodHostReset();
        if (_hadPrevious) {
            setenv("HOST_PLATFORM_DIR", _previous.c_str(), 1);
        } else {
            unsetenv("HOST_PLATFORM_DIR");
        }
    }
    HostLarodScope(const HostLarodScope&) = delete;
    HostLarodScope& operator=(const HostLarodScope&) = delete;

    const TempDir& dir() const { return _dir; }
    CapturingLogger& logger() { return _logger; }
    const CapturingLogger& logger() const { return _logger; }

    // Writes a host model file (see host/larod_host.h for the format) and returns its path.
    std::string writeModel(const std::string& name, const std::string& text) const {
        const std::string path = _dir.file(name);
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    void setDevices(const std::vector<std::string>& names) {
        std::vector<const char*> raw;
        for (const std::string& n : names) raw.push_back(n.c_str());
        larodHostSetDevices(raw.data(), raw.size());
    }

private:
    TempDir _dir;
    CapturingLogger _logger;
    bool _hadPrevious = false;
    std::string _previous;
};
