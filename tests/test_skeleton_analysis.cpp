/*
 * Exercises the skeleton analysis of Skeleton<BodypixBodyPart>: key point presence, size and
 * normalization, detection of implausible poses with their logged reasons, body attitude, arm
 * positions, and the repair passes chiropractor, dietician, neurologist and fixSkeleton. Poses are
 * written as tables of key points; Pose::with and without return altered copies, and only build
 * turns a table into a Skeleton, so the shared ANTERIOR and POSTERIOR tables stay fixed. After
 * each repair, expectEdgesMatchKeypoints checks that the skeleton's edges were rebuilt from the
 * moved key points. Many cases sit exactly on a boundary to pin whether a comparison is strict.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "PoseBase.h"
#include "SkeletonRepair.h"
#include "TempDir.h"

using namespace Velmor;
using BP = BodypixBodyPart;

namespace {

// One table entry: body part, integer pixel position and score.
struct KP {
    BP part;
    int x;
    int y;
    float score;
};

// A pose as a table of key points, changed case by case before the skeleton is built.
class Pose {
public:
    // Keyed by part, so a later entry for the same part replaces an earlier one.
    Pose(std::initializer_list<KP> keypoints)
    {
        for (const KP& kp : keypoints) _points[kp.part] = kp;
    }
    // Works on a copy, so the const base poses are never changed; each listed part is replaced or
    // added.
    Pose with(std::initializer_list<KP> keypoints) const
    {
        Pose copy = *this;
        for (const KP& kp : keypoints) copy._points[kp.part] = kp;
        return copy;
    }
    // Removing a part the pose lacks does nothing.
    Pose without(std::initializer_list<BP> parts) const
    {
        Pose copy = *this;
        for (BP part : parts) copy._points.erase(part);
        return copy;
    }
    // Key points are added in the map's order, ascending body part, each with its integer point
    // and score.
    Skeleton<BP> build() const
    {
        Keypoints keypoints;
        for (const auto& entry : _points) {
            const KP& kp = entry.second;
            keypoints.add(Keypoint(IPoint(kp.x, kp.y), kp.part, kp.score));
        }
        return Skeleton<BP>(keypoints);
    }

private:
    std::map<BP, KP> _points;
};

// Common score, above every threshold the cases use (0.1 and 0.15).
const float S = 0.9f;

// Facing the camera: the person's left side at the larger x. Size 220 (shoulders y 100 to ankles
// y 320), hip median (100, 200), shoulder distance 40, stomach line y 150.
const Pose ANTERIOR = {
    {BP::Nose, 100, 50, S},          {BP::RightShoulder, 80, 100, S}, {BP::LeftShoulder, 120, 100, S},
    {BP::RightElbow, 75, 150, S},    {BP::LeftElbow, 125, 150, S},    {BP::RightWrist, 70, 190, S},
    {BP::LeftWrist, 130, 190, S},    {BP::RightHip, 90, 200, S},      {BP::LeftHip, 110, 200, S},
    {BP::RightKnee, 90, 260, S},     {BP::LeftKnee, 110, 260, S},     {BP::RightAnkle, 90, 320, S},
    {BP::LeftAnkle, 110, 320, S},
};

// The same body seen from behind: left side at the smaller x, no face.
const Pose POSTERIOR = {
    {BP::LeftShoulder, 80, 100, S},  {BP::RightShoulder, 120, 100, S}, {BP::LeftElbow, 75, 150, S},
    {BP::RightElbow, 125, 150, S},   {BP::LeftWrist, 70, 190, S},      {BP::RightWrist, 130, 190, S},
    {BP::LeftHip, 90, 200, S},       {BP::RightHip, 110, 200, S},      {BP::LeftKnee, 90, 260, S},
    {BP::RightKnee, 110, 260, S},    {BP::LeftAnkle, 90, 320, S},      {BP::RightAnkle, 110, 320, S},
};

// Nose one pixel past the left shoulder's x of 120, which the attitude test reads as StageLeft.
const Pose STAGE_LEFT = ANTERIOR.with({{BP::Nose, 121, 50, S}});

// Declaration order builds the directory before the logger that writes into it.
class SkeletonMonster : public ::testing::Test {
protected:
    TempDir dir;
    CapturingLogger logger{dir.file("log.txt")};
};

IPoint pointOf(const Skeleton<BP>& skeleton, BP part)
{
    return skeleton.keypoints().get(part).point;
}

// The edge list must always be what the edge rule gives for the current key points.
void expectEdgesMatchKeypoints(const Skeleton<BP>& skeleton)
{
    // getEdges derives edges from the current key points. Comparing them with the skeleton's own
    // edges catches a repair that moves key points without rebuilding its edges.
    const Edges expected = getEdges(skeleton.keypoints());
    std::vector<Edge<BP>> actual(skeleton.begin(), skeleton.end());
    // ASSERT stops here on a size mismatch, so the loop never indexes past either list. The loop
    // compares only x and body parts.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].keypoint0.point.x, expected[i].keypoint0.point.x);
        EXPECT_EQ(actual[i].keypoint1.point.x, expected[i].keypoint1.point.x);
        EXPECT_EQ(actual[i].keypoint0.bodyPart, expected[i].keypoint0.bodyPart);
        EXPECT_EQ(actual[i].keypoint1.bodyPart, expected[i].keypoint1.bodyPart);
    }
}

}  // namespace

// hasKeypoint needs a score strictly above the threshold: 0.15 at threshold 0.15 is absent and
// 0.16 is present. A part never added is absent even at threshold 0.
TEST(SkeletonKeypoints, PresenceIsStrictlyAboveTheThreshold)
{
    const Skeleton<BP> skeleton =
        Pose({{BP::LeftShoulder, 10, 20, 0.15f}, {BP::RightShoulder, 30, 20, 0.16f}}).build();
    EXPECT_FALSE(skeleton.hasKeypoint(BP::LeftShoulder, 0.15f));
    EXPECT_TRUE(skeleton.hasKeypoint(BP::RightShoulder, 0.15f));
    EXPECT_FALSE(skeleton.hasKeypoint(BP::Nose, 0.0f));

    // A failed lookup returns false and leaves out untouched, so x stays -1.
    Keypoint out(IPoint(-1, -1), BP::Nose, 0.0f);
    EXPECT_FALSE(skeleton.getKeypoint(BP::LeftShoulder, 0.15f, out));
    EXPECT_EQ(out.point.x, -1);

    // Only one shoulder is present, so the superior point is that shoulder.
    FPoint superior;
    // The left shoulder at 0.15 does not count, so the superior point is the right shoulder's (30,
    // 20) rather than a midpoint.
    ASSERT_TRUE(skeleton.getHeadlessSuperior(superior));
    EXPECT_FLOAT_EQ(superior.x, 30.0f);
    EXPECT_FLOAT_EQ(superior.y, 20.0f);
}

// Unlike Skeleton::hasKeypoint, the float map accepts a score equal to the threshold: 0.1 passes
// at threshold 0.1 and fails at 0.11.
TEST(SkeletonKeypoints, FloatMapAcceptsAScoreEqualToTheThreshold)
{
    FKeypoints map;
    map.add(FKeypoint(FPoint(0.5f, -0.25f), BP::LeftWrist, 0.1f));
    FKeypoint out;
    EXPECT_TRUE(map.getKeypoint(BP::LeftWrist, 0.1f, out));
    EXPECT_FLOAT_EQ(out.point.x, 0.5f);
    EXPECT_FALSE(map.getKeypoint(BP::LeftWrist, 0.11f, out));
    EXPECT_FALSE(map.getKeypoint(BP::RightWrist, 0.0f, out));
}

// The size also depends on the arms: removing every wrist and elbow gives 0, though the
// shoulder-to-ankle distance is unchanged.
TEST(SkeletonSize, MeasuresShouldersToAnklesOrKnees)
{
    // Shoulder midpoint (100, 100) to ankle midpoint (100, 320).
    EXPECT_FLOAT_EQ(ANTERIOR.build().getSkeletonSize(), 220.0f);
    // Without ankles the knees (y 260) are the inferior point.
    EXPECT_FLOAT_EQ(ANTERIOR.without({BP::LeftAnkle, BP::RightAnkle}).build().getSkeletonSize(), 160.0f);
    // Without a wrist or elbow there is no size.
    EXPECT_FLOAT_EQ(
        ANTERIOR.without({BP::LeftWrist, BP::RightWrist, BP::LeftElbow, BP::RightElbow}).build().getSkeletonSize(),
        0.0f);
}

// Each key point becomes (p - hip median) / size. The eye at (111, 90) gives (11/220, -110/220),
// and the right ankle at (90, 320) gives (-10/220, 120/220).
TEST(SkeletonNormalize, MapsEveryKeypointRelativeToTheHipsAndScaledBySize)
{
    const Skeleton<BP> skeleton = ANTERIOR.with({{BP::LeftEye, 111, 90, 0.05f}}).build();
    FKeypoints out;
    ASSERT_TRUE(skeleton.normalize(out));

    // The 13 table points plus the eye make 14, so every key point is output whatever its score.
    int count = 0;
    for (const FKeypoint& kp : out) {
        (void)kp;
        ++count;
    }
    EXPECT_EQ(count, 14);
    // Centre (100, 200), size 220; a low score is kept and still transformed.
    const FKeypoint& eye = out.get(BP::LeftEye);
    EXPECT_EQ(eye.bodyPart, BP::LeftEye);
    EXPECT_FLOAT_EQ(eye.score, 0.05f);
    EXPECT_FLOAT_EQ(eye.point.x, 11.0f / 220.0f);
    EXPECT_FLOAT_EQ(eye.point.y, -110.0f / 220.0f);
    EXPECT_FLOAT_EQ(out.get(BP::RightAnkle).point.x, -10.0f / 220.0f);
    EXPECT_FLOAT_EQ(out.get(BP::RightAnkle).point.y, 120.0f / 220.0f);
}

// Normalizing needs both hips scored above 0.15 and a size above 0. On failure it returns false
// and leaves the caller's map as it was, shown by the nose kept at (7, 8).
TEST(SkeletonNormalize, FailsWithoutCentreOrSizeAndKeepsTheOldMap)
{
    const struct {
        const char* label;
        Pose pose;
    } cases[] = {
        {"no hips, though sized", ANTERIOR.without({BP::LeftHip, BP::RightHip})},
        {"one hip only", ANTERIOR.without({BP::RightHip})},
        {"hip score exactly 0.15", ANTERIOR.with({{BP::LeftHip, 110, 200, 0.15f}})},
        {"size 0 (no wrist or elbow)", ANTERIOR.without({BP::LeftWrist, BP::RightWrist, BP::LeftElbow,
                                                         BP::RightElbow})},
        {"size 0 (no shoulders)", ANTERIOR.without({BP::LeftShoulder, BP::RightShoulder})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FKeypoints out;
        out.add(FKeypoint(FPoint(7.0f, 8.0f), BP::Nose, 0.5f));
        EXPECT_FALSE(c.pose.build().normalize(out));
        EXPECT_FLOAT_EQ(out.get(BP::Nose).point.x, 7.0f);
    }
    // The first case has a positive size, so its failure comes from the missing hips alone.
    EXPECT_GT(cases[0].pose.build().getSkeletonSize(), 0.0f);
}

// isMonster returns true and logs one line for each implausible pose, and logs nothing for a
// plausible one.
TEST_F(SkeletonMonster, ImplausiblePosesAreFlaggedWithTheirReason)
{
    const std::string shoulders = "HALDEN::Monster detected: Shoulders below hips/knees/ankles";
    const std::string head = "HALDEN::Monster detected: Head below hips";
    const std::string edge = "HALDEN::Monster detected: Longest edge greater than headless height";
    // Shoulders are compared with the hips, else the knees, else the ankles, and only a strictly
    // greater y counts: a shoulder at y 200 beside hips at 200 passes, while 201 fails. A shoulder
    // scored 0.1 is ignored. A nose or ear below the hips fails. A wrist at (400, 150) makes a
    // forearm 275 long from the elbow at (125, 150), beyond the 220 shoulder-to-ankle height. The
    // last case, with no wrist or elbow and so no size, still reports the edge reason.
    const struct {
        const char* label;
        Pose pose;
        std::string expected;  // empty: plausible
    } cases[] = {
        {"upright body", ANTERIOR, ""},
        {"shoulder level with the hips", ANTERIOR.with({{BP::LeftShoulder, 120, 200, S}}), ""},
        {"shoulder below a hip", ANTERIOR.with({{BP::LeftShoulder, 120, 201, S}}), shoulders},
        {"shoulder below a knee, no hips",
         ANTERIOR.without({BP::LeftHip, BP::RightHip}).with({{BP::RightShoulder, 80, 261, S}}), shoulders},
        {"shoulder below an ankle, no hips or knees",
         ANTERIOR.without({BP::LeftHip, BP::RightHip, BP::LeftKnee, BP::RightKnee})
             .with({{BP::RightShoulder, 80, 321, S}}),
         shoulders},
        {"faint shoulder is ignored", ANTERIOR.with({{BP::LeftShoulder, 120, 400, 0.1f}}), ""},
        {"nose below the hips", ANTERIOR.with({{BP::Nose, 100, 201, S}}), head},
        {"ear below the hips", ANTERIOR.with({{BP::RightEar, 100, 250, S}}), head},
        {"forearm longer than the body", ANTERIOR.with({{BP::LeftWrist, 400, 150, S}}), edge},
        {"no size but edges", ANTERIOR.without({BP::LeftWrist, BP::RightWrist, BP::LeftElbow, BP::RightElbow}),
         edge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Counting before the call keeps lines from earlier cases out of the check.
        const size_t before = logger.messages().size();
        EXPECT_EQ(c.pose.build().isMonster(), !c.expected.empty());
        const std::vector<std::string> lines = logger.messages();
        if (c.expected.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.expected);
        }
    }
}

// With both shoulders and a nose above 0.15, a nose x from the right shoulder's 80 to the left
// shoulder's 120 inclusive is Anterior, beyond 120 is StageLeft and below 80 is Posterior. Without
// such a nose the pose is Posterior. With only the left shoulder it is StageRight, with only the
// right StageLeft, and with neither Unknown.
TEST(SkeletonAttitude, DecidedByShouldersAndNose)
{
    const struct {
        const char* label;
        Pose pose;
        BodyAttitude expected;
    } cases[] = {
        {"nose at the left shoulder's x", ANTERIOR.with({{BP::Nose, 120, 50, S}}), BodyAttitude::Anterior},
        {"nose at the right shoulder's x", ANTERIOR.with({{BP::Nose, 80, 50, S}}), BodyAttitude::Anterior},
        {"nose one pixel right of the left shoulder", ANTERIOR.with({{BP::Nose, 121, 50, S}}),
         BodyAttitude::StageLeft},
        {"nose left of the right shoulder", ANTERIOR.with({{BP::Nose, 79, 50, S}}), BodyAttitude::Posterior},
        {"no nose", ANTERIOR.without({BP::Nose}), BodyAttitude::Posterior},
        {"nose at score 0.15 counts as absent", ANTERIOR.with({{BP::Nose, 121, 50, 0.15f}}),
         BodyAttitude::Posterior},
        {"left shoulder only", ANTERIOR.without({BP::RightShoulder}), BodyAttitude::StageRight},
        {"right shoulder only", ANTERIOR.without({BP::LeftShoulder}), BodyAttitude::StageLeft},
        {"no shoulders", ANTERIOR.without({BP::LeftShoulder, BP::RightShoulder}), BodyAttitude::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.pose.build().getBodyAttitude(), c.expected);
    }
}

// Facing the camera, with a shoulder line at y 100, a stomach line at y 150 and a shoulder
// distance of 40, a wrist behaves as follows. Strictly above y 100 is Up. More than 40 outward of
// its shoulder is Out, for example 161 for the left. Strictly below y 150 is Down. Strictly inside
// its shoulder's x is In. Each boundary value gives Unknown. From behind the sides mirror, so the
// left arm is Out at x 39.
TEST(SkeletonArms, PositionsFollowAttitudeAndBoundaries)
{
    enum Arm { Left, Right };
    const struct {
        const char* label;
        Pose pose;
        Arm arm;
        ArmPosition expected;
    } cases[] = {
        // Facing: shoulders at x 80 (right) and 120 (left), shoulder line y 100, stomach line y 150.
        {"anterior left up", ANTERIOR.with({{BP::LeftWrist, 130, 99, S}}), Left, ArmPosition::Up},
        {"anterior left at shoulder height", ANTERIOR.with({{BP::LeftWrist, 130, 100, S}}), Left,
         ArmPosition::Unknown},
        {"anterior left out", ANTERIOR.with({{BP::LeftWrist, 161, 120, S}}), Left, ArmPosition::Out},
        {"anterior left just not out", ANTERIOR.with({{BP::LeftWrist, 160, 120, S}}), Left, ArmPosition::Unknown},
        {"anterior left down", ANTERIOR.with({{BP::LeftWrist, 130, 151, S}}), Left, ArmPosition::Down},
        {"anterior left on the stomach line", ANTERIOR.with({{BP::LeftWrist, 130, 150, S}}), Left,
         ArmPosition::Unknown},
        {"anterior left in", ANTERIOR.with({{BP::LeftWrist, 119, 140, S}}), Left, ArmPosition::In},
        {"anterior left at the shoulder's x", ANTERIOR.with({{BP::LeftWrist, 120, 140, S}}), Left,
         ArmPosition::Unknown},
        {"anterior right out", ANTERIOR.with({{BP::RightWrist, 39, 120, S}}), Right, ArmPosition::Out},
        {"anterior right in", ANTERIOR.with({{BP::RightWrist, 81, 140, S}}), Right, ArmPosition::In},
        {"anterior right down", ANTERIOR.with({{BP::RightWrist, 70, 151, S}}), Right, ArmPosition::Down},
        {"anterior right up", ANTERIOR.with({{BP::RightWrist, 70, 10, S}}), Right, ArmPosition::Up},
        // From behind: left shoulder at x 80, right at 120.
        {"posterior left out", POSTERIOR.with({{BP::LeftWrist, 39, 120, S}}), Left, ArmPosition::Out},
        {"posterior left in", POSTERIOR.with({{BP::LeftWrist, 81, 140, S}}), Left, ArmPosition::In},
        {"posterior right out", POSTERIOR.with({{BP::RightWrist, 161, 120, S}}), Right, ArmPosition::Out},
        {"posterior right in", POSTERIOR.with({{BP::RightWrist, 119, 140, S}}), Right, ArmPosition::In},
        // Side views only know up and down.
        {"stage-left wrist far out", STAGE_LEFT.with({{BP::LeftWrist, 300, 120, S}}), Left, ArmPosition::Unknown},
        {"stage-left wrist below the stomach", STAGE_LEFT.with({{BP::LeftWrist, 130, 151, S}}), Left,
         ArmPosition::Down},
        {"stage-left wrist above the stomach", STAGE_LEFT.with({{BP::LeftWrist, 130, 140, S}}), Left,
         ArmPosition::Unknown},
        // Missing parts.
        {"no wrist", ANTERIOR.without({BP::LeftWrist}), Left, ArmPosition::Unknown},
        {"one shoulder", ANTERIOR.without({BP::RightShoulder}).with({{BP::LeftWrist, 130, 10, S}}), Left,
         ArmPosition::Unknown},
        {"no hips", ANTERIOR.without({BP::LeftHip, BP::RightHip}).with({{BP::LeftWrist, 130, 300, S}}), Left,
         ArmPosition::Unknown},
        {"no hips but out", ANTERIOR.without({BP::LeftHip, BP::RightHip}).with({{BP::LeftWrist, 161, 300, S}}),
         Left, ArmPosition::Out},
    };
    // Without the wrist or the second shoulder the result is Unknown even for a raised wrist.
    // Without hips a low wrist is Unknown, yet an outward one is still Out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Skeleton<BP> skeleton = c.pose.build();
        EXPECT_EQ(c.arm == Left ? skeleton.getLeftArmPosition() : skeleton.getRightArmPosition(), c.expected);
    }
}

// uncross swaps when the first part's x is not less than the second's, so knees at the equal x of
// 100 are swapped and the call returns true.
TEST(SkeletonUncross, SwapsWhenTheFirstIsNotLeftOfTheSecond)
{
    Skeleton<BP> skeleton =
        ANTERIOR.with({{BP::LeftKnee, 100, 260, 0.5f}, {BP::RightKnee, 100, 270, 0.6f}}).build();
    EXPECT_TRUE(skeleton.uncross(BP::LeftKnee, BP::RightKnee, 0.1f));
    // Each key point keeps its point and score and moves to the other part.
    EXPECT_EQ(pointOf(skeleton, BP::LeftKnee).y, 270);
    EXPECT_FLOAT_EQ(skeleton.keypoints().get(BP::LeftKnee).score, 0.6f);
    EXPECT_EQ(skeleton.keypoints().get(BP::LeftKnee).bodyPart, BP::LeftKnee);
    EXPECT_EQ(pointOf(skeleton, BP::RightKnee).y, 260);
    expectEdgesMatchKeypoints(skeleton);

    // Right hip (x 90) is left of the left hip (x 110): nothing to do.
    EXPECT_FALSE(skeleton.uncross(BP::RightHip, BP::LeftHip, 0.1f));
    // A key point at exactly the threshold is not present.
    Skeleton<BP> faint = ANTERIOR.with({{BP::LeftHip, 80, 200, 0.1f}}).build();
    EXPECT_FALSE(faint.uncross(BP::LeftHip, BP::RightHip, 0.1f));
}

// Which part of a pair must lie at the smaller x follows the attitude. The wrist check shows that
// scores travel with their points.
TEST(SkeletonRepair, ChiropractorUncrossesPairsForTheAttitude)
{
    // From behind, crossed hips and wrists go back to left-of-right.
    Skeleton<BP> back = POSTERIOR.with({{BP::LeftHip, 115, 200, S}, {BP::RightHip, 85, 200, S},
                                        {BP::LeftWrist, 140, 190, 0.4f}, {BP::RightWrist, 60, 190, 0.3f}})
                            .build();
    chiropractor(back);
    EXPECT_EQ(pointOf(back, BP::LeftHip).x, 85);
    EXPECT_EQ(pointOf(back, BP::RightHip).x, 115);
    EXPECT_EQ(pointOf(back, BP::LeftWrist).x, 60);
    EXPECT_FLOAT_EQ(back.keypoints().get(BP::LeftWrist).score, 0.3f);
    expectEdgesMatchKeypoints(back);

    // Facing, the right key point goes left of the left one; a pair at score 0.1 is left alone.
    Skeleton<BP> front = ANTERIOR.with({{BP::RightHip, 115, 200, S}, {BP::LeftHip, 85, 200, S},
                                        {BP::RightKnee, 115, 260, 0.1f}, {BP::LeftKnee, 85, 260, S}})
                             .build();
    chiropractor(front);
    EXPECT_EQ(pointOf(front, BP::RightHip).x, 85);
    EXPECT_EQ(pointOf(front, BP::LeftHip).x, 115);
    EXPECT_EQ(pointOf(front, BP::RightKnee).x, 115);

    // A side view is not touched.
    Skeleton<BP> side = STAGE_LEFT.with({{BP::RightHip, 115, 200, S}, {BP::LeftHip, 85, 200, S}}).build();
    chiropractor(side);
    EXPECT_EQ(pointOf(side, BP::RightHip).x, 115);
}

// Only a view from behind with both shoulders is repaired. The minimum hip width is two thirds of
// the shoulder distance: 30 gives 20 and 31 gives 20.67. Narrower hips are placed symmetrically
// about the shoulders' midpoint x and truncated: 95 ± 10 gives 85 and 105, and 95.5 ± 10.33 gives
// 85.17 and 105.83, so 85 and 105. Hips exactly 20 apart are untouched, and y stays 200.
TEST(SkeletonRepair, DieticianWidensNarrowHipsSeenFromBehind)
{
    const struct {
        const char* label;
        Pose pose;
        int leftHipX;
        int rightHipX;
    } cases[] = {
        // Shoulders 30 apart: hips must be at least 20 apart, centred under x 95.
        {"narrow hips", POSTERIOR.with({{BP::RightShoulder, 110, 100, S}, {BP::LeftHip, 90, 200, S},
                                        {BP::RightHip, 100, 200, S}}),
         85, 105},
        {"hips exactly at the threshold", POSTERIOR.with({{BP::RightShoulder, 110, 100, S},
                                                          {BP::LeftHip, 86, 200, S}, {BP::RightHip, 106, 200, S}}),
         86, 106},
        // Shoulders 31 apart: threshold 20.67 around x 95.5, truncated.
        {"truncated x", POSTERIOR.with({{BP::RightShoulder, 111, 100, S}, {BP::LeftHip, 90, 200, S},
                                        {BP::RightHip, 100, 200, S}}),
         85, 105},
        {"facing the camera", ANTERIOR.with({{BP::LeftShoulder, 110, 100, S}, {BP::LeftHip, 100, 200, S},
                                             {BP::RightHip, 90, 200, S}}),
         100, 90},
        {"a missing shoulder", POSTERIOR.without({BP::RightShoulder}).with({{BP::LeftHip, 90, 200, S},
                                                                           {BP::RightHip, 100, 200, S}}),
         90, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Skeleton<BP> skeleton = c.pose.build();
        dietician(skeleton);
        EXPECT_EQ(pointOf(skeleton, BP::LeftHip).x, c.leftHipX);
        EXPECT_EQ(pointOf(skeleton, BP::RightHip).x, c.rightHipX);
        EXPECT_EQ(pointOf(skeleton, BP::LeftHip).y, 200);
        expectEdgesMatchKeypoints(skeleton);
    }
}

// Knees that have collapsed together, 4 or 5 apart but not 22, are separated by sending one back
// to its hip's x. Which one moves follows the kidney lines: a right knee at 104, left of the right
// kidney at 105, goes to 110, while at 105 the left knee goes to 90 instead. Collapsed ankles go
// to their knee's x, and from behind collapsed elbows or wrists go back outward, here to 130 or
// 70.
TEST(SkeletonRepair, NeurologistSeparatesCollapsedLimbs)
{
    // From behind: hips at x 90 and 110, knees 80 below them (radius threshold 20), belly x 100,
    // kidneys at x 95 (left) and 105 (right).
    const Pose back = POSTERIOR.with({{BP::LeftKnee, 90, 280, S}, {BP::RightKnee, 110, 280, S},
                                      {BP::LeftAnkle, 90, 360, S}, {BP::RightAnkle, 110, 360, S},
                                      {BP::LeftElbow, 70, 150, S}, {BP::RightElbow, 130, 150, S},
                                      {BP::LeftWrist, 60, 190, S}, {BP::RightWrist, 140, 190, S}});
    // Facing: the mirror image, with a nose.
    const Pose front = ANTERIOR.with({{BP::LeftKnee, 110, 280, S}, {BP::RightKnee, 90, 280, S},
                                      {BP::LeftAnkle, 110, 360, S}, {BP::RightAnkle, 90, 360, S}});
    const struct {
        const char* label;
        Pose pose;
        BP part;
        int expectedX;
    } cases[] = {
        {"nothing collapsed", back, BP::LeftKnee, 90},
        {"right knee inside the right kidney", back.with({{BP::LeftKnee, 100, 280, S}, {BP::RightKnee, 104, 280, S}}),
         BP::RightKnee, 110},
        {"left knee outside the left kidney", back.with({{BP::LeftKnee, 100, 280, S}, {BP::RightKnee, 105, 280, S}}),
         BP::LeftKnee, 90},
        {"knees far enough apart",
         back.with({{BP::LeftKnee, 95, 280, S}, {BP::RightKnee, 117, 280, S}}), BP::LeftKnee, 95},
        {"right ankle follows the right knee",
         back.with({{BP::LeftAnkle, 100, 360, S}, {BP::RightAnkle, 104, 360, S}}), BP::RightAnkle, 110},
        {"left ankle follows the left knee",
         back.with({{BP::LeftAnkle, 96, 360, S}, {BP::RightAnkle, 106, 360, S}}), BP::LeftAnkle, 90},
        {"right elbow moved out", back.with({{BP::LeftElbow, 98, 150, S}, {BP::RightElbow, 99, 150, S}}),
         BP::RightElbow, 130},
        {"left elbow moved out", back.with({{BP::LeftElbow, 101, 150, S}, {BP::RightElbow, 102, 150, S}}),
         BP::LeftElbow, 70},
        {"right wrist moved out", back.with({{BP::RightWrist, 99, 190, S}}), BP::RightWrist, 130},
        {"left wrist moved out", back.with({{BP::LeftWrist, 101, 190, S}}), BP::LeftWrist, 70},
        {"facing: right ankle follows the right knee",
         front.with({{BP::RightAnkle, 101, 360, S}, {BP::LeftAnkle, 105, 360, S}}), BP::RightAnkle, 90},
        {"facing: left ankle follows the left knee",
         front.with({{BP::RightAnkle, 95, 360, S}, {BP::LeftAnkle, 99, 360, S}}), BP::LeftAnkle, 110},
        {"facing: wrists are not repaired", front.with({{BP::RightWrist, 101, 190, S}}), BP::RightWrist, 101},
        {"missing knee", back.without({BP::RightKnee}).with({{BP::RightWrist, 99, 190, S}}), BP::RightWrist, 99},
        {"side view", back.with({{BP::Nose, 200, 50, S}, {BP::RightWrist, 99, 190, S}}), BP::RightWrist, 99},
    };
    // Facing the camera, ankles are repaired but wrists are not. A missing knee or a side view
    // leaves even the wrist at 99.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Skeleton<BP> skeleton = c.pose.build();
        neurologist(skeleton);
        // Each case checks one part's x, then that the edges were rebuilt to match.
        EXPECT_EQ(pointOf(skeleton, c.part).x, c.expectedX);
        expectEdgesMatchKeypoints(skeleton);
    }
}

// fixSkeleton uncrosses the hips, sending the left hip to x 85, but leaves the bounding box and
// confidence as they were.
TEST(SkeletonRepair, FixSkeletonRepairsOnlyTheSkeleton)
{
    PoseDetection detection;
    detection.skeleton = POSTERIOR.with({{BP::LeftHip, 115, 200, S}, {BP::RightHip, 85, 200, S}}).build();
    detection.boundingBox = IBoundingBox(1, 2, 3, 4);
    detection.confidence = 0.7f;
    fixSkeleton(detection);
    EXPECT_EQ(pointOf(detection.skeleton, BP::LeftHip).x, 85);
    EXPECT_EQ(detection.boundingBox.x, 1);
    EXPECT_EQ(detection.boundingBox.height, 4);
    EXPECT_FLOAT_EQ(detection.confidence, 0.7f);
}
