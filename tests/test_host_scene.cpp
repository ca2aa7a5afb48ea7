// The host scene: script reading, the camera model, and the host models finding in the pixels what the
// script put there, through the library's own streams, detectors and patch cutting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "AxisVideoStreamSource.h"
#include "HostScene.h"
#include "LarodObjectDetector.h"
#include "LarodPoseDetector.h"
#include "LarodTestSupport.h"
#include "VideoStreamMapper.h"
#include "host/axparameter_host.h"
#include "host/vdostream_host.h"

using namespace Velmor;

namespace {

// A script has an optional camera line of name-value settings, person lines and indented step
// lines; anything after # is a comment.
TEST(SceneScript, ReadsCameraPeopleAndSteps) {
    hostscene::Scene scene;
    std::string why;
    ASSERT_TRUE(hostscene::parseScene("# a comment\ncamera 800x450 height 3.75 tilt 41 focal 500\n"
                                      "person ann   # first\n  0 -1 2.5 walk\n  4 1 2.5 sit\nperson bob\n 2 0 3 lie\n",
                                      scene, why))
        << why;
    // 3.75 is exact in binary, so exact comparison holds.
    EXPECT_EQ(scene.camera.heightM, 3.75);
    EXPECT_EQ(scene.camera.tiltDeg, 41);
    EXPECT_EQ(scene.camera.focalPx, 500);
    ASSERT_EQ(scene.people.size(), 2u);
    EXPECT_EQ(scene.people[0].name, "ann");
    ASSERT_EQ(scene.people[0].steps.size(), 2u);
    EXPECT_EQ(scene.people[0].steps[1].posture, hostscene::Posture::Sit);
    EXPECT_EQ(scene.people[1].steps[0].time, 2);

    // Line numbers count every line from 1, comments and person lines included; the last error has
    // none because it is found only after a later person line starts.
    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"0 1 2 walk\n", "scene line 1: a step before the first person line"},
        {"person a\n0 1 2 fly\n", "scene line 2: unknown posture 'fly'"},
        {"person a\n0 1 2\n", "scene line 2: a step is '<seconds> <x> <y> <posture>'"},
        {"person a\n1 0 2 walk\n1 1 2 walk\n", "scene line 3: steps must go forward in time"},
        {"person a\n0 x 2 walk\n", "scene line 2: time and place must be numbers"},
        {"camera tilt 95\n", "scene line 1: camera height, tilt (0 to 90) and focal length must be positive"},
        {"camera zoom 2\n", "scene line 1: unknown camera setting 'zoom'"},
        {"person a\nperson b\n0 0 2 walk\n", "person 'a' has no steps"},
    };
    // The same scene object is reused across failing parses; only the result and the reason are
    // checked.
    for (const auto& c : bad) {
        EXPECT_FALSE(hostscene::parseScene(c.text, scene, why)) << c.text;
        EXPECT_EQ(why, c.reason);
    }
}

TEST(SceneScript, PeopleMoveBetweenStepsAndLeave) {
    hostscene::Scene scene;
    std::string why;
    // Person a appears at 2 s walking from x = -1 to x = 1 by 6 s, stands, and leaves at 8 s.
    ASSERT_TRUE(hostscene::parseScene("person a\n2 -1 2 walk\n6 1 2 stand\n8 1 2 leave\n", scene, why)) << why;
    const hostscene::Person& a = scene.people[0];
    EXPECT_FALSE(hostscene::personAt(a, 1.9).present);
    const hostscene::PersonState walking = hostscene::personAt(a, 4);
    ASSERT_TRUE(walking.present);
    // At 4 s, halfway through the 2 to 6 s step, x = -1 + 2 * (4 - 2) / 4 = 0.
    EXPECT_DOUBLE_EQ(walking.x, 0);
    EXPECT_NEAR(walking.speedKmh, 1.8, 1e-9);  // 2 m in 4 s
    // The ankles stay on the floor around the person's place, the shoulders 1.38 m above it.
    const auto& j = walking.joints;
    EXPECT_NEAR((j[hostscene::LeftAnkle].x + j[hostscene::RightAnkle].x) / 2, 0, 1e-9);
    EXPECT_EQ(j[hostscene::LeftAnkle].z, 0);
    EXPECT_EQ(j[hostscene::LeftShoulder].z, 1.38);
    // After the last moving step the person keeps its place with speed 0 and that step's posture.
    EXPECT_EQ(hostscene::personAt(a, 7).speedKmh, 0);
    EXPECT_EQ(hostscene::personAt(a, 7).posture, hostscene::Posture::Stand);
    // From the leave step's time on the person is gone.
    EXPECT_FALSE(hostscene::personAt(a, 8).present);
}

