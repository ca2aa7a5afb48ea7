// Whole passes over the host scene: the people the host camera shows keep their ids from pass to pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "App.h"
#include "HostScene.h"
#include "LarodTestSupport.h"
#include "ProgramRun.h"
#include "appMain.h"
#include "host/vdostream_host.h"

using namespace Velmor;

namespace {

// Alice walks off to the left; Ray stands with his arms up and leaves; Sam lies on the floor in front of
// him; Lee steps in where Ray stood once Ray has been forgotten. Boxes never touch.
const char* const kScene =
    "person alice\n0 -1.2 2.2 walk\n10 -1.8 2.2 walk\n"
    "person ray\n0 1.6 2.7 arms_up\n0.9 1.6 2.7 leave\n"
    "person sam\n0 0.6 1.9 lie\n"
    "person lee\n2.4 1.6 2.7 stand\n";

class ScenePasses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        run.writeFile("hostplatform/scene.txt", kScene);
        ASSERT_EQ(chdir(run.dir().path().c_str()), 0);
        setenv("HOST_PLATFORM_DIR", run.hostDir().c_str(), 1);
        vdoHostReset();
        std::string why;
        ASSERT_TRUE(hostscene::parseScene(kScene, scene, why)) << why;
        init_ai();
    }
    void TearDown() override {
        vdoHostReset();
        unsetenv("HOST_PLATFORM_DIR");
        ASSERT_EQ(chdir(previous), 0);
    }

    // The finding whose box holds the person's feet.
    const Kinetra::Finding* findingOf(const hostscene::PersonState& state) {
        double u = 0, v = 0;
        if (!hostscene::project(scene.camera, hostscene::Vec3{state.x, state.y, 0}, u, v)) return nullptr;
        const Kinetra::Finding* found = nullptr;
        for (const Kinetra::FindingsHistory& history : g_FindingsManager) {
            const Kinetra::Finding& f = history.getLatestFinding();
            if (f.detect.fallenPeopleDetection.boundingBox.contains(FPoint(static_cast<float>(u), static_cast<float>(v)))) {
                EXPECT_EQ(found, nullptr) << "two boxes hold one person's feet";
                found = &f;
            }
        }
        return found;
    }

    ProgramRun run;
    hostscene::Scene scene;
    char previous[4096] = {};
};

TEST_F(ScenePasses, PeopleKeepTheirIdsAndLeaversAreForgotten) {
    std::map<std::string, int> ids;
    int rayLastSeen = -1;
    for (int pass = 0; pass <= 16; ++pass) {
        const double t = 0.2 * pass;
        vdoHostSetSceneTime(t);
        runAnalysisPipeline();
        int reported = 0;
        for (const Kinetra::FindingsHistory& history : g_FindingsManager) {
            EXPECT_EQ(history.getLatestFinding().id, history.getFinding(0).id);
            ++reported;
        }
        int present = 0;
        for (const hostscene::Person& person : scene.people) {
            const hostscene::PersonState state = hostscene::personAt(person, t);
            if (!state.present) continue;
            ++present;
            const Kinetra::Finding* f = findingOf(state);
            ASSERT_NE(f, nullptr) << person.name << " at " << t << " s";
            const auto known = ids.emplace(person.name, f->id);
            EXPECT_EQ(f->id, known.first->second) << person.name << " at " << t << " s";
            if (person.name == "ray") rayLastSeen = pass;
            if (person.name == "sam") {
                EXPECT_EQ(f->detect.fallenPeopleDetection.classID, 1);
                EXPECT_EQ(f->getInstantaneousSelectedActionAsEnum(0.5f), Velmor::Kinetra::LyingDown);
            } else if (person.name == "alice") {
                EXPECT_TRUE(f->detect.hasPose) << t;
            }
        }
        // Ray is still reported for five passes after he left, and forgotten on the sixth.
        const int rayMisses = pass - rayLastSeen;
        EXPECT_EQ(reported, present + (rayMisses >= 1 && rayMisses <= 5 ? 1 : 0)) << t << " s";
    }
    ASSERT_EQ(ids.size(), 4u);
    // The first pass numbers the three people in view 0 to 2; Lee, who came later, is a new person.
    EXPECT_EQ(ids["alice"] + ids["ray"] + ids["sam"], 0 + 1 + 2);
    EXPECT_EQ(ids["lee"], 3);
    // Alice's history is full and holds one finding per pass. The recogniser ran for her alone, in the
    // three passes since her fifteenth finding; Lee's history is too short and Sam lies down.
    for (const Kinetra::FindingsHistory& history : g_FindingsManager) {
        if (history.getLatestFinding().id == ids["alice"]) {
            EXPECT_EQ(history.size(), 15);
        }
    }
    EXPECT_EQ(larodCallLines({"larodRunJob pose_action.tflite"}).size(), 3u);
}

}  // namespace
