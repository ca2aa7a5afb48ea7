// The running program against clients that hold its one serving thread, oversized requests, other
// instances, and signals at any moment of its life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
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
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppFastCGIServer.h"
#include "ChildProcess.h"
#include "FastCGI.h"
#include "InstanceLock.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "ScratchWorkingDir.h"
#include "appMain.h"

namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";
const std::string kConfig =
    "2\n0\n0.5\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n";

std::string socketPath() { return Velmor::FastCGIServer::socketPath(g_app_name); }

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

std::string getRequest(const std::string& uri) {
    return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}, "");
}

std::string getConfig() { return rawfcgi::exchange(socketPath(), getRequest("/api?action=get_config")).out; }

// True once a program answers on the socket; start-up may take long on a busy machine.
bool answersWithinAMinute() {
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (getConfig().rfind(kHeader, 0) == 0) return true;
    }
    return false;
}

bool startServing(ProgramRun& run) {
    // This test binary's own server listens on the path without serving; clients must not reach it.
    std::filesystem::remove(socketPath());
    run.start();
    return answersWithinAMinute();
}

std::string refusalText() {
    return "velmor_kinetra: another instance is running (" + Velmor::instanceLockPath(g_app_name) + "); not started.\n";
}

int connectToProgram() { return rawfcgi::connectTo(socketPath()); }

// Asks for the configuration while the held connection holds on; true when it was answered in time. The
// held connection is closed in any case, so a server that waits on it answers after all.
bool answeredWhileHeld(int held, std::chrono::milliseconds limit) {
    auto reply = std::async(std::launch::async, getConfig);
    const bool inTime = reply.wait_for(limit) == std::future_status::ready;
    close(held);
    return inTime && reply.get().rfind(kHeader, 0) == 0;
}

class WebClients : public ::testing::Test {
protected:
    void SetUp() override {
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        run.writeFile("localdata/Kinetra.conf", kConfig);
        ASSERT_TRUE(startServing(run)) << readFile(run.dir().file("localdata/KinetraLog.txt"));
    }
    std::string log() const { return readFile(run.dir().file("localdata/KinetraLog.txt")); }

    ProgramRun run;
    const std::chrono::milliseconds deadline = Velmor::FastCGIServer::kClientDeadline;
};

