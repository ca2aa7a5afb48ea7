/*
 * Tests one person's history of findings: it holds the latest fifteen of a single ID, rejects any
 * other ID and hands back an unchangeable default finding for any index it does not hold. Adding a
 * finding turns its pose into twelve normalised points, or into missing points when there is no
 * pose or an implausible one. Once fifteen findings are held, each new one carries the mean action
 * probabilities of the last eight; updateActionRecords then records the action whose mean is
 * strictly above g_aiThreshold, and arm positions are recorded only after five findings agree. The
 * last test checks that a finding's world location comes from the global 3D model only after that
 * model is calibrated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>

#include "App.h"
#include "CapturingLogger.h"
#include "TempDir.h"
#include "appMain.h"

using namespace Velmor;
using Action = Velmor::Kinetra;
using Part = BodypixBodyPart;

namespace {

// A back view (no nose): shoulders at y 100, hips at 150, ankles at 200, both elbows out to the sides.
Kinetra::Detection personWithWrists(IPoint leftWrist, IPoint rightWrist,
                                    std::initializer_list<std::pair<Part, float>> scores = {}) {
    // Every point starts at score 0.9; the scores list then changes single parts.
    Keypoints keypoints;
    const std::pair<Part, IPoint> points[] = {
        {Part::LeftShoulder, {90, 100}}, {Part::RightShoulder, {110, 100}}, {Part::LeftElbow, {86, 125}},
        {Part::RightElbow, {114, 125}},  {Part::LeftWrist, leftWrist},      {Part::RightWrist, rightWrist},
        {Part::LeftHip, {92, 150}},      {Part::RightHip, {108, 150}},      {Part::LeftKnee, {92, 175}},
        {Part::RightKnee, {108, 175}},   {Part::LeftAnkle, {92, 200}},      {Part::RightAnkle, {108, 200}},
    };
    for (const auto& [part, point] : points) keypoints.add(Keypoint(point, part, 0.9f));
    for (const auto& [part, score] : scores) {
        // Adding a keypoint for a part already present replaces it, so the changed copy overrides
        // the 0.9 score.
        Keypoint changed = keypoints.get(part);
        changed.score = score;
        keypoints.add(changed);
    }
    Kinetra::Detection d;
    d.hasPose = true;
    d.poseDetection.skeleton = Skeleton<Part>(keypoints);
    // The bounding box spans x 80 to 120 and y 90 to 210, enclosing every keypoint.
    d.fallenPeopleDetection.boundingBox = FRectangle(80, 90, 40, 120);
    return d;
}

// The wrists at y 60 are above the shoulders (y 100); DOWN_RIGHT at y 160 is below the hips (y
// 150).
const IPoint UP_LEFT(85, 60), UP_RIGHT(112, 60), DOWN_RIGHT(112, 160);

// A default detection has no pose, so such a finding yields only missing points.
Kinetra::Finding findingOf(int id, const Kinetra::Detection& d = Kinetra::Detection()) {
    Kinetra::Finding f;
    f.id = id;
    f.detect = d;
    return f;
}

// Actions that are not listed stay absent from the probabilities rather than set to zero.
Kinetra::ActionProbs probs(std::initializer_list<std::pair<Action, float>> values) {
    Kinetra::ActionProbs p;
    for (const auto& [action, value] : values) p[action] = value;
    return p;
}

TEST(FindingsHistory, KeepsTheLatestFifteenOfOnePerson) {
    TempDir dir;
    CapturingLogger logger(dir.file("log"));
    Kinetra::FindingsHistory history;
    for (int i = 0; i < 16; ++i) {
        Kinetra::Finding f = findingOf(3);
        f.seconds = i;
        EXPECT_TRUE(history.add(f));
    }
    EXPECT_EQ(history.size(), 15);
    // The sixteenth add drops the oldest finding (seconds 0): index 0 is the oldest held, and the
    // latest is the last added.
    EXPECT_EQ(history.getFinding(0).seconds, 1);
    EXPECT_EQ(history.getLatestFinding().seconds, 15);

    Kinetra::Finding other = findingOf(4);
    // A different ID is refused and logged, and the fifteen held findings stay as they are.
    EXPECT_FALSE(history.add(other));
    EXPECT_EQ(history.size(), 15);
    EXPECT_EQ(logger.errors(), std::vector<std::string>{"add: FindingsHistory::add: Finding id (4) does not match the "
                                                        "id (3) of the first finding in the history."});
}

TEST(FindingsHistory, DefaultFindingCannotBeChangedThroughTheHistory) {
    Kinetra::FindingsHistory history;
    // An empty history returns a default finding with ID -1; writes to it do not stick.
    history.getLatestFinding().id = 42;
    history.getFinding(3).hasNormalizedKeypoints = true;
    EXPECT_EQ(history.getLatestFinding().id, -1);
    EXPECT_FALSE(history.getFinding(3).hasNormalizedKeypoints);

    Kinetra::Finding f = findingOf(7);
    history.add(f);
    // With one finding held, -1, 1 and 100 are all out of range, and both the const and the
    // non-const getFinding return the default.
    for (int bad : {-1, 1, 100}) {
        history.getFinding(bad).id = 99;
        EXPECT_EQ(history.getFinding(bad).id, -1) << bad;
        EXPECT_EQ(static_cast<const Kinetra::FindingsHistory&>(history).getFinding(bad).id, -1) << bad;
    }
    EXPECT_EQ(history.getFinding(0).id, 7);
}

TEST(FindingsHistory, SliceHoldsTwelveNormalisedPointsOrMissingOnes) {
    const FPoint missing(-100, -100);
    Kinetra::FindingsHistory history;

    // A score of exactly 0.1 is used, one below it is missing.
    Kinetra::Finding f = findingOf(1, personWithWrists(UP_LEFT, DOWN_RIGHT, {{Part::LeftKnee, 0.1f}, {Part::RightKnee, 0.09f}}));
    ASSERT_TRUE(history.add(f));
    const Kinetra::Finding& posed = history.getLatestFinding();
    ASSERT_TRUE(posed.hasNormalizedKeypoints);
    EXPECT_FALSE(posed.isMonster);
    ASSERT_EQ(posed.poseRecognizerSlice.size(), 12u);
    // Centre (100, 150), size 100 (shoulder midpoint to ankle midpoint).
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[0].x, -0.1f);   // left shoulder
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[0].y, -0.5f);
    // The knee at score 0.1 is kept: (92 - 100) / 100 = -0.08 and (175 - 150) / 100 = 0.25.
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[8].x, -0.08f);  // left knee at 0.1
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[8].y, 0.25f);
    // The knee at 0.09 is below the cut-off, so its slot holds the missing point (-100, -100).
    EXPECT_EQ(posed.poseRecognizerSlice[9].x, missing.x);     // right knee below 0.1
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[11].x, 0.08f);  // right ankle
    EXPECT_FLOAT_EQ(posed.poseRecognizerSlice[11].y, 0.5f);

    // No pose, and a pose that is normalised but implausible (head below the hips): all points missing.
    Kinetra::Detection monster = personWithWrists(UP_LEFT, DOWN_RIGHT);
    Keypoints keypoints = monster.poseDetection.skeleton.keypoints();
    // A nose at y 180 puts the head below the hips at y 150, which marks the pose as implausible.
    keypoints.add(Keypoint(IPoint(100, 180), Part::Nose, 0.9f));
    monster.poseDetection.skeleton = Skeleton<Part>(keypoints);
    for (const Kinetra::Detection& d : {Kinetra::Detection(), monster}) {
        Kinetra::Finding g = findingOf(1, d);
        ASSERT_TRUE(history.add(g));
        const Kinetra::Finding& latest = history.getLatestFinding();
        EXPECT_EQ(latest.hasNormalizedKeypoints, d.hasPose);
        // No pose leaves both flags false; the implausible pose is normalised yet flagged, and
        // both give twelve missing points.
        EXPECT_EQ(latest.isMonster, d.hasPose);
        ASSERT_EQ(latest.poseRecognizerSlice.size(), 12u);
        for (const FPoint& p : latest.poseRecognizerSlice) EXPECT_TRUE(p.x == missing.x && p.y == missing.y);
    }
}

class History : public ::testing::Test {
protected:
    // Restores the default threshold that the record test lowers to 0.4.
    void TearDown() override { g_aiThreshold = 0.5f; }

    // Adds one finding and stores its probabilities, as a pass does.
    void pass(const Kinetra::ActionProbs& p, const Kinetra::Detection& d = Kinetra::Detection()) {
        Kinetra::Finding f = findingOf(5, d);
        ASSERT_TRUE(history.add(f));
        history.setActionProbs(p);
    }

    Kinetra::FindingsHistory history;
};

TEST_F(History, AveragedProbabilitiesOfTheLastEightOnceFull) {
    for (int i = 0; i < 7; ++i) pass(probs({{Action::Standing, 1}, {Action::Sitting, 1}}));
    const float standing[] = {1, 1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        // One finding of the eight also holds Running.
        pass(i == 7 ? probs({{Action::Standing, standing[i]}, {Action::Running, 0.8f}})
                    : probs({{Action::Standing, standing[i]}}));
        const Kinetra::Finding& latest = history.getLatestFinding();
        // The averages stay empty until the fifteenth finding (i = 7) fills the history.
        EXPECT_EQ(latest.averageActionProbs.begin() == latest.averageActionProbs.end(), i < 7) << i;
    }
    std::map<Action, float> average(history.getLatestFinding().averageActionProbs.begin(),
                                    history.getLatestFinding().averageActionProbs.end());
    // Over the last eight, Standing is 4 / 8 = 0.5 and Running 0.8 / 8 = 0.1; Sitting, held only
    // by older findings, has no entry.
    EXPECT_EQ(average, (std::map<Action, float>{{Action::Running, 0.1f}, {Action::Standing, 0.5f}}));
}

TEST_F(History, RecordedActionNeedsItsMeanStrictlyAboveTheThreshold) {
    for (int i = 0; i < 14; ++i) pass(probs({{Action::Standing, 1}}));
    history.updateActionRecords();
    // Fourteen findings have no averages yet, so no action is recorded.
    EXPECT_EQ(history._actionRecords._action, Action::Unknown);

    pass(probs({{Action::Standing, 1}}));
    history.updateActionRecords();
    EXPECT_EQ(history._actionRecords._action, Action::Standing);
    const TimePoint since = history._actionRecords._actionTimePoint;
    pass(probs({{Action::Standing, 1}}));
    history.updateActionRecords();
    EXPECT_EQ(history._actionRecords._actionTimePoint, since) << "an unchanged action keeps its start";

    for (int i = 0; i < 3; ++i) pass(probs({{Action::Standing, 0}}));
    history.updateActionRecords();
    // The last eight are now five ones and three zeros, a mean of 0.625, still above 0.5.
    EXPECT_EQ(history._actionRecords._action, Action::Standing);
    EXPECT_EQ(history._actionRecords._actionTimePoint, since);
    // Standing 1, 1, 1, 1, 0, 0, 0, 0 over the last eight: a mean of exactly 0.5 is not enough.
    pass(probs({{Action::Standing, 0}, {Action::Walking, 1}}));
    EXPECT_FLOAT_EQ(history.getLatestFinding().averageActionProbs[Action::Standing], 0.5f);
    history.updateActionRecords();
    EXPECT_EQ(history._actionRecords._action, Action::Unknown);
    // Falling back to Unknown is a change of action, so the time point is taken again.
    EXPECT_GE(history._actionRecords._actionTimePoint, since);

    g_aiThreshold = 0.4f;
    history.updateActionRecords();
    // With the threshold at 0.4, the same mean of 0.5 now qualifies.
    EXPECT_EQ(history._actionRecords._action, Action::Standing);
}

TEST_F(History, ArmPositionsNeedFiveAgreeingFindings) {
    for (int i = 0; i < 4; ++i) pass({}, personWithWrists(UP_LEFT, DOWN_RIGHT));
    // Four agreeing findings are not enough, so both arms stay Unknown.
    EXPECT_EQ(history.getUnanimousLeftArmPosition(), ArmPosition::Unknown);
    EXPECT_EQ(history.getUnanimousRightArmPosition(), ArmPosition::Unknown);

    pass({}, personWithWrists(UP_LEFT, UP_RIGHT));
    EXPECT_EQ(history.getUnanimousLeftArmPosition(), ArmPosition::Up);
    // The fifth finding makes five with the left wrist up, while the right wrist has just changed,
    // so only the left arm agrees.
    EXPECT_EQ(history.getUnanimousRightArmPosition(), ArmPosition::Unknown);

    // The right arm's record is ignored: it keeps Unknown; the shared time restarts with the left arm.
    const TimePoint before = history._armPositionRecords._armPositionTimePoint;
    history.updateArmPositionRecords(false, true);
    EXPECT_EQ(history._armPositionRecords._leftArmPosition, ArmPosition::Up);
    EXPECT_EQ(history._armPositionRecords._rightArmPosition, ArmPosition::Unknown);
    EXPECT_GE(history._armPositionRecords._armPositionTimePoint, before);

    for (int i = 0; i < 5; ++i) pass({}, personWithWrists(UP_LEFT, DOWN_RIGHT));
    // Five findings with the right wrist down now agree on Down for the right arm.
    EXPECT_EQ(history.getUnanimousRightArmPosition(), ArmPosition::Down);
    history.updateArmPositionRecords(false, false);
    EXPECT_EQ(history._armPositionRecords._rightArmPosition, ArmPosition::Down);

    // A finding without a pose breaks the agreement.
    pass({});
    // The finding without a pose is one of the last five, so the left arm loses its agreement.
    EXPECT_EQ(history.getUnanimousLeftArmPosition(), ArmPosition::Unknown);
}

// The feet (bottom centre of the box) of a person standing on the ground at (X, Y), as a camera 3.75 m high,
// tilted 41 degrees, focal length 700 px sees them (x to the image's right).
FPoint projectGround(double X, double Y, double Z = 0.0) {
    // A pinhole camera at the principal point (400, 225) of an 800x450 image; vz is the point's
    // height relative to the camera.
    const double a = 41.0 * M_PI / 180.0;
    const double vz = Z - 3.75;
    const double down = -std::sin(a) * Y - std::cos(a) * vz;
    const double forward = std::cos(a) * Y - std::sin(a) * vz;
    return FPoint(static_cast<float>(700.0 * X / forward + 400.0), static_cast<float>(700.0 * down / forward + 225.0));
}

TEST(WorldLocation, FeetPointOnTheGroundOnceCalibrated) {
    g_3D.setDimensions(800, 450);
    // Starting the homography process clears any calibration, so the location below is computed
    // uncalibrated.
    g_3D.beginHomographyProcess();
    Kinetra::Finding f;
    const FPoint feet = projectGround(1.0, 4.0);
    f.detect.fallenPeopleDetection.boundingBox = FRectangle(feet.x - 20.0f, feet.y - 120.0f, 40.0f, 120.0f);
    f.worldLocation = FPoint(5, 5);
    f.updateWorldLocation();
    // Uncalibrated, the location is set to (0, 0), overwriting the (5, 5) placed beforehand.
    EXPECT_EQ(f.worldLocation.x, 0.0f);
    EXPECT_EQ(f.worldLocation.y, 0.0f);

    for (double X : {-3.0, -1.0, 0.0, 1.0, 3.0, -1.5, 1.5}) {
        const double Y = 3.0 + std::fabs(X);
        // Each observation pairs a point 1.38 m above the ground with the ground point below it,
        // at depth 3 + |X|, for seven spots across the view.
        g_3D.addCalibrationObservation(HeightObservation{projectGround(X, Y, 1.38), projectGround(X, Y)});
    }
    ASSERT_TRUE(g_3D.isCalibrated());
    f.updateWorldLocation();
    EXPECT_NEAR(f.worldLocation.x, 1.0f, 0.01f);
    // The feet at (1, 4) are recovered to within 0.01 m once calibrated.
    EXPECT_NEAR(f.worldLocation.y, 4.0f, 0.01f);
    // Clears the calibration again, since g_3D is shared with other tests.
    g_3D.beginHomographyProcess();
}

}  // namespace
