#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Logger.h"

// Records what is logged through it instead of writing it; by default it is the library's logger while
// it lives. Views:
//   lines()       "level|message" as logged, e.g. "error|HALDEN::getFrame: ..."
//   messages()    the messages as logged, any level
//   texts(level)  the messages of one level with the library's "HALDEN::" prefix taken off
// The library may log from its worker threads, so every access is locked.
class CapturingLogger : public Velmor::Logger {
public:
    explicit CapturingLogger(const std::string& logfilePath, bool install = true)
        : Velmor::Logger("halden_test", logfilePath) {
        if (install) Velmor::useLogger(*this);
    }

    void info(const std::string& message) override { add(Velmor::LogLevel::Info, message); }
    void warning(const std::string& message) override { add(Velmor::LogLevel::Warning, message); }
    void error(const std::string& message) override { add(Velmor::LogLevel::Error, message); }

    void clear() {
        std::lock_guard<std::mutex> lock(_entriesMutex);
        _entries.clear();
    }

    std::vector<std::string> lines() const {
        return collect([](const Entry&) { return true; }, [](const Entry& e) {
            return std::string(levelName(e.level)) + "|" + e.message;
        });
    }

    std::vector<std::string> messages() const {
        return collect([](const Entry&) { return true; }, [](const Entry& e) { return e.message; });
    }

    // Lines ("level|message") that contain the fragment.
    size_t count(const std::string& fragment) const {
        const std::vector<std::string> all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    }

    std::vector<std::string> texts(Velmor::LogLevel level) const {
        return collect([level](const Entry& e) { return e.level == level; }, &CapturingLogger::withoutPrefix);
    }
    // All levels.
    std::vector<std::string> texts() const {
        return collect([](const Entry&) { return true; }, &CapturingLogger::withoutPrefix);
    }
    std::vector<std::string> errors() const { return texts(Velmor::LogLevel::Error); }
    std::vector<std::string> infos() const { return texts(Velmor::LogLevel::Info); }

private:
    struct Entry {
        Velmor::LogLevel level;
        std::string message;
    };

    static const char* levelName(Velmor::LogLevel level) {
        switch (level) {
            case Velmor::LogLevel::Info: return "info";
            case Velmor::LogLevel::Warning: return "warning";
            case Velmor::LogLevel::Error: return "error";
        }
        return "?";
    }

    static std::string withoutPrefix(const Entry& e) {
        static const std::string prefix = "HALDEN::";
        return e.message.compare(0, prefix.size(), prefix) == 0 ? e.message.substr(prefix.size()) : e.message;
    }

    template <typename Keep, typename Form>
    std::vector<std::string> collect(Keep keep, Form form) const {
        std::lock_guard<std::mutex> lock(_entriesMutex);
        std::vector<std::string> result;
        for (const Entry& e : _entries) {
            if (keep(e)) result.push_back(form(e));
        }
        return result;
    }

    void add(Velmor::LogLevel level, const std::string& message) {
        std::lock_guard<std::mutex> lock(_entriesMutex);
        _entries.push_back({level, message});
    }

    mutable std::mutex _entriesMutex;
    std::vector<Entry> _entries;
};
