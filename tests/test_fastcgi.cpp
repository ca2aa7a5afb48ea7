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
#include <functional>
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
#include "FastCGIRecords.h"
#include "RawFastCGI.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only a hang reaches it; the server's own client deadline is set far beyond it where a test must not
// meet it.
constexpr std::chrono::milliseconds kHang = 60s;
constexpr std::chrono::milliseconds kNeverCut = 600s;

// Answers with what it was given, so the reply shows which handler ran with which values.
class EchoServer : public Velmor::FastCGIServer {
public:
    explicit EchoServer(const std::string& appName, std::chrono::milliseconds clientDeadline = kClientDeadline)
        : Velmor::FastCGIServer(appName, clientDeadline) {}
    using Velmor::FastCGIServer::parseQueryString;
    bool stopRequested() const { return stopping(); }

    std::function<void(const std::string& action)> onGet;
    std::atomic<int> handled{0};

protected:
    std::string processGetRequest(const std::string& action) override {
        ++handled;
        if (onGet) onGet(action);
        if (action == "throw") throw std::runtime_error("handler broke");
        if (action == "huge") return std::string(8 << 20, 'x');
        // With the record being sent, the whole budget; and all of it but part of the reserve.
        if (action == "all") return std::string(Velmor::FastCGIServer::kMaxPendingReplies - 1024, 'x');
        if (action == "most") {
            return std::string(Velmor::FastCGIServer::kMaxPendingReplies - Velmor::FastCGIServer::kReplyReserve - 32 * 1024, 'x');
        }
        return "GET[" + action + "]";
    }
    std::string processPostRequest(const std::string& action, const std::string& body) override {
        ++handled;
        return "POST[" + action + "](" + body + ")";
    }
};

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = kHang) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True when the server closed the connection within the limit (whatever it sent before).
bool closedByServer(int fd, std::chrono::milliseconds limit = kHang) {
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

// Not closed by the server, as far as can be told without taking what it sent.
bool stillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The forks below run server code in the child: that is safe only when the test process has no other thread.
bool singleThreaded() {
    size_t threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) threads += entry.exists() ? 1 : 0;
    return threads == 1;
}

std::string getRequest(const std::string& uri, bool keep = false) {
    return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}, "", keep);
}

std::string beginRequest(int role, bool keep = false) {
    std::string begin("\0\0\0\0\0\0\0\0", 8);
    begin[1] = static_cast<char>(role);
    begin[2] = keep ? 1 : 0;
    return rawfcgi::record(rawfcgi::BeginRequest, begin);
}

// A request up to its parameters' end: a GET is whole there, and its input's end never comes.
std::string getWithoutInputEnd(const std::string& uri, bool keep = false) {
    return beginRequest(1, keep) + rawfcgi::stream(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}));
}

std::string managementRecord(int type, const std::string& content = "") {
    return rawfcgi::record(static_cast<rawfcgi::RecordType>(type), content, 0);
}

// Reads one record whole; false when the connection ended first.
bool readRecord(int fd, int& type, std::string& content) {
    timeval limit{static_cast<time_t>(kHang.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const auto readExactly = [fd](std::string& bytes, size_t n) {
        bytes.clear();
        char buffer[65536];
        while (bytes.size() < n) {
            const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - bytes.size()), 0);
            if (got <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    std::string header;
    if (!readExactly(header, 8)) return false;
    const size_t length = (static_cast<uint8_t>(header[4]) << 8) | static_cast<uint8_t>(header[5]);
    if (!readExactly(content, length + static_cast<uint8_t>(header[6]))) return false;
    content.resize(length);
    type = static_cast<uint8_t>(header[1]);
    return true;
}

// One answer on a connection, read up to its end-request record (or the connection's end).
struct Answer {
    std::string out;
    bool ended = false;
    int protocolStatus = -1;
    std::vector<int> types;  // of every record, in order
};

Answer readAnswer(int fd) {
    Answer answer;
    int type = 0;
    std::string content;
    while (!answer.ended && readRecord(fd, type, content)) {
        answer.types.push_back(type);
        if (type == rawfcgi::Stdout) answer.out += content;
        if (type == rawfcgi::EndRequest) {
            answer.ended = true;
            answer.protocolStatus = static_cast<uint8_t>(content.at(4));
        }
    }
    return answer;
}

// Sends records of a management type the server does not know and never reads what comes back; stops when
// the connection has taken nothing for a second, or at the limit. Returns how many bytes went.
size_t floodUnread(int fd, size_t limit) {
    std::string burst;
    while (burst.size() < 64 * 1024) burst += managementRecord(99);
    size_t sent = 0;
    while (sent < limit) {
        const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // cut
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0) break;
    }
    return sent;
}

// A server under an application name of this test process; its package folder goes away afterwards.
class EchoServerTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<EchoServer>(appName); }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all("/usr/local/packages/" + appName);
    }
    // Serves anew with another client deadline.
    void restart(std::chrono::milliseconds clientDeadline) {
        server.reset();
        server = std::make_unique<EchoServer>(appName, clientDeadline);
        ASSERT_EQ(server->start(), 0);
    }
    std::string call(const FastCGICall& c) { return callFastCGI(path, c); }
    // Through the raw client, which gives up after a while where cgi-fcgi would wait for ever.
    std::string exchange(const std::string& bytes) { return rawfcgi::exchange(path, bytes).out; }
    int connectAndSend(const std::string& bytes) {
        const int fd = rawfcgi::connectTo(path);
        rawfcgi::sendAll(fd, bytes);
        return fd;
    }

    TempDir dir;
    CapturingLogger log{dir.file("log.txt")};
    std::string appName = "halden_fcgi_test_" + std::to_string(getpid());
    std::string path = Velmor::FastCGIServer::socketPath(appName);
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

