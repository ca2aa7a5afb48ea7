// The running program against hostile requests and sudden death: thousands of malformed requests on its
// real socket, and SIGKILL at random moments while it rewrites its configuration and purges its log.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FastCGI.h"
#include "FastCGIClient.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "appMain.h"

namespace {

// Every handler reply begins with this exact header block, so the tests compare it as a prefix and
// then read the handler's text after it.
const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Two valid configurations the tests switch between.
const std::string kConfigA =
    "2\n0\n0.5\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n";
// The first test starts the program with this text and checks after the fuzzing that both the
// served and the stored configuration still equal it.
const std::string kConfigB =
    "2\n0\n0.75\n8\n0 0 1\n1 1 3\n0 2 1\n1 3 5\n0 4 1\n1 5 2\n0 6 1\n0 7 1\n1 0 1 2 3 \n1 1920 1080 0 640 360 1 0 1 \n1\n";

// Nobody in view keeps the passes short, so requests rarely wait for the settings lock.
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";

// Returns an empty string when the file cannot be opened, because streaming a failed buffer leaves
// the text stream empty.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// "YYYY-MM-DD HH:MM:SS|velmor_kinetra|<level>|..." and nothing else.
bool isWholeRecord(const std::string& line) {
    // A record needs the 19-character timestamp plus at least one more character before its level
    // part can be checked.
    if (line.size() < 20) return false;
    for (size_t i = 0; i < 19; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // Index 4 and 7 must be '-', index 10 a space, 13 and 16 ':', and every other index below
        // 19 a digit, as in "2026-12-14 10:00:00".
        const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (separator ? line[i] != separator : !digit) return false;
    }
    // The rest starts right after the timestamp, so it must open with "|velmor_kinetra|" and one
    // of the three levels.
    const std::string rest = line.substr(19);
    for (const char* level : {"|velmor_kinetra|info|", "|velmor_kinetra|warning|", "|velmor_kinetra|error|"})
        if (rest.rfind(level, 0) == 0) {
            // Any control byte, such as a tab or a stray carriage return, marks the record as
            // broken; getline has already removed the newline.
            for (char c : rest)
                if (static_cast<unsigned char>(c) < 0x20) return false;
            return true;
        }
    return false;
}

// Lines of the log file that are not whole records (a missing final newline counts as a cut record).
std::vector<std::string> brokenRecords(const std::string& log) {
    std::vector<std::string> broken;
    // getline still returns a final unterminated line as if it were whole, so a cut tail needs
    // this explicit marker.
    if (!log.empty() && log.back() != '\n') broken.push_back("(no newline at the end)");
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (!isWholeRecord(line)) broken.push_back(line.substr(0, 120));
    return broken;
}

using Params = std::vector<std::pair<std::string, std::string>>;

Params cgiParams(const std::string& method, const std::string& uri, const std::string& contentLength) {
    Params p = {{"REQUEST_METHOD", method}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    // An empty URI leaves out REQUEST_URI altogether instead of sending it empty.
    if (!uri.empty()) p.emplace_back("REQUEST_URI", uri);
    // "-" means CONTENT_LENGTH is left out entirely; Generator::contentLength returns it one time
    // in eight.
    if (contentLength != "-") p.emplace_back("CONTENT_LENGTH", contentLength);
    return p;
}

std::string get(const std::string& socketPath, const std::string& action) {
    // Only the stdout text of the reply is returned, header included, so callers compare against
    // kHeader plus the expected body.
    return rawfcgi::exchange(socketPath, rawfcgi::request(cgiParams("GET", "/api?action=" + action, "0"), "")).out;
}

std::string post(const std::string& socketPath, const std::string& action, const std::string& body) {
    const Params p = cgiParams("POST", "/api?action=" + action, std::to_string(body.size()));
    return rawfcgi::exchange(socketPath, rawfcgi::request(p, body)).out;
}

// Starts the program and waits until its socket answers.
bool startServing(ProgramRun& run, const std::string& socketPath) {
    run.start();
    // This allows up to 600 tries of 100 ms each, about 60 s, before start-up counts as failed.
    for (int i = 0; i < 600; ++i) {  // start-up may take long on a busy machine
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // rfind with position 0 is a prefix test: the socket counts as serving once a reply starts
        // with the header.
        if (get(socketPath, "get_config").rfind(kHeader, 0) == 0) return true;
    }
    return false;
}

class Generator {
public:
    explicit Generator(unsigned seed) : _random(seed) {}

    // Draws uniformly from 0 to n-1 inclusive, so below(4) yields one of 0, 1, 2 or 3.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(_random); }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

    std::string bytes(size_t maxLength, bool anyByte) {
        // The length is drawn from 0 to maxLength inclusive, so empty strings occur too.
        std::string s(below(maxLength + 1), '\0');
        for (char& c : s)
            c = anyByte ? static_cast<char>(below(256)) : pick(std::vector<char>{'a', '=', '&', '?', '%', '/', '+', '1', ' ', '|', '\n'});
        return s;
    }

    // Configuration texts that are broken from their first lines on, so no cut of them is valid either.
    std::string brokenConfig() {
        static const std::vector<std::string> heads = {"3\n", "0\n", "-1\n", "x\n", "2\nabc\n", "2\n0\n1.5\n",
                                                       "2\n0\n-0.1\n", "2\n0\nnan\n", "2\n0\n0.5\n99999999999\n",
                                                       "1\n1.5\n", "2\n0\n0.5\n8\n0 9 1\n"};
        std::string text = pick(heads);
        switch (below(4)) {
            case 0: return text;
            // Appends a random tail of the valid text; the tail cannot repair the broken head in
            // front of it.
            case 1: return text + kConfigB.substr(below(kConfigB.size()));
            case 2: return text + bytes(200, true);
            // One time in three the padding is 3 << 20 = 3,145,728 bytes, otherwise 5000 bytes.
            default: return text + std::string(below(3) == 0 ? 3 << 20 : 5000, '7');
        }
    }

    std::string contentLength(const std::string& body) {
        // Cases 0 to 5 give a missing, non-numeric, negative, overflowing, too large or possibly
        // too small length; cases 6 and 7 give the true length, about a quarter of the time.
        switch (below(8)) {
            case 0: return "-";
            case 1: return "abc";
            case 2: return "-5";
            case 3: return "99999999999999999999999";
            // The claimed length is more than is sent: for a 10-byte body it lies between 11 and
            // 1010.
            case 4: return std::to_string(body.size() + 1 + below(1000));
            case 5: return std::to_string(below(body.size() + 1));
            default: return std::to_string(body.size());
        }
    }

private:
    std::mt19937 _random;
};

}  // namespace

TEST(WebHardening, MalformedRequestsLeaveTheProgramServingAndItsSettingsUnchanged) {
    const std::string socketPath = Velmor::FastCGIServer::socketPath(g_app_name);
    ProgramRun run;
    run.writeFile("hostplatform/scene.txt", kEmptyScene);
    run.writeFile("localdata/Kinetra.conf", kConfigB);
    // If start-up fails, the program's log is printed to show why.
    ASSERT_TRUE(startServing(run, socketPath)) << readFile(run.dir().file("localdata/KinetraLog.txt"));
    ASSERT_EQ(get(socketPath, "get_config"), kHeader + kConfigB);

    // The fixed seed makes every run send the same 3000 requests, so a failure can be repeated.
    Generator g(20261214);
    // The method with an embedded NUL is built with an explicit length of 4, because a plain
    // literal would end at the NUL.
    const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "HEAD", "", std::string("P\0ST", 4), "\xff\x01"};
    int answered = 0, configReplies = 0;
    std::string previous;
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        bool hangUp = false;
        bool isSetConfig = false;
        std::string shown;  // what a failure message shows of the request
        // Cases 1 and 2 make about two sevenths of the 3000 requests set_config attempts, which
        // leaves room for more than 500 answered ones.
        switch (g.below(7)) {
            case 0: {  // any URI, any method
                const std::string body = g.bytes(300, true);
                bytes = rawfcgi::request(cgiParams(g.pick(methods), g.bytes(400, g.below(2) == 0), g.contentLength(body)), body);
                break;
            }
            case 1:
            case 2: {  // a configuration that must be refused, however it arrives
                const std::string body = g.brokenConfig();
                const std::string length = g.contentLength(body);
                shown = "CONTENT_LENGTH " + length + ", body " + ::testing::PrintToString(body.substr(0, 200));
                bytes = rawfcgi::request(cgiParams("POST", "/local/velmor_kinetra/api?action=set_config", length), body);
                isSetConfig = true;
                break;
            }
            case 3: {  // actions spelled oddly, several at once, or none
                static const std::vector<std::string> uris = {
                    "/api?action=", "/api?action", "/api?", "/api", "?action=get_config&action=nope", "/api?action=%zz",
                    "/api?action=get_config%00", "/api?%=%&&==", "/api?action=set_debug_values", "/api?action=add_manual_log_entry",
                    std::string(8000, '?'), "/api?action=" + std::string(70000, 'a')};
                const std::string body = g.bytes(100, true);
                bytes = rawfcgi::request(cgiParams(g.pick(methods), g.pick(uris), g.contentLength(body)), body);
                break;
            }
            case 4: {  // log entries with any bytes in them
                const std::string body = g.pick(std::vector<std::string>{"info|", "warning|", "error|", "nolevel|", ""}) +
                                         g.bytes(g.below(10) == 0 ? 100000 : 300, true);
                bytes = rawfcgi::request(cgiParams("POST", "/api?action=add_manual_log_entry", g.contentLength(body)), body);
                break;
            }
            case 5: {  // a valid request cut anywhere, then the connection closed
                const std::string whole = rawfcgi::request(cgiParams("POST", "/api?action=set_config", std::to_string(kConfigA.size())), kConfigA);
                // Cut before the text's last two bytes: its final flag alone would still read as a whole text.
                bytes = whole.substr(0, g.below(whole.size() - 16 - 1));
                hangUp = true;
                break;
            }
            default:  // not FastCGI at all
                bytes = g.bytes(2000, true);
                hangUp = g.below(2) == 0;
                break;
        }
        const rawfcgi::Reply reply = rawfcgi::exchange(socketPath, bytes, hangUp);
        // previous holds the request sent just before, which is the likeliest cause when the
        // socket stops accepting.
        ASSERT_TRUE(reply.connected) << "request " << i << ": the socket stopped accepting (" << std::strerror(reply.connectError) << ") after "
                                     << ::testing::PrintToString(previous.substr(0, 300));
        previous = bytes;
        // A reply without an end record is allowed, since many of these requests are not
        // well-formed; only ended replies are checked.
        if (!reply.ended) continue;
        ++answered;
        // One header block, then the handler's text.
        ASSERT_EQ(reply.out.compare(0, kHeader.size(), kHeader), 0) << "request " << i;
        if (isSetConfig) {
            ++configReplies;
            const std::string text = reply.out.substr(kHeader.size());
            // Any set_config reply may be an error text, but never the success message, because
            // every body sent here is broken.
            EXPECT_NE(text, "Config updated.") << "request " << i << " applied a broken text: " << shown;
        }
    }
    EXPECT_GT(answered, 1000);
    EXPECT_GT(configReplies, 500);

    // Still serving, nothing changed, and the log holds only whole records.
    EXPECT_EQ(run.waitFor(std::chrono::milliseconds(0)), -1) << "the program has ended";
    EXPECT_EQ(get(socketPath, "get_config"), kHeader + kConfigB);
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), kConfigB);
    // This shows that a valid set_config is still applied and written to disk after the fuzzing.
    EXPECT_EQ(post(socketPath, "set_config", kConfigA), kHeader + "Config updated.");
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), kConfigA);
    const int status = run.signalAndWait(SIGTERM, std::chrono::milliseconds(20000));
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> broken = brokenRecords(readFile(run.dir().file("localdata/KinetraLog.txt")));
    // gtest builds this message only when the check fails, and the vector is never empty then, so
    // front() is only reached with at least one entry.
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken, first: " << broken.front();
}

