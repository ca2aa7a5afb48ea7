// The running program's one serving thread shared out among clients on its socket: long requests beside
// short ones, kept connections at the connection cap, replies that wait for their readers, a flood of
// connections. No bound here is a time the machine must beat: what a client must not wait for is
// another client's whole request, the server's own client deadline, or the end of a flood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FastCGI.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "TextFiles.h"
#include "appMain.h"

namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";
const std::string kConfig =
    "2\n0\n0.5\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n";
const std::chrono::milliseconds kDeadline = Velmor::FastCGIServer::kClientDeadline;

std::string socketPath() { return Velmor::FastCGIServer::socketPath(g_app_name); }

long millisecondsSince(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

std::string getRequest(const std::string& action, bool keep = false) {
    return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=" + action}}, "", keep);
}

std::string postRequest(const std::string& uri, const std::string& body, bool keep = false) {
    return rawfcgi::request(
        {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", uri}, {"CONTENT_LENGTH", std::to_string(body.size())}}, body, keep);
}

// Reads one reply's records on a connection that may stay open: up to the end-request record, or until
// the program closes the connection.
rawfcgi::Reply readReply(int fd) {
    rawfcgi::Reply reply;
    reply.connected = true;
    timeval limit{60, 0};  // only a hang reaches it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string raw;
    size_t at = 0;
    char buffer[65536];
    while (!reply.ended) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
        while (at + 8 <= raw.size()) {
            const size_t length = (static_cast<uint8_t>(raw[at + 4]) << 8) | static_cast<uint8_t>(raw[at + 5]);
            const size_t end = at + 8 + length + static_cast<uint8_t>(raw[at + 6]);
            if (end > raw.size()) break;
            if (raw[at + 1] == rawfcgi::Stdout) reply.out.append(raw, at + 8, length);
            if (raw[at + 1] == rawfcgi::EndRequest) reply.ended = true;
            at = end;
        }
    }
    return reply;
}

// As rawfcgi::exchange, from the moment the request is sent whole.
std::string ask(const std::string& request) {
    const int fd = rawfcgi::connectTo(socketPath());
    if (fd < 0) return "";
    rawfcgi::sendAll(fd, request);
    const std::string out = readReply(fd).out;
    close(fd);
    return out;
}

// Waits until the condition holds; false when it still does not after a minute, which only a fault takes.
template <typename Condition>
bool withinAMinute(Condition condition) {
    for (const auto limit = Clock::now() + std::chrono::seconds(60); !condition();) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A log of records appended to its file, as if logged before: about `records` times 60 kB.
void fillLog(const ProgramRun& run, int records) {
    std::string text;
    const std::string record = "2026-01-01 00:00:00|velmor_kinetra|info|" + std::string(60000, 'x') + "\n";
    for (int i = 0; i < records; ++i) text += record;
    std::ofstream(run.dir().file("localdata/KinetraLog.txt"), std::ios::app) << text;
}

class WebSharing : public ::testing::Test {
protected:
    void SetUp() override {
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        run.writeFile("localdata/Kinetra.conf", kConfig);
        run.start();
        bool serving = false;
        for (int i = 0; i < 600 && !serving; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            serving = rawfcgi::exchange(socketPath(), getRequest("get_config")).out == kHeader + kConfig;
        }
        ASSERT_TRUE(serving) << log();
    }
    std::string log() const { return readFile(run.dir().file("localdata/KinetraLog.txt")); }
    // The log as it grows from now on; a log reply's records each hold a full line.
    bool logWhole(const rawfcgi::Reply& reply, size_t atLeast) const {
        const std::string now = log();
        return reply.ended && reply.out.size() >= kHeader.size() + atLeast &&
               now.compare(0, reply.out.size() - kHeader.size(), reply.out, kHeader.size(), std::string::npos) == 0;
    }

    ProgramRun run;
};

// Sixteen requests of 100 configuration changes each, every one written to disk, keep the serving thread
// busy for seconds (a minute under the sanitizers on a busy machine, with 400 each). A poll sent
// meanwhile is answered in its turn, before any of them has ended, not after one whole request or more;
// one sent whole halfway into its allowance, on a fresh connection or a kept one, is served however long
// the program itself was busy.
TEST_F(WebSharing, PollsAreServedBetweenTheActionsOfLongRequests) {
    std::string uri = "/api?";
    for (int i = 0; i < 100; ++i) uri += "action=set_config&";
    ASSERT_LE(uri.size(), Velmor::FastCGIServer::kMaxRequestUriSize);
    std::string updated;
    for (int i = 0; i < 100; ++i) updated += "Config updated.";
    const std::string expected = kHeader + kConfig;

    // Opened before the long requests come: one fresh, one kept after a first answer.
    const auto opened = Clock::now();
    const int fresh = rawfcgi::connectTo(socketPath());
    const int kept = rawfcgi::connectTo(socketPath());
    rawfcgi::sendAll(kept, getRequest("get_config", true));
    ASSERT_EQ(readReply(kept).out, expected);

    std::vector<int> longClients;
    for (int i = 0; i < 16; ++i) {
        longClients.push_back(rawfcgi::connectTo(socketPath()));
        rawfcgi::sendAll(longClients.back(), postRequest(uri, kConfig));
    }
    std::vector<std::future<std::pair<std::string, Clock::time_point>>> longReplies;
    for (int fd : longClients) {
        longReplies.push_back(std::async(std::launch::async, [fd] {
            std::string out = readReply(fd).out;
            return std::make_pair(out, Clock::now());
        }));
    }
    EXPECT_EQ(ask(getRequest("get_config")), expected);
    const auto firstPollAnswered = Clock::now();

    std::this_thread::sleep_until(opened + kDeadline / 2);
    rawfcgi::sendAll(fresh, getRequest("get_config"));
    rawfcgi::sendAll(kept, getRequest("get_config", true));
    EXPECT_EQ(readReply(fresh).out, expected) << "a fresh connection's request, sent whole halfway into its allowance";
    EXPECT_EQ(readReply(kept).out, expected) << "a kept connection's request, sent whole after half its allowance idle";
    close(fresh);
    close(kept);

    // Polls go on until the long requests are answered.
    int polls = 0, answered = 0;
    auto allEnded = [&] {
        for (auto& reply : longReplies)
            if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        return true;
    };
    while (!allEnded()) {
        ++polls;
        answered += ask(getRequest("get_config")) == expected ? 1 : 0;
    }
    Clock::time_point firstLongEnd = Clock::time_point::max();
    int longWhole = 0;
    std::string wrong;
    for (auto& reply : longReplies) {
        const auto got = reply.get();
        longWhole += got.first == kHeader + updated ? 1 : 0;
        if (got.first != kHeader + updated && wrong.empty()) wrong = got.first.substr(0, 300);
        firstLongEnd = std::min(firstLongEnd, got.second);
    }
    for (int fd : longClients) close(fd);
    EXPECT_EQ(longWhole, 16) << "the first other: " << wrong << "\n" << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
    EXPECT_LT(firstPollAnswered, firstLongEnd) << "the poll waited for a whole long request";
    EXPECT_EQ(answered, polls);
    std::cout << polls << " more polls beside 16 requests of 100 set_config actions, first one answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstLongEnd - firstPollAnswered).count()
              << " ms before the first of them\n";
}
// A kept connection idle for most of the deadline, then a request sent in two halves: its time runs from
// its first byte, not from the end of the last reply.
TEST_F(WebSharing, AKeptConnectionsNextRequestHasItsOwnDeadline) {
    const int fd = rawfcgi::connectTo(socketPath());
    rawfcgi::sendAll(fd, getRequest("get_config", true));
    ASSERT_EQ(readReply(fd).out, kHeader + kConfig);
    std::this_thread::sleep_for(kDeadline * 5 / 6);
    const std::string request = postRequest("/api?action=set_config", kConfig, true);
    rawfcgi::sendAll(fd, request.substr(0, request.size() / 2));
    std::this_thread::sleep_for(kDeadline * 4 / 15);
    rawfcgi::sendAll(fd, request.substr(request.size() / 2));
    EXPECT_EQ(readReply(fd).out, kHeader + "Config updated.");
    close(fd);
}

// More clients than the program holds connections, 136 more, each keeping its connection after a reply
// and opening another as soon as one is cut: at the connection cap, an idle kept connection makes room,
// never a request in progress.
TEST_F(WebSharing, KeptConnectionsAtTheCapGiveWayToPolls) {
    const size_t clients = Velmor::FastCGIServer::kMaxConnections + 136;
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread keepers([&] {
        const std::string request = getRequest("get_config", true);
        auto open = [&] {
            const int fd = rawfcgi::connectTo(socketPath(), true);
            if (fd >= 0) {
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                ++opened;
            }
            return fd;
        };
        std::vector<int> fds;
        while (fds.size() < clients) fds.push_back(open());
        char buffer[4096];
        while (!stop) {
            std::vector<pollfd> polled;
            for (int fd : fds) polled.push_back({fd, POLLIN, 0});
            poll(polled.data(), polled.size(), 20);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] >= 0) {
                    if (polled[i].revents == 0) continue;
                    const ssize_t n = recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // its reply; then it idles
                    close(fds[i]);
                }
                fds[i] = open();
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    if (!withinAMinute([&] { return opened >= static_cast<long>(clients) * 2; })) {
        stop = true;
        keepers.join();
        FAIL() << "the clients could not connect";
    }
    std::vector<long> waits;
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        // Every other poll sends its request only once each of the others could have opened a connection
        // after it, within half its allowance, as a front server under load may: its connection is then
        // among the oldest, and still no idle one.
        const auto asked = Clock::now();
        const int fd = rawfcgi::connectTo(socketPath());
        const long openedBefore = opened;
        while (i % 2 == 1 && opened < openedBefore + static_cast<long>(clients) && Clock::now() < asked + kDeadline / 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rawfcgi::sendAll(fd, getRequest("get_config"));
        answered += readReply(fd).out == kHeader + kConfig ? 1 : 0;
        close(fd);
        waits.push_back(millisecondsSince(asked));
    }
    stop = true;
    keepers.join();
    EXPECT_EQ(answered, 30) << "answered after (ms): " << ::testing::PrintToString(waits);
    std::cout << "30 polls beside " << clients << " kept connections, reopened " << opened << " times; slowest "
              << *std::max_element(waits.begin(), waits.end()) << " ms\n";
}

// Replies nobody takes, and replies taken a byte now and then, fill what the program holds for sending.
// Polls are answered all the same, and readers taking theirs as fast as they can get them whole.
TEST_F(WebSharing, StalledReadersCutNoReaderAndHoldUpNoPoll) {
    fillLog(run, 18);  // about 1.1 MB
    const size_t logged = log().size();
    const std::string logRequest = getRequest("get_logfile_as_serialized_text");
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "beside 16 clients reading a byte every 2 s" : "beside 100 clients never reading");
        const auto began = Clock::now();
        std::atomic<bool> stop{false};
        std::vector<int> stalled;
        for (int i = 0; i < (slow ? 16 : 100); ++i) {
            stalled.push_back(rawfcgi::connectTo(socketPath(), true));
            send(stalled.back(), logRequest.data(), logRequest.size(), MSG_NOSIGNAL);
        }
        std::thread trickle([&] {
            while (slow && !stop) {
                char byte;
                for (int fd : stalled) recv(fd, &byte, 1, MSG_DONTWAIT);
                for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // Beside replies nobody takes, readers would wait for their cut, reply by reply, for tens of seconds:
        // they read beside the slow ones.
        const int reads = slow ? 5 : 0;
        std::vector<std::future<int>> readers;
        for (int i = 0; i < 16; ++i) {
            readers.push_back(std::async(std::launch::async, [&] {
                int whole = 0;
                for (int read = 0; read < reads; ++read) {
                    const int fd = rawfcgi::connectTo(socketPath());
                    rawfcgi::sendAll(fd, logRequest);
                    whole += logWhole(readReply(fd), logged) ? 1 : 0;
                    close(fd);
                }
                return whole;
            }));
        }
        std::vector<long> waits;
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            const auto asked = Clock::now();
            answered += ask(getRequest("get_config")) == kHeader + kConfig ? 1 : 0;
            waits.push_back(millisecondsSince(asked));
            }
        int whole = 0;
        for (auto& reader : readers) whole += reader.get();
        stop = true;
        trickle.join();
        for (int fd : stalled) close(fd);
        EXPECT_EQ(whole, 16 * reads) << "log replies cut while their readers took them";
        EXPECT_EQ(answered, 10) << "answered after (ms): " << ::testing::PrintToString(waits);
        std::cout << (slow ? "slow" : "never") << " readers, " << millisecondsSince(began) << " ms: polls answered after (ms) "
                  << ::testing::PrintToString(waits) << "\n";
    }
}

// Local processes opening connections as fast as they can, each held a moment: a client reading a long
// reply meanwhile gets all of it, the log gains a few lines, not a line a connection, and SIGTERM ends the
// program while the flood still goes on.
TEST_F(WebSharing, AConnectionFloodCutsNoReplyFloodsNoLogAndHoldsUpNoStop) {
    fillLog(run, 33);  // about 2 MB
    const size_t logged = log().size();
    const size_t errorsBefore = countOf(log(), "|error|");
    std::atomic<bool> stop{false};
    std::atomic<long> connections{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i) {
        flood.emplace_back([&] {
            std::deque<int> held;
            while (!stop) {
                const int fd = rawfcgi::connectTo(socketPath(), true);
                if (fd >= 0) {
                    held.push_back(fd);
                    ++connections;
                } else {
                    std::this_thread::yield();  // the queue is full
                }
                if (held.size() > 100 || (fd < 0 && !held.empty())) {
                    close(held.front());
                    held.pop_front();
                }
            }
            for (int fd : held) close(fd);
        });
    }
    const auto stopFlood = [&] {
        stop = true;
        for (std::thread& thread : flood) thread.join();
        flood.clear();
    };
    if (!withinAMinute([&] { return connections >= 2000; })) {
        stopFlood();
        FAIL() << "the flood could not connect";
    }
    int whole = 0;
    for (int read = 0; read < 3; ++read) {
        const int fd = rawfcgi::connectTo(socketPath());
        rawfcgi::sendAll(fd, getRequest("get_logfile_as_serialized_text"));
        whole += logWhole(readReply(fd), logged) ? 1 : 0;
        close(fd);
    }
    const long before = connections;
    if (!withinAMinute([&] { return connections >= before + 2000; })) {
        stopFlood();
        FAIL() << "the flood could not connect";
    }
    // The flood lasts until the program has ended, or until a program held up by it shows it will not.
    const auto signalled = Clock::now();
    const int status = run.signalAndWait(SIGTERM, std::chrono::seconds(30));
    const long took = millisecondsSince(signalled);
    const long duringStop = connections - before;
    stopFlood();
    EXPECT_EQ(whole, 3) << "log replies cut during the flood";
    ASSERT_NE(status, -1) << "the program ran on through 30 s of flood after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = log();
    const size_t errors = countOf(text, "|error|") - errorsBefore;
    EXPECT_LE(errors, 20u) << "error lines for " << connections << " connections; the last:\n"
                           << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    std::cout << connections << " flood connections: " << errors << " error lines; SIGTERM ended the program in "
              << took << " ms (" << duringStop << " flood connections meanwhile)\n";
}

}  // namespace