// Each way a client can stall. The others are answered while it is still connected and has not been cut:
// its deadline lies far beyond the test, so a server that served one client after the other would never
// get to them.
TEST_F(EchoServerTest, AStalledClientHoldsUpNobody) {
    restart(kNeverCut);
    const std::string whole = rawfcgi::request({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=set"},
                                                {"CONTENT_LENGTH", "10"}}, "0123456789");
    struct Case {
        const char* name;
        std::string sent;
        bool flood;
    } cases[] = {
        {"connects and says nothing", "", false},
        {"part of the parameters, then silence", whole.substr(0, 30), false},
        {"body announced, never sent", whole.substr(0, whole.find("0123456789") - 8), false},
        {"never reads a long reply", getRequest("/api?action=huge"), false},
        {"floods management records and never reads", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int held = rawfcgi::connectTo(path, true);
        ASSERT_GE(held, 0);
        rawfcgi::sendAll(held, c.sent);
        if (c.flood) floodUnread(held, 4 << 20);
        EXPECT_EQ(exchange(getRequest("/api?action=other")), fastCGIHeader() + "GET[other]");
        EXPECT_TRUE(stillOpen(held));
        EXPECT_EQ(log.count("within"), 0u) << "cut at its deadline: " << ::testing::PrintToString(log.errors());
        close(held);
    }
}

// A client must take a floor of its reply in each deadline window, not the whole reply within one: a reader
// that takes an 8 MiB reply in pieces over many windows gets all of it; one that takes a byte now and then
// is cut after a window.
TEST_F(EchoServerTest, AReplyIsCutOnlyWhenItsClientTakesTooLittleOfItPerWindow) {
    restart(1000ms);
    const std::string h = fastCGIHeader();
    const int reader = connectAndSend(getRequest("/api?action=huge"));
    const int trickler = connectAndSend(getRequest("/api?action=huge"));
    std::atomic<bool> stopTrickle{false};
    std::thread trickle([&] {
        char byte;
        while (!stopTrickle && recv(trickler, &byte, 1, MSG_DONTWAIT) != 0) std::this_thread::sleep_for(200ms);
    });
    // 256 KiB every 100 ms: some seconds for all of it, far more than the floor in every window.
    std::string raw;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kHang.count())) != 1) break;
        const ssize_t got = recv(reader, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        raw.append(buffer.data(), static_cast<size_t>(got));
        std::this_thread::sleep_for(100ms);
    }
    close(reader);
    EXPECT_GE(raw.size(), h.size() + (8u << 20)) << "a reader was cut after " << raw.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return !log.errors().empty(); }));
    stopTrickle = true;
    trickle.join();
    close(trickler);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"run: Reply not taken within 1000 ms; connection closed"});
}

