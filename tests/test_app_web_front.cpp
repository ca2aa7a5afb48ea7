// The running program behind nginx, as most hosts put a front web server before its socket: once with
// kept upstream connections (nginx's default keep-alive timeouts), once with nginx's default FastCGI
// set-up, a connection per request. Whatever the program does to a connection shows as a 502, a cut
// reply or a line in nginx's error log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FastCGI.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "TempDir.h"
#include "TextFiles.h"
#include "appMain.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";
const std::string kConfig =
    "2\n0\n0.5\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n";
const char* const kNginx = "/usr/sbin/nginx";

std::string socketPath() { return Velmor::FastCGIServer::socketPath(g_app_name); }

// ---- A minimal HTTP/1.1 client over loopback ---------------------------------------------------------

struct HttpReply {
    int status = 0;      // 0: no status line came
    bool whole = false;  // the body ended as its framing says, not with a cut connection
    std::string body;
};

// Decodes a chunked body; whole only when the last, empty chunk came.
void decodeChunked(const std::string& raw, HttpReply& reply) {
    size_t at = 0;
    for (;;) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos || lineEnd == at) return;
        const size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
            reply.whole = true;
            return;
        }
        if (at + size + 2 > raw.size()) {
            reply.body.append(raw, at, std::string::npos);
            return;
        }
        reply.body.append(raw, at, size);
        at += size + 2;
    }
}

