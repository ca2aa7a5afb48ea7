#include "InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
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
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(("/usr/local/packages/" + name + "/html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(anotherProcessCouldLock(path));
}

TEST_F(InstanceLockTest, AFileThatCannotBeMadeOrLockedIsAFailureNamingPathAndReason) {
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
}

// Runs the command as user nobody; its pid, or -1 when not running as root.
pid_t runAsNobody(const std::vector<std::string>& command) {
    if (geteuid() != 0) return -1;
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Whether user nobody can open the file at all (and so could lock it).
bool nobodyCanOpen(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        _exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user who can read the lock file could hold its lock for ever; one who could write the folder could
// plant a file of their own there. Neither keeps the application from starting.
TEST_F(InstanceLockTest, AnotherUserCanNeitherHoldNorBlockIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    struct Case {
        const char* what;
        mode_t folderMode;
        bool leftReadable;
    } cases[] = {
        {"a lock file an earlier start left readable by all, locked by nobody", 0755, true},
        {"a lock file that nobody made in a folder open to all, and locks", 0777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = appName(std::string("user") + std::to_string(&c - cases));
        const std::string path = instanceLockPath(name);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        std::filesystem::create_directories(folder);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        if (c.leftReadable) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            fchmod(fd, 0644);
            close(fd);
        }
        // Blocking, so that our own probes below never make it give up.
        const pid_t holder = runAsNobody({"/usr/bin/flock", "--no-fork", path, "/bin/sleep", "1000"});
        ASSERT_GT(holder, 0);
        bool held = false;
        for (int i = 0; i < 3000 && !held; ++i) {
            held = std::filesystem::exists(path) && !anotherProcessCouldLock(path);
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(held) << "nobody never took the lock";

        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(anotherProcessCouldLock(path));
        EXPECT_FALSE(nobodyCanOpen(path));

        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

// What stands at the lock path without being a private file of ours is replaced, never followed.
TEST_F(InstanceLockTest, ALinkOrFifoAtThePathIsReplacedNotFollowed) {
    TempDir target;
    const std::string name = appName("link");
    const std::string path = instanceLockPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target.file("elsewhere"), path);
    std::string problem;
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    EXPECT_FALSE(std::filesystem::exists(target.file("elsewhere")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));

    const std::string fifoName = appName("fifo");
    const std::string fifoPath = instanceLockPath(fifoName);
    std::filesystem::create_directories(std::filesystem::path(fifoPath).parent_path());
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    EXPECT_EQ(lockInstance(fifoName, problem), InstanceLock::Taken) << problem;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(fifoPath)));
}

// A server on the socket is another instance, even when its lock file has gone; a socket file that a
// killed process left is not.
TEST_F(InstanceLockTest, ASocketThatAnswersMeansAnotherInstanceAndADeadOneDoesNot) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "a socket that answers" : "a socket file left behind");
        const std::string name = appName(listening ? "served" : "stale");
        const std::string path = Velmor::FastCGIServer::socketPath(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        if (listening) {
            // Nobody accepts: the probes fill its backlog, which must still count as a server.
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(Velmor::serverAnswersAt(path)) << "probe " << i;
        } else {
            close(listener);
        }

        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), listening ? InstanceLock::HeldElsewhere : InstanceLock::Taken)
            << problem;
        EXPECT_EQ(std::filesystem::exists(instanceLockPath(name)), !listening);
        if (listening) close(listener);
    }
}

// A process that holds the globals without being the application gives the lock up for it.
TEST_F(InstanceLockTest, ReleasedItsFileGoesAndAnotherProcessTakesANewOne) {
    const std::string name = appName("released");
    const std::string path = instanceLockPath(name);
    std::string problem;
    ASSERT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    Velmor::releaseInstance(name);
    EXPECT_FALSE(std::filesystem::exists(path));
    const pid_t pid = fork();
    if (pid == 0) {
        std::string childProblem;
        _exit(lockInstance(name, childProblem) == InstanceLock::Taken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
