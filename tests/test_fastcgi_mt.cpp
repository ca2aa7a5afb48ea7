/*
 * Runs the FastCGI server under threads. Each test starts a CountingServer on a socket derived
 * from a per-process app name and keeps client threads calling it. It then calls stop from a
 * separate async task, so a stop that never returns shows up as a failed wait rather than a hung
 * test. The first test checks that nothing is counted as served after stop has returned. The
 * second has one thread hold half-sent requests until the server's client deadline cuts them, and
 * stops once the log shows such a cut and a caller was answered. Each test destroys its server
 * before removing its package directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "FastCGI.h"
#include "FastCGIClient.h"
#include "RawFastCGI.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// Long enough that only a hang reaches it.
constexpr std::chrono::milliseconds kHang = 60s;

// Calls done every 5 ms and returns true as soon as it holds, or false once kHang has passed. done
// is checked again before each deadline check, so a condition that turns true during the last
// sleep still counts.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts its requests from the serving thread; read by the test thread after the server stopped.
class CountingServer : public Velmor::FastCGIServer {
public:
    // clientDeadline is forwarded unchanged to the base constructor; the second test passes 500 ms
    // instead of the default.
    explicit CountingServer(const std::string& appName, std::chrono::milliseconds clientDeadline = kClientDeadline)
        : Velmor::FastCGIServer(appName, clientDeadline) {}
    // Atomic because the serving thread increments it while the test thread reads it right after
    // stop returns.
    std::atomic<int> served{0};

protected:
    // The 20 ms sleep keeps each request in progress long enough that stop is likely to land
    // during one. Echoing the action lets each client recognise its own reply.
    std::string processGetRequest(const std::string& action) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++served;
        return action;
    }
    std::string processPostRequest(const std::string&, const std::string& body) override { return body; }
};

TEST(FastCGIServerThreads, StopsWhileClientsKeepCalling) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    // The pid keeps the app name, and with it the socket path and package directory, apart from
    // other test processes running at once.
    const std::string appName = "halden_fcgi_mt_" + std::to_string(getpid());
    const std::string socket = Velmor::FastCGIServer::socketPath(appName);
    auto server = std::make_unique<CountingServer>(appName);
    ASSERT_EQ(server->start(), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> answeredSoFar{0};
    std::vector<std::future<int>> clients;
    for (int c = 0; c < 3; ++c) {
        // Each client captures its index by value and the rest by reference. It counts only
        // replies equal to the header followed by its own action, so calls refused or cut off
        // while the server stops are not counted.
        clients.push_back(std::async(std::launch::async, [&, c] {
            int answered = 0;
            while (!stop) {
                const std::string action = "c" + std::to_string(c);
                const std::string reply = callFastCGI(socket, {"GET", "/?action=" + action, "", "auto"});
                if (reply == fastCGIHeader() + action) {
                    ++answered;
                    ++answeredSoFar;
                }
            }
            return answered;
        }));
    }
    // Stop lands while the clients keep calling.
    EXPECT_TRUE(eventually([&] { return answeredSoFar >= 6; }));
    // stop runs on its own task so wait_for can bound it by kHang. If it hangs, the expectation
    // fails, although the future's destructor still waits for it.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    // Snapshot taken only after stop returned. Served must stay at this value while the clients go
    // on calling.
    const int servedWhenStopped = server->served;
    // Clients are released only after stop, so they keep calling a stopped server for a while;
    // those calls must not be served.
    stop = true;
    int answered = 0;
    for (auto& client : clients) answered += client.get();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(server->served, servedWhenStopped) << "nothing is served after stop returned";
    // Destroys the server before its package directory is removed.
    server.reset();
    std::filesystem::remove_all("/usr/local/packages/" + appName);
}

// The watchdog cuts a held connection while other clients come and go, and stop lands in the middle.
TEST(FastCGIServerThreads, DeadlineCutsAndStopRaceWithServing) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string appName = "halden_fcgi_mt_cut_" + std::to_string(getpid());
    const std::string socket = Velmor::FastCGIServer::socketPath(appName);
    // A 500 ms client deadline, so the held connection is cut several times within the test.
    auto server = std::make_unique<CountingServer>(appName, 500ms);
    ASSERT_EQ(server->start(), 0);

    std::atomic<bool> stop{false};
    auto holder = std::async(std::launch::async, [&] {
        // A prefix of an encoded GET request, so the server never receives a whole request on this
        // connection and has to wait for it until the deadline.
        const std::string partial = rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/?action=x"}}, "").substr(0, 30);
        while (!stop) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
                // A 100 ms receive timeout makes recv return a negative value periodically, so the
                // inner loop can recheck stop. A return of 0 (server closed) or of a byte ends the
                // loop, and the thread reconnects.
                timeval limit{0, 100000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
                char byte;
                while (!stop && recv(fd, &byte, 1, 0) < 0) {
                }
            }
            // Closed whether or not connect succeeded, so each round releases its descriptor.
            close(fd);
        }
    });
    std::atomic<int> answered{0};
    // Adds the comparison's bool, so each exact reply adds one to answered.
    auto caller = std::async(std::launch::async, [&] {
        while (!stop) answered += callFastCGI(socket, {"GET", "/?action=c", "", "auto"}) == fastCGIHeader() + "c";
    });
    // Stop lands after the deadline has cut the held connection at least once, while callers are answered.
    EXPECT_TRUE(eventually([&] { return log.count("error|HALDEN::run: Request not received within") > 0 && answered > 0; }));
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    // Set only after stop returned, so both threads keep hitting the server while it stops. get
    // then joins them and rethrows anything they threw.
    stop = true;
    holder.get();
    caller.get();
    server.reset();
    std::filesystem::remove_all("/usr/local/packages/" + appName);
}

}  // namespace
