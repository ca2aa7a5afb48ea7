#include "Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

const char* const kPurgeTag = ".purge-";

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names after its links, or the path itself when it does not exist yet.
const char kSuffixCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const size_t kSuffixLength = 6;

std::string randomSuffix() {
    unsigned char bytes[kSuffixLength] = {};
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        static std::atomic<unsigned> counter{0};
        unsigned long long mix = static_cast<unsigned long long>(time(nullptr)) * 2654435761ULL ^
                                 static_cast<unsigned long long>(getpid()) << 20 ^ counter.fetch_add(7919);
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) suffix += kSuffixCharacters[b % (sizeof(kSuffixCharacters) - 1)];
    return suffix;
}

bool isSuffixCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Splits as std::getline would: a final line end does not start another line.
void splitLines(const std::string& text, size_t from, LogLines& lines) {
    while (from < text.size()) {
        const size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            return;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

}  // namespace

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof(target));
        if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return current;
        const std::string next(target, static_cast<size_t>(length));
        current = next[0] == '/' ? next : folderOf(current) + "/" + next;
    }
    return current;
}

bool writeAllTo(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

namespace {
std::atomic<TemporarySuffixSource> g_temporarySuffixSource{nullptr};
}  // namespace

void setTemporarySuffixSource(TemporarySuffixSource source) { g_temporarySuffixSource.store(source); }

int createTemporaryBeside(const std::string& path, const std::string& tag, std::string& tmpPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const TemporarySuffixSource source = g_temporarySuffixSource.load();
        tmpPath = path + tag + (source ? source() : randomSuffix());
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

FileReplacement::FileReplacement(const std::string& path, const std::string& tag) : _path(followLinks(path)) {
    struct stat original {};
    const bool exists = ::stat(_path.c_str(), &original) == 0;
    // Renaming over a device or FIFO would take it away from whatever else uses it. A folder is left to
    // the rename, which fails without touching it.
    if (exists && !S_ISREG(original.st_mode) && !S_ISDIR(original.st_mode)) {
        _problem = _path + " is not a regular file";
        return;
    }
    _fd = createTemporaryBeside(_path, tag, _tmpPath);
    if (_fd < 0) {
        _problem = std::strerror(errno);
        return;
    }
    if (exists && S_ISREG(original.st_mode)) ::fchmod(_fd, original.st_mode & 07777);
}

FileReplacement::~FileReplacement() {
    if (_fd >= 0) ::close(_fd);
    if (!_committed && !_tmpPath.empty()) std::remove(_tmpPath.c_str());
}

void FileReplacement::keepOwner() {
    struct stat original {};
    if (_fd >= 0 && ::stat(_path.c_str(), &original) == 0 && fchown(_fd, original.st_uid, original.st_gid) != 0) {
        // Not allowed to give the file away: it stays ours, with the old file's mode.
    }
}

bool FileReplacement::commit(const std::string& text) {
    if (_fd < 0) return false;
    const bool written = writeAllTo(_fd, text) && ::fsync(_fd) == 0;
    if (!written) _problem = std::strerror(errno);
    const bool closed = ::close(_fd) == 0;
    if (written && !closed) _problem = std::strerror(errno);
    _fd = -1;
    if (!written || !closed) return false;
    if (std::rename(_tmpPath.c_str(), _path.c_str()) != 0) {
        _problem = std::strerror(errno);
        return false;
    }
    _committed = true;
    const int folder = ::open(folderOf(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

void removeTemporaryLeftovers(const std::string& path, const std::string& tag) {
    const std::string prefix = nameOf(path) + tag;
    const std::string folder = folderOf(path);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), isSuffixCharacter)) continue;
        struct stat st {};
        // Only files: a link or folder of that name is not one of ours.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            unlinkat(dirfd(dir), name.c_str(), 0);
        }
    }
    closedir(dir);
}

