#pragma once

// Helpers for tests that run models on the host inference service (host/larod_host.h).

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogger.h"
#include "TempDir.h"
#include "host/larod_host.h"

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
