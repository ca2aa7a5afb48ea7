// The running program against clients that hold its one serving thread, oversized requests, other
// instances, and signals at any moment of its life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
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
#include "SystemLog.h"
#include "TextFiles.h"
#include "appMain.h"

namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";
const std::string kConfig =
    "2\n0\n0.5\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n";

std::string socketPath() { return Velmor::FastCGIServer::socketPath(g_app_name); }

std::string getRequest(const std::string& uri) {
    return rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}, "");
}

std::string getConfig() { return rawfcgi::exchange(socketPath(), getRequest("/api?action=get_config")).out; }

// As getConfig, waiting for the answer as long as only a hang would take: a refusal still comes at once.
std::string getConfigPatiently() {
    const int fd = rawfcgi::connectTo(socketPath());
    if (fd < 0) return "";
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    rawfcgi::sendAll(fd, getRequest("/api?action=get_config"));
    std::string raw;
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    std::string out;
    for (size_t at = 0; at + 8 <= raw.size();) {
        const size_t length = (static_cast<uint8_t>(raw[at + 4]) << 8) | static_cast<uint8_t>(raw[at + 5]);
        if (at + 8 + length > raw.size()) break;
        if (raw[at + 1] == rawfcgi::Stdout) out.append(raw, at + 8, length);
        at += 8 + length + static_cast<uint8_t>(raw[at + 6]);
    }
    return out;
}

// True once a program answers on the socket; start-up may take long on a busy machine.
bool answersWithinAMinute() {
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (getConfig().rfind(kHeader, 0) == 0) return true;
    }
    return false;
}

bool startServing(ProgramRun& run) {
    run.start();
    return answersWithinAMinute();
}

std::string refusalText() {
    return "velmor_kinetra: another instance is running (" + Velmor::instanceLockPath(g_app_name) + "); not started.\n";
}

int connectToProgram() { return rawfcgi::connectTo(socketPath()); }

