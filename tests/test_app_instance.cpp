// One instance of the running program, whatever users start it, whatever an earlier version left behind and
// however many start at once; and a socket path that nobody can turn against another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FastCGI.h"
#include "InstanceLock.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "TempDir.h"
#include "TextFiles.h"
#include "appMain.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";

std::string socketPath() { return Velmor::FastCGIServer::socketPath(g_app_name); }
std::string lockPath() { return Velmor::instanceLockPath(g_app_name); }
std::string socketFolder() { return std::filesystem::path(socketPath()).parent_path().string(); }

bool answers() {
    const std::string request =
        rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=get_config"}}, "");
    return rawfcgi::exchange(socketPath(), request).out.rfind(kHeader, 0) == 0;
}

// Polls until the condition holds; the limit is only ever reached when it never comes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string refusalText(const std::string& reason) { return "velmor_kinetra: " + reason + "; not started.\n"; }
std::string heldRefusal() { return refusalText("another instance is running (" + lockPath() + ")"); }

// A program run with a scene and nothing left by the runs before: this process's claims and a socket file
// that a killed run left.
std::unique_ptr<ProgramRun> newRun() {
    ProgramRun::releaseTestProcessClaims();
    auto run = std::make_unique<ProgramRun>();
    run->writeFile("hostplatform/scene.txt", kEmptyScene);
    run->captureStderr();
    return run;
}

// Puts the socket folder back as the program makes it, whatever a test did to it.
struct FolderRestorer {
    ~FolderRestorer() {
        chown(socketFolder().c_str(), 0, 0);
        chmod(socketFolder().c_str(), 0755);
        std::filesystem::remove(socketPath());
        std::filesystem::remove(lockPath());
    }
};

// While the program serves, user nobody keeps putting a link to a root-owned private file where the
// socket is, and taking it away again, so the program binds anew again and again and each socket it puts
// there is replaced by the link at once. The file never changes.
TEST(InstanceSocket, ReBindingWhileAUserSwapsInLinksNeverChangesAnotherFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    FolderRestorer restorer;
    std::filesystem::remove(socketPath());
    auto run = newRun();
    run->start();
    ASSERT_TRUE(eventually(answers)) << readFile(run->dir().file("localdata/KinetraLog.txt"));

    TempDir victimDir;
    const std::string victim = victimDir.file("secret");
    std::ofstream(victim) << "root only\n";
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    // Opened to all after the start: an operator's mistake, or a folder another way lets others write.
    ASSERT_EQ(chmod(socketFolder().c_str(), 0777), 0);

    const std::string path = socketPath();
    const std::string staged = socketFolder() + "/.staged-link";
    const pid_t attacker = fork();
    if (attacker == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(2);
        for (;;) {
            // The path is free for a moment, then a link replaces whatever the program bound there.
            if (symlink(victim.c_str(), staged.c_str()) == 0) rename(staged.c_str(), path.c_str());
            unlink(path.c_str());
        }
    }
    ASSERT_GT(attacker, 0);
    const std::string rebound = "|warning|HALDEN::run: The socket " + path + " was gone; listening on a new one";
    const auto log = [&] { return readFile(run->dir().file("localdata/KinetraLog.txt")); };
    const size_t earlier = countOf(log(), rebound);
    const auto attackStart = Clock::now();
    struct stat now {};
    const bool enough = eventually(
        [&] {
            if (stat(victim.c_str(), &now) == 0 && (now.st_mode & 07777) != 0600) return true;  // changed: stop
            return countOf(log(), rebound) >= earlier + 8 && Clock::now() - attackStart > std::chrono::seconds(20);
        },
        std::chrono::seconds(75));
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);

    ASSERT_EQ(stat(victim.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0600u) << "the program changed the file the link named";
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(readFile(victim), "root only\n");
    ASSERT_TRUE(enough) << "the program bound its socket again only " << countOf(log(), rebound) - earlier
                        << " times";
    EXPECT_EQ(run->waitFor(std::chrono::milliseconds(0)), -1) << "the program ended";
}

// Instance A runs as user nobody in a socket folder of its own; its socket file is removed by hand, so a
// start of the program as root finds nobody answering. Exactly one runs on, the other ends with its line.
TEST(InstanceUsers, AnInstanceOfAnotherUserKeepsAStartAsRootOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    FolderRestorer restorer;
    ProgramRun::releaseTestProcessClaims();
    std::filesystem::remove(socketPath());
    std::filesystem::remove(lockPath());
    ASSERT_EQ(chown(socketFolder().c_str(), kNobody, kNoGroup), 0);

    auto first = newRun();
    first->runAs(kNobody, kNoGroup);
    first->start();
    ASSERT_TRUE(eventually(answers)) << readFile(first->dir().file("stderr.txt"));
    ASSERT_TRUE(std::filesystem::remove(socketPath()));

    auto second = newRun();
    second->start();
    int firstStatus = -1, secondStatus = -1;
    ASSERT_TRUE(eventually([&] {
        firstStatus = first->waitFor(std::chrono::milliseconds(10));
        secondStatus = second->waitFor(std::chrono::milliseconds(10));
        return firstStatus != -1 || secondStatus != -1;
    })) << "both run";
    EXPECT_EQ(firstStatus, -1) << "the instance of user nobody ended";
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 1) << secondStatus;
    EXPECT_EQ(second->stderrText(),
              refusalText("the socket folder " + socketFolder() + " belongs to another user (uid 65534)"));
    EXPECT_FALSE(std::filesystem::exists(second->dir().file("localdata/KinetraLog.txt")));

    // The one left makes its socket anew and keeps its lock file.
    EXPECT_TRUE(eventually(answers));
    struct stat lock {};
    ASSERT_EQ(lstat(lockPath().c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, kNobody);
    EXPECT_EQ(first->waitFor(std::chrono::milliseconds(0)), -1);
}