TEST(WebHardening, KilledAtAnyMomentTheConfigurationAndTheLogStayWhole) {
    const std::string socketPath = Velmor::FastCGIServer::socketPath(g_app_name);
    std::mt19937 random(7);
    // A log just over its size limit, so every flush of the program purges it.
    std::string seed;
    // Each seed line is a whole record of about 250 bytes, so nearly 9,000 lines are written.
    while (seed.size() < 2200000)
        seed += "2026-12-14 10:00:00|velmor_kinetra|info|" + std::string(200, 'x') + " " + std::to_string(seed.size()) + "\n";

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramRun run;
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        run.writeFile("localdata/Kinetra.conf", kConfigA);
        run.writeFile("localdata/KinetraLog.txt", seed);
        ASSERT_TRUE(startServing(run, socketPath));

        std::atomic<bool> stop{false};
        std::thread client([&] {
            // Every third request is a set_config that alternates between the two texts (i = 0
            // sends B, 3 sends A, 6 sends B); the others add entries of about 400 bytes.
            for (int i = 0; !stop; ++i) {
                if (i % 3 == 0) {
                    // Replies are ignored: after the kill these requests fail, and the loop only
                    // ends once stop is set.
                    post(socketPath, "set_config", i % 2 ? kConfigA : kConfigB);
                } else {
                    post(socketPath, "add_manual_log_entry", "info|entry " + std::to_string(i) + " " + std::string(400, 'm'));
                }
            }
        });
        // The kill comes after a random 100 to 1500 ms, taken from the seeded generator, so each
        // round is repeatable.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random)));
        const int status = run.signalAndWait(SIGKILL);
        // stop is set only after the kill, so requests are still under way at the moment the
        // program dies.
        stop = true;
        client.join();
        ASSERT_NE(status, -1);

        const std::string config = readFile(run.dir().file("localdata/Kinetra.conf"));
        // The stored file must be exactly one of the two texts, never a mix, a cut or an empty
        // file.
        EXPECT_TRUE(config == kConfigA || config == kConfigB) << config;
        const std::string log = readFile(run.dir().file("localdata/KinetraLog.txt"));
        // Purging an oversized log must never leave it empty, even when the program is killed in
        // the middle of a purge.
        EXPECT_FALSE(log.empty());
        const std::vector<std::string> broken = brokenRecords(log);
        EXPECT_TRUE(broken.empty()) << broken.size() << " broken, first: " << broken.front();
    }
}