// Waits until the program has read everything sent on the connection: a local stream socket counts what
// its peer has not taken yet. False when it never does.
bool programHasRead(int fd) {
    for (const auto limit = Clock::now() + std::chrono::seconds(60); Clock::now() < limit;) {
        int unread = 0;
        if (ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// About 2 MB of log, just short of its purge, as if logged before: records appended to the file itself.
void fillLog(const ProgramRun& run) {
    std::string records;
    const std::string record = "2026-01-01 00:00:00|velmor_kinetra|info|" + std::string(60000, 'x') + "\n";
    for (int i = 0; i < 33; ++i) records += record;
    std::ofstream(run.dir().file("localdata/KinetraLog.txt"), std::ios::app) << records;
}

// How far the peak rose from the earlier reading. The kernel brings its peak up to date only now and
// then, so a reading can show a passing high that a later one no longer does: that is no rise.
size_t rise(size_t from, size_t to) { return to > from ? to - from : 0; }

// The process's peak resident memory in bytes.
size_t peakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// The peak once the program's own warm-up (models, streams, the first passes) has settled.
size_t settledPeakMemory(pid_t pid) {
    size_t before = peakMemory(pid);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const size_t now = peakMemory(pid);
        if (now == before) break;
        before = now;
    }
    return before;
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
};

// Idle connections up to the limit, opened again whenever they are cut, must not keep an operator out.
TEST_F(WebClients, IdleConnectionsOpenedAgainAndAgainDelayNobody) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<long, int> idle;  // by the order they were opened in
    long opened = 0;
    // Whether the connection was cut; the caller holds the lock.
    const auto cut = [](int fd) {
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    };
    std::thread idlers([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto it = idle.begin(); it != idle.end();) {
                    if (cut(it->second)) {  // open another
                        close(it->second);
                        it = idle.erase(it);
                    } else {
                        ++it;
                    }
                }
                while (idle.size() < 50) idle.emplace(opened++, connectToProgram());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& connection : idle) close(connection.second);
    });
    std::vector<long> waits;
    int beforeAllCut = 0;
    for (int i = 0; i < 8; ++i) {  // spans more than two rounds of deadline cuts
        std::vector<long> openWhenAsked;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& connection : idle) openWhenAsked.push_back(connection.first);
        }
        const auto asked = Clock::now();
        EXPECT_EQ(getConfig(), kHeader + kConfig);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        {
            std::lock_guard<std::mutex> lock(mutex);
            beforeAllCut += std::any_of(openWhenAsked.begin(), openWhenAsked.end(), [&](long id) {
                const auto it = idle.find(id);
                return it != idle.end() && !cut(it->second);
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    stop = true;
    idlers.join();
    // Served one after another, an operator would wait behind the idle clients that came before until the
    // last of them was cut, every time; a busy machine may hold up one poll or another, not most of them.
    EXPECT_GT(beforeAllCut, static_cast<int>(waits.size() / 2)) << ::testing::PrintToString(waits);
    EXPECT_GE(countOf(log(), "|error|HALDEN::run: Request not received within 3000 ms; connection closed"), 1u);
    std::cout << "get_config beside 50 idle connections answered after (ms): " << ::testing::PrintToString(waits) << "\n";
}

// A crowd at the same moment, and clients that never take a long reply: everyone else is answered, and a
// SIGTERM still ends the program.
TEST_F(WebClients, CrowdsAndStalledReadersAreServedAndSigtermEndsTheProgramAtOnce) {
    constexpr int kCrowd = 200;
    std::vector<std::future<std::string>> crowd;
    for (int i = 0; i < kCrowd; ++i) crowd.push_back(std::async(std::launch::async, getConfig));
    int answered = 0;
    for (auto& reply : crowd) answered += reply.get() == kHeader + kConfig ? 1 : 0;
    EXPECT_EQ(answered, kCrowd);

    // A log of about 2 MB, asked for by clients that never read the reply.
    fillLog(run);
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(connectToProgram());
        rawfcgi::sendAll(stalled.back(), getRequest("/api?action=get_logfile_as_serialized_text"));
    }
    // Their requests arrived first, so they were answered first; the next client is answered while their
    // replies still wait, not after their deadline.
    EXPECT_EQ(getConfig(), kHeader + kConfig);
    EXPECT_EQ(countOf(log(), "Reply not taken"), 0u) << "a stalled reader held the others up";

    // Stop while idle, half-sent and unread connections are all open.
    const auto opened = Clock::now();
    const int idle = connectToProgram();
    const int half = connectToProgram();
    rawfcgi::sendAll(half, getRequest("/api?action=get_config").substr(0, 30));
    ASSERT_TRUE(programHasRead(half));
    const size_t logged = log().size();
    const int status = run.signalAndWait(SIGTERM, std::chrono::milliseconds(60000));
    const auto took = Clock::now() - opened;
    for (int fd : stalled) close(fd);
    close(idle);
    close(half);
    ASSERT_NE(status, -1) << "the program did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A program that waited for its clients would end no sooner than it cut the two just opened.
    const std::string stopping = log().substr(logged);
    EXPECT_EQ(countOf(stopping, "Request not received within"), 0u) << stopping;
    EXPECT_NE(log().find("|warning|STOPPING velmor_kinetra"), std::string::npos);
    std::cout << "SIGTERM beside idle, half-sent and unread connections ended the program in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// What one request may hold is bounded as it arrives: a huge URI, and long replies nobody takes.
TEST_F(WebClients, MemoryForRequestsAndWaitingRepliesIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own allocations hide the program's";
#endif
    fillLog(run);
    const std::string logRequest = getRequest("/api?action=get_logfile_as_serialized_text");
    const size_t logSize = rawfcgi::exchange(socketPath(), logRequest).out.size();
    EXPECT_GT(logSize, 1900000u);
    const size_t before = settledPeakMemory(run.pid());

    // A 64 MiB URI, sent record by record.
    const int client = connectToProgram();
    rawfcgi::sendAll(client, rawfcgi::record(rawfcgi::BeginRequest, std::string("\0\1\0\0\0\0\0\0", 8)));
    const size_t uriSize = 64 << 20;
    rawfcgi::sendAll(client, rawfcgi::record(rawfcgi::Params, rawfcgi::nameValueLength(11) +
                                                                  rawfcgi::nameValueLength(uriSize) + "REQUEST_URI"));
    const std::string chunk(65535, 'a');
    for (size_t sent = 0; sent < uriSize; sent += chunk.size()) {
        rawfcgi::sendAll(client, rawfcgi::record(rawfcgi::Params, chunk.substr(0, std::min(chunk.size(), uriSize - sent))));
    }
    rawfcgi::sendAll(client, rawfcgi::record(rawfcgi::Params, "") + rawfcgi::record(rawfcgi::Stdin, ""));
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = recv(client, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    close(client);
    EXPECT_NE(raw.find("Request URI too long."), std::string::npos);
    const size_t afterUri = peakMemory(run.pid());
    EXPECT_LT(rise(before, afterUri), 2000000u);

    // 64 clients ask for the log and never read. A client that comes after them is answered after them.
    std::vector<int> stalled;
    const auto asked = Clock::now();
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(connectToProgram());
        rawfcgi::sendAll(stalled.back(), logRequest);
    }
    EXPECT_EQ(getConfig(), kHeader + kConfig) << "the program no longer serves";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    // No more than 16 MiB of replies may wait: with about 2 MB each, the others wait for room until the
    // unread ones are cut at their deadline. The replies held, and one log read while the next reply is
    // built, stay far below 64 whole logs.
    const size_t mustCut = 1;
    const std::string cutLine = "|error|HALDEN::run: Reply not taken within 3000 ms; connection closed";
    for (const auto limit = Clock::now() + std::chrono::seconds(60); countOf(log(), cutLine) < mustCut && Clock::now() < limit;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t afterReplies = peakMemory(run.pid());
    for (int fd : stalled) close(fd);
    EXPECT_GE(countOf(log(), cutLine), mustCut);
    EXPECT_LT(rise(afterUri, afterReplies), 48000000u);
    std::cout << "peak memory: " << before << " bytes, +" << rise(before, afterUri) << " for the URI, +"
              << rise(afterUri, afterReplies) << " for 64 unread logs of " << logSize << " bytes, served in " << took
              << " ms\n";
}

// Clients that hold a slot after their reply, or keep one busy with records while never reading, reopened
// as soon as they are cut: an operator asking for the configuration once a second is answered every time.
// A server that lets them keep every place refuses the operator at once, so the polls wait for their
// answers as long as only a hang would take.
TEST_F(WebClients, HostileClientsReopenedAsSoonAsCutLockNobodyOut) {
    const std::string unread = rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=get_config"}}, "");
    const std::string answeredNoInputEnd = unread.substr(0, unread.size() - 8);  // without the empty STDIN
    std::string flood;
    while (flood.size() < 512 * 1024) flood += rawfcgi::record(static_cast<rawfcgi::RecordType>(99), "", 0);
    std::string otherRole("\0\2\0\0\0\0\0\0", 8);
    otherRole = rawfcgi::record(rawfcgi::BeginRequest, otherRole);

    for (const int clients : {64, 200}) {
        SCOPED_TRACE(std::to_string(clients) + " hostile clients");
        std::atomic<bool> stop{false};
        std::atomic<long> reopened{0};
        std::vector<std::thread> hostile;
        for (int i = 0; i < clients; ++i) {
            const bool writer = i % 2 == 1;
            hostile.emplace_back([&, writer] {
                while (!stop) {
                    const int fd = rawfcgi::connectTo(socketPath(), true);
                    if (fd < 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    ++reopened;
                    // A writer fills what the program may send it and then asks again and again.
                    const std::string& first = writer ? flood : answeredNoInputEnd;
                    send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    auto lastAsked = Clock::now();
                    for (;;) {
                        if (stop) break;
                        pollfd p{fd, static_cast<short>(writer ? 0 : POLLIN), 0};
                        poll(&p, 1, 50);
                        if (p.revents & (POLLHUP | POLLERR)) break;
                        if (!writer && (p.revents & POLLIN)) {
                            char buffer[4096];
                            if (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) == 0) break;
                        }
                        if (writer && Clock::now() - lastAsked > std::chrono::milliseconds(1500)) {
                            lastAsked = Clock::now();
                            if (send(fd, otherRole.data(), otherRole.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                                errno != EAGAIN) {
                                break;
                            }
                        }
                    }
                    close(fd);
                }
            });
        }
        std::vector<long> waits;
        int answered = 0;
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto asked = Clock::now();
            answered += getConfigPatiently() == kHeader + kConfig ? 1 : 0;
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        }
        stop = true;
        for (std::thread& thread : hostile) thread.join();
        EXPECT_EQ(answered, 6) << "answered after (ms): " << ::testing::PrintToString(waits);
        EXPECT_GT(reopened, clients) << "no hostile client was ever cut";
        std::cout << clients << " hostile clients, reopened " << reopened << " times: get_config answered after (ms) "
                  << ::testing::PrintToString(waits) << "\n";
    }
    EXPECT_EQ(getConfig(), kHeader + kConfig);
}

// One connection sends management records for 3 s and never reads the answers: it is not read further once
// they wait, so memory does not grow with what it sends.
TEST_F(WebClients, AFloodOfManagementRecordsCostsLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own allocations hide the program's";
#endif
    const size_t before = settledPeakMemory(run.pid());
    const int fd = rawfcgi::connectTo(socketPath(), true);
    std::string burst;
    while (burst.size() < 64 * 1024) burst += rawfcgi::record(static_cast<rawfcgi::RecordType>(99), "", 0);
    size_t sent = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
        const ssize_t n = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            break;
        }
    }
    EXPECT_EQ(getConfig(), kHeader + kConfig);
    const size_t after = peakMemory(run.pid());
    close(fd);
    EXPECT_LT(rise(before, after), 20000000u);
    std::cout << "3 s of management records (" << sent << " bytes taken): peak memory +" << rise(before, after)
              << " bytes\n";
}

// One request that asks for a 2 MB log 214 times: its reply stops at the limit of what may wait to be sent,
// the handlers of the rest are not run, and a client polling meanwhile is answered every time.
TEST_F(WebClients, ALongListOfActionsStopsAtTheReplyLimit) {
    fillLog(run);
    std::string uri = "/api?";
    for (int i = 0; i < 214; ++i) uri += "action=get_logfile_as_serialized_text&";
    ASSERT_LE(uri.size(), Velmor::FastCGIServer::kMaxRequestUriSize);
    // One reply of the log first, so that the rise is what the long list adds to any log reply.
    rawfcgi::exchange(socketPath(), getRequest("/api?action=get_logfile_as_serialized_text"));
#if defined(__SANITIZE_ADDRESS__)
    const size_t before = 0;
#else
    const size_t before = settledPeakMemory(run.pid());
#endif
    std::atomic<bool> done{false};
    auto polls = std::async(std::launch::async, [&] {
        std::vector<long> waits;
        int wrong = 0;
        while (!done || waits.empty()) {
            const auto asked = Clock::now();
            wrong += getConfig() == kHeader + kConfig ? 0 : 1;
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        }
        return std::make_pair(wrong, waits);
    });
    const auto asked = Clock::now();
    const rawfcgi::Reply reply = rawfcgi::exchange(socketPath(), getRequest(uri));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    done = true;
    const auto polled = polls.get();
    const size_t after = peakMemory(run.pid());
    // Whole logs of 2 MB each, as many as fit in 16 MiB. A client too slow to take it all within its
    // deadline is cut, so the reply itself is held against the limit only when it came whole.
    const std::string text = log();
    const std::string line = "|error|HALDEN::run: Reply over 16777216 bytes; answered ";
    EXPECT_EQ(countOf(text, line), 1u);
    const size_t at = text.find(line);
    const int answered = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + line.size());
    EXPECT_GE(answered, 1);
    EXPECT_LE(answered, 8);
    EXPECT_NE(text.find(" of 214 actions, the rest left out"), std::string::npos);
    if (reply.ended) {
        EXPECT_LE(reply.out.size(), Velmor::FastCGIServer::kMaxPendingReplies);
    }
    EXPECT_EQ(polled.first, 0) << "a poll went unanswered";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rise(before, after), 40000000u);
