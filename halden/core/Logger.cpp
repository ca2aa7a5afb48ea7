#include "Logger.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Velmor {

LoggerWrapper g_haldenLogger;

namespace {

const char* const kLevelTexts[] = {"info", "warning", "error"};

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Warning: return LOG_WARNING;
        case LogLevel::Error: return LOG_ERR;
        default: return LOG_INFO;
    }
}

// A caller's text must never be able to forge or split a record in the file.
std::string withoutControlCharacters(const std::string& text) {
    std::string clean = text;
    for (char& c : clean) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return clean;
}

}  // namespace

std::string textForLog(const std::string& text, size_t maxLength) {
    if (text.size() <= maxLength) return withoutControlCharacters(text);
    return withoutControlCharacters(text.substr(0, maxLength)) + "...";
}

const char* logLevelText(LogLevel level) {
    const int index = static_cast<int>(level);
    return (index >= 0 && index <= 2) ? kLevelTexts[index] : kLevelTexts[0];
}

std::string LogEntry::serialize() const {
    return _dateTime + "|" + _appName + "|" + _logLevel + "|" + _message;
}

std::string LogEntry::serializeAsPlainText() const {
    return _dateTime + " " + _appName + " " + _logLevel + " " + _message;
}

void LogEntry::deserialize(std::string& serializedLogEntry) {
    // Three leading fields; everything after the third "|" is the message, "|" included.
    std::string* fields[] = {&_dateTime, &_appName, &_logLevel};
    for (std::string* field : fields) {
        const size_t bar = serializedLogEntry.find('|');
        if (bar == std::string::npos) break;
        *field = serializedLogEntry.substr(0, bar);
        serializedLogEntry.erase(0, bar + 1);
    }
    _message = std::move(serializedLogEntry);
    serializedLogEntry.clear();
}

Logger::Logger(const std::string& appName, const std::string& logfilePath)
    : _appName(appName), _logfilePath(logfilePath), _nextPurgeCheckDate(time(nullptr)) {
    incrementNextPurgeDate();
    Logger::warning("STARTING " + _appName);
}

Logger::~Logger() {
    g_haldenLogger.forgetLogger(this);
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    Logger::warning("STOPPING " + _appName);
    flush();
}

void Logger::info(const std::string& message) { addLogEntry(LogLevel::Info, message); }

void Logger::warning(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    addLogEntry(LogLevel::Warning, message);
    flush();
}

void Logger::error(const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    addLogEntry(LogLevel::Error, message);
    flush();
}

void Logger::addLogEntry(LogLevel level, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    LogEntry entry;
    entry._dateTime = getCurrentDateTime();
    entry._appName = withoutControlCharacters(_appName);
    entry._logLevel = logLevelText(level);
    entry._message = withoutControlCharacters(message);
    _logEntries.push_back(std::move(entry));
    if (_logEntries.size() > 100) flush();
}

void Logger::flush() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    {
        std::ofstream file(_logfilePath, std::ios::app);
        if (file) {
            for (const LogEntry& entry : _logEntries) {
                file << entry.serialize() << '\n';
                file.flush();
            }
        }
    }
    _logEntries.clear();
    purge();
}

namespace {

// Writes lines[first..] beside the log file (beside its target when the path is a link) and renames
// the result over it, so a crash mid-purge loses nothing. The new file takes the old one's mode and,
// where the process may, its owner. False when no temporary file could be written.
bool replaceWithTail(const std::string& logfilePath, const LogLines& lines, size_t first) {
    char* resolved = realpath(logfilePath.c_str(), nullptr);
    const std::string target = resolved ? std::string(resolved) : logfilePath;
    std::free(resolved);

    std::string tmpPath = target + ".XXXXXX";
    const int fd = mkstemp(&tmpPath[0]);
    if (fd < 0) return false;
    struct stat original {};
    if (stat(target.c_str(), &original) == 0) {
        fchmod(fd, original.st_mode & 07777);
        if (fchown(fd, original.st_uid, original.st_gid) != 0) {
            // Not allowed to give the file away: it stays ours, with the log's mode.
        }
    }
    close(fd);
    bool written = false;
    {
        std::ofstream tmp(tmpPath, std::ios::trunc);
        for (size_t i = first; tmp && i < lines.size(); ++i) tmp << lines[i] << '\n';
        tmp.flush();
        written = static_cast<bool>(tmp);
    }
    if (!written || std::rename(tmpPath.c_str(), target.c_str()) != 0) {
        std::remove(tmpPath.c_str());
        return false;
    }
    return true;
}

}  // namespace

