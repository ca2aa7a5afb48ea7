/*
 * Tests that lockInstance lets one process at a time hold an application's instance lock, a file
 * beside its FastCGI socket, and answers Taken, HeldElsewhere or Failed with a problem text. Each
 * test gets application names from appName, and TearDown removes their package folders. Cases
 * across processes fork children and order them with pipes: a child reports its answer on one
 * pipe, then blocks reading another until the parent closes it, so the child holds the lock for
 * exactly as long as the parent needs. Cases that need root drop a forked child to uid and gid
 * 65534 to play another user; without root they skip. The socket cases bind real Unix sockets at
 * the socket path and construct a server whose handlers return empty strings.
 */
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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
    // Records the name so TearDown removes its folder even when the test stops halfway; the pid
    // suffix keeps concurrent runs of the suite out of each other's folders.
    std::string appName(const std::string& what) {
        const std::string name = "halden_lock_test_" + what + "_" + std::to_string(getpid());
        names.push_back(name);
        return name;
    }
    void TearDown() override {
        // remove_all on a path that was never made removes nothing and does not throw, so names
        // whose folders were never created are harmless.
        for (const std::string& name : names) std::filesystem::remove_all("/usr/local/packages/" + name);
    }
    std::vector<std::string> names;
};


TEST_F(InstanceLockTest, OneProcessHoldsItUntilItEnds) {
    const std::string name = appName("held");
    const std::string path = instanceLockPath(name);
    // The lock file is the socket path with ".lock" appended, so both live in the same folder and
    // the folder checks cover both.
    EXPECT_EQ(path, Velmor::FastCGIServer::socketPath(name) + ".lock");

    // Another process takes it first and keeps it until its pipe is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The holder writes 'y' or 'n' on ready, then blocks on gate until every write end of gate is
    // closed, keeping the lock for that whole time.
    const pid_t holder = fork();
    if (holder == 0) {
        // The child closes the ends it does not use; if it kept gate's write end, its own read
        // would never see end of file.
        close(gate[1]);
        close(ready[0]);
        std::string problem;
        const char answer = lockInstance(name, problem) == InstanceLock::Taken ? 'y' : 'n';
        // _exit and not exit, so the forked copy runs none of the parent's atexit handlers or
        // static destructors.
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        char ignored;
        while (read(gate[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    // Closing ready's write end here makes the read below return 0 instead of blocking if the
    // child dies before answering.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');

    std::string problem;
    // The child is still blocked on gate, so its lock stands and this process must be told
    // HeldElsewhere.
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::HeldElsewhere);
    close(gate[1]);
    int status = 0;
    // Reaping the child ensures its descriptors, and the lock with them, are gone before the
    // takeover is checked.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);

    // The holder has gone: its lock went with it, the file it left is taken over.
    const mode_t previousMask = umask(0);
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    // A repeated call in the process that already holds the lock must answer Taken again, not
    // HeldElsewhere.
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << "a second call in the holding process";
    EXPECT_FALSE(anotherProcessCouldLock(path));
    umask(previousMask);
}

TEST_F(InstanceLockTest, MadeWithItsFoldersAndTakenOnceByConcurrentCallers) {
    const std::string name = appName("fresh");
    const std::string path = instanceLockPath(name);
    const mode_t previousMask = umask(0);
    // Eight threads of one process race on a path with no folders yet; every one must get Taken,
    // so making the folders and the file must not fail for any caller that comes second.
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
    // With umask 0 the file is still 0600, so lockInstance sets that mode itself rather than
    // relying on the mask.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The html folder lies on the way to the socket folder; the failure cases below put a plain
    // file there.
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
        // &c - cases is the index of the case, 0 or 1, which gives each case its own application
        // name and folder.
        const std::string name = appName(std::to_string(&c - cases));
        c.arrange(name);
        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), InstanceLock::Failed);
        // The problem text must carry both the lock path and the system's error text, here "Not a
        // directory" or "Is a directory".
        EXPECT_NE(problem.find(instanceLockPath(name)), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
}

// Runs the command as user nobody; its pid, or -1 when not running as root.
pid_t runAsNobody(const std::vector<std::string>& command) {
    // Changing user needs root; callers treat -1 as a reason to skip or fail.
    if (geteuid() != 0) return -1;
    std::vector<char*> argv;
    // execv takes non-const char pointers; the strings belong to command, which lives until the
    // call returns, past the exec in the child.
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        // Groups and gid are dropped before the uid, since a process that is no longer root is
        // refused setgroups and setgid; 126 marks a failed drop and 127 a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// User nobody takes the lock on the path (making the file when missing) and holds it; its pid once it holds
// it, or -1 when it never does.
pid_t nobodyHolds(const std::string& path) {
    // Blocking, so that our own probes never make it give up.
    const pid_t holder = runAsNobody({"/usr/bin/flock", "--no-fork", path, "/bin/sleep", "1000"});
    if (holder <= 0) return -1;
    // Polls every 10 ms for up to 3000 tries, about 30 s, until the file exists and this process
    // can no longer lock it, which shows that flock holds it.
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(path) && !anotherProcessCouldLock(path)) return holder;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the child is killed and reaped so no sleeping process outlives the test.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    return -1;
}

// Whether user nobody can open the file at all (and so could lock it).
bool nobodyCanOpen(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        // O_NONBLOCK keeps open from waiting for a writer if the path is a FIFO; exit status 0
        // means the open worked, and a failed user change (status 2) also counts as not opened.
        _exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    // Only a normal exit with status 0 counts as an open.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user who can read the lock file could hold its lock for ever: that keeps nobody from starting.
TEST_F(InstanceLockTest, AnotherUserCanNeitherHoldNorBlockIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    struct Case {
        const char* what;
    } cases[] = {
        {"a lock file an earlier start left readable by all, locked by nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = appName(std::string("user") + std::to_string(&c - cases));
        const std::string path = instanceLockPath(name);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        std::filesystem::create_directories(folder);
        {
            // fchmod after open sets 0644 exactly, since the mode given to open is reduced by the
            // process umask.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            fchmod(fd, 0644);
            close(fd);
        }
        const pid_t holder = nobodyHolds(path);
        ASSERT_GT(holder, 0) << "nobody never took the lock";

        std::string problem;
        // Though nobody holds a lock on the old readable file, the caller must get Taken with a
        // fresh regular file of its own, mode 0600, that nobody cannot even open.
        EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(anotherProcessCouldLock(path));
        EXPECT_FALSE(nobodyCanOpen(path));

        // The holder is killed and reaped at the end of each case so its lock and process do not
        // leak into later cases.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

// In a socket folder that another user owns or may write, that user could swap the lock file or the socket
// at any moment: the lock is refused there, and what that user put there stays as it is.
TEST_F(InstanceLockTest, ASocketFolderAnotherUserMayChangeIsRefusedAndLeftAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        const char* reason;
    } cases[] = {
        {"a folder open to all", 0777, 0, " may be written by other users (mode 0777)"},
        {"a folder its group may write", 0775, 0, " may be written by other users (mode 0775)"},
        {"a folder of user nobody", 0755, 65534, " belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = appName(std::string("folder") + std::to_string(&c - cases));
        const std::string path = instanceLockPath(name);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        std::filesystem::create_directories(folder);
        // The group is set to 65534 as well, so the 0775 case gives user nobody write access
        // through its group.
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, 65534), 0);  // nobody's group
        // Planted by nobody and locked by it.
        const pid_t holder = nobodyHolds(path);
        ASSERT_GT(holder, 0) << "nobody never took the lock";
        struct stat planted {};
        ASSERT_EQ(lstat(path.c_str(), &planted), 0);

        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), InstanceLock::Failed);
        // The whole problem text is compared, including the octal mode or the owning uid that made
        // the folder unacceptable.
        EXPECT_EQ(problem, "the socket folder " + folder + c.reason);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // An unchanged inode and owner show that lockInstance neither removed nor replaced what
        // nobody planted.
        EXPECT_EQ(after.st_ino, planted.st_ino) << "the planted file was replaced";
        EXPECT_EQ(after.st_uid, 65534u);

        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

// An earlier version left its lock file readable by all, so every start replaces it. Processes let go at
// the same moment must still end with exactly one lock: each holds what it got until all have answered.
TEST_F(InstanceLockTest, ProcessesLetGoTogetherOverAnOldLockFileTakeItOnce) {
    const std::string name = appName("together");
    const std::string path = instanceLockPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // 200 rounds of 3 processes make a lost race likely to show at least once.
    constexpr int kRounds = 200;
    constexpr int kProcesses = 3;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove(path);
        // O_EXCL after the remove guarantees a newly made readable file each round; fchmod again
        // overrides the umask.
        const int old = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(old, 0);
        ASSERT_EQ(fchmod(old, 0644), 0);
        close(old);
        int gate[2], answers[2], done[2];
        ASSERT_EQ(pipe(gate), 0);
        ASSERT_EQ(pipe(answers), 0);
        ASSERT_EQ(pipe(done), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                close(answers[0]);
                close(done[1]);
                char go;
                // Each child waits here for its byte from gate, so all three call lockInstance at
                // nearly the same moment.
                if (read(gate[0], &go, 1) != 1) _exit(2);
                std::string problem;
                const InstanceLock result = lockInstance(name, problem);
                const char answer = result == InstanceLock::Taken ? 'T' : result == InstanceLock::HeldElsewhere ? 'H' : 'F';
                if (write(answers[1], &answer, 1) != 1) _exit(2);
                // A child keeps its result, and any lock it took, until the parent closes done; so
                // no winner can let go early and let a second process take the lock.
                while (read(done[0], &go, 1) > 0) {
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(answers[1]);
        close(done[0]);
        // Three bytes, one per child, release all the children at once.
        ASSERT_EQ(write(gate[1], "ggg", kProcesses), kProcesses);
        std::string got;
        char answer;
        while (got.size() < kProcesses && read(answers[0], &answer, 1) == 1) got += answer;
        // done is closed only after all three answers have been read, or after the answer pipe
        // ends.
        close(done[1]);
        close(gate[1]);
        close(answers[0]);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        // Sorting makes the check independent of answer order: one Taken and two HeldElsewhere
        // sort to "HHT".
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, "HHT") << "round " << round;
        // After more than three failing rounds the loop stops to keep the output short.
        if (got != "HHT" && ++failures > 3) break;
    }
}

// What stands at the lock path without being a private file of ours is replaced, never followed.
TEST_F(InstanceLockTest, ALinkOrFifoAtThePathIsReplacedNotFollowed) {
    TempDir target;
    const std::string name = appName("link");
    const std::string path = instanceLockPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The link points at a file that does not exist; had lockInstance followed it, the file would
    // now exist in the temporary folder.
    std::filesystem::create_symlink(target.file("elsewhere"), path);
    std::string problem;
    EXPECT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    EXPECT_FALSE(std::filesystem::exists(target.file("elsewhere")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));

    const std::string fifoName = appName("fifo");
    const std::string fifoPath = instanceLockPath(fifoName);
    std::filesystem::create_directories(std::filesystem::path(fifoPath).parent_path());
    // A FIFO at the path would make a plain blocking open wait for a writer; the test requires it
    // be replaced by a regular file.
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
        // Copying at most size - 1 bytes into the zeroed address keeps sun_path terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        if (listening) {
            // Nobody accepts: the probes fill its backlog, which must still count as a server.
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(Velmor::serverAnswersAt(path)) << "probe " << i;
        } else {
            // Closing the listener leaves the socket file on disk with nothing listening, as a
            // killed server would.
            close(listener);
        }

        std::string problem;
        EXPECT_EQ(lockInstance(name, problem), listening ? InstanceLock::HeldElsewhere : InstanceLock::Taken)
            << problem;
        // With a live server lockInstance returns before making any lock file; over a dead socket
        // file it makes one.
        EXPECT_EQ(std::filesystem::exists(instanceLockPath(name)), !listening);
        if (listening) close(listener);
    }
}

// Only constructed, never driven: both handlers return empty strings, since the tests here care
// only about how the server claims its socket path.
class SilentServer : public Velmor::FastCGIServer {
public:
    using Velmor::FastCGIServer::FastCGIServer;

protected:
    std::string processGetRequest(const std::string&) override { return ""; }
    std::string processPostRequest(const std::string&, const std::string&) override { return ""; }
};

// Even for the holder of the lock, only a socket file that nobody answers on gives way to its server; a
// link at the path is never followed, and the socket gets its mode without one.
TEST_F(InstanceLockTest, TheLockHoldersServerReplacesOnlyADeadSocketAndFollowsNoLink) {
    TempDir elsewhere;
    const std::string target = elsewhere.file("private");
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    enum class AtPath { Answering, Dead, Link };
    struct Case {
        const char* what;
        AtPath atPath;
        const char* refusal;  // null when the server takes the path
    } cases[] = {
        {"a socket that answers", AtPath::Answering, "another server answers on it"},
        {"a link to a private file", AtPath::Link, "Address already in use"},
        {"a socket file a killed server left", AtPath::Dead, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case takes the lock for its own application name first, so every server is built by
        // the lock holder.
        const std::string name = appName(std::string("holder") + std::to_string(&c - cases));
        const std::string path = Velmor::FastCGIServer::socketPath(name);
        std::string problem;
        ASSERT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
        int listener = -1;
        if (c.atPath == AtPath::Link) {
            std::filesystem::create_symlink(target, path);
        } else {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            ASSERT_EQ(listen(listener, 4), 0);
            // A socket that was listened on and then closed leaves a dead file at the path.
            if (c.atPath == AtPath::Dead) close(listener);
        }
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        // Refusal cases must throw a runtime_error whose text holds "path: reason", and leave the
        // same inode at the path.
        if (c.refusal != nullptr) {
            try {
                SilentServer server(name);
                ADD_FAILURE() << "the server took the path";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(path + ": " + c.refusal), std::string::npos) << e.what();
            }
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "what stood at the path was replaced";
        } else {
            // Over a dead socket the server binds anew: a new inode, a socket, mode 0777.
            SilentServer server(name);
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_TRUE(S_ISSOCK(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, 0777u);
        }
        // The answering listener stays open until after the server attempt, so the server sees a
        // live peer.
        if (c.atPath == AtPath::Answering) close(listener);
        struct stat targetNow {};
        ASSERT_EQ(stat(target.c_str(), &targetNow), 0);
        // The link's target keeps mode 0600, so no chmod was applied through the link.
        EXPECT_EQ(targetNow.st_mode & 07777, 0600u);
        // Nothing of the binding is left beside the socket.
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
            EXPECT_EQ(entry.path().filename().string().rfind(".fcgi-", 0), std::string::npos) << entry.path();
        }
        // Lets go of this case's lock before the next case takes its own.
        Velmor::releaseInstance(name);
    }
}

// A process that holds the globals without being the application gives the lock up for it.
TEST_F(InstanceLockTest, ReleasedItsFileGoesAndAnotherProcessTakesANewOne) {
    const std::string name = appName("released");
    const std::string path = instanceLockPath(name);
    std::string problem;
    ASSERT_EQ(lockInstance(name, problem), InstanceLock::Taken) << problem;
    // After release the lock file must be gone, and a forked child, which starts with copies of
    // this process's descriptors, must still get Taken.
    Velmor::releaseInstance(name);
    EXPECT_FALSE(std::filesystem::exists(path));
    const pid_t pid = fork();
    if (pid == 0) {
        std::string childProblem;
        // The child's exit status carries its answer back: 0 for Taken, 1 for anything else.
        _exit(lockInstance(name, childProblem) == InstanceLock::Taken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