// Requests take turns, one action each: a request with hundreds of actions does not hold up one that comes
// after its first action ran. Each of its actions waits a little until the other was answered, so that a
// server serving one request after another answers the other only after all of them.
TEST_F(EchoServerTest, ALongListOfActionsTakesTurnsWithOtherRequests) {
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> started;
    server->onGet = [&](const std::string& action) {
        bool otherDone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (order.empty()) started.set_value();
            order.push_back(action);
            otherDone = std::count(order.begin(), order.end(), "other") > 0;
        }
        if (!otherDone) std::this_thread::sleep_for(10ms);
    };
    ASSERT_EQ(server->start(), 0);
    std::string uri = "/api?";
    while (uri.size() < Velmor::FastCGIServer::kMaxRequestUriSize - 10) uri += "action=a&";
    const size_t actions = (uri.size() - 5) / 9;
    auto longReply = std::async(std::launch::async, [&] { return exchange(getRequest(uri)); });
    started.get_future().wait();
    EXPECT_EQ(exchange(getRequest("/api?action=other")), fastCGIHeader() + "GET[other]");
    EXPECT_EQ(longReply.get().size(), fastCGIHeader().size() + actions * 6);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), actions + 1);
    EXPECT_NE(order.back(), "other") << "the other request waited for every action of the long one";
}

// The deadline counts the client's time only: a request that arrived whole while the server was busy
// beyond the client's deadline is answered, not cut.
TEST_F(EchoServerTest, ARequestThatArrivedWhileTheServerWasBusyIsServed) {
    restart(500ms);
    std::promise<void> busy;
    std::promise<void> sent;
    std::shared_future<void> sentLater = sent.get_future().share();
    server->onGet = [&](const std::string& action) {
        if (action != "busy") return;
        busy.set_value();
        sentLater.wait();
        // Well past the waiting client's deadline, which began before this handler.
        std::this_thread::sleep_for(1500ms);
    };
    ASSERT_EQ(server->start(), 0);
    // Accepted before the server gets busy: its question about the server is answered.
    std::string asked;
    Velmor::fcgi::appendPair(asked, "FCGI_MPXS_CONNS", "");
    const int waiting = connectAndSend(managementRecord(9, asked));
    int type = 0;
    std::string values;
    ASSERT_TRUE(readRecord(waiting, type, values));
    auto busyReply = std::async(std::launch::async, [&] { return exchange(getRequest("/api?action=busy")); });
    busy.get_future().wait();
    rawfcgi::sendAll(waiting, getRequest("/api?action=waited"));
    sent.set_value();
    EXPECT_EQ(readAnswer(waiting).out, fastCGIHeader() + "GET[waited]");
    EXPECT_EQ(busyReply.get(), fastCGIHeader() + "GET[busy]");
    close(waiting);
    EXPECT_TRUE(log.errors().empty()) << ::testing::PrintToString(log.errors());
}

// All at once, at the server's own deadline: each is cut, no sooner than the deadline after it connected,
// and the cuts are logged once when they begin and once more, after a quiet spell, with how many there were.
TEST_F(EchoServerTest, StalledClientsAreCutAtTheirDeadlineAndLoggedPerEpisode) {
    ASSERT_EQ(server->start(), 0);
    const std::string whole = rawfcgi::request({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=set"},
                                                {"CONTENT_LENGTH", "10"}}, "0123456789");
    struct Case {
        const char* name;
        std::string head;     // sent at once
        std::string trickle;  // then one byte every 200 ms
    } cases[] = {
        {"connects and says nothing", "", ""},
        {"part of the parameters, then silence", whole.substr(0, 30), ""},
        {"a byte at a time", "", whole},
        {"body announced, never sent", whole.substr(0, whole.find("0123456789") - 8), ""},
    };
    std::atomic<bool> stopTrickle{false};
    std::vector<std::thread> tricklers;
    std::vector<std::future<std::chrono::milliseconds>> cutAfter;
    for (const Case& c : cases) {
        cutAfter.push_back(std::async(std::launch::async, [&, c] {
            const auto connected = Clock::now();
            const int held = connectAndSend(c.head);
            std::thread trickler([&, held] {
                for (size_t i = 0; i < c.trickle.size() && !stopTrickle; ++i) {
                    rawfcgi::sendAll(held, c.trickle.substr(i, 1));
                    std::this_thread::sleep_for(200ms);
                }
            });
            const bool cut = closedByServer(held);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected);
            stopTrickle = true;
            trickler.join();
            close(held);
            return cut ? took : std::chrono::milliseconds(-1);
        }));
    }
    const int unread = connectAndSend(getRequest("/api?action=huge"));
    for (size_t i = 0; i < cutAfter.size(); ++i) {
        const auto took = cutAfter[i].get();
        EXPECT_GE(took, Velmor::FastCGIServer::kClientDeadline) << cases[i].name << (took.count() < 0 ? ": never cut" : "");
    }
    EXPECT_TRUE(eventually([&] { return log.count("Reply not taken") > 0; })) << "the unread reply was never cut";
    close(unread);
    const std::string cut = "error|HALDEN::run: Request not received within 3000 ms; connection closed";
    EXPECT_TRUE(eventually([&] { return log.count(cut + ": 4 times in all") == 1; })) << ::testing::PrintToString(log.errors());
    EXPECT_EQ(log.count(cut), 2u) << "one line as the cuts began, one when they were over";
    EXPECT_EQ(log.count("error|HALDEN::run: Reply not taken within 3000 ms; connection closed"), 1u);
    EXPECT_EQ(log.errors().size(), 3u) << ::testing::PrintToString(log.errors());
}

