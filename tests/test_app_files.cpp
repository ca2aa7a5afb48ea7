// The program with something other than what it wrote at the paths of its files: it still starts, serves
// and stops, and leaves alone what it must not touch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTexts.h"
#include "FastCGI.h"
#include "ProgramRun.h"
#include "RawFastCGI.h"
#include "appMain.h"

namespace {

const std::string kHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kEmptyScene = "camera 800x450 height 3.25 tilt 45 focal 600\n";

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string get(const std::string& action) {
    const std::vector<std::pair<std::string, std::string>> params = {
        {"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api?action=" + action}, {"CONTENT_LENGTH", "0"}};
    return rawfcgi::exchange(Velmor::FastCGIServer::socketPath(g_app_name), rawfcgi::request(params, "")).out;
}

// Starts the program and waits (a minute at most: start-up may take long on a busy machine) until its
// socket answers.
bool startServing(ProgramRun& run) {
    run.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (get("get_config").rfind(kHeader, 0) == 0) return true;
    }
    return false;
}

bool stopsCleanly(ProgramRun& run) {
    const int status = run.signalAndWait(SIGTERM, std::chrono::milliseconds(20000));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A FIFO would block the start before the socket exists; a device would be read without end. Neither
// is the log file: the program runs without one and leaves them as they are.
TEST(ProgramFiles, SpecialFileAtTheLogsPathIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> arrange;
        std::function<bool(const std::string&)> stillThere;
    } cases[] = {
        {"FIFO", [](const std::string& log) { return mkfifo(log.c_str(), 0600) == 0; },
         [](const std::string& log) { return std::filesystem::is_fifo(std::filesystem::symlink_status(log)); }},
        {"link to an endless device",
         [](const std::string& log) { return symlink("/dev/zero", log.c_str()) == 0; },
         [](const std::string& log) { return std::filesystem::read_symlink(log) == "/dev/zero"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.writeFile("hostplatform/scene.txt", kEmptyScene);
        const std::string log = run.dir().file("localdata/KinetraLog.txt");
        ASSERT_TRUE(c.arrange(log));
        ASSERT_TRUE(startServing(run)) << "the program never served";

        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(get("get_logfile_as_serialized_text"), kHeader) << "no log to read back";
        // Reading the endless device would never end; a minute is far beyond any slowdown.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
        EXPECT_EQ(get("clear_logfile"), kHeader + "Log file not cleared.") << "no log file to clear";
        EXPECT_EQ(get("get_config"), kHeader + kDefaultConfig);
        EXPECT_TRUE(stopsCleanly(run));
        EXPECT_TRUE(c.stillThere(log));
    }
}

// A start after a run killed while it rewrote its files removes the copies it left, and a configuration
// file over the size cap is neither read nor replaced: the program runs on the defaults.
TEST(ProgramFiles, StartRemovesLeftoverCopiesAndRefusesAnOversizedConfiguration) {
    ProgramRun run;
    run.writeFile("hostplatform/scene.txt", kEmptyScene);
    const std::string oversized = kChangedConfig + std::string(70000, ' ');
    run.writeFile("localdata/Kinetra.conf", oversized);
    run.writeFile("localdata/KinetraLog.txt.purge-Ab12Cd", "2026-12-14 10:00:00|velmor_kinetra|info|copy\n");
    run.writeFile("localdata/Kinetra.conf.new-Zz99Yy", kChangedConfig);
    run.writeFile("localdata/notes.txt", "mine");
    ASSERT_TRUE(startServing(run));

    EXPECT_EQ(get("get_config"), kHeader + kDefaultConfig);
    EXPECT_TRUE(stopsCleanly(run));
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), oversized);
    EXPECT_FALSE(std::filesystem::exists(run.dir().file("localdata/KinetraLog.txt.purge-Ab12Cd")));
    EXPECT_FALSE(std::filesystem::exists(run.dir().file("localdata/Kinetra.conf.new-Zz99Yy")));
    EXPECT_EQ(readFile(run.dir().file("localdata/notes.txt")), "mine");

    bool refused = false;
    for (const std::string& line : run.logLines()) {
        refused |= line.find("|error|HALDEN::initialize: Config file ./localdata/Kinetra.conf is larger than 65536 "
                             "bytes. Running on the default settings; the file is left as it is.") != std::string::npos;
    }
    EXPECT_TRUE(refused);
}

}  // namespace
