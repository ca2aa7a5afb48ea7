/*
 * Tests the program's web API. The FastCGI handlers run behind a server started for each test in a
 * scratch working directory, and are reached by direct FastCGI calls, through a real lighttpd
 * driven with curl, and inside the running program up to a SIGTERM stop. The tests cover how the
 * configuration text is read, stored, served, converted between schemas and refused, and which
 * detector thresholds it sets. They also cover the log file's read, clear and manual-entry
 * actions, their failure when the file is a directory, and the read-only camera information taken
 * from the host layer. A replacement syslog collects error lines for checking, and probe
 * subclasses expose the detectors' protected thresholds.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "AppOverlay.h"
#include "AxisVideoStreamSource.h"
#include "ConfigTexts.h"
#include "FastCGIClient.h"
#include "LarodObjectDetector.h"
#include "LarodPoseDetector.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "appMain.h"
#include "host/axparameter_host.h"

// Globals defined by the program. The fixture installs probe detectors in the first two, and
// ReadOnlyInformationThroughTheHostLayer sets and clears the video source.
extern std::unique_ptr<Velmor::LarodObjectDetector> g_pFallenPeopleDetector;
extern std::unique_ptr<Velmor::PosenetPoseDetector> g_pValidator;
extern std::unique_ptr<Velmor::AxisVideoStreamSource> g_videoStreamSource;

namespace {

// g_syslogErrors is only touched under g_syslogMutex, so a push from any thread cannot interleave
// with a take.
std::mutex g_syslogMutex;
std::vector<std::string> g_syslogErrors;

// Swaps the collected lines out, so each call returns only the lines logged since the previous
// call. Calling it and ignoring the result discards earlier lines.
std::vector<std::string> takeSyslogErrors() {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    std::vector<std::string> errors;
    errors.swap(g_syslogErrors);
    return errors;
}

}  // namespace

// Stands in for the C library's syslog: the error lines the program sends there.
extern "C" void syslog(int priority, const char* format, ...) {
    // Only LOG_ERR calls whose format is exactly "%s" are kept, because then the single variadic
    // argument is the whole text. All other calls are dropped.
    if (priority != LOG_ERR || std::string(format) != "%s") return;
    va_list args;
    va_start(args, format);
    const std::string text = va_arg(args, const char*);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_syslogErrors.push_back(text);
}

namespace {

std::string readFile(const std::string& path) {
    // Binary mode keeps CR and NUL bytes exactly as stored, which the byte-exact comparisons of
    // the configuration file rely on.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    // trunc replaces any previous content in full.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Splits on '\n'. A last line without a newline is still returned, and a '\r' stays at the end of
// its line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The detectors' thresholds, which the configuration sets.
struct ObjectDetectorProbe : Velmor::LarodObjectDetector {
    ObjectDetectorProbe() : Velmor::LarodObjectDetector("none.tflite") {}
    float threshold() const { return _confidenceThreshold; }
};
struct PoseDetectorProbe : Velmor::PosenetPoseDetector {
    PoseDetectorProbe() : Velmor::PosenetPoseDetector("none.tflite", "") {}
    float threshold() const { return _confidenceThreshold; }
};

// The static_cast holds only while the globals contain the probes that freshSettings installs.
float fallenThreshold() { return static_cast<ObjectDetectorProbe&>(*g_pFallenPeopleDetector).threshold(); }
float poseThreshold() { return static_cast<PoseDetectorProbe&>(*g_pValidator).threshold(); }

// The handlers behind a server of their own name, in a scratch working folder with fresh settings.
class WebApi : public ::testing::Test {
protected:
    // The working directory is changed so that the program's relative paths under ./localdata land
    // in this test's scratch folder. The settings are reset before the server starts answering.
    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        std::filesystem::create_directories(dir.file("localdata"));
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        freshSettings();

        // appName includes the pid, so this server's socket cannot clash with another test process
        // or with the running program's own socket.
        server = std::make_unique<Kinetra::FastCGIServer>(appName);
        ASSERT_EQ(server->start(), 0);
    }
    // The settings as a new program holds them before it reads its configuration.
    void freshSettings() {
        // These are the values a newly started program holds. The 0.42 thresholds are markers:
        // they stay until a configuration text sets the detectors.
        g_aiThreshold = 0.5f;
        g_allowSingleAggressor = false;
        g_ActionManager = Velmor::ActionManager();
        // Nine zero fields, the same overlay line the default configuration carries.
        std::istringstream overlayDefaults("0 0 0 0 0 0 0 0 0");
        g_pAppOverlayManager->deserialize(overlayDefaults);
        g_pFallenPeopleDetector = std::make_unique<ObjectDetectorProbe>();
        g_pValidator = std::make_unique<PoseDetectorProbe>();
        g_pFallenPeopleDetector->setConfidenceThreshold(0.42f);
        g_pValidator->setConfidenceThreshold(0.42f);
    }
    void TearDown() override {
        // The server is stopped first, so no handler can run while the globals are being reset.
        // Then what was created under /usr/local/packages for this app name is removed.
        server.reset();
        std::filesystem::remove_all("/usr/local/packages/" + appName);
        g_pFallenPeopleDetector.reset();
        g_pValidator.reset();
        // Pending log records are flushed before the working directory changes back.
        g_Logger.flush();
        ASSERT_EQ(chdir(previous), 0);
    }

    std::string body(const std::string& reply) {
        // Every reply must begin with the FastCGI header. The std::min keeps substr valid when a
        // reply is shorter than the header.
        EXPECT_EQ(reply.compare(0, fastCGIHeader().size(), fastCGIHeader()), 0) << reply;
        return reply.substr(std::min(reply.size(), fastCGIHeader().size()));
    }
    std::string get(const std::string& action) {
        return body(callFastCGI(Velmor::FastCGIServer::socketPath(appName), {"GET", "/api?action=" + action, "", "auto"}));
    }
    std::string post(const std::string& action, const std::string& text) {
        return body(callFastCGI(Velmor::FastCGIServer::socketPath(appName), {"POST", "/api?action=" + action, text, "auto"}));
    }
    std::string configFile() const { return readFile(dir.file("localdata/Kinetra.conf")); }
    std::string logFile() {
        g_Logger.flush();
        return readFile(dir.file("localdata/KinetraLog.txt"));
    }

    TempDir dir;
    char previous[4096] = {};
    std::string appName = "kinetra_web_test_" + std::to_string(getpid());
    std::unique_ptr<Kinetra::FastCGIServer> server;
};

TEST_F(WebApi, MissingFileIsWrittenWithTheDefaultsAndServedAsIs) {
    // initialize finds no file, writes the defaults and serves them byte for byte. Nothing was
    // parsed, so the detectors keep their marker thresholds.
    g_AppConfig.initialize();
    EXPECT_EQ(configFile(), kDefaultConfig);
    EXPECT_EQ(get("get_config"), kDefaultConfig);
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.42f) << "no text was read, the detectors keep their thresholds";
    EXPECT_FLOAT_EQ(poseThreshold(), 0.42f);
}

TEST_F(WebApi, StartUpReadsTheFileAndSetsTheDetectorThresholds) {
    std::string text = kDefaultConfig;
    // Replaces the first "0.5", the AI threshold, with 0.25.
    text.replace(text.find("0.5"), 3, "0.25");
    writeFile(dir.file("localdata/Kinetra.conf"), text);
    g_AppConfig.initialize();
    EXPECT_FLOAT_EQ(g_aiThreshold, 0.25f);
    // In schema 2 only the pose detector follows the AI threshold. The fallen-person detector ends
    // at 0.3, not at 0.25.
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(poseThreshold(), 0.25f);
    EXPECT_EQ(get("get_config"), text);
    EXPECT_EQ(configFile(), text);
}

TEST_F(WebApi, SetConfigAppliesStoresAndServesTheText) {
    g_AppConfig.initialize();
    // An accepted text is stored in the file byte for byte and served as sent.
    EXPECT_EQ(post("set_config", kChangedConfig), "Config updated.");
    EXPECT_EQ(configFile(), kChangedConfig);
    EXPECT_EQ(get("get_config"), kChangedConfig);

    // The values kChangedConfig sets: AI threshold 1, single aggressor allowed, the Standing rule
    // active with a 5 s alert, the arms rule active, and the overlay stream used at 1920x1080.
    EXPECT_FLOAT_EQ(g_aiThreshold, 1.0f);
    EXPECT_TRUE(g_allowSingleAggressor);
    const Velmor::ActionItem standing = g_ActionManager.getActionItem(Velmor::Kinetra::Standing);
    EXPECT_TRUE(standing.isActive());
    EXPECT_EQ(standing.getAlertSeconds(), 5u);
    EXPECT_TRUE(g_ActionManager.getArmsAction().isActive);
    EXPECT_EQ(g_pAppOverlayManager->getStreamType(Velmor::Resolution(1920, 1080)), Velmor::StreamType::Overlay);
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(poseThreshold(), 1.0f);
    EXPECT_NE(logFile().find("|info|processPostRequest: Config updated from POST request payload."), std::string::npos);
}

TEST_F(WebApi, SchemaOneIsConvertedAndServedInTheCurrentSchema) {
    g_AppConfig.initialize();
    std::string reserved = kDefaultConfig;
    // Index 2 is the reserved line right after the "2\n" version line, here set to 5.
    reserved.replace(2, 1, "5");
    ASSERT_EQ(post("set_config", reserved), "Config updated.");
    ASSERT_EQ(get("get_config").substr(0, 4), "2\n5\n") << "the reserved flag is kept";

    // Schema 1 has no reserved line: version, threshold, rule count, the eight rules, the arms
    // line, the overlay and the single-aggressor flag.
    const std::string schemaOne =
        "1\n0.7\n8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n1\n";
    EXPECT_EQ(post("set_config", schemaOne), "Config updated.");
    EXPECT_FLOAT_EQ(g_aiThreshold, 0.7f);
    // Under schema 1 both detectors take the AI threshold of 0.7.
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.7f);
    EXPECT_FLOAT_EQ(poseThreshold(), 0.7f);
    EXPECT_TRUE(g_allowSingleAggressor);
    // Served in schema 2 with the reserved flag set back to 0. substr(6) drops the six characters
    // of "1\n0.7\n".
    EXPECT_EQ(get("get_config"), "2\n0\n0.7\n" + schemaOne.substr(6));
    // The file keeps the schema 1 text as sent, since only that schema records that both detectors
    // follow the threshold.
    EXPECT_EQ(configFile(), schemaOne) << "only schema 1 says that both detectors follow the AI threshold";
    const std::string log = logFile();
    EXPECT_NE(log.find("|warning|deserializeStream: Kinetra Config deserialize converting config schema version "
                       "number: 1 to current version : 2"),
              std::string::npos);
    EXPECT_NE(log.find("|info|deserializeStream: Kinetra Config deserialize called with version number 1, "
                       "converting to current version."),
              std::string::npos);
}

TEST_F(WebApi, MalformedTextChangesNeitherFileNorSettings) {
    g_AppConfig.initialize();
    ASSERT_EQ(post("set_config", kChangedConfig), "Config updated.");
    const std::string rules = "8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n";
    const std::string overlay = "0 0 0 0 0 0 0 0 0 \n";
    // Cuts the final " \n" from the arms line and appends "x \n", so its last field reads "1x".
    const std::string armsWithALetter = rules.substr(0, rules.size() - 2) + "x \n";
    struct Case {
        const char* name;
        std::string text;
        const char* reason;  // the one the refusal gives; nullptr: refused before the body is read
    } cases[] = {
        {"empty", "", nullptr},
        {"not a number", "config please", nullptr},
        {"version 0", "0\n0\n0.5\n" + rules + overlay + "0\n", nullptr},
        {"version 3", "3\n0\n0.5\n" + rules + overlay + "0\n", nullptr},
        {"reserved flag a word", "2\nx\n0.5\n" + rules + overlay + "0\n", "the reserved flag is not an integer"},
        {"reserved flag followed by a letter", "2\n0x\n0.5\n" + rules + overlay + "0\n",
         "the reserved flag is not an integer"},
        {"threshold a word", "2\n0\nhigh\n" + rules + overlay + "0\n", "the AI threshold is not a number"},
        {"threshold in hexadecimal", "2\n0\n0x1p-1\n" + rules + overlay + "0\n", "the AI threshold is not a number"},
        {"threshold above 1", "2\n0\n1.5\n" + rules + overlay + "0\n", "the AI threshold is not within 0 to 1"},
        {"threshold below 0", "2\n0\n-0.1\n" + rules + overlay + "0\n", "the AI threshold is not within 0 to 1"},
        {"rule count a word", "2\n0\n0.5\nmany\n" + overlay + "0\n", "the rule count is not valid: many"},
        {"rule count negative", "2\n0\n0.5\n-5" + rules.substr(1) + overlay + "0\n",
         "the rule count is not valid: -5"},
        {"rule class out of range", "2\n0\n0.5\n1\n1 9 1\n0 0 0 0 1 \n" + overlay + "0\n",
         "the action rules are not valid"},
        {"rules cut short", "2\n0\n0.5\n8\n0 0 1\n0 1 1\n", "the action rules are not valid"},
        {"arms rule followed by a letter", "2\n0\n0.5\n" + armsWithALetter + overlay + "0\n",
         "the action rules are not valid"},
        {"overlay cut short", "2\n0\n0.5\n" + rules + "1 1920\n0\n", "the overlay settings are incomplete"},
        {"overlay width negative", "2\n0\n0.5\n" + rules + "1 -1920 1080 0 0 0 0 0 0\n0\n",
         "overlay setting 2 is not valid: -1920"},
        {"overlay switch 2", "2\n0\n0.5\n" + rules + "0 0 0 0 0 0 2 0 0\n0\n", "overlay setting 7 is not valid: 2"},
        {"overlay width ending in a NUL byte",
         "2\n0\n0.5\n" + rules + "1 1920" + std::string(1, '\0') + " 1080 0 0 0 0 0 0\n0\n",
         "overlay setting 2 is not valid: 1920"},
        {"aggressor flag 2", "2\n0\n0.5\n" + rules + overlay + "2\n", "the single-aggressor flag is not 0 or 1"},
        {"aggressor flag followed by a letter", "2\n0\n0.5\n" + rules + overlay + "1x\n",
         "the single-aggressor flag is not 0 or 1"},
        {"aggressor flag missing", "2\n0\n0.5\n" + rules + overlay, "the single-aggressor flag is not 0 or 1"},
        {"trailing text", "2\n0\n0.5\n" + rules + overlay + "0\nand more\n", "text follows the last item"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        get("clear_logfile");
        EXPECT_EQ(post("set_config", c.text), "Config not updated.");
        if (c.reason) {
            EXPECT_NE(logFile().find("|error|deserializeStream: Kinetra Config text refused, the settings stay "
                                     "unchanged: " + std::string(c.reason)),
                      std::string::npos);
        }
        // After every refusal the file, the served text and both thresholds remain as
        // kChangedConfig set them.
        EXPECT_EQ(configFile(), kChangedConfig);
        EXPECT_EQ(get("get_config"), kChangedConfig);
        EXPECT_FLOAT_EQ(fallenThreshold(), 0.3f);
        EXPECT_FLOAT_EQ(poseThreshold(), 1.0f);
    }
    // Exactly two entries remain in localdata, the configuration and the log.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("localdata")), {}), 2)
        << "no temporary file is left beside the configuration";
}

// The file holds the settings a text leaves, so a restart changes none of them, the detectors' thresholds
// included: also for a text that names only some rules (the others stay) or writes values in another
// form. It is what get_config serves, unless that cannot say it all.
TEST_F(WebApi, AcceptedTextsAreReadBackExactlyAtTheNextStart) {
    const std::string overlay = "1 1920 1080 0 640 360 1 0 1 \n";
    // One rule followed by the arms line. The other seven rules are not named.
    const std::string rules = "1\n1 2 9\n0 0 0 0 1 \n";
    struct Case {
        const char* name;
        std::string text;
        std::string stored;  // "": as served
    } cases[] = {
        {"two rules of eight", "2\n0\n0.75\n2\n1 4 7\n0 5 3\n0 0 0 0 1 \n" + overlay + "1\n", ""},
        {"CRLF line ends", "2\r\n0\r\n0.25\r\n1\r\n1 3 5\r\n1 0 1 2 3 \r\n" + overlay + "1\r\n", ""},
        {"a flag of 7 and seconds written 0800", "2\n0\n1\n2\n7 3 5\n1 6 0800\n1 0 1 2 3 \n" + overlay + "1\n", ""},
        {"schema 1, whose fallen-person detector follows the threshold", "1\n0.7\n" + rules + overlay + "0\n",
         "1\n0.7\n8\n0 0 1\n0 1 1\n1 2 9\n1 3 5\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n" + overlay + "0\n"},
        {"a threshold of more digits than six", "2\n0\n0.123456789\n" + rules + overlay + "0\n",
         "2\n0\n0.123456791\n8\n0 0 1\n0 1 1\n1 2 9\n1 3 5\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n" +
             overlay + "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts as a new program with kChangedConfig in force, so every case begins
        // from the same settings.
        freshSettings();
        g_AppConfig.initialize();
        ASSERT_EQ(post("set_config", kChangedConfig), "Config updated.");
        EXPECT_EQ(post("set_config", c.text), "Config updated.");
        const std::string served = get("get_config");
        EXPECT_NE(served, kChangedConfig) << "the text changed something";
        EXPECT_EQ(configFile(), c.stored.empty() ? served : c.stored);
        const float threshold = g_aiThreshold, fallen = fallenThreshold(), pose = poseThreshold();

        // Resetting the settings and calling initialize again stands for a restart. Exact
        // EXPECT_EQ on the floats demands the same values, not just close ones.
        freshSettings();
        g_AppConfig.initialize();
        EXPECT_EQ(get("get_config"), served) << "after a restart";
        EXPECT_EQ(g_aiThreshold, threshold);
        EXPECT_EQ(fallenThreshold(), fallen);
        EXPECT_EQ(poseThreshold(), pose);
    }
}

// When the new file cannot be put in place, nothing of the text stays: not in what is served, not in the
// detectors' thresholds, and the reply says so.
TEST_F(WebApi, TextWhoseFileCannotBeWrittenChangesNothing) {
    const std::string file = dir.file("localdata/Kinetra.conf");
    // A directory with an entry inside, sitting at the file's path, keeps the new file from being
    // put in place.
    auto folderInPlaceOfTheFile = [&] {
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(file + "/inside");
    };
    g_AppConfig.initialize();
    folderInPlaceOfTheFile();
    EXPECT_EQ(post("set_config", kChangedConfig), "Config not updated.");
    // The refused text leaves the defaults served, and the thresholds untouched.
    EXPECT_EQ(get("get_config"), kDefaultConfig);
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.42f) << "no text has set the detectors yet";
    EXPECT_FLOAT_EQ(poseThreshold(), 0.42f);

    std::filesystem::remove_all(file);
    ASSERT_EQ(post("set_config", kChangedConfig), "Config updated.");
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(poseThreshold(), 1.0f);

    // Schema 1 would set both detectors, and two rules would be added to the eight held.
    folderInPlaceOfTheFile();
    // A schema 1 text with two rules would set both detectors; since its file cannot be written,
    // none of it may apply.
    EXPECT_EQ(post("set_config", "1\n0.7\n2\n1 0 4\n1 5 6\n0 0 0 0 1 \n0 0 0 0 0 0 0 0 0 \n0\n"), "Config not updated.");
    EXPECT_EQ(get("get_config"), kChangedConfig);
    EXPECT_FLOAT_EQ(fallenThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(poseThreshold(), 1.0f);
    std::filesystem::remove_all(file);
    // After the directory is removed, initialize writes the settings in force, which are in schema
    // 2.
    g_AppConfig.initialize();
    EXPECT_EQ(configFile(), kChangedConfig) << "stored in the schema of the settings in force";
}

// A manual entry of any level is written at once: when that fails the reply says so, as does the reply to
// a clearing that could not empty the file; the file's failure is told once on stderr however often it
// happens.
TEST_F(WebApi, LogThatCannotBeWrittenIsNotReportedAddedOrCleared) {
    const std::string log = dir.file("localdata/KinetraLog.txt");
    logFile();
    std::filesystem::remove(log);
    // With a directory at the log's path, neither a write nor a clear can succeed.
    ASSERT_TRUE(std::filesystem::create_directory(log));
    testing::internal::CaptureStderr();
    EXPECT_EQ(post("add_manual_log_entry", "warning|door open"), "Manual log entry not added.");
    EXPECT_EQ(post("add_manual_log_entry", "error|door open"), "Manual log entry not added.");
    EXPECT_EQ(post("add_manual_log_entry", "info|door open"), "Manual log entry not added.");
    // The lines logged by the three failed entries are discarded, so only the clearing's line is
    // checked.
    takeSyslogErrors();
    EXPECT_EQ(get("clear_logfile"), "Log file not cleared.");
    EXPECT_EQ(takeSyslogErrors(),
              std::vector<std::string>{"processGetRequest: Failed to clear log file: Is a directory"});
    const std::string told = testing::internal::GetCapturedStderr();
    // Three failed entries and one failed clearing produce a single stderr line.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_NE(told.find("Log file ./localdata/KinetraLog.txt cannot be used"), std::string::npos) << told;

    std::filesystem::remove(log);
    EXPECT_EQ(post("add_manual_log_entry", "info|door closed"), "Manual log entry added.");
    // The entry is in the file at once, without the flush that logFile performs.
    EXPECT_NE(readFile(log).find("|info|door closed"), std::string::npos) << "in the file before any flush";
}

TEST_F(WebApi, LogCanBeReadClearedAndAddedTo) {
    // Logged before the clearing, so it must not appear in what is read afterwards.
    g_Logger.info("before the clearing");
    EXPECT_EQ(get("clear_logfile"), "Log file cleared.");
    const std::vector<std::string> records = linesOf(get("get_logfile_as_serialized_text"));
    ASSERT_FALSE(records.empty());
    for (const std::string& record : records) EXPECT_EQ(record.find("before the clearing"), std::string::npos);
    // The last record read is the read request's own log line.
    EXPECT_NE(records.back().find("|velmor_kinetra|info|processGetRequest: processGetRequest: get_logfile_as_serialized_text"),
              std::string::npos)
        << records.back();

    struct Case {
        std::string body;
        std::string reply;
        std::string record;  // the record the entry adds, after date and application name; "" for none
    } cases[] = {
        {"warning|door open", "Manual log entry added.", "|warning|door open"},
        {"error|a|b", "Manual log entry added.", "|error|a|b"},
        {"info|", "Manual log entry added.", "|info|"},
        {"notice|x", "Unknown log level: notice", "|info|processPostRequest: Unknown log level: notice"},
        {"Info|x", "Unknown log level: Info", "|info|processPostRequest: Unknown log level: Info"},
        {"no bar", "Failed to parse manual log entry payload.",
         "|error|processPostRequest: Failed to parse manual log entry payload: no bar"},
        {"error|x\n2026-01-01 00:00:00|velmor_kinetra|error|forged", "Manual log entry added.",
         "|error|x 2026-01-01 00:00:00|velmor_kinetra|error|forged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        get("clear_logfile");
        EXPECT_EQ(post("add_manual_log_entry", c.body), c.reply);
        const std::vector<std::string> lines = linesOf(logFile());
        ASSERT_EQ(lines.size(), 2u) << "the request's line and the entry";
        // substr(19) drops the 19-character timestamp and keeps the bar that follows it.
        EXPECT_EQ(lines[1].substr(19), "|velmor_kinetra" + c.record);
    }

    // A long message is kept whole, up to the longest body a request may carry.
    const std::string longest(Velmor::FastCGIServer::kMaxPostBodySize - 5, 'y');
    for (const std::string& message : {std::string(5000, 'y') + "\tend", longest}) {
        SCOPED_TRACE(message.size());
        EXPECT_EQ(post("add_manual_log_entry", "info|" + message), "Manual log entry added.");
        std::string kept = message;
        // A tab in a message is stored as a space.
        std::replace(kept.begin(), kept.end(), '\t', ' ');
        const std::string record = linesOf(logFile()).back();
        // EXPECT_TRUE is used in place of EXPECT_EQ so a failure prints the size and the last 12
        // characters, not the whole long record.
        EXPECT_TRUE(record.substr(19) == "|velmor_kinetra|info|" + kept)
            << record.size() << " bytes, ending " << record.substr(record.size() - std::min<size_t>(record.size(), 12));
    }
}

TEST_F(WebApi, UnknownActionsAndDebugValuesAreAnsweredWithoutEffect) {
    g_AppConfig.initialize();
    EXPECT_EQ(get("get_status"), "Unknown request: get_status");
    EXPECT_EQ(post("get_status", ""), "Unknown request: get_status");
    EXPECT_EQ(get("add_manual_log_entry"), "Unknown request: add_manual_log_entry")
        << "the GET form neither adds nor clears, and does not claim to";
    EXPECT_EQ(get("set_config"), "Unknown request: set_config");
    // set_debug_values replies with an empty body and only logs what it received.
    EXPECT_EQ(post("set_debug_values", "a=1&b=2"), "");
    EXPECT_EQ(get("get_config"), kDefaultConfig);
    const std::string log = logFile();
    EXPECT_NE(log.find("|error|processGetRequest: Unknown GET request: get_status"), std::string::npos);
    EXPECT_NE(log.find("|error|processPostRequest: Unknown POST request: get_status"), std::string::npos);
    EXPECT_NE(log.find("|error|processGetRequest: Unknown GET request: add_manual_log_entry"), std::string::npos);
    EXPECT_NE(log.find("|info|Received set_debug_values with a=1&b=2"), std::string::npos);
}

TEST_F(WebApi, ReadOnlyInformationThroughTheHostLayer) {
    std::filesystem::create_directories(dir.file("hostplatform"));
    writeFile(dir.file("hostplatform/parameters.conf"),
              "root.Brand.ProdFullName=Test Camera Q1\n"
              "root.Properties.System.SerialNumber=ACCC8E000001\n"
              "root.Properties.System.Soc=Axis Artpec-8\n"
              "root.Properties.Firmware.Version=11.2.3\n"
              "root.Properties.System.Architecture=aarch64\n"
              "root.ImageSource.I0.Sensor.AspectRatio=16:9\n"
              "root.Image.I0.Appearance.Rotation=180\n");
    writeFile(dir.file("hostplatform/channels.conf"), "1: 1920x1080 800x450\n2: 640x360\n");
    writeFile(dir.file("package.conf"),
              "PACKAGENAME=\"Velmor Kinetra\"\nAPPMAJORVERSION=\"1\"\nAPPMINORVERSION=\"4\"\nAPPMICROVERSION=\"2\"\n");
    // Points the host layer at the files written above. axParameterHostReset makes it read them
    // again.
    setenv("HOST_PLATFORM_DIR", dir.file("hostplatform").c_str(), 1);
    axParameterHostReset();
    // The analysis stream's 800 450 is what the third line reports.
    g_videoStreamSource = std::make_unique<Velmor::AxisVideoStreamSource>(Velmor::Resolution(800, 450));

    Kinetra::ReadOnlyConfig info;
    EXPECT_EQ(linesOf(info.serialize()), (std::vector<std::string>{
                                             "Velmor Kinetra (BETA)",
                                             "1.4.2",
                                             "800 450",
                                             "3 640 360 800 450 1920 1080 ",
                                             Velmor::getHaldenVersion(),
                                             "1.0.0",
                                             "Test Camera Q1",
                                             "ACCC8E000001",
                                             "ARTPEC-8",
                                             "11.2.3",
                                             "aarch64",
                                             "16:9",
                                             "180",
                                         }));
    // The API serves the same 13 lines.
    EXPECT_EQ(linesOf(get("get_read_only_config")).size(), 13u);
    // The globals are cleared so later tests see no host setup.
    g_videoStreamSource.reset();
    unsetenv("HOST_PLATFORM_DIR");
}

// ---- A real web server in front of the socket -------------------------------------------------------

int freeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero-initialised address leaves port 0, so bind lets the kernel pick a free port, which
    // getsockname then reports.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Runs a program and returns its standard output.
std::string runProgram(std::vector<std::string> args) {
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<char*> argv;
    // The pointers point into args, which is a by-value copy that lives until execv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout goes into the pipe. _exit(127) is reached only when execv fails.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its copy of the write end, so readToEnd sees end-of-file once the child
    // exits.
    close(out[1]);
    const std::string text = readToEnd(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// lighttpd on loopback forwarding /local/<app>/ to the application's socket.
class WebServer {
public:
    WebServer(const TempDir& dir, const std::string& socketPath) : _port(freeLoopbackPort()) {
        std::filesystem::create_directories(dir.file("www"));
        const std::string conf = dir.file("lighttpd.conf");
        // lighttpd forwards /local/kinetra/ to the socket. "check-local" disabled lets requests
        // through without a matching file under the document root.
        writeFile(conf, "server.document-root = \"" + dir.file("www") + "\"\n"
                        "server.bind = \"127.0.0.1\"\n"
                        "server.port = " + std::to_string(_port) + "\n"
                        "server.errorlog = \"" + dir.file("lighttpd.log") + "\"\n"
                        "server.modules = (\"mod_fastcgi\")\n"
                        "fastcgi.server = ( \"/local/kinetra/\" => (( \"socket\" => \"" + socketPath +
                        "\", \"check-local\" => \"disable\" )) )\n");
        _pid = fork();
        if (_pid == 0) {
            // -D keeps lighttpd in the foreground, so _pid is the server itself and the
            // destructor's SIGTERM stops it.
            execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls up to 100 times at 50 ms intervals, at most 5 s, while curl reports "000", which
        // it prints when no response arrived.
        for (int i = 0; i < 100 && curl({"-o", "/dev/null", url("")}) == "000"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~WebServer() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }

    std::string url(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(_port) + "/local/kinetra/api" + query;
    }
    static std::string curl(std::vector<std::string> args) {
        // -s silences progress output, and -w "%{http_code}" appends the status code to the body,
        // so replies end in "200".
        args.insert(args.begin(), {"/usr/bin/curl", "-s", "-w", "%{http_code}"});
        return runProgram(args);
    }
    std::string get(const std::string& action) const { return curl({url("?action=" + action)}); }
    std::string post(const std::string& action, const std::string& text) const {
        // --data-binary sends the text with its newlines intact.
        return curl({"--data-binary", text, "-H", "Content-Type: text/plain", url("?action=" + action)});
    }

private:
    int _port;
    pid_t _pid = -1;
};

TEST_F(WebApi, ServedThroughARealWebServer) {
    g_AppConfig.initialize();
    WebServer web(dir, Velmor::FastCGIServer::socketPath(appName));

    EXPECT_EQ(web.get("get_config"), kDefaultConfig + "200");
    EXPECT_EQ(web.post("set_config", kChangedConfig), "Config updated.200");
    EXPECT_EQ(web.get("get_config"), kChangedConfig + "200");
    EXPECT_EQ(configFile(), kChangedConfig);
    // Even a refused text is answered with HTTP 200; only the body reports the refusal.
    EXPECT_EQ(web.post("set_config", "3\n"), "Config not updated.200");

    EXPECT_EQ(web.get("clear_logfile"), "Log file cleared.200");
    EXPECT_EQ(web.post("add_manual_log_entry", "warning|door open"), "Manual log entry added.200");
    const std::string log = web.get("get_logfile_as_serialized_text");
    const std::vector<std::string> records = linesOf(log);
    // The clearing drops its own line: the entry request, the entry, the read request, then the code.
    ASSERT_EQ(records.size(), 4u) << log;
    EXPECT_EQ(records[1].substr(19), "|velmor_kinetra|warning|door open");
    // The fourth "line" is curl's status code.
    EXPECT_EQ(records[3], "200");
}

// ---- The program itself -----------------------------------------------------------------------------

TEST(WebApiProgram, ServesItsSocketFromStartUpToACleanStop) {
    // The program's own socket, named from g_app_name.
    const std::string socketPath = Velmor::FastCGIServer::socketPath(g_app_name);
    ProgramRun run;
    run.start();
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The configuration file appearing marks that initialization is done. Requests are then
        // retried until one gets an answer, for about 10 s at most.
        if (!std::filesystem::exists(run.dir().file("localdata/Kinetra.conf"))) continue;
        reply = callFastCGI(socketPath, {"GET", "/local/velmor_kinetra/api?action=get_config", "", "auto"});
        if (!reply.empty()) break;
    }
    EXPECT_EQ(reply, fastCGIHeader() + kDefaultConfig);
    EXPECT_EQ(readFile(run.dir().file("localdata/Kinetra.conf")), kDefaultConfig);

    // Requests keep coming while the program stops.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // A second thread keeps sending requests until stop is set, so requests are still arriving
    // while the program shuts down.
    auto client = std::async(std::launch::async, [&] {
        while (!stop) {
            if (!callFastCGI(socketPath, {"GET", "/?action=get_read_only_config", "", "auto"}).empty()) ++answered;
        }
    });
    // SIGTERM is sent only after the first answer, or after 60 s, so the shutdown overlaps with
    // requests in flight.
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answered == 0 && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(answered, 0) << "the client was never answered";
    const int status = run.signalAndWait(SIGTERM);
    // The client is stopped only after the program has ended. get waits for the thread and
    // rethrows anything it threw.
    stop = true;
    client.get();
    ASSERT_NE(status, -1) << "the program did not stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> lines = run.logLines();
    auto has = [&](const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("|info|main: Config initialized"));
    EXPECT_TRUE(has("|info|main: Starting FastCGI Server in main"));
    EXPECT_TRUE(has("|info|main: FastCGI Server started in main"));
    // The server loop logged its exit, so the stop went through the server's own shutdown.
    EXPECT_TRUE(has("run: Exiting FastCGI server run loop"));
}

}  // namespace