TEST_F(WebClients, HeldAndTricklingRequestsDelayOthersNoLongerThanTheDeadlineAndSigtermStillStops) {
    const std::string request = getRequest("/api?action=get_config");
    {
        SCOPED_TRACE("part of the parameters, then silence");
        const int held = connectToProgram();
        rawfcgi::sendAll(held, request.substr(0, 30));
        EXPECT_TRUE(answeredWhileHeld(held, deadline + std::chrono::milliseconds(2000)));
    }
    {
        SCOPED_TRACE("a byte every half second");
        const int held = connectToProgram();
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (size_t i = 0; i < request.size() && !stop; ++i) {
                rawfcgi::sendAll(held, request.substr(i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool answered = answeredWhileHeld(held, deadline + std::chrono::milliseconds(2000));
        stop = true;
        trickle.join();
        EXPECT_TRUE(answered);
    }
    EXPECT_EQ(countOf(log(), "|error|HALDEN::run: Request not received within 3000 ms; connection closed"), 2u);

    // A stop does not wait for a client either.
    const int held = connectToProgram();
    rawfcgi::sendAll(held, request.substr(0, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int status = run.signalAndWait(SIGTERM, std::chrono::milliseconds(4000));
    close(held);
    ASSERT_NE(status, -1) << "the program did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(log().find("|warning|STOPPING velmor_kinetra"), std::string::npos);
}

TEST_F(WebClients, OversizedBodyAndRequestUriAreRefusedWhole) {
    // A valid text padded to 10 MB with blanks and ending in garbage: its first 64 KiB alone would read as valid.
    const std::string padded = kConfig + std::string(10 << 20, ' ') + "junk";
    const std::string setConfig = rawfcgi::request(
        {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=set_config"}, {"CONTENT_LENGTH", std::to_string(padded.size())}},
        padded);
    const std::string changed = "2\n0\n0.75\n" + kConfig.substr(8);
    run.writeFile("localdata/Kinetra.conf", changed);  // the file only: a refusal must leave it as it is
    EXPECT_EQ(rawfcgi::exchange(socketPath(), setConfig).out, kHeader + "Config not updated.");
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), changed);
    EXPECT_EQ(getConfig(), kHeader + kConfig);

    std::string uri = "/api?";
    for (int i = 0; i < 20000; ++i) uri += "action=get_config&";
    const auto asked = Clock::now();
    EXPECT_EQ(rawfcgi::exchange(socketPath(), getRequest(uri)).out, kHeader + "Request URI too long.");
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2000));
    const std::string text = log();
    EXPECT_EQ(countOf(text, "|error|HALDEN::run: Request URI too long: " + std::to_string(uri.size()) + " bytes"), 1u);
    EXPECT_EQ(countOf(text, "|error|HALDEN::run: Request body over 65536 bytes refused"), 1u);
    EXPECT_EQ(countOf(text, "processPostRequest: set_config"), 0u) << "the handler saw the cut body";
}

// A client holding the first instance's one serving thread keeps it from answering anything, a start-up
// probe too; the second instance must still leave the first one's socket and folder alone.
TEST_F(WebClients, ASecondInstanceWhileAClientHoldsTheFirstChangesNothingAndExitsWithOne) {
    const std::string purgeCopy = "localdata/KinetraLog.txt.purge-Ab12Cd";  // the first one's, in flight
    run.writeFile(purgeCopy, "2026-12-14 10:00:00|velmor_kinetra|info|copy\n");
    struct stat socketBefore {};
    ASSERT_EQ(stat(socketPath().c_str(), &socketBefore), 0);

    const int held = connectToProgram();
    rawfcgi::sendAll(held, getRequest("/api?action=get_config").substr(0, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProgramRun second;
    second.writeFile("hostplatform/scene.txt", kEmptyScene);
    second.captureStderr();
    second.start(run.dir().path());  // in the first one's folder
    const int status = second.waitFor(std::chrono::milliseconds(20000));
    close(held);
    ASSERT_NE(status, -1) << "the second instance runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(second.stderrText(), refusalText());

    const std::string text = log();
    EXPECT_EQ(countOf(text, "STARTING velmor_kinetra"), 1u) << text;
    EXPECT_EQ(countOf(text, "STOPPING velmor_kinetra"), 0u) << text;
    EXPECT_TRUE(std::filesystem::exists(run.dir().file(purgeCopy)));
    struct stat socketAfter {};
    ASSERT_EQ(stat(socketPath().c_str(), &socketAfter), 0);
    EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << "the socket was replaced";
    EXPECT_EQ(getConfig(), kHeader + kConfig) << "the first no longer answers";
}

TEST_F(WebClients, Sigusr1HasItsDefaultEffect) {
    // The FastCGI kit's handler would end only the web thread and leave the program running unreachable.
    const int status = run.signalAndWait(SIGUSR1);
    ASSERT_NE(status, -1) << "the program ignored SIGUSR1";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}

// Static initialisation opens the socket long before main installs the shell's handlers; a SIGTERM in
// between must end the program, not be swallowed.
TEST(WebClientsStartUp, SigtermInTheFirstMomentsEndsTheProgram) {
    for (const bool atSocket : {false, true}) {
        SCOPED_TRACE(atSocket ? "SIGTERM as soon as the socket exists" : "SIGTERM 50 ms after start");
        std::filesystem::remove(socketPath());  // this test binary's own
        ProgramRun run;
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        run.start();
        if (atSocket) {
            const auto limit = Clock::now() + std::chrono::seconds(30);
            while (!std::filesystem::exists(socketPath()) && Clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(run.signalAndWait(SIGTERM, std::chrono::milliseconds(5000)), -1) << "SIGTERM was swallowed";
    }
}

// Nothing serves until main has run, so a start-up probe cannot tell a starting instance from a dead one.
TEST(WebClientsStartUp, OfSeveralInstancesStartedAtOnceExactlyOneRuns) {
    std::filesystem::remove(socketPath());  // this test binary's own
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<ProgramRun>> runs;
        for (int i = 0; i < 4; ++i) {
            runs.push_back(std::make_unique<ProgramRun>());
            runs.back()->writeFile("hostplatform/scene.txt", kEmptyScene);
            runs.back()->captureStderr();
        }
        for (auto& run : runs) run->start();

        std::vector<int> statuses(runs.size(), -1);
        const auto exited = [&] { return runs.size() - std::count(statuses.begin(), statuses.end(), -1); };
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (exited() < runs.size() - 1 && Clock::now() < limit) {
            for (size_t i = 0; i < runs.size(); ++i)
                if (statuses[i] == -1) statuses[i] = runs[i]->waitFor(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(exited(), runs.size() - 1) << "more than one instance runs";
        for (size_t i = 0; i < runs.size(); ++i) {
            if (statuses[i] == -1) continue;
            EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 1) << statuses[i];
            EXPECT_EQ(runs[i]->stderrText(), refusalText());
            EXPECT_FALSE(std::filesystem::exists(runs[i]->dir().file("localdata/KinetraLog.txt")));
        }
        // The one left serves; it is killed when its run goes, which leaves its socket for the next round.
        EXPECT_TRUE(answersWithinAMinute());
    }
}

TEST(WebClientsStartUp, AKilledInstancesSocketIsReplacedAtTheNextStart) {
    ProgramRun first;
    first.writeFile("hostplatform/scene.txt", kEmptyScene);
    ASSERT_TRUE(startServing(first));
    ASSERT_NE(first.signalAndWait(SIGKILL), -1);
    ASSERT_TRUE(std::filesystem::is_socket(socketPath())) << "the killed instance left no socket";
    ASSERT_EQ(getConfig(), "");

    ProgramRun next;
    next.writeFile("hostplatform/scene.txt", kEmptyScene);
    next.start();
    EXPECT_TRUE(answersWithinAMinute());
}

// Static initialisation builds the web server, before anything could catch what its constructor throws.
class WebServerStartUp : public ScratchWorkingDirTest {};

TEST_F(WebServerStartUp, AServerThatCannotBeBuiltEndsTheStartWithStatusOneAndSaysWhy) {
    const std::string name = "kinetra_server_test_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Another instance in every sense: it holds the lock and answers on the socket.
    const int lockFd = ::open(Velmor::instanceLockPath(name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    std::thread answering([listener] {
        for (int client; (client = accept(listener, nullptr, nullptr)) >= 0;) close(client);
    });

    const std::string stderrPath = dir.file("stderr.txt");
    const int code = exitCodeInChild([&] {
        const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 97;
        Kinetra::FastCGIServer server(name);
        return 0;
    });
    shutdown(listener, SHUT_RDWR);
    answering.join();
    close(listener);
    close(lockFd);
    std::filesystem::remove_all("/usr/local/packages/" + name);

    EXPECT_EQ(code, 1);
    const std::string said = readFile(stderrPath);
    const std::string ending = "(working directory " + dir.path() + "); not started.\n";
    EXPECT_EQ(said.rfind("velmor_kinetra: ", 0), 0u) << said;
    EXPECT_NE(said.find(path), std::string::npos) << said;
    ASSERT_GE(said.size(), ending.size());
    EXPECT_EQ(said.substr(said.size() - ending.size()), ending);
    const std::string logged = readFile(dir.file("localdata/KinetraLog.txt"));
    EXPECT_NE(logged.find("|error|FastCGIServer: " + said.substr(16, said.size() - 17) + "\n"), std::string::npos)
        << logged;
}

}  // namespace
