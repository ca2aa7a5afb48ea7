#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Logger.h"
#include "ChildProcess.h"
#include "TempDir.h"

using namespace Velmor;

namespace {

struct SyslogCall {
    int priority;
    std::string format;
    std::string text;
};

std::mutex g_syslogMutex;
std::vector<SyslogCall> g_syslogCalls;

std::vector<SyslogCall> takeSyslogCalls() {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    std::vector<SyslogCall> calls;
    calls.swap(g_syslogCalls);
    return calls;
}

}  // namespace

// Stands in for the C library's syslog so the test sees exactly what the library passes to it.
extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = std::string(format) == "%s" ? va_arg(args, const char*) : "";
    va_end(args);
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_syslogCalls.push_back({priority, format, text});
}

namespace {

std::mutex g_syncMutex;
std::vector<std::string> g_syncedPaths;

std::vector<std::string> takeSyncedPaths() {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    std::vector<std::string> paths;
    paths.swap(g_syncedPaths);
    return paths;
}

}  // namespace

// Records what is synced, by the name the descriptor has at that moment, and syncs it.
extern "C" int fsync(int fd) {
    char name[PATH_MAX] = {};
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof(name) - 1);
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        g_syncedPaths.push_back(length > 0 ? std::string(name, static_cast<size_t>(length)) : "?");
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

std::string field(const std::string& line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = line.find('|', start) + 1;
    return index < 3 ? line.substr(start, line.find('|', start) - start) : line.substr(start);
}

void writeLines(const std::string& path, size_t count, size_t length, char fill = 'x') {
    std::ofstream file(path, std::ios::trunc);
    for (size_t i = 0; i < count; ++i) file << std::string(length, fill) << '\n';
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { takeSyslogCalls(); }
    TempDir dir;
    std::string path = dir.file("log.txt");
};

TEST_F(LoggerTest, StartingRecordIsAWarningInTheFileOnly) {
    SysloggingLogger logger("app", path);
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], 1), "app");
    EXPECT_EQ(field(lines[0], 2), "warning");
    EXPECT_EQ(field(lines[0], 3), "STARTING app");
    EXPECT_EQ(lines[0].size(), std::string("2024-03-05 14:07:09|app|warning|STARTING app").size());
    EXPECT_TRUE(takeSyslogCalls().empty());
}

TEST_F(LoggerTest, InfoIsBufferedUntilTheHundredAndFirstRecord) {
    Logger logger("app", path);
    for (int i = 0; i < 100; ++i) logger.info("m" + std::to_string(i));
    EXPECT_EQ(readLines(path).size(), 1u);
    logger.info("m100");
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 102u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(field(lines[i + 1], 3), "m" + std::to_string(i));
}

TEST_F(LoggerTest, WarningAndErrorFlushEverythingInOrder) {
    Logger logger("app", path);
    logger.info("a");
    logger.info("b");
    logger.info("c");
    logger.warning("w");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(field(lines[3], 3), "c");
    EXPECT_EQ(field(lines[4], 2), "warning");
    logger.info("d");
    logger.error("e");
    lines = readLines(path);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(field(lines[6], 2), "error");
}

TEST_F(LoggerTest, DestructionWritesBufferedRecordsAndStopping) {
    {
        Logger logger("app", path);
        logger.info("pending");
    }
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[1], 3), "pending");
    EXPECT_EQ(field(lines[2], 3), "STOPPING app");
    EXPECT_EQ(field(lines[2], 2), "warning");
}

TEST_F(LoggerTest, ControlCharactersCannotForgeRecords) {
    Logger logger("app", path);
    logger.warning("first\nfake|app|error|forged\r\tend");
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], 3), "first fake|app|error|forged  end");
}

TEST_F(LoggerTest, PurgeStartsAtExactlyTheMaximumSize) {
    Logger logger("app", path);
    writeLines(path, 1, 2097150);  // 2097151 bytes with the line end
    logger.flush();
    EXPECT_EQ(logger.getLogFileSize(), 2097151);
    writeLines(path, 2, 1048575);  // 2097152 bytes
    logger.flush();
    EXPECT_EQ(logger.getLogFileSize(), 2 * 1048576);  // 1048575 alone is not over the minimum: both kept
    writeLines(path, 2097152 / 1024, 1023);
    logger.flush();
    EXPECT_LT(logger.getLogFileSize(), 2097152);
}