HttpReply httpExchange(int port, const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) close(fd);
        return reply;
    }
    // Only a hang reaches this.
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST") request += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    rawfcgi::sendAll(fd, request + "\r\n" + body);
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    close(fd);

    const size_t headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    std::string head = raw.substr(0, headEnd + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string content = raw.substr(headEnd + 4);
    const size_t length = head.find("\r\ncontent-length: ");
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        decodeChunked(content, reply);
    } else if (length != std::string::npos) {
        reply.body = content;
        reply.whole = content.size() == std::stoul(head.substr(length + 18));
    } else {
        reply.body = content;  // ended by the close: nothing tells a cut one
    }
    return reply;
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool acceptsConnections(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// ---- nginx in front of the program's socket ------------------------------------------------------------

enum class Upstream { Kept, Default };

std::string nameOf(Upstream upstream) {
    return upstream == Upstream::Kept ? "kept upstream connections" : "nginx's default FastCGI set-up";
}

// nginx in the foreground as a child, with a prefix, pid file, temporary folders and error log of its own
// in a scratch folder: its workers run as the test's own user, who can write there, where Debian's
// defaults are writable by root and www-data alone.
class Nginx {
public:
    Nginx(Upstream upstream, const std::string& socket) {
        for (int attempt = 0; attempt < 5 && _pid < 0; ++attempt) start(upstream, socket, freeLoopbackPort());
    }
    ~Nginx() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    bool running() const { return _pid > 0; }
    int port() const { return _port; }

    HttpReply get(const std::string& action) const { return httpExchange(_port, "GET", uri(action)); }
    HttpReply post(const std::string& action, const std::string& body) const {
        return httpExchange(_port, "POST", uri(action), body);
    }

    std::string errorLog() const { return readFile(_dir.file("error.log")); }
    // The lines of its error log at level error and above; warnings and notices are not about a failure.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        std::istringstream log(errorLog());
        for (std::string line; std::getline(log, line);) {
            for (const char* level : {"[error]", "[crit]", "[alert]", "[emerg]"})
                if (line.find(level) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

private:
    static std::string uri(const std::string& action) { return "/local/velmor_kinetra/api?action=" + action; }

    void start(Upstream upstream, const std::string& socket, int port) {
        std::string user;
        if (geteuid() == 0) {
            const passwd* account = getpwuid(geteuid());
            const group* primary = account ? getgrgid(account->pw_gid) : nullptr;
            if (account && primary) user = std::string("user ") + account->pw_name + " " + primary->gr_name + ";\n";
        }
        const std::string pass = upstream == Upstream::Kept ? "fastcgi_pass kinetra;\nfastcgi_keep_conn on;\n"
                                                            : "fastcgi_pass unix:" + socket + ";\n";
        const std::string conf =
            user + "daemon off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\npid " + _dir.file("nginx.pid") +
            ";\nerror_log " + _dir.file("error.log") +
            " warn;\nevents { worker_connections 4096; }\n"
            "http {\n"
            "access_log off;\n"
            "client_body_temp_path " + _dir.file("client_body") + ";\n"
            "proxy_temp_path " + _dir.file("proxy") + ";\n"
            "fastcgi_temp_path " + _dir.file("fastcgi") + ";\n"
            "uwsgi_temp_path " + _dir.file("uwsgi") + ";\n"
            "scgi_temp_path " + _dir.file("scgi") + ";\n"
            // Bodies up to 10 MB come through; held in memory, as replies are, so that the log holds only
            // what concerns the program, not notes on buffering to disk.
            "client_max_body_size 10m;\nclient_body_buffer_size 10m;\n"
            "fastcgi_buffers 64 64k;\nfastcgi_max_temp_file_size 0;\n"
            "upstream kinetra { server unix:" + socket + "; keepalive 32; }\n"
            "server {\nlisten 127.0.0.1:" + std::to_string(port) + ";\n"
            "location /local/velmor_kinetra/ {\ninclude /etc/nginx/fastcgi_params;\n" + pass + "}\n}\n}\n";
        std::ofstream(_dir.file("nginx.conf"), std::ios::trunc) << conf;
        const std::string prefix = _dir.path() + "/", confPath = _dir.file("nginx.conf"), log = _dir.file("error.log");
        const char* const arguments[] = {kNginx, "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", log.c_str(), nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execv(kNginx, const_cast<char* const*>(arguments));
            _exit(127);
        }
        for (const auto limit = Clock::now() + std::chrono::seconds(60); Clock::now() < limit;) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // the port was taken meanwhile, say
            if (acceptsConnections(port)) {
                _pid = pid;
                _port = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    TempDir _dir;
    pid_t _pid = -1;
    int _port = 0;
};

// ---- The program behind it -------------------------------------------------------------------------------

class WebFront : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kNginx)) << "nginx is not installed (scripts/install-deps.sh)";
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        run.writeFile("localdata/Kinetra.conf", kConfig);
        run.start();
        const std::string request =
            rawfcgi::request({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=get_config"}}, "");
        bool serving = false;
        for (int i = 0; i < 600 && !serving; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            serving = rawfcgi::exchange(socketPath(), request).out.find(kConfig) != std::string::npos;
        }
        ASSERT_TRUE(serving) << readFile(run.dir().file("localdata/KinetraLog.txt"));
    }

    // Runs the scenario behind a fresh nginx of each set-up, then reads that nginx's error log.
    template <typename Scenario>
    void behindEachSetUp(Scenario scenario) {
        for (const Upstream upstream : {Upstream::Kept, Upstream::Default}) {
            SCOPED_TRACE(nameOf(upstream));
            Nginx nginx(upstream, socketPath());
            ASSERT_TRUE(nginx.running()) << "nginx did not start";
            const auto began = Clock::now();
            scenario(nginx);
            const std::vector<std::string> errors = nginx.errorLines();
            EXPECT_TRUE(errors.empty()) << errors.size() << " error lines in nginx's log; the first: " << errors.front();
            const std::string log = nginx.errorLog();
            std::cout << nameOf(upstream) << ": "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms, "
                      << std::count(log.begin(), log.end(), '\n') << " lines in nginx's error log"
                      << (log.empty() ? "" : ", the first: " + log.substr(0, log.find('\n'))) << "\n";
        }
    }

    ProgramRun run;
};

// What came back, counted by kind, for the failure message.
class Tally {
public:
    void add(const HttpReply& reply, const std::string& expected) {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_total;
        if (reply.status == 200 && reply.whole && reply.body == expected) return;
        ++_wrong;
        const std::string kind = "HTTP " + std::to_string(reply.status) + (reply.whole ? "" : " cut") + ", " +
                                 std::to_string(reply.body.size()) + " bytes";
        if (_kinds.find(kind) == std::string::npos) _kinds += kind + "; ";
    }
    int total() const { return _total; }
    int wrong() const { return _wrong; }
    std::string kinds() const { return _kinds; }

private:
    std::mutex _mutex;
    int _total = 0, _wrong = 0;
    std::string _kinds;
};

// Clients posting every 3 s or so meet the kept connections just when they have idled for the program's
// request deadline; nginx keeps them for a minute and picks them up again.
TEST_F(WebFront, ClientsPostingEveryThreeSecondsAreAllAnswered) {
    const auto length = Velmor::FastCGIServer::kClientDeadline * 4;
    behindEachSetUp([&](const Nginx& nginx) {
        Tally tally;
        std::vector<std::thread> clients;
        const auto end = Clock::now() + length;
        for (int i = 0; i < 32; ++i) {
            clients.emplace_back([&, i] {
                std::mt19937 random(static_cast<unsigned>(i));
                std::uniform_int_distribution<int> pause(2900, 3100);
                while (Clock::now() < end) {
                    tally.add(nginx.post("set_config", kConfig), "Config updated.");
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                }
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(tally.wrong(), 0) << "of " << tally.total() << " POSTs: " << tally.kinds();
        std::cout << tally.total() << " POSTs every 3 s, " << tally.wrong() << " not answered as such\n";
    });
}

// Replies of 1.5 MB, many at once: more than the program holds for sending, each read by its client as fast
// as nginx passes it on.
TEST_F(WebFront, ConcurrentLogReadsAllArriveWhole) {
    std::string records;
    const std::string record = "2026-01-01 00:00:00|velmor_kinetra|info|" + std::string(60000, 'x') + "\n";
    for (int i = 0; i < 25; ++i) records += record;
    std::ofstream(run.dir().file("localdata/KinetraLog.txt"), std::ios::app) << records;
    const size_t logged = readFile(run.dir().file("localdata/KinetraLog.txt")).size();
    behindEachSetUp([&](const Nginx& nginx) {
        std::mutex mutex;
        std::vector<HttpReply> replies;
        std::vector<std::thread> readers;
        for (int i = 0; i < 16; ++i) {
            readers.emplace_back([&] {
                for (int read = 0; read < 20; ++read) {
                    HttpReply reply = nginx.get("get_logfile_as_serialized_text");
                    std::lock_guard<std::mutex> lock(mutex);
                    replies.push_back(std::move(reply));
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
        // The log only grows meanwhile: each reply is the whole file as it was, so a prefix of it now and
        // no shorter than it was at the start.
        const std::string now = readFile(run.dir().file("localdata/KinetraLog.txt"));
        int wrong = 0;
        std::string first;
        for (const HttpReply& reply : replies) {
            const bool whole = reply.status == 200 && reply.whole && reply.body.size() >= logged &&
                               now.compare(0, reply.body.size(), reply.body) == 0;
            if (!whole && wrong++ == 0) {
                first = "HTTP " + std::to_string(reply.status) + (reply.whole ? "" : " cut") + ", " +
                        std::to_string(reply.body.size()) + " of at least " + std::to_string(logged) + " bytes";
            }
        }
        EXPECT_EQ(replies.size(), 320u);
        EXPECT_EQ(wrong, 0) << "of " << replies.size() << " log replies; the first: " << first;
    });
}

// 200 clients at once, each posting the largest text the program takes, five times over: more connections
// than the program serves at once.
TEST_F(WebFront, ACrowdPostingLargeTextsIsAllAnswered) {
    std::string text = kConfig;
    text.resize(Velmor::FastCGIServer::kMaxPostBodySize, ' ');  // blanks after the last value are read past
    behindEachSetUp([&](const Nginx& nginx) {
        Tally tally;
        std::vector<std::thread> clients;
        for (int i = 0; i < 200; ++i) {
            clients.emplace_back([&] {
                for (int post = 0; post < 5; ++post) tally.add(nginx.post("set_config", text), "Config updated.");
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(tally.total(), 1000);
        EXPECT_EQ(tally.wrong(), 0) << "of " << tally.total() << " POSTs: " << tally.kinds();
    });
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), kConfig);  // stored as the program writes it
}

// Bodies the program refuses on size arrive whole all the same: the refusal is an answer, not a reset.
TEST_F(WebFront, OversizedBodiesAreAnsweredAsRefused) {
    const std::string changed = "2\n0\n0.75\n" + kConfig.substr(8);
    behindEachSetUp([&](const Nginx& nginx) {
        Tally tally;
        for (const size_t size : {200u << 10, 2u << 20}) {
            std::string text = changed;
            text.resize(size, ' ');
            for (int post = 0; post < 4; ++post) {
                // Without kept connections nginx answers its client only once the program ends its side; a
                // program that waits for a body nginx no longer sends would answer at its request deadline.
                const auto asked = Clock::now();
                tally.add(nginx.post("set_config", text), "Config not updated.");
                EXPECT_LT(Clock::now() - asked, Velmor::FastCGIServer::kClientDeadline) << size << " bytes";
            }
        }
        EXPECT_EQ(tally.wrong(), 0) << "of " << tally.total() << " POSTs: " << tally.kinds();
        EXPECT_EQ(nginx.get("get_config").body, kConfig);
    });
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), kConfig);
}

}  // namespace