Logger::Logger(const std::string& appName, const std::string& logfilePath)
    : _appName(appName), _logfilePath(logfilePath), _nextPurgeCheckDate(time(nullptr)) {
    incrementNextPurgeDate();
    // A purge killed before its rename leaves a copy of the log that nothing else would remove.
    removeTemporaryLeftovers(followLinks(_logfilePath), kPurgeTag);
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

bool Logger::logConfirmed(LogLevel level, const std::string& message) {
    // Held across the call, so the result is this record's write and not another thread's.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    switch (level) {
        case LogLevel::Info: info(message); break;
        case LogLevel::Warning: warning(message); break;
        case LogLevel::Error: error(message); break;
    }
    // An info record would wait in the buffer: written now, so the answer is about this record.
    if (level == LogLevel::Info) flush();
    return _lastWriteSucceeded;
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

int Logger::openLogFile(int flags, std::string& problem) {
    // Non-blocking, so a FIFO without a reader or writer cannot stall the caller in open.
    const int fd = ::open(_logfilePath.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        problem = "not a regular file";
        return -1;
    }
    return fd;
}

void Logger::reportFileProblem(const std::string& problem) {
    if (_fileProblemReported) return;
    _fileProblemReported = true;
    const std::string text = "Logger: Log file " + _logfilePath + " cannot be used (" + problem +
                             "); its records are lost until it can be written.";
    syslog(LOG_ERR, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Logger::flush() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::string text;
    for (const LogEntry& entry : _logEntries) text += entry.serialize() + '\n';
    _logEntries.clear();
    std::string problem;
    // Read access only to see how the file ends; a file that may only be written is still appended to.
    int fd = openLogFile(O_RDWR | O_APPEND | O_CREAT, problem);
    if (fd < 0 && problem == std::strerror(EACCES)) fd = openLogFile(O_WRONLY | O_APPEND | O_CREAT, problem);
    bool written = false;
    if (fd >= 0) {
        struct stat st {};
        const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
        // A file cut off mid-record (a power cut, say) gets the next record on a line of its own.
        char last = '\n';
        if (!text.empty() && before > 0 && pread(fd, &last, 1, before - 1) == 1 && last != '\n') {
            text.insert(0, 1, '\n');
        }
        written = writeAllTo(fd, text);
        if (!written) {
            problem = std::strerror(errno);
            // Part of the text may have gone in (a full disk): cut it off, or the next record would
            // continue the broken one on the same line.
            if (before >= 0 && ftruncate(fd, before) != 0) {
                // The next write still starts on a line of its own.
            }
        }
        ::close(fd);
    }
    // A flush with nothing to write says nothing about the records before it.
    if (!text.empty()) _lastWriteSucceeded = written;
    if (!written) {
        reportFileProblem(problem);
        return;
    }
    _fileProblemReported = false;
    purge();
}

bool Logger::rewriteWithTail(const LogLines& lines, size_t first) {
    // Written beside the log (beside its target when the path is a link) and renamed over it, so neither
    // a crash nor a power cut mid-purge loses the log. The new file keeps the old one's owner as well.
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text += lines[i] + '\n';
    {
        FileReplacement copy(_logfilePath, kPurgeTag);
        copy.keepOwner();
        if (copy.commit(text)) return true;
    }  // a failed copy is gone before the log is rewritten in place
    // No room for a copy: purge in place rather than not at all, or the notice would come back with
    // every flush.
    std::string problem;
    const int in = openLogFile(O_WRONLY, problem);
    if (in < 0) return false;
    const bool done = ftruncate(in, 0) == 0 && writeAllTo(in, text);
    ::close(in);
    return done;
}

void Logger::purge() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const std::streamsize size = getLogFileSize();
    if (size <= 0 || static_cast<size_t>(size) < _maxSize) return;
    info("Purging log file. Initial log file size=" + std::to_string(size) + " bytes.");

    LogLines lines;
    if (!readTail(lines)) return;
    const size_t n = lines.size();
    size_t first = n;  // a newest line longer than the whole read is not kept
    if (n > 0) {
        first = n - 1;
        size_t total = lines[n - 1].size();
        for (size_t i = n - 1; i-- > 0;) {
            total += lines[i].size();
            if (total > _minSize) {
                first = i;
                break;
            }
        }
    }
    rewriteWithTail(lines, first);
    info("Purging log file. Final log file size=" + std::to_string(getLogFileSize()) + " bytes.");
}

bool Logger::clear(std::string* problem) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _logEntries.clear();
    std::string reason;
    const int fd = openLogFile(O_WRONLY | O_CREAT, reason);
    if (fd >= 0) {
        if (ftruncate(fd, 0) != 0) reason = std::strerror(errno);
        ::close(fd);
    }
    if (reason.empty()) return true;
    reportFileProblem(reason);
    if (problem != nullptr) *problem = reason;
    return false;
}