TEST_F(LoggerTest, PurgeKeepsTheShortestTailOverTheMinimum) {
    Logger logger("app", path);
    writeLines(path, 3000, 699);
    logger.flush();
    EXPECT_EQ(logger.getLogFileSize(), 1050700);
    auto lines = readLines(path);
    EXPECT_EQ(lines.size(), 1501u);
    // The two notices are buffered info records: they arrive with the next flush.
    logger.flush();
    lines = readLines(path);
    ASSERT_EQ(lines.size(), 1503u);
    EXPECT_EQ(field(lines[1501], 3), "Purging log file. Initial log file size=2100000 bytes.");
    EXPECT_EQ(field(lines[1502], 3), "Purging log file. Final log file size=1050700 bytes.");
}

TEST_F(LoggerTest, PurgeWithSmallLimitsAndTheNewestLineAlwaysKept) {
    Logger logger("app", path);
    logger.setSizeLimits(100, 150);
    writeLines(path, 10, 10);
    logger.flush();
    EXPECT_EQ(readLines(path).size(), 10u);

    std::ofstream(path, std::ios::trunc);
    for (int i = 0; i < 20; ++i) std::ofstream(path, std::ios::app) << "line-" << (i < 10 ? "0" : "") << i << "-ab\n";
    logger.flush();
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.front(), "line-09-ab");
    EXPECT_EQ(lines.back(), "line-19-ab");

    // The newest line is kept alone when it is over the minimum, as long as it is within what a purge
    // reads (both limits together); one longer than that cannot be kept whole and goes too.
    struct Case {
        size_t newestLength;
        size_t keptLines;
    } cases[] = {{25, 1}, {31, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newestLength);
        logger.clear();  // drops the pending purge notices
        logger.setSizeLimits(10, 20);
        writeLines(path, 1, 8, 'o');
        std::ofstream(path, std::ios::app) << std::string(c.newestLength, 'x') << '\n';
        logger.flush();
        lines = readLines(path);
        ASSERT_EQ(lines.size(), c.keptLines);
        if (c.keptLines == 1) {
            EXPECT_EQ(lines[0], std::string(c.newestLength, 'x'));
        }
    }
}

TEST_F(LoggerTest, PurgeLeavesNoTemporaryFileBehind) {
    Logger logger("app", path);
    writeLines(path, 3000, 699);
    logger.flush();
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// The purge rewrites the log's contents, not what the file is: its mode stays and a log reached
// through a symbolic link is purged in its target while the link stays a link.
TEST_F(LoggerTest, PurgeKeepsTheFilesModeAndLink) {
    {
        Logger logger("app", path);
        logger.setSizeLimits(100, 150);
        writeLines(path, 20, 10);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        logger.flush();
        EXPECT_EQ(readLines(path).size(), 11u);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }

    const std::string target = dir.file("real.log");
    const std::string link = dir.file("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Logger logger("app", link);
    logger.setSizeLimits(100, 150);
    writeLines(target, 20, 10);
    logger.flush();
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readLines(target).size(), 11u);
}

// No temporary file fits beside a log whose name is already at the file-name limit: the purge still
// happens, in place, and its notices appear once.
TEST_F(LoggerTest, PurgeWithoutATemporaryFileTruncatesInPlace) {
    const std::string longPath = dir.file(std::string(250, 'l'));
    Logger logger("app", longPath);
    logger.setSizeLimits(100, 150);
    writeLines(longPath, 20, 10);
    logger.flush();
    EXPECT_EQ(readLines(longPath).size(), 11u);
    logger.flush();
    logger.flush();
    size_t notices = 0;
    for (const std::string& line : readLines(longPath)) {
        notices += line.find("Purging log file. Initial") != std::string::npos;
    }
    EXPECT_EQ(notices, 1u);
}

size_t countLines(const std::string& path) { return readLines(path).size(); }

// Something other than a file at the log's path: nothing blocks or reads without end, the logger goes on
// without the file, and says so once in the system log and on stderr.
TEST_F(LoggerTest, SpecialFileAtTheLogsPathIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        std::function<bool()> arrange;
        std::function<bool()> stillThere;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; },
         [&] {
             struct stat st {};
             return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"link to an endless device", [&] { return symlink("/dev/zero", path.c_str()) == 0; },
         [&] { return std::filesystem::read_symlink(path) == "/dev/zero"; }},
        {"folder", [&] { return mkdir(path.c_str(), 0700) == 0; }, [&] { return std::filesystem::is_directory(path); }},
    };
    const std::string errors = dir.file("stderr.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        ASSERT_TRUE(c.arrange());
        const int code = exitCodeInChild(
            [&] {
                const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0) return 97;
                takeSyslogCalls();
                int faults = 0;
                {
                    Logger logger("app", path);
                    logger.info("i");
                    logger.warning("w");
                    faults |= logger.logConfirmed(LogLevel::Error, "e") ? 1 : 0;
                    faults |= logger.logConfirmed(LogLevel::Info, "i") ? 1 : 0;
                    faults |= logger.getSerializedLogContents().empty() ? 0 : 2;
                    faults |= logger.getLogEntriesFromFile().empty() ? 0 : 2;
                    faults |= logger.getLogFileSize() == -1 ? 0 : 2;
                    faults |= logger.clear() ? 1 : 0;
                    logger.purge();
                }
                const std::vector<SyslogCall> calls = takeSyslogCalls();
                faults |= calls.size() == 1 && calls[0].priority == LOG_ERR &&
                                  calls[0].text.find("Logger: Log file " + path + " cannot be used") == 0
                              ? 0
                              : 4;
                faults |= countLines(errors) == 1 ? 0 : 8;
                return faults;
            },
            3);
        EXPECT_EQ(code, 0) << "-1: blocked or read without end, 1: a write claimed, 2: something read, "
                              "4: not one system log error, 8: not one line on stderr";
        EXPECT_TRUE(c.stillThere());
        if (code == 8) std::cout << readLines(errors).size() << " lines on stderr\n";
    }
}

