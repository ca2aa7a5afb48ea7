#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "ChildProcess.h"
#include "FastCGI.h"
#include "FastCGIClient.h"
#include "RawFastCGI.h"
#include "TempDir.h"

namespace {

// Answers with what it was given, so the reply shows which handler ran with which values.
class EchoServer : public Velmor::FastCGIServer {
public:
    using Velmor::FastCGIServer::FastCGIServer;
    using Velmor::FastCGIServer::parseQueryString;

    std::function<void()> onGet;
    std::atomic<int> handled{0};

protected:
    std::string processGetRequest(const std::string& action) override {
        ++handled;
        if (onGet) onGet();
        if (action == "throw") throw std::runtime_error("handler broke");
        if (action == "huge") return std::string(8 << 20, 'x');
        return "GET[" + action + "]";
    }
    std::string processPostRequest(const std::string& action, const std::string& body) override {
        ++handled;
        return "POST[" + action + "](" + body + ")";
    }
};

using Clock = std::chrono::steady_clock;

// True when the server closed the connection within the limit (whatever it sent before).
bool closedByServer(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) != 1) return false;
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
    }
    return false;
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string getRequest(const std::string& uri) {
    return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}, "");
}

// A server under an application name of this test process; its package folder goes away afterwards.
class EchoServerTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<EchoServer>(appName); }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all("/usr/local/packages/" + appName);
    }
    std::string call(const FastCGICall& c) { return callFastCGI(Velmor::FastCGIServer::socketPath(appName), c); }

    TempDir dir;
    CapturingLogger log{dir.file("log.txt")};
    std::string appName = "halden_fcgi_test_" + std::to_string(getpid());
    std::unique_ptr<EchoServer> server;
};

TEST_F(EchoServerTest, RepliesOneHeaderBlockThenEachActionsText) {
    ASSERT_EQ(server->start(), 0);
    const std::string h = fastCGIHeader();
    struct Case {
        const char* name;
        FastCGICall call;
        std::string reply;
    } cases[] = {
        {"one action", {"GET", "/api?action=get_config", "", "auto"}, h + "GET[get_config]"},
        {"action among other items", {"GET", "/api?x=1&action=clear_logfile&y=2", "", "auto"}, h + "GET[clear_logfile]"},
        {"escapes decoded", {"GET", "/api?action=a%20b+c", "", "auto"}, h + "GET[a b c]"},
        {"two actions", {"GET", "/api?action=a&action=b", "", "auto"}, h + "GET[a]GET[b]"},
        {"no query", {"GET", "/api", "", "auto"}, h},
        {"action without equals", {"GET", "/api?action", "", "auto"}, h + "GET[]"},
        {"PUT", {"PUT", "/api?action=get_config", "", "auto"}, h + "Only GET and POST supported. Method PUT not supported"},
        {"no method", {"", "/api?action=get_config", "", "auto"}, h + "Only GET and POST supported. Method  not supported"},
        {"no URI", {"GET", "", "", "auto"}, h + "Failed to parse URI"},
        {"bad URI", {"GET", "/a b?action=x", "", "auto"}, h + "Failed to parse URI"},
        {"POST body", {"POST", "/api?action=set_config", "2\n0 0.5\n", "auto"}, h + "POST[set_config](2\n0 0.5\n)"},
        {"POST without CONTENT_LENGTH", {"POST", "/api?action=add", "lost", ""}, h + "POST[add]()"},
        {"POST announcing 100 bytes, sending 10", {"POST", "/api?action=add", "0123456789", "100"}, h + "Request body incomplete."},
        {"POST with a non-numeric length", {"POST", "/api?action=add", "abc", "many"}, h + "POST[add]()"},
        {"POST with a negative length", {"POST", "/api?action=add", "abc", "-3"}, h + "POST[add]()"},
        {"POST with a length and junk", {"POST", "/api?action=add", "abc", "2abc"}, h + "POST[add]()"},
        {"POST with a signed length", {"POST", "/api?action=add", "abc", "+2"}, h + "POST[add]()"},
        {"POST with a blank before the length", {"POST", "/api?action=add", "abc", " 2"}, h + "POST[add]()"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.call), c.reply) << c.name;
    EXPECT_EQ(log.count("error|HALDEN::run: Failed to parse URI "), 2u);
    EXPECT_EQ(log.count("error|HALDEN::run: Request body ended after 10 of 100 bytes; refused"), 1u);
}

