// The web server's thread when an allocation fails. The allocation functions of this binary can be told to
// fail once, for one thread, for a large block: the handler arms it, so the failure meets the server's own
// work on its reply, not the handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
std::atomic<int> g_failed{0};

void* allocate(std::size_t size) {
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
    using Velmor::FastCGIServer::FastCGIServer;

protected:
    std::string processGetRequest(const std::string& action) override {
        std::string reply(100000, 'x');
        if (action == "fail") t_failNextLargeBlock = true;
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

}  // namespace