// A write that fails is said once, a record of any level that was not written is not confirmed, and
// once the file can be written again, so is the next failure.
TEST_F(LoggerTest, FailedWritesAreReportedOnceAndNotConfirmed) {
    Logger logger("app", path);
    takeSyslogCalls();
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(logger.logConfirmed(LogLevel::Warning, "lost 1"));
    EXPECT_FALSE(logger.logConfirmed(LogLevel::Error, "lost 2"));
    EXPECT_FALSE(logger.logConfirmed(LogLevel::Info, "lost 3"));
    ASSERT_EQ(rmdir(path.c_str()), 0);
    EXPECT_TRUE(logger.logConfirmed(LogLevel::Error, "kept"));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(logger.logConfirmed(LogLevel::Warning, "lost 4"));
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(takeSyslogCalls().size(), 2u);
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 2) << stderrText;
    ASSERT_EQ(rmdir(path.c_str()), 0);
}

// Exit code of a child that could not set up what the test needs.
const int kCannotArrange = 99;

// In a child: a mount namespace of its own with a small tmpfs over the folder.
bool mountSmallTmpfs(const std::string& folder) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == 0;
}

// The record's fields are all there, and the message is one of those logged.
bool isWholeRecord(const std::string& line, const std::vector<std::string>& messages) {
    return std::count(line.begin(), line.end(), '|') == 3 && field(line, 0).size() == 19 && field(line, 1) == "app" &&
           field(line, 2) == "warning" && std::find(messages.begin(), messages.end(), field(line, 3)) != messages.end();
}

// A write that fails part way on a full disk is cut back: the file holds only whole records, one a line,
// also once there is room again.
TEST_F(LoggerTest, FullDiskLeavesOnlyWholeRecords) {
    const std::string folder = dir.file("full");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int code = exitCodeInChild([&] {
        if (!mountSmallTmpfs(folder)) return kCannotArrange;
        const std::string filler = folder + "/filler";
        std::ofstream(filler) << std::string(4096, 'f');
        const std::string log = folder + "/log.txt";
        const std::string big(900, 'w');
        const std::vector<std::string> messages = {"STARTING app", big, "after"};
        int faults = 0;
        Logger logger("app", log);
        int added = 0;
        while (added < 100 && logger.logConfirmed(LogLevel::Warning, big)) ++added;
        faults |= added > 0 && added < 100 ? 0 : 1;
        // The hundred-and-first record is flushed as it is added: that write decides, not the empty one after.
        for (int i = 0; i < 100; ++i) logger.info("waiting");
        faults |= logger.logConfirmed(LogLevel::Warning, big) ? 128 : 0;
        // Longer than what is left of the file's last block.
        faults |= logger.logConfirmed(LogLevel::Info, std::string(5000, 'i')) ? 2 : 0;
        std::remove(filler.c_str());
        faults |= logger.logConfirmed(LogLevel::Warning, "after") ? 0 : 4;

        const std::vector<std::string> lines = readLines(log);
        size_t bytes = 0;
        for (const std::string& line : lines) {
            faults |= isWholeRecord(line, messages) ? 0 : 8;
            bytes += line.size() + 1;
        }
        faults |= lines.size() == static_cast<size_t>(added) + 2 && field(lines.back(), 3) == "after" ? 0 : 16;
        faults |= static_cast<std::streamsize>(bytes) == logger.getLogFileSize() ? 0 : 32;
        for (const LogEntry& entry : logger.getLogEntriesFromFile()) faults |= entry._dateTime.empty() ? 64 : 0;
        return faults;
    });
    if (code == kCannotArrange) GTEST_SKIP() << "needs a private mount namespace and tmpfs (root)";
    EXPECT_EQ(code, 0) << "1: disk never full, 2: info on a full disk confirmed, 4: not written after freeing "
                          "space, 8: a line not a whole record, 16: records missing, 32: bytes besides whole "
                          "lines, 64: read back with empty fields, 128: a lost warning confirmed";
}