TEST(SceneCamera, MatchesTheSelfCalibrationModel) {
    // Height 3.25 m, tilt 45 degrees, focal length 600: the principal point sees the floor 3.25 m ahead,
    // the pixel (100, 400) the point 1.78 m to the left and 1.78 m ahead.
    hostscene::Camera camera;
    double u = 0, v = 0;
    // The point is given as sideways, ahead, height in metres; the principal point (400, 225) is
    // the centre of an 800x450 frame.
    ASSERT_TRUE(hostscene::project(camera, {0, 3.25, 0}, u, v));
    EXPECT_NEAR(u, 400, 1e-6);
    EXPECT_NEAR(v, 225, 1e-6);
    ASSERT_TRUE(hostscene::project(camera, {-1.78, 1.78, 0}, u, v));
    // A tolerance of one pixel, because 1.78 m is a rounded distance.
    EXPECT_NEAR(u, 100, 1);
    EXPECT_NEAR(v, 400, 1);
    // A point behind the camera cannot be projected.
    EXPECT_FALSE(hostscene::project(camera, {0, -5, 0}, u, v));
}

// ---- The whole pixel path ----

const char* const kDetectorModel = "input u8 1 450 800 3\noutput f32 1 100 4\noutput f32 1 100\noutput f32 1 100\noutput f32 1\n";
// Each line declares a tensor by element type and shape; the detector's input, 450 by 800 with 3
// channels, matches the 800x450 stream.
const char* const kPoseModel = "input u8 1 353 481 3\noutput u8 1 23 31 17\noutput u8 1 23 31 34\noutput u8 1 23 31 64\n";

class ScenePixels : public ::testing::Test {
protected:
    void SetUp() override {
        axParameterHostReset();
        // Rotation 0 keeps the stream upright, so stream pixels equal the camera model's pixels.
        axParameterHostSetParameter("root.Image.I0.Appearance.Rotation", "0");
        vdoHostReset();
    }
    void TearDown() override {
        vdoHostReset();
        axParameterHostReset();
    }
    // Writes the script where the host stream reads it and sets the scene clock, so each frame
    // shows that moment.
    void play(const std::string& script, double seconds) {
        std::ofstream(host.dir().file("scene.txt")) << script;
        vdoHostSetSceneTime(seconds);
    }
    // Reference-frame pixel of a person's joint at that time.
    static IPoint where(const hostscene::PersonState& state, hostscene::Joint joint) {
        double u = 0, v = 0;
        hostscene::project(hostscene::Camera{}, state.joints[joint], u, v);
        // Rounded to the nearest pixel for comparison with detector output.
        return IPoint(static_cast<int>(std::lround(u)), static_cast<int>(std::lround(v)));
    }

    HostLarodScope host;
};

