#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CapturingLogger.h"
#include "FastCGI.h"
#include "FastCGIClient.h"
#include "TempDir.h"

namespace {

// Answers with what it was given, so the reply shows which handler ran with which values.
class EchoServer : public Velmor::FastCGIServer {
public:
    using Velmor::FastCGIServer::FastCGIServer;
    using Velmor::FastCGIServer::parseQueryString;

    std::function<void()> onGet;

protected:
    std::string processGetRequest(const std::string& action) override {
        if (onGet) onGet();
        if (action == "throw") throw std::runtime_error("handler broke");
        return "GET[" + action + "]";
    }
    std::string processPostRequest(const std::string& action, const std::string& body) override {
        return "POST[" + action + "](" + body + ")";
    }
};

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
        {"POST announcing 100 bytes, sending 10", {"POST", "/api?action=add", "0123456789", "100"}, h + "POST[add](0123456789)"},
        {"POST with a non-numeric length", {"POST", "/api?action=add", "abc", "many"}, h + "POST[add]()"},
        {"POST with a negative length", {"POST", "/api?action=add", "abc", "-3"}, h + "POST[add]()"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.call), c.reply) << c.name;
    EXPECT_EQ(log.count("error|HALDEN::run: Failed to parse URI "), 2u);
}

TEST_F(EchoServerTest, BodyIsCutAtTheCapAndAThrowingHandlerIsAnswered) {
    ASSERT_EQ(server->start(), 0);
    const std::string big(Velmor::FastCGIServer::kMaxPostBodySize + 1000, 'x');
    const std::string reply = call({"POST", "/api?action=big", big, "auto"});
    EXPECT_EQ(reply.size(), fastCGIHeader().size() + std::string("POST[big]()").size() + Velmor::FastCGIServer::kMaxPostBodySize);

    EXPECT_EQ(call({"GET", "/api?action=throw", "", "auto"}), fastCGIHeader() + "Request failed.");
    EXPECT_EQ(log.count("error|HALDEN::run: Request handler failed: handler broke"), 1u);
    EXPECT_EQ(call({"GET", "/api?action=after", "", "auto"}), fastCGIHeader() + "GET[after]") << "the server goes on";
}

TEST_F(EchoServerTest, LogsItsStartAndTheSocketIsOpenToEveryone) {
    const std::string path = Velmor::FastCGIServer::socketPath(appName);
    EXPECT_EQ(path, "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket");
    EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::socket);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::all);
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"FastCGIServer: Starting FastCGI server for appName " + appName,
                                                     "FastCGIServer: FCGX_Init succeeded",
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

TEST(FastCGIServer, ParseQueryStringSplitsWithoutDecoding) {
    const Velmor::KeyValueMap map = EchoServer::parseQueryString("a=1&b&c=x=y&a=2&d=%20&=e");
    EXPECT_EQ(map, (Velmor::KeyValueMap{{"a", "2"}, {"c", "x=y"}, {"d", "%20"}, {"", "e"}}));
}

}  // namespace
