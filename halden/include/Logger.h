#pragma once

#include <atomic>
#include <ctime>
#include <ios>
#include <mutex>
#include <string>
#include <vector>

namespace Velmor {

enum class LogLevel : int { Info = 0, Warning = 1, Error = 2 };

const char* logLevelText(LogLevel level);

class LogEntry {
public:
    LogEntry() = default;
    LogEntry(const LogEntry&) = default;
    LogEntry(LogEntry&&) = default;
    LogEntry& operator=(const LogEntry&) = default;
    LogEntry& operator=(LogEntry&&) = default;

    std::string serialize() const;
    std::string serializeAsPlainText() const;
    // Fills the record from one file line; the argument is consumed.
    void deserialize(std::string& serializedLogEntry);

    std::string _dateTime;
    std::string _appName;
    std::string _logLevel;
    std::string _message;
};

using LogEntries = std::vector<LogEntry>;
using LogLines = std::vector<std::string>;

// Buffered log file with a size limit. Every public operation is serialised by one re-entrant lock,
// because warning/error flush and the purge logs through info.
class Logger {
public:
    using LogLines = Velmor::LogLines;

    Logger(const std::string& appName, const std::string& logfilePath);
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void info(const std::string& message);
    virtual void warning(const std::string& message);
    virtual void error(const std::string& message);

    void flush();
    void purge();
    // Drops the waiting records and empties the file; false, with the reason when asked, when the
    // file could not be emptied.
    bool clear(std::string* problem = nullptr);
    std::string getSerializedLogContents();
    std::string getPlainLogContents();
    LogEntries getLogEntriesFromFile();
    LogEntries getLogEntries();
    void setSizeLimits(int minSize, int maxSize);
    std::streamsize getLogFileSize();
    // Logs at the level through the virtual operation of that level and writes the record at once, an
    // info record too: false when it did not reach the file.
    bool logConfirmed(LogLevel level, const std::string& message);

protected:
    static std::string getCurrentDateTime();
    static std::string timeToString(time_t time);
    void addLogEntry(LogLevel level, const std::string& message);
    time_t incrementNextPurgeDate();
    LogLines getLogLines();

    std::string _appName;
    std::string _logfilePath;
    LogEntries _logEntries;
    size_t _minSize = 1048576;
    size_t _maxSize = 2097152;
    time_t _nextPurgeCheckDate = 0;
    int _purgeCheckInterval = 1;

    std::recursive_mutex _mutex;

private:
    // Opens the log file; -1 with the reason when it cannot be opened or is not a regular file (a FIFO
    // or a device would block or never end).
    int openLogFile(int flags, std::string& problem);
    // The newest whole lines within _minSize + _maxSize bytes; false when the file could not be read.
    bool readTail(LogLines& lines);
    // The same window as one text; its first whole line starts at `from`.
    bool readTailText(std::string& text, size_t& from);
    bool rewriteWithTail(const LogLines& lines, size_t first);
    // Says once, in the system log and on stderr, that the file is unusable; again only after it
    // has been written in between.
    void reportFileProblem(const std::string& problem);

    bool _fileProblemReported = false;
    bool _lastWriteSucceeded = true;
};

// Logger that also writes every message to the system log.
class SysloggingLogger : public Logger {
public:
    SysloggingLogger(const std::string& appName, const std::string& logfilePath);
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
};

// The library's single logging entry point; forwards to the logger the application installs.
class LoggerWrapper {
public:
    LoggerWrapper() = default;
    virtual ~LoggerWrapper() = default;

    void setLogger(Logger& logger);
    // Called when a logger goes away, so nothing logs through a dead object.
    void forgetLogger(const Logger* logger);

    void info(const std::string& message);
    void warning(const std::string& message);
    void error(const std::string& message);
    // An error whose loss would go unnoticed: false when the installed logger could not write it.
    bool confirmedError(const std::string& message);
    void bareInfo(const std::string& message);
    void bareWarning(const std::string& message);
    void bareError(const std::string& message);

private:
    void log(LogLevel level, const std::string& prefix, const std::string& message);

    std::atomic<Logger*> _logger{nullptr};
};

extern LoggerWrapper g_haldenLogger;

void useLogger(Logger& logger);

// Caller text quoted in a log line: control characters become blanks and a long text is cut, so it
// cannot forge records or flood the log.
std::string textForLog(const std::string& text, size_t maxLength = 512);

// Files replaced by renaming a new copy over them. The copy is created exclusively under a unique name,
// "<path><tag>" and six random characters, so a link or file already at that name is never followed
// or overwritten. Returns the descriptor, or -1 when no copy could be created.
int createTemporaryBeside(const std::string& path, const std::string& tag, std::string& tmpPath);
// Tests give the six characters themselves, to plant something at the very name a copy will take;
// nullptr goes back to random ones.
using TemporarySuffixSource = std::string (*)();
void setTemporarySuffixSource(TemporarySuffixSource source);
// Removes the regular files such copies left behind when a run was killed before the rename.
void removeTemporaryLeftovers(const std::string& path, const std::string& tag);
// Writes all of the text; false on any error.
bool writeAllTo(int fd, const std::string& text);
// The folder a file path lies in ("." for a bare name).
std::string folderOf(const std::string& path);
// The file a path ends at after its links, whether or not that file exists yet. Operators keep files
// on another volume through a link, which must stay one when the file is replaced.
std::string followLinks(const std::string& path);

// Replaces the file a path leads to (after its links) by a new copy beside it, synced and then renamed
// over it, the folder synced after: after a power cut the file holds the old or the new text, never a
// cut one. The copy takes the old file's mode; a copy never committed is removed. A device, FIFO or
// socket where the file belongs is never replaced: the copy is not made.
class FileReplacement {
public:
    FileReplacement(const std::string& path, const std::string& tag);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool isOpen() const { return _fd >= 0; }
    // Why the copy could not be made or put in place; empty while nothing failed.
    const std::string& problem() const { return _problem; }
    // The copy takes the old file's owner too, where the process may give it away.
    void keepOwner();
    bool commit(const std::string& text);

private:
    std::string _path;
    std::string _tmpPath;
    std::string _problem;
    int _fd = -1;
    bool _committed = false;
};

}  // namespace Velmor
