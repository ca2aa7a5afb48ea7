// The pass's helpers: pairing poses with boxes, moving poses between streams, and the corrections of
// the recogniser's answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <utility>

#include "App.h"
#include "ScratchWorkingDir.h"
#include "StreamMapper.h"
#include "TempDir.h"
#include "appMain.h"

using namespace Velmor;
using Action = Velmor::Kinetra;
using Part = BodypixBodyPart;

namespace {

// Builds a detection with the given box; the class defaults to 0, the only class that
// combineDetections pairs with a pose.
ObjectDetection box(float x, float y, float width, float height, int classID = 0) {
    ObjectDetection d;
    d.boundingBox = FRectangle(x, y, width, height);
    d.classID = classID;
    return d;
}

// A pose whose key-point box spans (x0, y0) to (x1, y1); its confidence tells poses apart.
PoseDetection poseSpanning(int x0, int y0, int x1, int y1, float confidence) {
    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(x0, y0), Part::Nose, 0.9f));
    keypoints.add(Keypoint(IPoint(x1, y1), Part::LeftAnkle, 0.9f));
    PoseDetection p;
    // The box is taken from the skeleton, so it spans exactly the two key points given.
    p.skeleton = Skeleton<Part>(keypoints);
    p.boundingBox = p.skeleton.getBoundingBox();
    p.confidence = confidence;
    return p;
}

// A box takes a pose whose centre lies inside it, borders included. When several centres qualify,
// the earlier pose in the list wins.
TEST(CombineDetections, PersonBoxesTakeTheFirstPoseCentredInside) {
    // Centres: (50, 50), (150, 50) and (100, 100), which lies on the border of both boxes below.
    const std::vector<PoseDetection> poses = {poseSpanning(40, 40, 60, 60, 0.1f), poseSpanning(140, 40, 160, 60, 0.2f),
                                              poseSpanning(90, 90, 110, 110, 0.3f)};
    // Each pose has its own confidence, so the expected confidence shows which pose a box got. It
    // is 0 where no pose is attached.
    struct Case {
        ObjectDetection box;
        bool hasPose;
        float confidence;
    } cases[] = {
        {box(0, 0, 100, 100), true, 0.1f},      // two centres inside: the first wins
        {box(100, 0, 100, 100), true, 0.2f},    // the same pose may serve several boxes
        {box(95, 95, 10, 10), true, 0.3f},      // border counts
        {box(300, 300, 50, 50), false, 0.0f},   // no centre inside
        {box(0, 0, 100, 100, 1), false, 0.0f},  // only class 0 gets a pose
        {box(0, 0, 100, 100, 2), false, 0.0f},
    };
    std::vector<ObjectDetection> boxes;
    for (const Case& c : cases) boxes.push_back(c.box);
    // The result holds one detection per box, in the boxes' order, so index i of the cases matches
    // index i of the result.
    const std::vector<Kinetra::Detection> detections = combineDetections(boxes, poses);
    ASSERT_EQ(detections.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        // The box and class pass through unchanged, whether or not a pose was found.
        EXPECT_EQ(detections[i].fallenPeopleDetection.classID, cases[i].box.classID) << i;
        EXPECT_EQ(detections[i].fallenPeopleDetection.boundingBox.x, cases[i].box.boundingBox.x) << i;
        EXPECT_EQ(detections[i].hasPose, cases[i].hasPose) << i;
        EXPECT_EQ(detections[i].poseDetection.confidence, cases[i].confidence) << i;
    }

    // The output argument starts with a confidence no test pose has, so a failed match can be seen
    // to leave it as it was.
    PoseDetection matched = poseSpanning(0, 0, 1, 1, 0.7f);
    EXPECT_FALSE(getMatchingPoseDetection(box(300, 300, 50, 50), poses, matched));
    EXPECT_EQ(matched.confidence, 0.7f) << "left untouched";
    // An empty pose list finds no match.
    EXPECT_FALSE(getMatchingPoseDetection(box(0, 0, 100, 100), {}, matched));
}

// The fixture gives each test its own working directory, so the log file read below is this test's
// own.
class RemapSkeletons : public ScratchWorkingDirTest {};

TEST_F(RemapSkeletons, EveryKeyPointThroughTheMapperAndTheBoxRebuilt) {
    // Twice the size, mirrored: x becomes 399 - 2x, so the box must come from the mapped points.
    const std::unique_ptr<StreamMapper> mapper = std::make_unique<StreamMapper>(100, 200, 200, 400, true);
    // A pose with no key points stays without a defined box after mapping.
    std::vector<PoseDetection> poses = {poseSpanning(10, 20, 50, 5, 0.4f), PoseDetection()};
    remapSkeletons(poses, mapper);
    const Keypoint& nose = poses[0].skeleton.keypoints().get(Part::Nose);
    EXPECT_EQ(nose.point.x, 379);
    EXPECT_EQ(nose.point.y, 40);
    // Only positions change: key-point scores and the pose confidence are kept.
    EXPECT_EQ(nose.score, 0.9f);
    EXPECT_EQ(poses[0].skeleton.keypoints().get(Part::LeftAnkle).point.x, 299);
    EXPECT_EQ(poses[0].boundingBox.x, 299);
    EXPECT_EQ(poses[0].boundingBox.y, 10);
    EXPECT_EQ(poses[0].boundingBox.width, 80);
    EXPECT_EQ(poses[0].boundingBox.height, 30);
    EXPECT_EQ(poses[0].confidence, 0.4f);
    EXPECT_TRUE(poses[1].boundingBox.isUndefined());

    std::vector<PoseDetection> untouched = {poseSpanning(10, 20, 50, 5, 0.4f)};
    // A null mapper leaves every point as it was and logs an error instead.
    remapSkeletons(untouched, std::unique_ptr<StreamMapper>());
    EXPECT_EQ(untouched[0].skeleton.keypoints().get(Part::Nose).point.x, 10);
    // The logger is flushed so that the file holds the error line before it is read.
    g_Logger.flush();
    std::ifstream log(dir.file("localdata/KinetraLog.txt"));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("|error|remapSkeletons: pPoseStreamMapper is null\n"), std::string::npos) << text;
}