TEST_F(EchoServerTest, OversizedBodiesAndUrisAreRefusedWholeAndAThrowingHandlerIsAnswered) {
    ASSERT_EQ(server->start(), 0);
    const size_t cap = Velmor::FastCGIServer::kMaxPostBodySize;
    const std::string h = fastCGIHeader();
    const std::string atCap(cap, 'x');
    // Long replies go through the raw client: cgi-fcgi may exit on the end record before it has written
    // all of a long reply out.
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    const std::string bodyAtCap = rawfcgi::request(
        {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=big"}, {"CONTENT_LENGTH", std::to_string(cap)}}, atCap);
    EXPECT_EQ(rawfcgi::exchange(path, bodyAtCap).out, h + "POST[big](" + atCap + ")") << "a body at the cap is whole";
    struct Case {
        const char* name;
        FastCGICall call;
    } refused[] = {
        {"one byte over", {"POST", "/api?action=big", atCap + "y", "auto"}},
        {"10 MB of blanks after a text", {"POST", "/api?action=set_config", "2\n" + std::string(10 << 20, ' ') + "junk", "auto"}},
        {"announced over, little sent", {"POST", "/api?action=big", "2\n", std::to_string(cap + 1)}},
        {"announced beyond any number", {"POST", "/api?action=big", "2\n", "99999999999999999999999"}},
    };
    for (const Case& c : refused) {
        const int before = server->handled;
        EXPECT_EQ(call(c.call), h + "Request body too large.") << c.name;
        EXPECT_EQ(server->handled, before) << c.name << ": the handler ran";
    }
    EXPECT_EQ(log.count("error|HALDEN::run: Request body over 65536 bytes refused"), 4u);

    const std::string query = "/api?action=a";
    const std::string longest = query + std::string(Velmor::FastCGIServer::kMaxRequestUriSize - query.size(), 'b');
    EXPECT_EQ(rawfcgi::exchange(path, getRequest(longest)).out, h + "GET[" + longest.substr(12) + "]");
    // Thousands of actions in one URI would each run a handler and log a line.
    std::string many = "/api?";
    while (many.size() <= Velmor::FastCGIServer::kMaxRequestUriSize) many += "action=clear_logfile&";
    const int before = server->handled;
    EXPECT_EQ(call({"GET", many, "", "auto"}), h + "Request URI too long.");
    EXPECT_EQ(server->handled, before);
    EXPECT_EQ(log.count("error|HALDEN::run: Request URI too long: " + std::to_string(many.size()) + " bytes"), 1u);

    EXPECT_EQ(call({"GET", "/api?action=throw", "", "auto"}), h + "Request failed.");
    EXPECT_EQ(log.count("error|HALDEN::run: Request handler failed: handler broke"), 1u);
    EXPECT_EQ(call({"GET", "/api?action=after", "", "auto"}), h + "GET[after]") << "the server goes on";
}

// Each way a client can stall: the others are answered meanwhile, and the stalled connection is cut at its
// deadline with one error line.
TEST_F(EchoServerTest, ASlowOrSilentClientHoldsUpNobodyAndIsCutAtItsDeadline) {
    ASSERT_EQ(server->start(), 0);
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    const std::string whole = rawfcgi::request({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=set"},
                                                {"CONTENT_LENGTH", "10"}}, "0123456789");
    struct Case {
        const char* name;
        std::string head;       // sent at once
        std::string trickle;    // then one byte every 200 ms
        bool readsReply;
        const char* logged;
    } cases[] = {
        {"connects and says nothing", "", "", true, "Request not received"},
        {"part of the parameters, then silence", whole.substr(0, 30), "", true, "Request not received"},
        {"a byte at a time", "", whole, true, "Request not received"},
        {"body announced, never sent", whole.substr(0, whole.find("0123456789") - 8), "", true, "Request not received"},
        {"never reads a long reply", getRequest("/api?action=huge"), "", false, "Reply not taken"},
    };
    const auto deadline = Velmor::FastCGIServer::kClientDeadline;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto connected = Clock::now();
        const int held = rawfcgi::connectTo(path);
        ASSERT_GE(held, 0);
        rawfcgi::sendAll(held, c.head);
        std::atomic<bool> stopTrickle{false};
        std::thread trickler([&] {
            for (size_t i = 0; i < c.trickle.size() && !stopTrickle; ++i) {
                rawfcgi::sendAll(held, c.trickle.substr(i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the held client came first

        const auto asked = Clock::now();
        EXPECT_EQ(call({"GET", "/api?action=other", "", "auto"}), fastCGIHeader() + "GET[other]");
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000)) << "the other client waited on the held one";
        if (c.readsReply) {
            const auto left = deadline + std::chrono::milliseconds(1500) - (Clock::now() - connected);
            EXPECT_TRUE(closedByServer(held, std::chrono::duration_cast<std::chrono::milliseconds>(left)))
                << "the held connection was not closed at its deadline";
        } else {
            std::this_thread::sleep_for(deadline + std::chrono::milliseconds(500));
        }
        stopTrickle = true;
        trickler.join();
        close(held);
        EXPECT_EQ(log.count(std::string("error|HALDEN::run: ") + c.logged + " within 3000 ms; connection closed"), 1u);
        EXPECT_EQ(log.errors().size(), 1u);
    }
}

TEST_F(EchoServerTest, ClientsThatKeepTheirConnectionAfterTheReplyHoldNobody) {
    ASSERT_EQ(server->start(), 0);
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(rawfcgi::connectTo(path));
        rawfcgi::sendAll(idle.back(), rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=idle"}},
                                                       "", /*keepConnection=*/true));
    }
    const auto asked = Clock::now();
    EXPECT_EQ(call({"GET", "/api?action=other", "", "auto"}), fastCGIHeader() + "GET[other]");
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
    for (int fd : idle) {
        EXPECT_TRUE(closedByServer(fd, std::chrono::milliseconds(1000)));
        close(fd);
    }
    EXPECT_TRUE(log.errors().empty());
}

// Idle connections up to the limit, then one more client: the oldest idle one makes room and the newcomer is
// answered at once. Replies nobody takes are bounded too: the one taken least is cut, and others are served.
TEST_F(EchoServerTest, ConnectionsAndWaitingRepliesAreBoundedWithoutLockingClientsOut) {
    ASSERT_EQ(server->start(), 0);
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    std::vector<int> idle;
    for (size_t i = 0; i < Velmor::FastCGIServer::kMaxConnections; ++i) idle.push_back(rawfcgi::connectTo(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
    auto asked = Clock::now();
    EXPECT_EQ(call({"GET", "/api?action=newcomer", "", "auto"}), fastCGIHeader() + "GET[newcomer]");
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_TRUE(closedByServer(idle.front(), std::chrono::milliseconds(500))) << "the oldest idle connection stays";
    EXPECT_EQ(log.count("error|HALDEN::run: Connections at their limit of 64; the oldest unfinished request was cut"), 1u);
    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Three replies of 8 MB that nobody reads: only one fits in the 16 MB that may wait.
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(rawfcgi::connectTo(path));
        rawfcgi::sendAll(stalled.back(), getRequest("/api?action=huge"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = Clock::now();
    EXPECT_EQ(call({"GET", "/api?action=other", "", "auto"}), fastCGIHeader() + "GET[other]");
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_EQ(log.count("error|HALDEN::run: Replies waiting for their clients over 16777216 bytes; the connection "
                        "that had taken the least of its reply was closed"), 2u);
    for (int fd : stalled) close(fd);
}

// Parameters are counted as they come, not kept: a huge URI costs no memory and is answered.
TEST_F(EchoServerTest, OverlongParametersAreRefusedAsTheyArrive) {
    ASSERT_EQ(server->start(), 0);
    const std::string uri = "/api?action=a" + std::string(1 << 20, 'b');
    const rawfcgi::Reply reply = rawfcgi::exchange(Velmor::FastCGIServer::socketPath(appName), getRequest(uri));
    EXPECT_EQ(reply.out, fastCGIHeader() + "Request URI too long.");
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(server->handled, 0);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0].rfind("run: Request parameters too long: ", 0), 0u) << log.errors()[0];
}

// Out of descriptors, the server waits and takes the queued clients once some are free again. It runs in
// a child process, whose descriptors the test can use up without touching the test runner.
TEST_F(EchoServerTest, RunningOutOfDescriptorsPausesServingInsteadOfEndingIt) {
    const std::string name = appName + "_fds";
    const int code = exitCodeInChild([&] {
        EchoServer child(name);
        if (child.start() != 0) return 1;
        const rlimit few{128, 128};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
        std::vector<int> fillers;
        for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
        close(fillers.back());
        fillers.pop_back();
        const int client = rawfcgi::connectTo(Velmor::FastCGIServer::socketPath(name));  // queued, not accepted
        if (client < 0) return 3;
        rawfcgi::sendAll(client, getRequest("/api?action=later"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int fd : fillers) close(fd);
        timeval limit{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string raw;
        char buffer[4096];
        for (ssize_t n; (n = recv(client, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
        if (raw.find("GET[later]") == std::string::npos) return 4;
        if (log.count("error|HALDEN::run: Failed to accept a connection: Too many open files; trying again every "
                      "100 ms") != 1) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "1 start, 2 limit, 3 connect, 4 never answered, 5 not one error line";
    std::filesystem::remove_all("/usr/local/packages/" + name);
}

TEST_F(EchoServerTest, StopCutsAHeldConnectionAtOnce) {
    ASSERT_EQ(server->start(), 0);
    const int held = rawfcgi::connectTo(Velmor::FastCGIServer::socketPath(appName));
    rawfcgi::sendAll(held, getRequest("/api?action=x").substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = Clock::now();
    server->stop();
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_TRUE(closedByServer(held, std::chrono::milliseconds(100)));
    close(held);
    EXPECT_TRUE(log.errors().empty()) << "a cut at stop is no client's fault: " << ::testing::PrintToString(log.errors());
}

TEST_F(EchoServerTest, ABurstOfConnectionsIsQueuedNotRefused) {
    // Not started: every connection stays in the listening queue.
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(rawfcgi::connectTo(Velmor::FastCGIServer::socketPath(appName), true));
    EXPECT_EQ(std::count(clients.begin(), clients.end(), -1), 0);
    for (int fd : clients)
        if (fd >= 0) close(fd);
}

TEST_F(EchoServerTest, LogsItsStartAndTheSocketIsOpenToEveryone) {
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    EXPECT_EQ(path, "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket");
    EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::socket);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::all);
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"FastCGIServer: Starting FastCGI server for appName " + appName,
                                                     "FastCGIServer: Opening Socket: " + path}));
    server->start();
    server->stop();
    EXPECT_EQ(log.count("info|HALDEN::run: Starting FastCGI server run loop"), 1u);
    EXPECT_EQ(log.count("info|HALDEN::run: Exiting FastCGI server run loop"), 1u);
}

TEST_F(EchoServerTest, DestructionWaitsForTheRequestInFlight) {
    std::promise<void> entered;
    std::atomic<bool> handlerDone{false};
    server->onGet = [&] {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        handlerDone = true;
    };
    ASSERT_EQ(server->start(), 0);
    auto reply = std::async(std::launch::async, [&] { return call({"GET", "/api?action=slow", "", "auto"}); });
    entered.get_future().wait();
    server.reset();
    EXPECT_TRUE(handlerDone) << "the destructor returned while a handler still ran";
    EXPECT_EQ(reply.get(), fastCGIHeader() + "GET[slow]");
}

TEST_F(EchoServerTest, NeverStartedServerStopsAtOnce) {
    server->stop();
    server->stop();
    EXPECT_NE(server->start(), 0) << "a stopped server does not start again";
}

TEST(FastCGIServer, TwoApplicationsListenOnTheirOwnSockets) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string a = "halden_fcgi_a_" + std::to_string(getpid());
    const std::string b = "halden_fcgi_b_" + std::to_string(getpid());
    {
        EchoServer first(a), second(b);
        first.start();
        second.start();
        EXPECT_EQ(callFastCGI("/usr/local/packages/" + a + "/html/" + a + "_fcgi.socket", {"GET", "/?action=x", "", "auto"}),
                  fastCGIHeader() + "GET[x]");
        EXPECT_EQ(callFastCGI("/usr/local/packages/" + b + "/html/" + b + "_fcgi.socket", {"GET", "/?action=y", "", "auto"}),
                  fastCGIHeader() + "GET[y]");
    }
    std::filesystem::remove_all("/usr/local/packages/" + a);
    std::filesystem::remove_all("/usr/local/packages/" + b);
}

TEST(FastCGIServer, OneServerPerSocketWhileASocketLeftByAKilledOneIsReplaced) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string name = "halden_fcgi_twice_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    {
        EchoServer first(name);
        first.start();
        try {
            EchoServer second(name);
            ADD_FAILURE() << "the second server took the socket";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "FastCGI socket in use: " + path);
        }
        EXPECT_EQ(log.count("error|HALDEN::FastCGIServer: Another server answers on " + path), 1u);
        EXPECT_EQ(callFastCGI(path, {"GET", "/?action=x", "", "auto"}), fastCGIHeader() + "GET[x]") << "the first still serves";
    }

    // Servers of other processes started at the same instant: exactly one serves, every time.
    const std::string raced = name + "_raced";
    for (int round = 0; round < 5; ++round) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                char byte;
                close(go[1]);
                if (read(go[0], &byte, 1) < 0) _exit(3);
                try {
                    EchoServer server(raced);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // while the others try
                    _exit(0);
                } catch (const std::runtime_error&) {
                    _exit(1);
                }
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(go[1]);  // all start at once
        int serving = 0;
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++serving;
        }
        EXPECT_EQ(serving, 1) << "round " << round;
    }

    // A process killed while it served leaves its socket file; the next server replaces it.
    const std::string killed = name + "_killed";
    const pid_t pid = fork();
    if (pid == 0) {
        EchoServer server(killed);
        raise(SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    const std::string killedPath = Velmor::FastCGIServer::socketPath(killed);
    ASSERT_EQ(std::filesystem::status(killedPath).type(), std::filesystem::file_type::socket);
    {
        EchoServer replacing(killed);
        replacing.start();
        EXPECT_EQ(callFastCGI(killedPath, {"GET", "/?action=y", "", "auto"}), fastCGIHeader() + "GET[y]");
    }
    for (const std::string& n : {name, raced, killed}) std::filesystem::remove_all("/usr/local/packages/" + n);
}

// What stands at the socket path and is not a socket is someone's: it is left, and the start fails with
// the path and the reason, never by ending the process.
TEST(FastCGIServer, SocketThatCannotBeOpenedIsReportedWithItsPathAndReason) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string name = "halden_fcgi_taken_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    std::filesystem::create_directories(path);
    try {
        EchoServer server(name);
        ADD_FAILURE() << "the server started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "FCGX_OpenSocket failed: " + path + ": Address already in use");
    }
    EXPECT_EQ(log.count("error|HALDEN::FastCGIServer: FCGX_OpenSocket failed: " + path + ": Address already in use"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove_all("/usr/local/packages/" + name);
}

// Handlers of a FastCGI kit on these would keep SIGTERM and SIGUSR1 from ending the process. Checked in a
// child whose dispositions are known first, whichever test ran before.
TEST(FastCGIServer, LeavesTheProcessSignalDispositionsAlone) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string name = "halden_fcgi_signals_" + std::to_string(getpid());
    const int code = exitCodeInChild([&] {
        const int signals[] = {SIGTERM, SIGUSR1, SIGPIPE};
        for (int signum : signals) signal(signum, SIG_DFL);
        {
            EchoServer server(name);
            server.start();
            rawfcgi::exchange(Velmor::FastCGIServer::socketPath(name), getRequest("/?action=x"));
        }
        for (int signum : signals) {
            struct sigaction now {};
            sigaction(signum, nullptr, &now);
            if (now.sa_handler != SIG_DFL) return signum;
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "the disposition of signal " << code << " changed";
    std::filesystem::remove_all("/usr/local/packages/" + name);
}

TEST(FastCGIServer, ParseQueryStringSplitsWithoutDecoding) {
    const Velmor::KeyValueMap map = EchoServer::parseQueryString("a=1&b&c=x=y&a=2&d=%20&=e");
    EXPECT_EQ(map, (Velmor::KeyValueMap{{"a", "2"}, {"c", "x=y"}, {"d", "%20"}, {"", "e"}}));
}

}  // namespace