TEST_F(ScenePixels, DetectorAndPoseModelFindWhatTheFramesShow) {
    const std::string script =
        "person walker\n0 -1.2 2.2 walk\n10 1.2 2.2 walk\n"
        "person raiser\n0 1.6 2.7 arms_up\n"
        "person sleeper\n0 0.3 3.7 lie\n";
    // At 1.3 s the walker is at x = -1.2 + 2.4 * 1.3 / 10, about -0.89 m.
    const double t = 1.3;
    play(script, t);
    hostscene::Scene scene;
    std::string why;
    ASSERT_TRUE(hostscene::parseScene(script, scene, why));

    LarodObjectDetector detector(host.writeModel("detect_800_450.tflite", kDetectorModel));
    detector.initialize();
    PosenetPoseDetector poseDetector(host.writeModel("pose.tflite", kPoseModel), "");
    poseDetector.initialize();
    AxisVideoStreamSource stream(Resolution(800, 450));
    AxisVideoStreamSource hqStream(Resolution(1920, 1080));
    VideoStreamMapper mapper(stream, hqStream);
    ImageBufferFrameSource patchSource(poseDetector.getInputResolution());
    ASSERT_TRUE(stream.loadFrameFromCamera());
    ASSERT_TRUE(hqStream.loadFrameFromCamera());

    const std::vector<ObjectDetection> boxes = detector.detect(stream);
    // One box per person, the lying one included.
    ASSERT_EQ(boxes.size(), 3u);
    for (size_t p = 0; p < scene.people.size(); ++p) {
        const hostscene::PersonState state = hostscene::personAt(scene.people[p], t);
        const IPoint leftAnkle = where(state, hostscene::LeftAnkle);
        // The box that holds the person's left ankle holds every joint the script drew.
        const ObjectDetection* box = nullptr;
        for (const ObjectDetection& b : boxes)
            if (b.boundingBox.contains(FPoint(leftAnkle.x, leftAnkle.y))) box = &b;
        ASSERT_NE(box, nullptr) << scene.people[p].name;
        for (hostscene::Joint j : {hostscene::Nose, hostscene::RightWrist, hostscene::RightAnkle}) {
            const IPoint at = where(state, j);
            EXPECT_TRUE(box->boundingBox.contains(FPoint(at.x, at.y))) << scene.people[p].name << " joint " << j;
        }
        const bool lying = state.posture == hostscene::Posture::Lie;
        // Class 1 for a lying person, 0 otherwise; only upright people go on to the pose model.
        EXPECT_EQ(box->classID, lying ? 1 : 0) << scene.people[p].name;
        if (lying) continue;

        // The pass's own patch: the grown box, cut from the high-quality frame.
        const FRectangle& b = box->boundingBox;
        // The box is grown by 15 within the stream's resolution, as the pass does before cutting a
        // patch.
        const IRectangle grown = IRectangle(static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width),
                                            static_cast<int>(b.height))
                                     .getExpandedRectangle(15, stream.getResolution());
        const IRectangle patch = mapper.getContainingRectangle(grown, poseDetector.getInputResolution());
        // The patch is cut from the 1920x1080 frame at the grown box's mapped place.
        ASSERT_TRUE(patchSource.loadImagePatch(hqStream, mapper.map(grown), patch));
        const std::vector<PoseDetection> poses = poseDetector.detect(patchSource, patch);
        ASSERT_FALSE(poses.empty()) << scene.people[p].name;
        const PoseDetection* pose = &poses[0];
        for (const PoseDetection& candidate : poses)
            if (candidate.skeleton.getSkeletonSize() > pose->skeleton.getSkeletonSize()) pose = &candidate;
        EXPECT_GT(pose->confidence, 0.9f);
        // Maps the keypoints back into stream pixels so they compare with where().
        const Skeleton<BodypixBodyPart> skeleton = mapper.inverseMap(pose->skeleton);
        // Joints before LeftShoulder are not checked.
        for (int j = hostscene::LeftShoulder; j < hostscene::kJoints; ++j) {
            Keypoint found;
            ASSERT_TRUE(skeleton.getKeypoint(static_cast<BodypixBodyPart>(j), 0.5f, found))
                << scene.people[p].name << " joint " << j;
            const IPoint expected = where(state, static_cast<hostscene::Joint>(j));
            EXPECT_NEAR(found.point.x, expected.x, 3) << scene.people[p].name << " joint " << j;
            EXPECT_NEAR(found.point.y, expected.y, 3) << scene.people[p].name << " joint " << j;
        }
    }
}

TEST_F(ScenePixels, EmptySceneGivesNoBoxAndTheActionModelReadsTheBodyShape) {
    // The only person appears at 100 s, so the frame at 0 s is empty.
    play("person late\n100 0 2.5 stand\n", 0);
    LarodObjectDetector detector(host.writeModel("detect_800_450.tflite", kDetectorModel));
    detector.initialize();
    AxisVideoStreamSource stream(Resolution(800, 450));
    EXPECT_TRUE(detector.detect(stream).empty());

    // Newest slice of twelve normalised points (shoulders, elbows, wrists, hips, knees, ankles).
    auto slice = [](float kneeY) {
        // Twelve points as 24 x, y values; only the knee height changes between the two calls.
        return std::vector<float>{-0.2f, -0.5f, 0.2f, -0.5f, -0.25f, -0.2f, 0.25f, -0.2f, -0.25f, 0.1f, 0.25f, 0.1f,
                                  -0.1f, 0.0f,  0.1f,  0.0f, -0.1f,  kneeY, 0.1f,  kneeY, -0.1f, 0.8f, 0.1f, 0.8f};
    };
    // The expected class must win for every run value from 0 to 49.
    for (unsigned run = 0; run < 50; ++run) {
        float standing[8], sitting[8];
        hostscene::answerAction(slice(0.4f).data(), 1, 12, standing, run);
        hostscene::answerAction(slice(0.05f).data(), 1, 12, sitting, run);
        EXPECT_EQ(std::max_element(standing, standing + 8) - standing, 3);  // standing: the pass decides by speed
        // Knees near hip height, at 0.05 against 0.4, read as sitting, index 2.
        EXPECT_EQ(std::max_element(sitting, sitting + 8) - sitting, 2);
        for (float p : standing) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    }
}

TEST_F(ScenePixels, AFolderForTheSceneIsRefusedWhenTheStreamStartsAndFramesFlowOn) {
    const std::string path = host.dir().file("scene.txt");
    // A folder, not a file, at the scene path.
    std::filesystem::create_directories(path);
    // The refusal is written to stderr while the stream is constructed.
    testing::internal::CaptureStderr();
    AxisVideoStreamSource stream(Resolution(800, 450));
    const std::string atStart = testing::internal::GetCapturedStderr();
    EXPECT_NE(atStart.find("host scene " + path + " not played: it is a folder, not a file\n"), std::string::npos)
        << atStart;

    testing::internal::CaptureStderr();
    // Frames keep loading, and the refusal is not repeated.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.loadFrameFromCamera());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // said once
}

}  // namespace