#endif
    std::cout << "214 log actions: " << reply.out.size() << " bytes in " << took << " ms, peak memory +"
              << rise(before, after) << " bytes; get_config meanwhile answered after (ms) "
              << ::testing::PrintToString(polled.second) << "\n";
}

// SIGTERM while that request is served ends the program.
TEST_F(WebClients, SigtermDuringALongListOfActionsEndsTheProgram) {
    fillLog(run);
    std::string uri = "/api?";
    for (int i = 0; i < 214; ++i) uri += "action=get_logfile_as_serialized_text&";
    const size_t handled = countOf(log(), "processGetRequest: get_logfile_as_serialized_text");
    const int client = connectToProgram();
    rawfcgi::sendAll(client, getRequest(uri));
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (countOf(log(), "processGetRequest: get_logfile_as_serialized_text") == handled && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto stopped = Clock::now();
    const int status = run.signalAndWait(SIGTERM, std::chrono::milliseconds(10000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    close(client);
    ASSERT_NE(status, -1) << "the program did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::cout << "SIGTERM during 214 log actions ended the program in " << took << " ms\n";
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
    // An unknown action logs an error, which writes out the buffered lines before it.
    rawfcgi::exchange(socketPath(), getRequest("/api?action=write_out_the_log"));
    const size_t handled = countOf(log(), "processGetRequest: get_config");
    EXPECT_EQ(rawfcgi::exchange(socketPath(), getRequest(uri)).out, kHeader + "Request URI too long.");
    const std::string text = log();
    EXPECT_EQ(countOf(text, "processGetRequest: get_config"), handled) << "handlers ran for a refused URI";
    EXPECT_EQ(countOf(text, "|error|HALDEN::run: Request parameters too long: "), 1u);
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
    ASSERT_TRUE(programHasRead(held));
    ProgramRun second;
    second.writeFile("hostplatform/scene.txt", kEmptyScene);
    second.captureStderr();
    second.start(run.dir().path());  // in the first one's folder
    const pid_t secondPid = second.pid();
    const int status = second.waitFor(std::chrono::milliseconds(20000));
    close(held);
    ASSERT_NE(status, -1) << "the second instance runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(second.stderrText(), refusalText());
    // A supervisor reads why in the system log.
    if (systemLogFile()) {
        const std::string refusal = refusalText();
        EXPECT_TRUE(systemLogHas("velmor_kinetra", secondPid, refusal.substr(0, refusal.size() - 1)))
            << ::testing::PrintToString(systemLogLines());
    }

    const std::string text = log();
    EXPECT_EQ(countOf(text, "STARTING velmor_kinetra"), 1u) << text;
    EXPECT_EQ(countOf(text, "STOPPING velmor_kinetra"), 0u) << text;
    EXPECT_TRUE(std::filesystem::exists(run.dir().file(purgeCopy)));
    struct stat socketAfter {};
    ASSERT_EQ(stat(socketPath().c_str(), &socketAfter), 0);
    EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << "the socket was replaced";
    EXPECT_EQ(getConfig(), kHeader + kConfig) << "the first no longer answers";
}

std::string lockPath() { return Velmor::instanceLockPath(g_app_name); }


// Polls until the condition holds; the limit is only ever reached when it never comes.
template <typename Condition>
bool within30s(Condition condition) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What an operator removes by hand: the running instance keeps out a second one and makes its files anew.
TEST_F(WebClients, ALockFileRemovedByHandKeepsASecondInstanceOutAndComesBack) {
    ASSERT_TRUE(std::filesystem::remove(lockPath()));
    ProgramRun second;
    second.writeFile("hostplatform/scene.txt", kEmptyScene);
    second.captureStderr();
    second.start();
    const int status = second.waitFor(std::chrono::milliseconds(20000));
    ASSERT_NE(status, -1) << "the second instance runs beside the first";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(second.stderrText(), refusalText());
    EXPECT_EQ(getConfig(), kHeader + kConfig) << "the first no longer answers";
    EXPECT_TRUE(within30s([] { return std::filesystem::exists(lockPath()) && !anotherProcessCouldLock(lockPath()); }))
        << "the first never locks a lock file again";
}

TEST_F(WebClients, ASocketFileRemovedByHandIsMadeAnew) {
    ASSERT_TRUE(std::filesystem::remove(socketPath()));
    EXPECT_TRUE(within30s([] { return getConfig() == kHeader + kConfig; })) << "the API never comes back\n" << log();
    EXPECT_TRUE(std::filesystem::is_socket(socketPath()));
}

TEST_F(WebClients, WithBothFilesRemovedASecondStartLeavesOneInstanceThatAnswers) {
    ASSERT_TRUE(std::filesystem::remove(lockPath()));
    ASSERT_TRUE(std::filesystem::remove(socketPath()));
    ProgramRun second;
    second.writeFile("hostplatform/scene.txt", kEmptyScene);
    second.start();
    int firstStatus = -1, secondStatus = -1;
    ASSERT_TRUE(within30s([&] {
        firstStatus = run.waitFor(std::chrono::milliseconds(10));
        if (firstStatus == -1) secondStatus = second.waitFor(std::chrono::milliseconds(10));
        return firstStatus != -1 || secondStatus != -1;
    })) << "both keep running";
    const int ended = firstStatus != -1 ? firstStatus : secondStatus;
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 1) << ended;
    EXPECT_TRUE(answersWithinAMinute());
    EXPECT_EQ((firstStatus != -1 ? second : run).waitFor(std::chrono::milliseconds(0)), -1) << "none runs";
}

TEST_F(WebClients, AnotherProcessHoldingANewLockFileEndsTheRunningInstance) {
    // The first's check may make its own file anew between the removal and ours: then try again.
    int held = -1;
    ASSERT_TRUE(within30s([&] {
        std::filesystem::remove(lockPath());
        held = ::open(lockPath().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0) return true;
        if (held >= 0) close(held);
        return false;
    }));
    const int status = run.waitFor(std::chrono::milliseconds(30000));
    close(held);
    ASSERT_NE(status, -1) << "it runs on beside the lock's holder";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(log().find("|error|HALDEN::run: Another instance holds the lock " + lockPath() + "; this one ends.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(countOf(log(), "STOPPING velmor_kinetra"), 1u) << "no normal stop\n" << log();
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
        ProgramRun::releaseTestProcessClaims();
        std::filesystem::remove(socketPath());  // one that a run killed before left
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
        EXPECT_NE(run.signalAndWait(SIGTERM, std::chrono::milliseconds(60000)), -1) << "SIGTERM was swallowed";
    }
}

// Instances started at the same moment find no socket yet: the lock alone decides which one runs.
TEST(WebClientsStartUp, OfSeveralInstancesStartedAtOnceExactlyOneRuns) {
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

// A folder where the socket belongs is someone's: it stays, and the program says where and why it cannot
// start, with status 1, instead of ending inside a library with neither.
TEST(WebClientsStartUp, AFolderAtTheSocketPathEndsTheStartWithItsPathAndReason) {
    ProgramRun::releaseTestProcessClaims();
    std::filesystem::remove(socketPath());  // one that a run killed before left
    std::filesystem::create_directories(socketPath() + "/kept");  // not empty, so no clean-up takes it
    ProgramRun run;
    run.writeFile("hostplatform/scene.txt", kEmptyScene);
    run.captureStderr();
    run.start();
    const int status = run.waitFor(std::chrono::milliseconds(20000));
    ASSERT_NE(status, -1) << "the program runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string said = run.stderrText();
    EXPECT_EQ(said.rfind("velmor_kinetra: ", 0), 0u) << said;
    EXPECT_NE(said.find(socketPath() + ": Address already in use"), std::string::npos) << said;
    EXPECT_NE(readFile(run.dir().file("localdata/KinetraLog.txt")).find(socketPath() + ": Address already in use"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(socketPath() + "/kept"));
    std::filesystem::remove_all(socketPath());
}

// Static initialisation builds the web server, before anything could catch what its constructor throws.
class WebServerStartUp : public ScratchWorkingDirTest {};

TEST_F(WebServerStartUp, AServerThatCannotBeBuiltEndsTheStartWithStatusOneAndSaysWhy) {
    const std::string name = "kinetra_server_test_" + std::to_string(getpid());
    const std::string path = Velmor::FastCGIServer::socketPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Another instance in every sense: it holds the lock and listens on the socket, where a connection is
    // taken into its queue. No thread accepts them: the server is built in a forked child, which the test
    // process may only fork while it has no other thread.
    const int lockFd = ::open(Velmor::instanceLockPath(name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 5), 0);

    const std::string stderrPath = dir.file("stderr.txt");
    const int code = exitCodeInChild([&] {
        const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 97;
        Kinetra::FastCGIServer server(name);
        return 0;
    });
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
