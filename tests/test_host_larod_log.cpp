// The host inference service's call log, in memory and in its file, stays bounded on a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LarodTestSupport.h"
#include "host/larod_host.h"
#include "larod.h"

namespace {

constexpr size_t kCap = size_t{1} << 20;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void connectAndDisconnect() {
    larodConnection* conn = nullptr;
    larodError* error = nullptr;
    ASSERT_TRUE(larodConnect(&conn, &error));
    ASSERT_TRUE(larodDisconnect(&conn, &error));
}

// The call-log file as an earlier run could have left it: `count` numbered lines of 12 bytes.
std::string writeEarlierLog(const HostLarodScope& scope, int count) {
    std::filesystem::create_directories(scope.dir().file("out"));
    const std::string path = scope.dir().file("out/larod_calls.log");
    std::ofstream file(path, std::ios::binary);
    char line[24];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "old %07d\n", i);
        file << line;
    }
    return path;
}

}  // namespace

TEST(HostLarodLog, LongRunKeepsTheNewestCallsWithinTheCap) {
    HostLarodScope scope;
    std::filesystem::create_directories(scope.dir().file("out"));
    larodConnection* conn = nullptr;
    larodError* error = nullptr;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(larodConnect(&conn, &error));
        ASSERT_TRUE(larodDisconnect(&conn, &error));
    }
    char* raw = larodHostCallLog();
    const std::string log = raw;
    std::free(raw);
    EXPECT_LE(log.size(), size_t{1} << 20);
    EXPECT_GT(log.size(), size_t{1} << 18);
    // Whole lines only, the newest last.
    const std::vector<std::string> lines = larodCallLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("larod", 0), 0u);
    EXPECT_EQ(lines.back(), "larodDisconnect");

    // The file: bounded the same way, whole lines only, the newest last.
    std::ifstream file(scope.dir().file("out/larod_calls.log"), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_LE(text.size(), size_t{1} << 20);
    ASSERT_GT(text.size(), size_t{1} << 18);
    ASSERT_EQ(text.back(), '\n');
    size_t connects = 0;
    size_t disconnects = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        connects += line == "larodConnect";
        disconnects += line == "larodDisconnect";
        start = end + 1;
    }
    EXPECT_EQ(connects + disconnects, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_EQ(text.compare(text.size() - 16, 16, "larodDisconnect\n"), 0);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scope.dir().file("out"))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no copy left behind
}

TEST(HostLarodLog, OversizedFileFromAnEarlierRunIsCutToTheCapAtOnce) {
    HostLarodScope scope;
    const int count = 700000;  // about 8 MiB
    const std::string path = writeEarlierLog(scope, count);
    connectAndDisconnect();

    const std::string text = readFile(path);
    EXPECT_LE(text.size(), kCap);
    ASSERT_GT(text.size(), kCap / 4);
    // The newest of the old lines, whole and in order, then the calls.
    const std::string calls = "larodConnect\nlarodDisconnect\n";
    ASSERT_EQ(text.compare(text.size() - calls.size(), calls.size(), calls), 0);
    const std::string old = text.substr(0, text.size() - calls.size());
    ASSERT_EQ(old.size() % 12, 0u);
    int expected = count - static_cast<int>(old.size() / 12);
    for (size_t at = 0; at < old.size(); at += 12, ++expected) {
        char line[24];
        std::snprintf(line, sizeof line, "old %07d\n", expected);
        ASSERT_EQ(old.compare(at, 12, line), 0) << "at byte " << at;
    }
}

int g_partCalls = 0;
const char* plantedThenFreePart() {
    static std::string part;
    part = g_partCalls++ == 0 ? "Taken1" : "Free" + std::to_string(10 + g_partCalls);
    return part.c_str();
}

// The copy's name is the one planted first: only an exclusive open keeps the link from being followed.
TEST(HostLarodLog, CopyIsNotWrittenThroughALinkPlantedAtItsName) {
    HostLarodScope scope;
    const std::string path = writeEarlierLog(scope, static_cast<int>(kCap / 12));
    const std::string victim = scope.dir().file("victim");
    std::ofstream(victim) << "untouched\n";
    const std::string planted = path + ".Taken1.tmp";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

    struct PartSeam {
        PartSeam() { larodHostSetTemporaryPartSource(&plantedThenFreePart); }
        ~PartSeam() { larodHostSetTemporaryPartSource(nullptr); }
    } seam;
    g_partCalls = 0;
    connectAndDisconnect();

    EXPECT_GE(g_partCalls, 2) << "the planted name was tried first";
    EXPECT_TRUE(readFile(victim) == "untouched\n") << "the planted link was written through";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = readFile(path);
    EXPECT_LE(text.size(), kCap);
    EXPECT_EQ(text.compare(text.size() - 16, 16, "larodDisconnect\n"), 0);
    size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scope.dir().file("out"))) {
        copies += entry.path().filename().string().rfind("larod_calls.log.", 0) == 0;
    }
    EXPECT_EQ(copies, 1u);  // the planted link only
}

TEST(HostLarodLog, FifoAtTheFilesPathIsNeitherWaitedOnNorWritten) {
    HostLarodScope scope;
    std::filesystem::create_directories(scope.dir().file("out"));
    const std::string path = scope.dir().file("out/larod_calls.log");
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);

    // No reader: opening it for writing would wait for one.
    std::promise<void> called;
    std::future<void> done = called.get_future();
    std::thread caller([&] {
        connectAndDisconnect();
        called.set_value();
    });
    // Waiting on the FIFO never ends; a minute is far beyond any slowdown.
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A reader lets a waiting open through, so the test ends either way.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    caller.join();
    EXPECT_TRUE(finished) << "a call waited on the FIFO";
    ASSERT_GE(reader, 0);

    // With a reader there, nothing is written to it either.
    connectAndDisconnect();
    char buffer[64];
    EXPECT_LE(read(reader, buffer, sizeof buffer), 0);
    close(reader);
    EXPECT_EQ(larodCallLines().size(), 4u);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
