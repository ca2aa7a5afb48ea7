#pragma once

// What this test's processes sent to the system log, when the test runs beside the sink of
// isolated-run.sh: one message a line, "<priority>date identity[pid]: text".

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Where the sink writes, or null when nothing receives the system log.
inline const char* systemLogFile() { return std::getenv("TEST_SYSLOG_FILE"); }

inline std::vector<std::string> systemLogLines() {
    std::vector<std::string> lines;
    if (!systemLogFile()) return lines;
    std::ifstream file(systemLogFile());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Whether a process sent the text as one message under the identity.
inline bool systemLogHas(const std::string& identity, int pid, const std::string& text) {
    const std::string tail = identity + "[" + std::to_string(pid) + "]: " + text;
    for (const std::string& line : systemLogLines())
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}
