/*
 * Tests the pose data model. Keypoints stores one key point per body part and returns a single
 * shared default for absent parts. A Skeleton builds its edges from the 19-entry edge table when
 * both ends score above 0.1. IBoundingBox starts undefined, with INT_MIN fields, and grows point
 * by point. The PoseDetection record has known defaults. allParts places part i at (10i, 20i) with
 * one common score, so tests can tell parts apart by position.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "PoseBase.h"

using namespace Velmor;
using P = BodypixBodyPart;

namespace {

Keypoints allParts(float score) {
    Keypoints keypoints;
    int i = 0;
    for (P part : BodyParts) {
        keypoints.add(Keypoint(IPoint(10 * i, 20 * i), part, score));
        ++i;
    }
    return keypoints;
}

// Flattens a skeleton's edges into pairs of body parts, in iteration order, so the edge table can
// be compared as a whole.
std::vector<std::pair<P, P>> edgePairs(const Skeleton<P>& skeleton) {
    std::vector<std::pair<P, P>> pairs;
    for (const auto& edge : skeleton) pairs.emplace_back(edge.keypoint0.bodyPart, edge.keypoint1.bodyPart);
    return pairs;
}

}  // namespace

TEST(PoseKeypoints, AbsentPartYieldsOneSharedNoseDefault) {
    Keypoints a;
    Keypoints b;
    b.add(Keypoint(IPoint(3, 4), P::LeftWrist, 0.9f));

    const Keypoint& missing = a.get(P::RightAnkle);
    EXPECT_EQ(missing.bodyPart, P::Nose);
    EXPECT_EQ(missing.point.x, 0);
    EXPECT_EQ(missing.point.y, 0);
    EXPECT_EQ(missing.score, 0.0f);
    // The default is one object shared by every Keypoints instance, so missing lookups compare
    // equal by address.
    EXPECT_EQ(&missing, &a.get(P::LeftEye));
    EXPECT_EQ(&missing, &b.get(P::RightWrist));
    EXPECT_EQ(b.get(P::LeftWrist).point.x, 3);
}

TEST(PoseKeypoints, AddReplacesAndIterationFollowsBodyPartOrder) {
    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(1, 1), P::RightAnkle, 0.5f));
    keypoints.add(Keypoint(IPoint(2, 2), P::Nose, 0.5f));
    keypoints.add(Keypoint(IPoint(3, 3), P::LeftHip, 0.5f));
    // A second Nose replaces the first instead of adding a duplicate. Iteration follows enum
    // value, not the order in which parts were added.
    keypoints.add(Keypoint(IPoint(4, 4), P::Nose, 0.7f));

    std::vector<P> order;
    for (const auto& keypoint : keypoints) order.push_back(keypoint.bodyPart);
    EXPECT_EQ(order, (std::vector<P>{P::Nose, P::LeftHip, P::RightAnkle}));
    EXPECT_EQ(keypoints.get(P::Nose).point.x, 4);
    EXPECT_EQ(keypoints.get(P::Nose).score, 0.7f);
}

TEST(PoseKeypoints, BodyPartListsAndHeadlessNumbering) {
    ASSERT_EQ(BodyParts.size(), 17u);
    int value = 0;
    for (P part : BodyParts) EXPECT_EQ(static_cast<int>(part), value++);
    ASSERT_EQ(HeadlessBodyParts.size(), 12u);
    // The headless list starts at LeftShoulder, numbered 0. RightAnkle is 11, so the headless enum
    // counts the 12 body parts only.
    EXPECT_EQ(*HeadlessBodyParts.begin(), P::LeftShoulder);
    EXPECT_EQ(static_cast<int>(BodypixHeadlessBodyPart::LeftShoulder), 0);
    EXPECT_EQ(static_cast<int>(BodypixHeadlessBodyPart::RightAnkle), 11);
}

TEST(PoseEdgeRule, AllNineteenEdgesInTableOrderAboveTheThreshold) {
    const std::vector<std::pair<P, P>> expected = {
        {P::Nose, P::LeftEye},          {P::Nose, P::RightEye},           {P::Nose, P::LeftEar},
        {P::Nose, P::RightEar},         {P::LeftEar, P::LeftEye},         {P::RightEar, P::RightEye},
        {P::LeftEye, P::RightEye},      {P::LeftShoulder, P::RightShoulder}, {P::LeftShoulder, P::LeftElbow},
        {P::LeftShoulder, P::LeftHip},  {P::RightShoulder, P::RightElbow}, {P::RightShoulder, P::RightHip},
        {P::LeftElbow, P::LeftWrist},   {P::RightElbow, P::RightWrist},   {P::LeftHip, P::RightHip},
        {P::LeftHip, P::LeftKnee},      {P::RightHip, P::RightKnee},      {P::LeftKnee, P::LeftAnkle},
        {P::RightKnee, P::RightAnkle}};
    // 0.11 is just above the 0.1 cut, so all 19 edges appear.
    const Skeleton<P> skeleton(allParts(0.11f));
    EXPECT_EQ(edgePairs(skeleton), expected);
    // Edges carry copies of the key points.
    const auto& first = *skeleton.begin();
    // The first edge is Nose to LeftEye. LeftEye is part 1, so it sits at (10, 20).
    EXPECT_EQ(first.keypoint1.point.x, 10);
    EXPECT_EQ(first.keypoint1.point.y, 20);
}

TEST(PoseEdgeRule, ScoresAtOrBelowPointOneGiveNoEdge) {
    struct Case {
        const char* name;
        float shoulderScore;
        float elbowScore;
        bool edge;
    };
    const Case cases[] = {
        {"both exactly 0.1", 0.1f, 0.1f, false},
        {"first at 0.1", 0.1f, 0.9f, false},
        {"second at 0.1", 0.9f, 0.1f, false},
        {"both just above", 0.10001f, 0.10001f, true},
    };
    for (const Case& c : cases) {
        Keypoints keypoints;
        keypoints.add(Keypoint(IPoint(0, 0), P::LeftShoulder, c.shoulderScore));
        keypoints.add(Keypoint(IPoint(5, 5), P::LeftElbow, c.elbowScore));
        EXPECT_EQ(getEdges(keypoints).size(), c.edge ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(getEdges(allParts(0.1f)).empty());
}

TEST(PoseEdgeRule, AbsentPartCountsAsScoreZero) {
    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(1, 1), P::LeftEye, 0.9f));  // Nose absent: no Nose edges
    keypoints.add(Keypoint(IPoint(2, 2), P::RightEye, 0.9f));
    const Skeleton<P> skeleton(keypoints);
    EXPECT_EQ(edgePairs(skeleton), (std::vector<std::pair<P, P>>{{P::LeftEye, P::RightEye}}));
}

TEST(PoseEdgeRule, HeadlessTableIsTheBodyPartOfTheFullTable) {
    const auto full = getEdgeSpecs<P>();
    const auto headless = getEdgeSpecs<BodypixHeadlessBodyPart>();
    ASSERT_EQ(full.size(), 19u);
    ASSERT_EQ(headless.size(), 12u);
    // Headless edge i matches full edge i + 7, which skips the 7 head edges.
    for (size_t i = 0; i < headless.size(); ++i) {
        // Headless values are the full values minus 5.
        EXPECT_EQ(static_cast<int>(headless[i].bodyPart0), static_cast<int>(full[i + 7].bodyPart0) - 5) << i;
        EXPECT_EQ(static_cast<int>(headless[i].bodyPart1), static_cast<int>(full[i + 7].bodyPart1) - 5) << i;
    }
}

TEST(PoseBoundingBox, GrowsPointByPointWithSpans) {
    IBoundingBox box;
    EXPECT_TRUE(box.isUndefined());
    EXPECT_EQ(box.x, INT_MIN);
    EXPECT_EQ(box.y, INT_MIN);
    EXPECT_EQ(box.height, INT_MIN);

    // The first point sets the origin with zero width and height.
    box.expand(IPoint(10, 5));
    EXPECT_FALSE(box.isUndefined());
    EXPECT_EQ(box.width, 0);
    EXPECT_EQ(box.height, 0);
    box.expand(IPoint(20, 8));
    EXPECT_EQ(box.x, 10);
    EXPECT_EQ(box.y, 5);
    EXPECT_EQ(box.width, 10);
    EXPECT_EQ(box.height, 3);
    // A point above the top moves y from 5 to 2. Height becomes 8 - 2 = 6.
    box.expand(IPoint(15, 2));
    EXPECT_EQ(box.x, 10);
    EXPECT_EQ(box.y, 2);
    EXPECT_EQ(box.width, 10);
    EXPECT_EQ(box.height, 6);
    box.expand(IPoint(4, 3));  // left of the box: x moves, width grows by the difference
    EXPECT_EQ(box.x, 4);
    EXPECT_EQ(box.width, 16);
}

TEST(PoseBoundingBox, OnlyTheWidthMarksUndefined) {
    EXPECT_TRUE(IBoundingBox(1, 2, INT_MIN, 4).isUndefined());
    // Only the width is checked. INT_MIN in x, y and height alone still counts as defined.
    EXPECT_FALSE(IBoundingBox(INT_MIN, INT_MIN, 0, INT_MIN).isUndefined());
}

TEST(PoseBoundingBox, SkeletonBoxUsesEveryKeypointWhateverItsScore) {
    EXPECT_TRUE(Skeleton<P>().getBoundingBox().isUndefined());

    Keypoints one;
    one.add(Keypoint(IPoint(7, 9), P::Nose, 0.9f));
    const IBoundingBox single = Skeleton<P>(one).getBoundingBox();
    EXPECT_EQ(single.x, 7);
    EXPECT_EQ(single.y, 9);
    EXPECT_EQ(single.width, 0);
    EXPECT_EQ(single.height, 0);

    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(50, 60), P::Nose, 0.9f));
    // A score of 0 still extends the box. x spans 0 to 50, giving width 50. y spans 60 to 100,
    // giving height 40.
    keypoints.add(Keypoint(IPoint(0, 100), P::RightAnkle, 0.0f));
    const IBoundingBox box = Skeleton<P>(keypoints).getBoundingBox();
    EXPECT_EQ(box.x, 0);
    EXPECT_EQ(box.y, 60);
    EXPECT_EQ(box.width, 50);
    EXPECT_EQ(box.height, 40);
}

TEST(PoseDetectionRecord, DefaultsAndNoOverlap) {
    PoseDetection detection;
    EXPECT_EQ(detection.confidence, 0.0f);
    EXPECT_TRUE(detection.boundingBox.isUndefined());
    EXPECT_EQ(detection.skeleton.begin(), detection.skeleton.end());
    EXPECT_TRUE(detection.skeleton.getBoundingBox().isUndefined());

    PoseDetection a;
    a.skeleton = Skeleton<P>(allParts(0.9f));
    a.confidence = 0.8f;
    const PoseDetection b = a;
    // overlap is false even between a detection and its exact copy.
    EXPECT_FALSE(a.overlap(b));
    EXPECT_EQ(edgePairs(b.skeleton).size(), 19u);
}