// A file cut off mid-record (a power cut during a write) does not swallow the next record.
TEST_F(LoggerTest, NextRecordAfterACutOffFileStartsItsOwnLine) {
    std::ofstream(path) << "2026-12-14 10:00:00|app|warning|cut off mi";
    Logger logger("app", path);
    logger.warning("next");
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2026-12-14 10:00:00|app|warning|cut off mi");
    EXPECT_EQ(field(lines[1], 3), "STARTING app");
    EXPECT_EQ(field(lines[2], 3), "next");
}

// Emptying a log on a read-only file system fails: it says so and the file stays as it was.
TEST_F(LoggerTest, ClearOnAReadOnlyFileSystemSaysItDidNotClear) {
    const std::string folder = dir.file("readonly");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int code = exitCodeInChild([&] {
        if (!mountSmallTmpfs(folder)) return kCannotArrange;
        const std::string log = folder + "/log.txt";
        Logger logger("app", log);
        const std::vector<std::string> before = readLines(log);
        if (before.size() != 1 || mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return kCannotArrange;
        }
        std::string problem;
        int faults = logger.clear(&problem) ? 1 : 0;
        faults |= problem == std::strerror(EROFS) ? 0 : 2;
        faults |= readLines(log) == before ? 0 : 4;
        return faults;
    });
    if (code == kCannotArrange) GTEST_SKIP() << "needs a private mount namespace and tmpfs (root)";
    EXPECT_EQ(code, 0) << "1: said cleared, 2: not the reason, 4: file changed";
}

// The purge's copy reaches the disk before it is renamed over the log, and the rename with the folder's
// sync after it: a power cut leaves the old log or the new one, not an empty file.
TEST_F(LoggerTest, PurgeSyncsItsCopyAndThenTheFolder) {
    Logger logger("app", path);
    logger.setSizeLimits(100, 150);
    writeLines(path, 20, 10);
    takeSyncedPaths();
    logger.flush();
    ASSERT_EQ(readLines(path).size(), 11u);
    const std::vector<std::string> synced = takeSyncedPaths();
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(synced[0].rfind(folder + "/log.txt.purge-", 0), 0u) << synced[0] << ": still the copy's name";
    EXPECT_EQ(synced[1], folder);
}

// A purge killed before its rename leaves its copy beside the log; the next start removes such copies and
// nothing else.
TEST_F(LoggerTest, LeftoverPurgeCopiesAreRemovedAtStart) {
    const std::string outside = dir.file("outside.txt");
    std::ofstream(outside) << "keep";
    struct Case {
        std::string name;
        bool link;
        bool removed;
    } cases[] = {
        {"log.txt.purge-Ab12Cd", false, true},  {"log.txt.purge-zzzzzz", false, true},
        {"log.txt.purge-Ab12C", false, false},  {"log.txt.purge-Ab12Cd.keep", false, false},
        {"log.txt.purge-Ab_2Cd", false, false}, {"other.txt.purge-Ab12Cd", false, false},
        {"log.txt.purge-Xy34Zw", true, false},
    };
    for (const Case& c : cases) {
        if (c.link) {
            ASSERT_EQ(symlink(outside.c_str(), dir.file(c.name).c_str()), 0);
        } else {
            std::ofstream(dir.file(c.name)) << "2026-12-14 10:00:00|app|info|copy\n";
        }
    }
    Logger logger("app", path);
    for (const Case& c : cases) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir.file(c.name))), !c.removed) << c.name;
    }
    EXPECT_EQ(readLines(outside), std::vector<std::string>{"keep"});
}