// Starts from all eight classes at zero and sets only the listed ones, so any class left out is
// expected to read 0.
Kinetra::ActionProbs recognised(std::initializer_list<std::pair<Action, float>> values) {
    const float zeros[8] = {};
    Kinetra::ActionProbs p(zeros);
    for (const auto& [action, value] : values) p[action] = value;
    return p;
}

// Each case shows one correction. A lone person's aggression is cleared unless single aggressors
// are allowed. Low hand agitation (0.24) clears aggression even with two people. Once feet
// movement clears walking, the most probable class is checked: only if it is standing does the
// speed pick standing, walking or running, with walking starting at speed 1 (0.99 still gives
// standing).
TEST(RecognisedActions, CorrectionsInOrder) {
    struct Case {
        const char* what;
        Kinetra::ActionProbs probs;
        float hands, feet, speed;
        int people;
        bool allowSingle;
        std::vector<std::pair<Action, float>> expected;
    } cases[] = {
        {"lone aggressor", recognised({{Action::Aggression, 0.9f}, {Action::Sitting, 0.2f}}), 1, 1, 0, 1, false,
         {{Action::Aggression, 0}, {Action::Sitting, 0.2f}}},
        {"lone aggressor allowed", recognised({{Action::Aggression, 0.9f}}), 1, 1, 0, 1, true, {{Action::Aggression, 0.9f}}},
        {"two people", recognised({{Action::Aggression, 0.9f}}), 1, 1, 0, 2, false, {{Action::Aggression, 0.9f}}},
        {"calm hands", recognised({{Action::Aggression, 0.9f}}), 0.24f, 1, 0, 2, false, {{Action::Aggression, 0}}},
        {"walking fast", recognised({{Action::Walking, 0.7f}, {Action::Standing, 0.2f}}), 1, 0.2f, 6, 2, false,
         {{Action::Standing, 0}, {Action::Walking, 0}, {Action::Running, 1}}},
        {"walking slowly", recognised({{Action::Running, 0.7f}}), 1, 0.2f, 1, 2, false,
         {{Action::Standing, 0}, {Action::Walking, 1}, {Action::Running, 0}}},
        {"just below walking", recognised({{Action::Standing, 0.7f}}), 1, 0.2f, 0.99f, 2, false,
         {{Action::Standing, 1}, {Action::Walking, 0}, {Action::Running, 0}}},
        // Still feet clear walking first; sitting is then the most probable and the speed has no say.
        {"still feet", recognised({{Action::Walking, 0.7f}, {Action::Sitting, 0.2f}, {Action::Standing, 0.1f}}), 1,
         0.05f, 6, 2, false, {{Action::Walking, 0}, {Action::Running, 0}, {Action::Sitting, 0.2f}, {Action::Standing, 0.1f}}},
        {"still feet, standing next", recognised({{Action::Walking, 0.7f}, {Action::Standing, 0.2f}}), 1, 0.05f, 6, 2,
         false, {{Action::Standing, 0}, {Action::Walking, 0}, {Action::Running, 1}}},
        {"nothing above 0.1", recognised({{Action::Standing, 0.1f}}), 1, 1, 6, 2, false,
         {{Action::Standing, 0.1f}, {Action::Running, 0}}},
    };
    // The cases are taken by reference because adjustRecognizedActionProbs changes the
    // probabilities in place.
    for (Case& c : cases) {
        // Only the agitation and velocity fields are filled in; these are the finding's values the
        // corrections read.
        Kinetra::Finding f;
        f.handsAgitation = c.hands;
        f.feetAgitation = c.feet;
        f.averageVelocity = c.speed;
        adjustRecognizedActionProbs(c.probs, f, c.people, c.allowSingle);
        for (const auto& [action, value] : c.expected) EXPECT_EQ(c.probs[action], value) << c.what << " " << static_cast<int>(action);
    }
}

TEST(RecognisedActions, FixedSetsHoldAllEightClasses) {
    const Kinetra::ActionProbs lying = fixedActionProbs(Action::LyingDown);
    int n = 0;
    // Iterating the probabilities yields (action, value) pairs. Counting them confirms that all
    // eight classes are present, with only the chosen one at 1.
    for (const auto& [action, value] : lying) {
        EXPECT_EQ(value, action == Action::LyingDown ? 1.0f : 0.0f);
        ++n;
    }
    EXPECT_EQ(n, 8);
    // A set fixed on one action gives that action as the most probable at a 0.5 threshold.
    EXPECT_EQ(fixedActionProbs(Action::Standing).getMostProbableAction(0.5f), Action::Standing);
}

}  // namespace