// Sends all the bytes; false when the connection refused some (closed or reset by the server).
bool sendWhole(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Without FCGI_KEEP_CONN a connection ends once its reply is out and its request's input has ended: a
// client still sending its body (a refused one too) never meets a closed connection. The wait is bounded by
// the request deadline, without an error line.
TEST_F(EchoServerTest, AnAnsweredConnectionIsClosedOnceItsInputHasEnded) {
    restart(kNeverCut);
    const std::string h = fastCGIHeader();
    const std::string refusedHead =
        beginRequest(1) + rawfcgi::stream(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "POST"},
                                                                           {"REQUEST_URI", "/api?action=p"},
                                                                           {"CONTENT_LENGTH", "1000000"}}));
    std::string restOfBody;
    for (size_t left = 1000000 - 60000; left > 0; left -= std::min<size_t>(left, 65535)) {
        restOfBody += rawfcgi::record(rawfcgi::Stdin, std::string(std::min<size_t>(left, 65535), 'y'));
    }
    struct Case {
        const char* name;
        std::string sent;
        std::string out;
        int protocolStatus;
        std::string sentAfterTheReply;  // all taken, then the connection ends
    } cases[] = {
        {"GET whose input ends after the reply", getWithoutInputEnd("/api?action=b"), h + "GET[b]", 0,
         rawfcgi::record(rawfcgi::Stdin, "")},
        {"refused body still arriving", refusedHead + rawfcgi::record(rawfcgi::Stdin, std::string(60000, 'x')),
         h + "Request body too large.", 0, restOfBody + rawfcgi::record(rawfcgi::Stdin, "")},
        {"another role", beginRequest(2), "", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectAndSend(c.sent);
        const Answer answer = readAnswer(fd);
        EXPECT_EQ(answer.out, c.out);
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.protocolStatus, c.protocolStatus);
        EXPECT_TRUE(sendWhole(fd, c.sentAfterTheReply)) << "the connection was closed while its input still came";
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
    }

    // Its input never ends: the connection goes at the request deadline, as no fault of the client's.
    restart(300ms);
    const int fd = connectAndSend(getWithoutInputEnd("/api?action=a"));
    EXPECT_EQ(readAnswer(fd).out, h + "GET[a]");
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
    EXPECT_EQ(log.count("error|"), 1u) << "only the refused body: " << ::testing::PrintToString(log.errors());
}

// With all the output it may hold waiting, the server reads no request, but the rest of an answered
// request's body is still read to its end: its client never meets a closed connection or a stall.
TEST_F(EchoServerTest, ABodyIsReadToItsEndWhileOtherReadingIsPaused) {
    restart(kNeverCut);
    const int poster = connectAndSend(
        beginRequest(1) +
        rawfcgi::stream(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=p"},
                                                          {"CONTENT_LENGTH", "1000000"}})));
    EXPECT_EQ(readAnswer(poster).out, fastCGIHeader() + "Request body too large.");
    // The whole budget for one reply nobody takes.
    const int stalled = connectAndSend(getRequest("/api?action=all"));
    ASSERT_TRUE(eventually([&] { return server->handled == 1; }));
    timeval limit{static_cast<time_t>(kHang.count() / 1000), 0};
    setsockopt(poster, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::string body;
    for (size_t left = 1000000; left > 0; left -= std::min<size_t>(left, 65535)) {
        body += rawfcgi::record(rawfcgi::Stdin, std::string(std::min<size_t>(left, 65535), 'y'));
    }
    EXPECT_TRUE(sendWhole(poster, body + rawfcgi::record(rawfcgi::Stdin, ""))) << "the body was not read";
    EXPECT_TRUE(closedByServer(poster));
    for (int fd : {poster, stalled}) close(fd);
}

