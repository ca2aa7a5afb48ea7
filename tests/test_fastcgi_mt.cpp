#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "FastCGI.h"
#include "FastCGIClient.h"
#include "TempDir.h"

namespace {

// Counts its requests from the serving thread; read by the test thread after the server stopped.
class CountingServer : public Velmor::FastCGIServer {
public:
    using Velmor::FastCGIServer::FastCGIServer;
    std::atomic<int> served{0};

protected:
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
    const std::string appName = "halden_fcgi_mt_" + std::to_string(getpid());
    const std::string socket = Velmor::FastCGIServer::socketPath(appName);
    auto server = std::make_unique<CountingServer>(appName);
    ASSERT_EQ(server->start(), 0);

    std::atomic<bool> stop{false};
    std::vector<std::future<int>> clients;
    for (int c = 0; c < 3; ++c) {
        clients.push_back(std::async(std::launch::async, [&, c] {
            int answered = 0;
            while (!stop) {
                const std::string action = "c" + std::to_string(c);
                const std::string reply = callFastCGI(socket, {"GET", "/?action=" + action, "", "auto"});
                if (reply == fastCGIHeader() + action) ++answered;
            }
            return answered;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->stop();
    const int servedWhenStopped = server->served;
    stop = true;
    int answered = 0;
    for (auto& client : clients) answered += client.get();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(server->served, servedWhenStopped) << "nothing is served after stop returned";
    server.reset();
    std::filesystem::remove_all("/usr/local/packages/" + appName);
}

}  // namespace
