#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "ProgramRun.h"
#include "appMain.h"

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(Shell, SigtermBeforeTheMainLoopExistsExitsWithStatusOne) {
    const pid_t pid = fork();
    if (pid == 0) {
        init_signals();
        raise(SIGTERM);
        _exit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Shell, RunsFromItsPackageFolderAndStopsCleanlyOnSigterm) {
    ProgramRun run;
    run.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int status = run.signalAndWait(SIGTERM);
    ASSERT_NE(status, -1) << "the program did not stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto lines = run.logLines();
    ASSERT_GE(lines.size(), 3u);
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|velmor_kinetra\|(info|warning|error)\|.*)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, record)) << line;
    EXPECT_EQ(lines.front().substr(20), "velmor_kinetra|warning|STARTING velmor_kinetra");
    EXPECT_EQ(lines.back().substr(20), "velmor_kinetra|warning|STOPPING velmor_kinetra");
    EXPECT_TRUE(contains(lines, "|info|main:  **** Starting VELMOR Kinetra"));
    EXPECT_TRUE(contains(lines, "|info|logMemoryUsage: Starting VELMOR Halden Test App - Total memory: "));
    EXPECT_TRUE(contains(lines, "|info|logMemoryUsage: Ending VELMOR Halden Test App - Total memory: "));
}

}  // namespace