// A front web server that keeps its connections sends request after request on one of them, and may let
// one sit idle far longer than the request deadline: it stays open. The next request's time runs from its
// first byte, not from the last reply.
TEST_F(EchoServerTest, AKeptConnectionIsServedRequestAfterRequest) {
    restart(kNeverCut);
    const std::string h = fastCGIHeader();
    // Parameters begun, never ended.
    const std::string params = rawfcgi::record(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "GET"}}));
    struct Step {
        const char* name;
        std::string sent;
        std::string out;
        int protocolStatus;
    } steps[] = {
        {"GET", getRequest("/api?action=one", true), h + "GET[one]", 0},
        {"POST",
         rawfcgi::request({{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/api?action=two"}, {"CONTENT_LENGTH", "4"}},
                          "body", true),
         h + "POST[two](body)", 0},
        {"another role", beginRequest(3, true), "", 3},
        {"aborted while it arrives", beginRequest(1, true) + params + rawfcgi::record(rawfcgi::RecordType(2), ""),
         "", 0},
        {"GET whose input ends only when the next one begins", getWithoutInputEnd("/api?action=three", true),
         h + "GET[three]", 0},
        {"GET under another request id",
         rawfcgi::record(rawfcgi::BeginRequest, std::string("\0\1\1\0\0\0\0\0", 8), 7) +
             rawfcgi::record(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/?action=four"}}), 7) +
             rawfcgi::record(rawfcgi::Params, "", 7) + rawfcgi::record(rawfcgi::Stdin, "", 7),
         h + "GET[four]", 0},
    };
    const int fd = rawfcgi::connectTo(path);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rawfcgi::sendAll(fd, step.sent);
        const Answer answer = readAnswer(fd);
        EXPECT_EQ(answer.out, step.out);
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.protocolStatus, step.protocolStatus);
    }
    EXPECT_EQ(server->handled, 4) << "the aborted request reached a handler";
    EXPECT_TRUE(stillOpen(fd));
    close(fd);

    restart(1000ms);
    const int idle = connectAndSend(getRequest("/api?action=last", true));
    EXPECT_EQ(readAnswer(idle).out, h + "GET[last]");
    // A silent connection opened after the reply is cut at its deadline; the idle one, older, stays.
    const int silent = rawfcgi::connectTo(path);
    EXPECT_TRUE(closedByServer(silent));
    close(silent);
    EXPECT_TRUE(stillOpen(idle)) << "an idle kept connection was closed at the request deadline";
    // Sent in two halves, the second after most of the deadline.
    const std::string next = getRequest("/api?action=next", true);
    rawfcgi::sendAll(idle, next.substr(0, next.size() / 2));
    std::this_thread::sleep_for(600ms);
    rawfcgi::sendAll(idle, next.substr(next.size() / 2));
    EXPECT_EQ(readAnswer(idle).out, h + "GET[next]");
    close(idle);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"run: Request not received within 1000 ms; connection closed"});
}

