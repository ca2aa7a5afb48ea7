// The web server's thread when an allocation fails. The allocation functions of this binary can be told to
// fail once, for one thread, for a large block: the handler arms it, so the failure meets the server's own
// work on its reply, not the handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "CapturingLogger.h"
#include "FastCGI.h"
#include "RawFastCGI.h"
#include "TempDir.h"

namespace {

constexpr std::size_t kLargeBlock = 60000;
thread_local bool t_failNextLargeBlock = false;
// Every allocation of the thread fails until the test lets them succeed again.
thread_local bool t_failAll = false;
std::atomic<bool> g_failAllOver{false};
std::atomic<int> g_failed{0};

void* allocate(std::size_t size) {
    if (t_failAll && !g_failAllOver) {
        ++g_failed;
        throw std::bad_alloc();
    }
    if (t_failNextLargeBlock && size >= kLargeBlock) {
        t_failNextLargeBlock = false;
        ++g_failed;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

class LargeReplyServer : public Velmor::FastCGIServer {
public:
    explicit LargeReplyServer(const std::string& appName) : Velmor::FastCGIServer(appName) {}
    LargeReplyServer(const std::string& appName, std::chrono::milliseconds clientDeadline)
        : Velmor::FastCGIServer(appName, clientDeadline) {}

protected:
    std::string processGetRequest(const std::string& action) override {
        std::string reply(100000, 'x');
        if (action == "fail") t_failNextLargeBlock = true;
        if (action == "failall") t_failAll = true;
        return reply;
    }
    std::string processPostRequest(const std::string&, const std::string&) override { return ""; }
};

TEST(FastCGIServerOutOfMemory, AFailedAllocationCostsItsConnectionNotTheServingThread) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string name = "halden_fcgi_oom_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    {
        LargeReplyServer server(name);
        ASSERT_EQ(server.start(), 0);
        const std::string header = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        const auto get = [&](const std::string& action) {
            return rawfcgi::exchange(path, rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/?action=" + action}}, ""));
        };
        const rawfcgi::Reply failed = get("fail");
        EXPECT_EQ(g_failed, 1) << "the armed failure never came";
        EXPECT_FALSE(failed.ended) << "a reply that could not be framed was ended as if whole";
        EXPECT_EQ(log.count("error|HALDEN::run: Out of memory while serving a connection; connection closed"), 1u);
        EXPECT_EQ(get("after").out, header + std::string(100000, 'x')) << "serving ended";
    }
    std::filesystem::remove_all("/usr/local/packages/" + name);
}

// With every allocation of the serving thread failing for a while, whatever it does meanwhile (cutting a
// client at its deadline, checking its claims, its own loop) costs at most a connection; then it serves on.
TEST(FastCGIServerOutOfMemory, ServingGoesOnAfterAllocationsFailEverywhere) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const std::string name = "halden_fcgi_oom_all_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    {
        LargeReplyServer server(name, std::chrono::milliseconds(300));
        ASSERT_EQ(server.start(), 0);
        const auto request = [](const std::string& action) {
            return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/?action=" + action}}, "");
        };
        const int silent = rawfcgi::connectTo(path);
        ASSERT_GE(silent, 0);
        g_failed = 0;
        rawfcgi::exchange(path, request("failall"));
        // Cut at its deadline while nothing can be allocated: the connection ends, the thread does not.
        timeval limit{60, 0};
        setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        char byte;
        EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the silent client was never cut";
        close(silent);
        // Long enough for the claim check, which runs once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        g_failAllOver = true;
        EXPECT_GT(g_failed, 0);
        const std::string header = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        EXPECT_EQ(rawfcgi::exchange(path, request("after")).out, header + std::string(100000, 'x')) << "serving ended";
    }
    std::filesystem::remove_all("/usr/local/packages/" + name);
}

}  // namespace