void Logger::purge() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const std::streamsize size = getLogFileSize();
    if (size <= 0 || static_cast<size_t>(size) < _maxSize) return;
    info("Purging log file. Initial log file size=" + std::to_string(size) + " bytes.");

    const LogLines lines = getLogLines();
    const size_t n = lines.size();
    if (n == 0) return;
    size_t first = n - 1;
    size_t total = lines[n - 1].size();
    for (size_t i = n - 1; i-- > 0;) {
        total += lines[i].size();
        if (total > _minSize) {
            first = i;
            break;
        }
    }

    if (!replaceWithTail(_logfilePath, lines, first)) {
        // No room for a temporary file: purge in place rather than not at all, or the notice would come
        // back with every flush.
        std::ofstream file(_logfilePath, std::ios::trunc);
        for (size_t i = first; file && i < n; ++i) file << lines[i] << '\n';
    }
    info("Purging log file. Final log file size=" + std::to_string(getLogFileSize()) + " bytes.");
}

void Logger::clear() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _logEntries.clear();
    std::ofstream file(_logfilePath, std::ios::trunc);
}

std::string Logger::getSerializedLogContents() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::string contents;
    for (const LogEntry& entry : getLogEntries()) contents += entry.serialize() + "\n";
    return contents;
}

std::string Logger::getPlainLogContents() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::string contents;
    for (const LogEntry& entry : getLogEntries()) contents += entry.serializeAsPlainText() + "\n";
    return contents;
}

LogEntries Logger::getLogEntriesFromFile() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    LogEntries entries;
    for (std::string& line : getLogLines()) {
        LogEntry entry;
        entry.deserialize(line);
        entries.push_back(std::move(entry));
    }
    return entries;
}

LogEntries Logger::getLogEntries() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    flush();
    return getLogEntriesFromFile();
}

void Logger::setSizeLimits(int minSize, int maxSize) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _minSize = static_cast<size_t>(minSize);
    _maxSize = static_cast<size_t>(maxSize);
}

std::streamsize Logger::getLogFileSize() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::ifstream file(_logfilePath, std::ios::binary | std::ios::ate);
    if (!file) return -1;
    return static_cast<std::streamsize>(file.tellg());
}

std::string Logger::getCurrentDateTime() { return timeToString(time(nullptr)); }

std::string Logger::timeToString(time_t time) {
    struct tm local {};
    localtime_r(&time, &local);
    char buffer[80];
    strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

time_t Logger::incrementNextPurgeDate() {
    _nextPurgeCheckDate += static_cast<time_t>(_purgeCheckInterval) * 86400;
    return _nextPurgeCheckDate;
}

Logger::LogLines Logger::getLogLines() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    LogLines lines;
    std::ifstream file(_logfilePath);
    if (!file) return lines;
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

SysloggingLogger::SysloggingLogger(const std::string& appName, const std::string& logfilePath)
    : Logger(appName, logfilePath) {}

void SysloggingLogger::info(const std::string& message) {
    syslog(LOG_INFO, "%s", message.c_str());
    Logger::info(message);
}

void SysloggingLogger::warning(const std::string& message) {
    syslog(LOG_WARNING, "%s", message.c_str());
    Logger::warning(message);
}

void SysloggingLogger::error(const std::string& message) {
    syslog(LOG_ERR, "%s", message.c_str());
    Logger::error(message);
}

void LoggerWrapper::setLogger(Logger& logger) { _logger.store(&logger); }

void LoggerWrapper::forgetLogger(const Logger* logger) {
    Logger* expected = const_cast<Logger*>(logger);
    _logger.compare_exchange_strong(expected, nullptr);
}

void LoggerWrapper::log(LogLevel level, const std::string& prefix, const std::string& message) {
    Logger* logger = _logger.load();
    if (logger == nullptr) {
        const std::string fallback = (prefix.empty() ? std::string() : std::string("HALDEN*::")) + message;
        syslog(syslogPriority(level), "%s", fallback.c_str());
        return;
    }
    const std::string text = prefix + message;
    switch (level) {
        case LogLevel::Info: logger->info(text); break;
        case LogLevel::Warning: logger->warning(text); break;
        case LogLevel::Error: logger->error(text); break;
    }
}

void LoggerWrapper::info(const std::string& message) { log(LogLevel::Info, "HALDEN::", message); }
void LoggerWrapper::warning(const std::string& message) { log(LogLevel::Warning, "HALDEN::", message); }
void LoggerWrapper::error(const std::string& message) { log(LogLevel::Error, "HALDEN::", message); }
void LoggerWrapper::bareInfo(const std::string& message) { log(LogLevel::Info, "", message); }
void LoggerWrapper::bareWarning(const std::string& message) { log(LogLevel::Warning, "", message); }
void LoggerWrapper::bareError(const std::string& message) { log(LogLevel::Error, "", message); }

void useLogger(Logger& logger) { g_haldenLogger.setLogger(logger); }

}  // namespace Velmor