// What a front web server relies on at the edges of a request: an abort is answered, and a whole request
// is answered before bytes that are not a record end its connection.
TEST_F(EchoServerTest, AbortsAndTrailingJunkAreAnsweredBeforeTheConnectionEnds) {
    restart(kNeverCut);
    const std::string h = fastCGIHeader();
    const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // Parameters begun, never ended.
    const std::string params = rawfcgi::record(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "GET"}}));
    struct Case {
        const char* name;
        std::string sent;
        std::string out;
        std::vector<int> types;
        const char* logged;
    } cases[] = {
        {"abort while the parameters arrive", beginRequest(1) + params + rawfcgi::record(rawfcgi::RecordType(2), ""),
         "", {3}, nullptr},
        {"abort while the body is awaited",
         beginRequest(1) + rawfcgi::stream(rawfcgi::Params, rawfcgi::params({{"REQUEST_METHOD", "POST"},
                                                                             {"REQUEST_URI", "/?action=p"},
                                                                             {"CONTENT_LENGTH", "9"}})) +
             rawfcgi::record(rawfcgi::RecordType(2), ""),
         "", {3}, nullptr},
        {"junk after a whole request", getRequest("/api?action=j") + junk, h + "GET[j]", {6, 6, 3}, nullptr},
        {"junk after a whole request on a kept connection", getRequest("/api?action=k", true) + junk, h + "GET[k]",
         {6, 6, 3}, "error|HALDEN::run: Not a FastCGI record; connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const int before = server->handled;
        const int fd = connectAndSend(c.sent);
        const Answer answer = readAnswer(fd);
        EXPECT_EQ(answer.out, c.out);
        EXPECT_EQ(answer.types, c.types);
        EXPECT_EQ(answer.protocolStatus, 0);
        EXPECT_EQ(server->handled - before, c.out.empty() ? 0 : 1);
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
        EXPECT_TRUE(eventually([&] { return log.errors().size() == (c.logged != nullptr ? 1u : 0u); }));
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
    }
}

// A client that sends and never reads is not read further once what waits for it passes a small bound:
// its records cost no more memory, and others are served meanwhile.
TEST_F(EchoServerTest, AConnectionWithMuchUnsentIsNotReadUntilItDrains) {
    restart(kNeverCut);
    const int flooding = rawfcgi::connectTo(path, true);
    const size_t limit = 16 << 20;
    const size_t sent = floodUnread(flooding, limit);
    EXPECT_LT(sent, limit) << "the server read on, queueing ever more answers";
    EXPECT_EQ(exchange(getRequest("/api?action=other")), fastCGIHeader() + "GET[other]");
    EXPECT_TRUE(stillOpen(flooding));

    // Once its client reads, the connection is read again: a request sent after the flood is answered.
    const int flags = fcntl(flooding, F_GETFL);
    fcntl(flooding, F_SETFL, flags & ~O_NONBLOCK);
    std::thread sender([&] { rawfcgi::sendAll(flooding, getRequest("/api?action=after")); });
    const Answer answer = readAnswer(flooding);
    sender.join();
    EXPECT_EQ(answer.out, fastCGIHeader() + "GET[after]");
    EXPECT_GT(std::count(answer.types.begin(), answer.types.end(), 11), 0) << "the flood was not answered";
    close(flooding);
    EXPECT_TRUE(log.errors().empty()) << ::testing::PrintToString(log.errors());
}

// A record that arrives while a connection waits (here a begin request of another role, again and again,
// from a client that never reads what the server answers) never moves its deadline.
TEST_F(EchoServerTest, NoRecordMovesADeadline) {
    restart(1000ms);
    const int fd = rawfcgi::connectTo(path, true);
    floodUnread(fd, 1 << 20);
    const std::string again = beginRequest(2);
    const bool cut = eventually([&] {
        send(fd, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);
        return !log.errors().empty();
    });
    close(fd);
    EXPECT_TRUE(cut) << "records kept the connection alive";
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("within 1000 ms; connection closed"), std::string::npos) << log.errors()[0];
}

