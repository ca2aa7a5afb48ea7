/*
 * Tests two detection filters: the fallen-person filter keeps boxes whose area lies between half a
 * percent and half of the scene set by setResolution, and the pose filter keeps skeletons holding
 * a shoulder, a knee or ankle, and an arm point whose score is high enough. Both answer through
 * shouldBeRemoved, and filter returns the kept boxes in their input order.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "App.h"

using namespace Velmor;
using Part = BodypixBodyPart;

namespace {

ObjectDetection box(float width, float height, int classID = 0) {
    ObjectDetection d;
    d.boundingBox = FRectangle(10, 10, width, height);
    d.classID = classID;
    return d;
}

TEST(FallenPersonEntropyFilter, KeepsBoxesFromHalfAPercentToHalfTheScene) {
    Kinetra::FallenPersonEntropyFilter filter;
    // Scene area 800 × 450 = 360000, so areas from 1800 to 180000 are kept.
    filter.setResolution(Resolution(800, 450));
    struct Case {
        float width, height;
        bool removed;
    } cases[] = {
        {40, 45, false},  {40, 44, true},  {600, 300, false}, {600, 301, true},
        {200, 300, false}, {0, 300, true}, {800, 450, true},
    };
    for (const Case& c : cases) EXPECT_EQ(filter.shouldBeRemoved(box(c.width, c.height)), c.removed) << c.width << "x" << c.height;

    const std::vector<ObjectDetection> kept =
        filter.filter({box(100, 100, 3), box(10, 10, 0), box(200, 100, 1), box(700, 400, 0), box(50, 50, 2)});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].classID, 3);
    EXPECT_EQ(kept[1].classID, 1);
    EXPECT_EQ(kept[2].classID, 2);
    EXPECT_TRUE(filter.filter({}).empty());
}

TEST(FallenPersonEntropyFilter, WithoutASceneEveryBoxIsRemoved) {
    Kinetra::FallenPersonEntropyFilter filter;
    // With no resolution set even a box of area 1 goes.
    EXPECT_TRUE(filter.shouldBeRemoved(box(40, 45)));
    EXPECT_TRUE(filter.shouldBeRemoved(box(1, 1)));
}

PoseDetection pose(std::initializer_list<std::pair<Part, float>> scores) {
    Keypoints keypoints;
    int y = 0;
    // Each part becomes one key point at x 100, with y stepping down by 10, carrying its score.
    for (const auto& [part, score] : scores) keypoints.add(Keypoint(IPoint(100, y += 10), part, score));
    PoseDetection p;
    p.skeleton = Skeleton<Part>(keypoints);
    return p;
}

TEST(PoseEntropyFilter, NeedsAShoulderALowerLimbAndAnArm) {
    struct Case {
        PoseDetection pose;
        bool removed;
        const char* what;
    } cases[] = {
        {pose({{Part::LeftShoulder, 0.9f}, {Part::RightShoulder, 0.9f}, {Part::LeftKnee, 0.9f},
               {Part::RightKnee, 0.9f}, {Part::LeftElbow, 0.2f}}),
         false, "knees and one elbow"},
        {pose({{Part::LeftShoulder, 0.9f}, {Part::RightShoulder, 0.9f}, {Part::LeftKnee, 0.9f},
               {Part::RightKnee, 0.9f}, {Part::LeftElbow, 0.15f}, {Part::RightWrist, 0.1f}}),
         true, "no wrist or elbow above 0.15"},
        {pose({{Part::RightShoulder, 0.5f}, {Part::LeftAnkle, 0.5f}, {Part::RightWrist, 0.5f}}), false, "one of each"},
        {pose({{Part::Nose, 0.9f}, {Part::LeftAnkle, 0.5f}, {Part::RightWrist, 0.5f}}), true, "no shoulder"},
        {pose({{Part::LeftShoulder, 0.9f}, {Part::LeftHip, 0.9f}, {Part::RightWrist, 0.5f}}), true, "no knee or ankle"},
        {PoseDetection(), true, "empty skeleton"},
    };
    Kinetra::PoseEntropyFilter filter;
    for (const Case& c : cases) EXPECT_EQ(filter.shouldBeRemoved(c.pose), c.removed) << c.what;
}

}  // namespace