// An earlier version left its lock file readable by all. Instances let go at the same moment must still
// leave exactly one running; the others change nothing (no record, no clean-up) and say why.
TEST(InstanceStarts, OfInstancesLetGoTogetherOverAnOldLockFileExactlyOneRuns) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramRun::releaseTestProcessClaims();
        std::filesystem::remove(socketPath());  // left by the killed winner of the round before
        std::filesystem::remove(lockPath());
        {
            const int fd = ::open(lockPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0644), 0);
            close(fd);
        }
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<ProgramRun>> runs;
        for (int i = 0; i < 4; ++i) {
            runs.push_back(newRun());
            // One that a purge of the winner's would have left: a loser must not clean it up.
            runs.back()->writeFile("localdata/KinetraLog.txt.purge-Ab12Cd", "kept\n");
            runs.back()->holdStartOn(gate[0]);
            runs.back()->start();
        }
        ASSERT_EQ(write(gate[1], "gogo", 4), 4);
        close(gate[0]);
        close(gate[1]);

        std::vector<int> statuses(runs.size(), -1);
        const auto ended = [&] {
            for (size_t i = 0; i < runs.size(); ++i)
                if (statuses[i] == -1) statuses[i] = runs[i]->waitFor(std::chrono::milliseconds(1));
            return static_cast<size_t>(runs.size() - std::count(statuses.begin(), statuses.end(), -1));
        };
        ASSERT_TRUE(eventually([&] { return ended() >= runs.size() - 1; })) << "more than one runs";
        ASSERT_TRUE(eventually(answers)) << "the one left does not answer";
        EXPECT_EQ(ended(), runs.size() - 1) << "none runs";
        for (size_t i = 0; i < runs.size(); ++i) {
            const ProgramRun& run = *runs[i];
            if (statuses[i] == -1) {
                EXPECT_EQ(countOf(readFile(run.dir().file("localdata/KinetraLog.txt")), "STARTING velmor_kinetra"), 1u);
                continue;
            }
            EXPECT_TRUE(std::filesystem::exists(run.dir().file("localdata/KinetraLog.txt.purge-Ab12Cd")));
            EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 1) << statuses[i];
            EXPECT_EQ(run.stderrText(), heldRefusal());
            EXPECT_FALSE(std::filesystem::exists(run.dir().file("localdata/KinetraLog.txt")));
        }
    }
}

// Another server on the program's socket path: the program cannot be reached, so it gives way and ends
// through its normal stop, with status 1.
TEST(InstanceServing, AnotherServerOnItsPathEndsTheProgramThroughItsNormalStop) {
    FolderRestorer restorer;
    std::filesystem::remove(socketPath());
    auto run = newRun();
    run->start();
    ASSERT_TRUE(eventually(answers)) << readFile(run->dir().file("localdata/KinetraLog.txt"));

    ASSERT_TRUE(std::filesystem::remove(socketPath()));
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(other, 64), 0);
    struct stat ours {};
    ASSERT_EQ(lstat(socketPath().c_str(), &ours), 0);

    const int status = run->waitFor(std::chrono::milliseconds(90000));
    ASSERT_NE(status, -1) << "it runs on, unreachable";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string log = readFile(run->dir().file("localdata/KinetraLog.txt"));
    EXPECT_EQ(countOf(log, "|error|HALDEN::run: Another server answers on " + socketPath() + "; this one ends.\n"), 1u)
        << log;
    EXPECT_EQ(countOf(log, "STOPPING velmor_kinetra"), 1u) << log;
    struct stat after {};
    ASSERT_EQ(lstat(socketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, ours.st_ino) << "the other server's socket file was taken away";
    close(other);
}

// Clients waiting in the queue of a socket whose file was removed are served after the program has bound
// a new one, not reset.
TEST(InstanceServing, ClientsQueuedOnAReplacedSocketAreServed) {
    FolderRestorer restorer;
    std::filesystem::remove(socketPath());
    auto run = newRun();
    run->start();
    ASSERT_TRUE(eventually(answers)) << readFile(run->dir().file("localdata/KinetraLog.txt"));

    // Stopped, it accepts nobody: the clients wait in the queue while its file goes.
    ASSERT_EQ(kill(run->pid(), SIGSTOP), 0);
    const std::string request =
        rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=get_config"}}, "");
    std::vector<int> queued;
    for (int i = 0; i < 50; ++i) {
        queued.push_back(rawfcgi::connectTo(socketPath()));
        ASSERT_GE(queued.back(), 0);
        rawfcgi::sendAll(queued.back(), request);
    }
    ASSERT_TRUE(std::filesystem::remove(socketPath()));
    // Long enough that the check of its claims is due when it goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kill(run->pid(), SIGCONT), 0);

    size_t served = 0;
    for (int fd : queued) {
        timeval limit{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string raw;
        char buffer[8192];
        for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
        served += raw.find(kHeader) != std::string::npos;
        close(fd);
    }
    EXPECT_EQ(served, queued.size());
    EXPECT_TRUE(eventually(answers)) << "no new socket";
}

}  // namespace