// At the cap only idle kept connections make room, the longest idle first; a request in progress, a reply
// being taken, a fresh connection are never closed for it. With none idle, a newcomer waits in the listen
// queue until a place is free.
TEST_F(EchoServerTest, AtTheConnectionCapOnlyIdleKeptConnectionsMakeRoom) {
    restart(kNeverCut);
    const std::string h = fastCGIHeader();
    const size_t cap = Velmor::FastCGIServer::kMaxConnections;
    // Accepted and read: each such connection has its question about the server answered.
    std::string asked;
    Velmor::fcgi::appendPair(asked, "FCGI_MAX_CONNS", "");
    const auto openFresh = [&] {
        const int fd = connectAndSend(managementRecord(9, asked));
        int type = 0;
        std::string values;
        EXPECT_TRUE(readRecord(fd, type, values));
        EXPECT_EQ(values.find(std::to_string(cap)), values.size() - std::to_string(cap).size()) << "the cap it tells";
        return fd;
    };
    const auto openIdle = [&](const std::string& action) {
        const int fd = connectAndSend(getRequest("/api?action=" + action, true));
        EXPECT_EQ(readAnswer(fd).out, h + "GET[" + action + "]");
        return fd;
    };
    const std::string inProgress = getRequest("/api?action=late");
    std::vector<int> held;
    held.push_back(connectAndSend(inProgress.substr(0, 30)));  // the oldest: a request half sent
    held.push_back(openIdle("idle1"));
    held.push_back(openIdle("idle2"));
    while (held.size() < cap) held.push_back(openFresh());

    // Newcomers, each kept busy with half a request once answered.
    const auto openBusy = [&](const std::string& action) {
        const int fd = openIdle(action);
        rawfcgi::sendAll(fd, inProgress.substr(0, 30));
        held.push_back(fd);
    };
    openBusy("first");
    EXPECT_TRUE(closedByServer(held[1])) << "the longest idle one made room";
    EXPECT_TRUE(stillOpen(held[2]));
    openBusy("second");
    EXPECT_TRUE(closedByServer(held[2]));

    // No idle one left: the newcomer waits; the request in progress is finished and answered, and its
    // connection's end lets the newcomer in.
    auto third = std::async(std::launch::async, [&] { return exchange(getRequest("/api?action=third")); });
    const std::string waitLine = "error|HALDEN::run: Connections at their limit of 256; new ones wait in the listen queue";
    EXPECT_TRUE(eventually([&] { return log.count(waitLine) == 1; }));
    EXPECT_EQ(third.wait_for(0ms), std::future_status::timeout) << "answered beyond the cap";
    for (size_t i = 3; i < held.size(); ++i) {
        EXPECT_TRUE(stillOpen(held[i])) << "connection " << i;
    }
    rawfcgi::sendAll(held[0], inProgress.substr(30));
    EXPECT_EQ(readAnswer(held[0]).out, h + "GET[late]") << "a request in progress was closed to make room";
    EXPECT_EQ(third.get(), h + "GET[third]");
    for (int fd : held) close(fd);
    const std::string closedLine =
        "error|HALDEN::run: Connections at their limit of 256; the longest idle kept connection was closed";
    EXPECT_TRUE(eventually([&] { return log.count(closedLine + ": 2 times in all") == 1; }));
    EXPECT_EQ(log.count(closedLine), 2u) << "one line as the episode began, one when it was over";
}

// Clients holding more connections than the cap while others connect and close as fast as they can: a
// reader accepted before them still gets its whole reply, stop is heeded at once, and the log gains a line
// per episode, not one per connection.
TEST_F(EchoServerTest, AFloodOfConnectionsHoldsUpNeitherAReaderNorStop) {
    restart(kNeverCut);
    const int reader = connectAndSend(getRequest("/api?action=huge"));
    ASSERT_TRUE(eventually([&] { return server->handled == 1; }));
    std::vector<int> holders;
    while (holders.size() < Velmor::FastCGIServer::kMaxConnections + 50) {
        const int fd = rawfcgi::connectTo(path, true);
        if (fd >= 0) holders.push_back(fd);
    }
    std::atomic<bool> stopFlood{false};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&] {
            while (!stopFlood) {
                const int fd = rawfcgi::connectTo(path, true);
                if (fd >= 0) close(fd);
            }
        });
    }
    const std::string capLine = "run: Connections at their limit of 256; new ones wait in the listen queue";
    EXPECT_TRUE(eventually([&] { return log.count(capLine) > 0; }));
    const Answer answer = readAnswer(reader);
    close(reader);
    EXPECT_TRUE(answer.ended) << "the reader was cut after " << answer.out.size() << " bytes";
    EXPECT_EQ(answer.out.size(), fastCGIHeader().size() + (8u << 20));
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready) << "stop waited for the flood";
    stopFlood = true;
    for (std::thread& thread : flood) thread.join();
    for (int fd : holders) close(fd);
    EXPECT_EQ(log.errors(), std::vector<std::string>{capLine}) << "the cap was logged again and again";
}