// What is read back never goes past the newest bytes a purge could keep: a file grown past them gives
// only its newest whole lines.
TEST_F(LoggerTest, ReadingStopsAtTheSizeLimits) {
    Logger logger("app", path);
    logger.setSizeLimits(100, 150);
    {
        std::ofstream file(path, std::ios::trunc);
        for (int i = 0; i < 1000; ++i) file << "line " << 1000 + i << "\n";  // 10 bytes a line
    }
    const LogEntries entries = logger.getLogEntriesFromFile();
    ASSERT_EQ(entries.size(), 25u) << "250 bytes, the newest lines";
    EXPECT_EQ(entries.front()._message, "line 1975");
    EXPECT_EQ(entries.back()._message, "line 1999");
}

TEST(LogEntryTest, ReadingBackKeepsTheWholeMessage) {
    struct Case {
        std::string line, date, app, level, message;
    } cases[] = {
        {"a|b|c|d|e", "a", "b", "c", "d|e"},
        {"2024-03-05 14:07:09|app|info|x", "2024-03-05 14:07:09", "app", "info", "x"},
        {"hello", "", "", "", "hello"},
        {"a|b", "a", "", "", "b"},
        {"a|b|c|", "a", "b", "c", ""},
    };
    for (auto& c : cases) {
        LogEntry entry;
        std::string line = c.line;
        entry.deserialize(line);
        EXPECT_EQ(entry._dateTime, c.date) << c.line;
        EXPECT_EQ(entry._appName, c.app) << c.line;
        EXPECT_EQ(entry._logLevel, c.level) << c.line;
        EXPECT_EQ(entry._message, c.message) << c.line;
        EXPECT_EQ(entry.serializeAsPlainText(), c.date + " " + c.app + " " + c.level + " " + c.message);
    }
}

TEST_F(LoggerTest, ReadingBackAndClearing) {
    Logger logger("app", path);
    std::ofstream(path, std::ios::trunc) << "hello\n";
    EXPECT_EQ(logger.getSerializedLogContents(), "|||hello\n");
    EXPECT_EQ(logger.getPlainLogContents(), "   hello\n");

    logger.info("buffered");
    const LogEntries entries = logger.getLogEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]._message, "buffered");
    EXPECT_EQ(entries[1]._logLevel, "info");

    logger.info("dropped");
    logger.clear();
    logger.flush();
    EXPECT_TRUE(readLines(path).empty());
    EXPECT_TRUE(logger.getLogEntriesFromFile().empty());
}

TEST_F(LoggerTest, MissingFileReadsAsEmpty) {
    Logger logger("app", dir.file("no/such/dir/log.txt"));
    logger.warning("lost");
    EXPECT_EQ(logger.getLogFileSize(), -1);
    EXPECT_EQ(logger.getSerializedLogContents(), "");
    EXPECT_TRUE(logger.getLogEntries().empty());
}

TEST_F(LoggerTest, SyslogReceivesMessagesAsData) {
    SysloggingLogger logger("app", path);
    logger.info("%s%n");
    logger.warning("w");
    logger.error("e");
    const auto calls = takeSyslogCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].format, "%s");
    EXPECT_EQ(calls[0].text, "%s%n");
    EXPECT_EQ(calls[0].priority, LOG_INFO);
    EXPECT_EQ(calls[1].priority, LOG_WARNING);
    EXPECT_EQ(calls[2].priority, LOG_ERR);
}

TEST_F(LoggerTest, LibraryLoggerPrefixesAndFallsBackToSyslog) {
    g_haldenLogger.error("x");
    g_haldenLogger.bareInfo("Starting event y");
    auto calls = takeSyslogCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].priority, LOG_ERR);
    EXPECT_EQ(calls[0].text, "HALDEN*::x");
    EXPECT_EQ(calls[1].text, "Starting event y");

    {
        Logger logger("app", path);
        useLogger(logger);
        g_haldenLogger.warning("f: text");
        g_haldenLogger.bareInfo("Starting event y");
        logger.flush();
        const auto lines = readLines(path);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(field(lines[1], 3), "HALDEN::f: text");
        EXPECT_EQ(field(lines[2], 3), "Starting event y");
        EXPECT_TRUE(takeSyslogCalls().empty());
    }
    // The logger is gone: the library must not call into it any more.
    g_haldenLogger.error("after");
    calls = takeSyslogCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "HALDEN*::after");
}

}  // namespace