std::string Logger::getSerializedLogContents() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    flush();
    // A whole record reads back as itself, so the file's text is copied once rather than parsed into
    // records: a web reply of the whole log costs its size, not several times it.
    std::string text;
    size_t from = 0;
    if (!readTailText(text, from)) return "";
    std::string contents;
    contents.reserve(text.size() - from + 1);
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        size_t bars = 0;
        for (size_t at = from; bars < 3 && (at = text.find('|', at)) < end; ++at) ++bars;
        if (bars == 3) {
            contents.append(text, from, end - from);
        } else {
            std::string line = text.substr(from, end - from);
            LogEntry entry;
            entry.deserialize(line);
            contents += entry.serialize();
        }
        contents += '\n';
        from = end + 1;
    }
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
    std::string problem;
    const int fd = openLogFile(O_RDONLY, problem);
    if (fd < 0) return -1;
    struct stat st {};
    const std::streamsize size = fstat(fd, &st) == 0 ? static_cast<std::streamsize>(st.st_size) : -1;
    ::close(fd);
    return size;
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
    readTail(lines);
    return lines;
}

bool Logger::readTail(LogLines& lines) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    lines.clear();
    std::string text;
    size_t from = 0;
    if (!readTailText(text, from)) return false;
    splitLines(text, from, lines);
    return true;
}

bool Logger::readTailText(std::string& text, size_t& from) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    std::string problem;
    const int fd = openLogFile(O_RDONLY, problem);
    if (fd < 0) {
        // A missing file is simply empty; anything else in its place is said once.
        if (problem != std::strerror(ENOENT)) reportFileProblem(problem);
        return false;
    }
    struct stat st {};
    const off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    // Never more than the newest bytes a purge could keep, the two size limits together: a file grown (or
    // made sparse) past them gives only its newest whole lines. One byte before the window tells whether
    // it begins a line.
    const size_t cap = static_cast<size_t>(INT64_MAX / 4);
    const off_t limit = static_cast<off_t>(std::min(_minSize, cap) + std::min(_maxSize, cap));
    const off_t start = size > limit ? size - limit - 1 : 0;
    const size_t wanted = static_cast<size_t>(size - start);
    text.assign(wanted, '\0');
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = pread(fd, &text[got], wanted - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    from = 0;
    if (start > 0) {
        const size_t end = text.find('\n');
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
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
bool LoggerWrapper::confirmedError(const std::string& message) {
    Logger* logger = _logger.load();
    if (logger == nullptr) {
        log(LogLevel::Error, "HALDEN::", message);
        return true;  // the system log takes it
    }
    return logger->logConfirmed(LogLevel::Error, "HALDEN::" + message);
}
void LoggerWrapper::bareInfo(const std::string& message) { log(LogLevel::Info, "", message); }
void LoggerWrapper::bareWarning(const std::string& message) { log(LogLevel::Warning, "", message); }
void LoggerWrapper::bareError(const std::string& message) { log(LogLevel::Error, "", message); }

void useLogger(Logger& logger) { g_haldenLogger.setLogger(logger); }

}  // namespace Velmor