// Replies nobody takes wait for room within the budget instead of being cut: a reader takes its reply whole,
// a reply that found no room is answered anew once room is free, and small replies are answered meanwhile,
// from the reserve when the rest is full.
TEST_F(EchoServerTest, RepliesWaitForRoomAndAReaderIsNeverCut) {
    restart(kNeverCut);
    const std::string h = fastCGIHeader();
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(connectAndSend(getRequest("/api?action=huge")));
        ASSERT_TRUE(eventually([&] { return server->handled == i + 1; }));
    }
    EXPECT_EQ(exchange(getRequest("/api?action=other")), h + "GET[other]");
    pollfd second{stalled[1], POLLIN, 0};
    EXPECT_EQ(poll(&second, 1, 0), 0) << "two 8 MiB replies were held at once";
    const Answer first = readAnswer(stalled[0]);
    EXPECT_TRUE(first.ended) << "a reply being taken was cut";
    EXPECT_EQ(first.out.size(), h.size() + (8u << 20));
    const Answer then = readAnswer(stalled[1]);
    EXPECT_TRUE(then.ended);
    EXPECT_EQ(then.out.size(), h.size() + (8u << 20));
    EXPECT_EQ(server->handled, 4) << "the reply that waited was not answered anew";
    // One reply nobody takes fills all but the reserve: a poll is still answered from it.
    stalled.push_back(connectAndSend(getRequest("/api?action=most")));
    ASSERT_TRUE(eventually([&] { return server->handled == 5; }));
    EXPECT_EQ(exchange(getRequest("/api?action=poll")), h + "GET[poll]");
    for (int fd : stalled) close(fd);
    EXPECT_TRUE(log.errors().empty()) << ::testing::PrintToString(log.errors());
}

// A reply stops growing at the limit of what may wait to be sent: whole answers in the order of their
// actions, and the handlers of the rest are not run.
TEST_F(EchoServerTest, AReplyStopsGrowingAtItsLimit) {
    restart(kNeverCut);  // however long taking 8 MB may take here
    const std::string reply = exchange(getRequest("/api?action=huge&action=small&action=huge&action=huge"));
    EXPECT_EQ(reply.size(), fastCGIHeader().size() + (8u << 20) + 10);
    EXPECT_EQ(reply.substr(reply.size() - 10), "GET[small]");
    EXPECT_EQ(server->handled, 3) << "handlers ran for answers that could not be sent";
    EXPECT_EQ(log.count("error|HALDEN::run: Reply over 16777216 bytes; answered 2 of 4 actions, the rest left out"), 1u);
}

// Stop is heeded between the actions of one request, so a long list does not hold it up.
TEST_F(EchoServerTest, StopIsHeededBetweenTheActionsOfARequest) {
    std::promise<void> entered;
    server->onGet = [&](const std::string&) {
        if (server->handled == 1) {
            entered.set_value();
            eventually([&] { return server->stopRequested(); });
        }
    };
    ASSERT_EQ(server->start(), 0);
    std::string uri = "/api?";
    while (uri.size() < Velmor::FastCGIServer::kMaxRequestUriSize - 10) uri += "action=a&";
    const int fd = connectAndSend(getRequest(uri));
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(server->handled, 1);
    close(fd);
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
    ASSERT_TRUE(singleThreaded());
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
        if (!eventually([&] { return log.count("Failed to accept a connection") > 0; }, 15s)) return 5;
        for (int fd : fillers) close(fd);
        timeval limit{15, 0};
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

// Its deadline lies far beyond the test: a stop that waited for the client would never return.
TEST_F(EchoServerTest, StopCutsAHeldConnectionAtOnce) {
    restart(kNeverCut);
    const int held = connectAndSend(getRequest("/api?action=x").substr(0, 20));
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    EXPECT_EQ(stopped.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(closedByServer(held));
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
    server->onGet = [&](const std::string&) {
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
    ASSERT_TRUE(singleThreaded());
    for (int round = 0; round < 5; ++round) {
        int go[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                char byte;
                close(go[1]);
                close(release[1]);
                if (read(go[0], &byte, 1) < 0) _exit(3);
                try {
                    EchoServer server(raced);
                    // Held until every other one has tried.
                    if (read(release[0], &byte, 1) < 0) _exit(3);
                    _exit(0);
                } catch (const std::runtime_error&) {
                    _exit(1);
                }
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(release[0]);
        close(go[1]);  // all start at once
        std::vector<int> statuses(children.size(), -1);
        const auto refused = [&] {
            for (size_t i = 0; i < children.size(); ++i) {
                if (statuses[i] == -1 && waitpid(children[i], &statuses[i], WNOHANG) == 0) statuses[i] = -1;
            }
            return std::count(statuses.begin(), statuses.end(), -1) == 1;
        };
        eventually(refused);
        close(release[1]);
        int serving = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            if (statuses[i] == -1) waitpid(children[i], &statuses[i], 0);
            if (WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) ++serving;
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
    ASSERT_TRUE(singleThreaded());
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
