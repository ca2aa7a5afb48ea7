// The packaged program plays the sample scene, slowed down, with the sample scenario's configuration,
// as the run command does, and sends started and stopped events for what the scene shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ActionManager.h"
#include "AppEvents.h"
#include "FastCGI.h"
#include "FastCGIClient.h"
#include "HostScene.h"
#include "ProgramRun.h"
#include "appMain.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Titles of the events that the configuration's rules can raise.
std::set<std::string> titlesSwitchedOn(const std::string& config) {
    std::istringstream in(config);
    int version = 0, reserved = 0;
    float threshold = 0;
    Velmor::ActionManager rules;
    in >> version >> reserved >> threshold;
    EXPECT_TRUE(rules.deserialize(in) && !in.fail()) << config;
    std::set<std::string> titles;
    for (const Velmor::ActionItem& rule : rules)
        if (rule.isActive()) titles.insert(g_EventManager.getEventName(rule.getAction()));
    if (rules.getArmsAction().isActive) titles.insert(g_EventManager.getEventName(Velmor::Kinetra::ArmsPosition));
    return titles;
}

// The script with every step's time multiplied by the factor; places and postures stay.
std::string slowedDown(const std::string& sceneText, double factor) {
    std::istringstream lines(sceneText);
    std::string out;
    bool inPerson = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string code = line.substr(0, line.find('#'));
        std::istringstream words(code);
        std::string first;
        words >> first;
        if (first == "person") inPerson = true;
        if (first == "camera") inPerson = false;
        char* end = nullptr;
        const double seconds = std::strtod(first.c_str(), &end);
        if (inPerson && !first.empty() && end && *end == '\0') {
            std::string rest;
            std::getline(words, rest);
            std::ostringstream step;
            step << seconds * factor << rest;
            out += step.str() + "\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// Scene seconds at which the script's last step happens.
double lastStep(const std::string& sceneText) {
    hostscene::Scene scene;
    std::string why;
    EXPECT_TRUE(hostscene::parseScene(sceneText, scene, why)) << why;
    double last = 0;
    for (const hostscene::Person& person : scene.people)
        for (const hostscene::Step& step : person.steps) last = std::max(last, step.time);
    return last;
}

// Wall-clock milliseconds at which the scene's clock started, or 0 before the first frame.
long long sceneStart(const ProgramRun& run) {
    std::ifstream log(run.hostDir() + "/out/scene.log");
    long long start = 0;
    for (std::string word; log >> word >> start;) {
    }
    return start;
}

// Analysis passes the program has run: each runs the person detector once.
size_t passes(const ProgramRun& run) {
    std::ifstream file(run.hostDir() + "/out/larod_calls.log");
    size_t count = 0;
    for (std::string line; std::getline(file, line);) count += line == "larodRunJob detect_800_450.tflite";
    return count;
}

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Send {
    std::string title;
    bool active;
};

// The SEND records of the host event log, named by the titles of their declarations.
std::vector<Send> sentEvents(const std::string& eventLog) {
    std::map<int, std::string> titles;
    std::vector<Send> sends;
    std::istringstream lines(eventLog);
    for (std::string line; std::getline(lines, line);) {
        int id = 0;
        if (std::sscanf(line.c_str(), "DECLARE %d", &id) == 1) {
            // ...(nice "VELMOR Kinetra" "<title>")
            const size_t end = line.rfind("\")");
            const size_t start = line.rfind('"', end - 1);
            titles[id] = line.substr(start + 1, end - start - 1);
        } else if (std::sscanf(line.c_str(), "SEND %d", &id) == 1) {
            sends.push_back({titles[id], line.find(" active=true") != std::string::npos});
        }
    }
    return sends;
}

TEST(SampleScene, TheSampleConfigurationStartsAndStopsTheEventsOfWhatTheSceneShows) {
    const std::string config = readFile(SAMPLE_CONFIG);
    const std::set<std::string> switchedOn = titlesSwitchedOn(config);
    ASSERT_FALSE(switchedOn.empty());

    ProgramRun run;
    run.writeFile("localdata/Kinetra.conf", config);
    // The scene plays in real time while the program's passes come as fast as the machine allows: at a
    // third of the speed it plays three times as slowly, so that each behaviour lasts long enough for
    // the program's averaging and the rules' durations even where only a third of the passes fit in.
    const std::string slowed = slowedDown(readFile(run.hostDir() + "/scene.txt"), 3);
    run.writeFile("hostplatform/scene.txt", slowed);
    const double lastScriptStep = lastStep(slowed);
    run.start();

    // Once passes run, the program has taken over the socket this process bound and never serves.
    ASSERT_TRUE(run.waitForJobs("detect_800_450.tflite", 1));
    // It serves the sample as it would write it itself, so a round trip through the web API keeps it.
    EXPECT_EQ(callFastCGI(Velmor::FastCGIServer::socketPath(g_app_name), {"GET", "/?action=get_config", "", "auto"}),
              "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + config);

    // The events of the script's last step follow within seconds and a few passes of averaging: the run
    // goes on for 3 s of scene time and for 20 passes after it, however few passes a busy machine fits in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);  // only a hang
    size_t passesAtLastStep = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const long long start = sceneStart(run);
        const double sceneSeconds = start > 0 ? (wallMs() - start) / 1000.0 : 0;
        if (sceneSeconds < lastScriptStep) passesAtLastStep = passes(run);
        if (sceneSeconds > lastScriptStep + 3 && passes(run) >= passesAtLastStep + 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(sceneStart(run), 0) << "the scene never started";
    const std::string ran = std::to_string(passes(run)) + " passes in " +
                            std::to_string((wallMs() - sceneStart(run)) / 1000.0) + " s of scene\n";
    std::cout << ran;
    const int status = run.signalAndWait(SIGTERM, std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<Send> sends = sentEvents(readFile(run.hostDir() + "/out/events.log"));
    std::string shown;
    std::set<std::string> started, stopped;
    std::map<std::string, bool> on;
    for (const Send& s : sends) {
        shown += (s.active ? "started " : "stopped ") + s.title + "\n";
        EXPECT_NE(on[s.title], s.active) << s.title << " sent twice in a row as " << s.active;
        on[s.title] = s.active;
        (s.active ? started : stopped).insert(s.title);
    }
    for (const std::string& title : started) EXPECT_TRUE(switchedOn.count(title)) << title << " has no rule on";
    // Walking and running need ground speeds, which wait for the camera's self-calibration: it counts
    // passes, and on a busy machine fewer passes fit into the scene. What the rest shows does not wait.
    for (const char* title :
         {"VELMOR Standing Event", "VELMOR Sitting Event", "VELMOR Lying Down Event", "VELMOR Arms Position Event"}) {
        ASSERT_TRUE(switchedOn.count(title)) << title;
        EXPECT_TRUE(started.count(title)) << title << "\n" << ran << shown;
    }
    // Bob gets up and Alice lowers her arms before the scene ends.
    for (const char* title : {"VELMOR Lying Down Event", "VELMOR Arms Position Event"})
        EXPECT_TRUE(stopped.count(title)) << title << "\n" << ran << shown;
}

}  // namespace
