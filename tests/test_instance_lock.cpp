#include "InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FastCGI.h"
#include "TempDir.h"

namespace {

using Velmor::InstanceLock;
using Velmor::instanceLockPath;
using Velmor::lockInstance;

// Application names of this test process; their package folders go away afterwards.
class InstanceLockTest : public ::testing::Test {
protected:
    std::string appName(const std::string& what) {
        const std::string name = "halden_lock_test_" + what + "_" + std::to_string(getpid());
        names.push_back(name);
        return name;
    }
    void TearDown() override {
        for (const std::string& name : names) std::filesystem::remove_all("/usr/local/packages/" + name);
    }
    std::vector<std::string> names;
};

// True when a process of its own could take the lock on the path (it gives it up again at once).
bool anotherProcessCouldLock(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InstanceLockTest, OneProcessHoldsItUntilItEnds) {
    const std::string name = appName("held");
    const std::string path = instanceLockPath(name);
    EXPECT_EQ(path, Velmor::FastCGIServer::socketPath(name) + ".lock");

    // Another process takes it first and keeps it until its pipe is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(gate[1]);
        close(ready[0]);
        std::string problem;
        const char answer = lockInstance(name, problem) == InstanceLock::Taken ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        char ignored;
        while (read(gate[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');

    std::string problem;
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::HeldElsewhere);
    close(gate[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);

    // The holder has gone: its lock went with it, the file it left is taken over.
    const mode_t previousMask = umask(0);
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << "a second call in the holding process";
    EXPECT_FALSE(anotherProcessCouldLock(path));
    umask(previousMask);
}

TEST_F(InstanceLockTest, MadeWithItsFoldersAndTakenOnceByConcurrentCallers) {
    const std::string name = appName("fresh");
    const std::string path = instanceLockPath(name);
    const mode_t previousMask = umask(0);
    std::vector<InstanceLock> answers(8, InstanceLock::Failed);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < answers.size(); ++i) {
        callers.emplace_back([&, i] {
            std::string problem;
            answers[i] = lockInstance(name, problem);
        });
    }
    for (std::thread& caller : callers) caller.join();
    umask(previousMask);
    for (InstanceLock answer : answers) EXPECT_EQ(answer, InstanceLock::Taken);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(("/usr/local/packages/" + name + "/html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(anotherProcessCouldLock(path));
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeOrLockedIsAFailureNamingPathAndReason) {
    TempDir target;
    struct Case {
        const char* what;
        std::function<void(const std::string& name)> arrange;
        const char* reason;
    } cases[] = {
        {"a file where the socket's folder belongs",
         [](const std::string& name) {
             std::filesystem::create_directories("/usr/local/packages/" + name);
             std::ofstream("/usr/local/packages/" + name + "/html") << "not a folder";
         },
         "Not a directory"},
        {"a folder at the lock path",
         [](const std::string& name) { std::filesystem::create_directories(instanceLockPath(name)); },
         "Is a directory"},
        {"a link at the lock path",
         [&target](const std::string& name) {
             std::filesystem::create_directories("/usr/local/packages/" + name + "/html");
             std::filesystem::create_symlink(target.file("elsewhere"), instanceLockPath(name));
         },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = appName(std::to_string(&c - cases));
        c.arrange(name);
        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), InstanceLock::Failed);
        EXPECT_NE(problem.find(instanceLockPath(name)), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
    EXPECT_FALSE(std::filesystem::exists(target.file("elsewhere")));
}

}  // namespace
