/*
 * Tests the overlap and centre-distance measures of object detections, the non-maximum-suppression
 * filter and the detector base that owns such a filter. The filter tests expect it to keep every
 * detection in place, in its order, and only lower the confidence of a suppressed one to 0.01.
 * They also expect it to return how many suppressions it made. The detector tests expect its
 * confidence threshold and its filter's minimum to change together once set.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DetectionFilter.h"
#include "Detector.h"
#include "ObjectDetection.h"
#include "PoseBase.h"

using namespace Velmor;

namespace {

// Defaults to confidence 0.9 and class 0, so a box takes part in suppression unless a case lowers
// its confidence below the filter's minimum.
ObjectDetection box(float x, float y, float w, float h, float confidence = 0.9f, int classID = 0) {
    ObjectDetection d;
    d.boundingBox = FRectangle(x, y, w, h);
    d.confidence = confidence;
    d.classID = classID;
    return d;
}

// Exposes the protected threshold and filter of the detector base, so a test can check that both
// follow one setter.
class ProbeDetector : public Detector<ObjectDetection> {
public:
    ProbeDetector() : Detector<ObjectDetection>("model.tflite") {}
    float threshold() const { return _confidenceThreshold; }
    // Runs the detector's own filter on two detections of one box: 1 when the first takes part.
    int suppressions(float first, float second) {
        Detections detections = {box(0, 0, 10, 10, first), box(0, 0, 10, 10, second)};
        return _nmsFilter.filter(detections);
    }
};

}  // namespace

TEST(ObjectDetectionMeasures, OverlapIsIntersectionOverTheSmallerBox) {
    struct Case {
        const char* name;
        ObjectDetection a, b;
        float overlap;
    };
    // Overlap is the intersection over the smaller area, not over the union. For "unequal areas",
    // the boxes share x 5..10 by y 0..10, which is 50, and 50 / 100 = 0.5. Over the union it would
    // be 50 / 450.
    const Case cases[] = {
        {"identical", box(0, 0, 10, 10), box(0, 0, 10, 10), 1.0f},
        {"small inside large", box(20, 20, 10, 10), box(0, 0, 100, 100), 1.0f},
        {"shared 40 of 100", box(0, 0, 10, 10), box(6, 0, 10, 10), 0.4f},
        {"disjoint", box(0, 0, 10, 10), box(50, 50, 10, 10), 0.0f},
        {"zero width", box(0, 0, 0, 10), box(0, 0, 10, 10), 0.0f},
        {"unequal areas", box(0, 0, 10, 10), box(5, 0, 20, 20), 0.5f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(c.a.overlap(c.b), c.overlap) << c.name;
        // Each case runs both ways because the measure must not depend on which box asks.
        EXPECT_FLOAT_EQ(c.b.overlap(c.a), c.overlap) << c.name << " (reversed)";
    }
}

TEST(ObjectDetectionMeasures, DistanceBetweenCentres) {
    // The centres are (5,5) and (35,45), so dx = 30, dy = 40 and the distance is 50.
    EXPECT_FLOAT_EQ(box(0, 0, 10, 10).distance(box(30, 40, 10, 10)), 50.0f);
    EXPECT_FLOAT_EQ(box(0, 0, 10, 10).distance(box(0, 0, 10, 10)), 0.0f);
}

TEST(NMSDetectionFilter, ListOrderDecidesAndSuppressedAreKeptAtPointZeroOne) {
    struct Case {
        const char* name;
        float threshold;  // < 0: the filter's default
        std::vector<ObjectDetection> input;
        std::vector<float> confidences;
        int count;
    };
    // The earlier detection in the list wins whatever the confidences. An overlap of exactly 0.4
    // suppresses, while a shift to y 6.1 leaves 39 of 100 shared and suppresses nothing.
    const std::vector<Case> cases = {
        {"empty", -1, {}, {}, 0},
        {"higher first", -1, {box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 10, 0.8f)}, {0.9f, 0.01f}, 1},
        {"lower first", -1, {box(0, 0, 10, 10, 0.8f), box(0, 0, 10, 10, 0.9f)}, {0.8f, 0.01f}, 1},
        {"inside a large box", -1, {box(0, 0, 100, 100, 0.5f), box(10, 10, 10, 10, 0.9f)}, {0.5f, 0.01f}, 1},
        {"overlap exactly 0.4", -1, {box(0, 0, 10, 10), box(6, 0, 10, 10)}, {0.9f, 0.01f}, 1},
        {"overlap 0.39", -1, {box(0, 0, 10, 10), box(0, 6.1f, 10, 10)}, {0.9f, 0.9f}, 0},
        {"confidence equal to the minimum takes part", -1,
         {box(0, 0, 10, 10, 0.35f), box(0, 0, 10, 10, 0.35f)}, {0.35f, 0.01f}, 1},
        {"below the minimum neither suppresses nor is suppressed", -1,
         {box(0, 0, 10, 10, 0.34f), box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 10, 0.3f)}, {0.34f, 0.9f, 0.3f}, 0},
        // A overlaps B, B overlaps C, A not C: B is suppressed and then no longer suppresses C.
        {"chain", -1, {box(0, 0, 10, 10), box(5, 0, 10, 10), box(10, 0, 10, 10)}, {0.9f, 0.01f, 0.9f}, 1},
        // Threshold 0: the suppressed second (0.01 >= 0) suppresses the third once more.
        {"threshold zero", 0.0f, {box(0, 0, 10, 10), box(0, 0, 10, 10), box(0, 0, 10, 10)}, {0.9f, 0.01f, 0.01f}, 3},
    };
    for (const Case& c : cases) {
        // A fresh filter for each case keeps a threshold set by one case from leaking into the
        // next.
        NMSDetectionFilter<ObjectDetection> filter;
        if (c.threshold >= 0) filter.setConfidenceThreshold(c.threshold);
        std::vector<ObjectDetection> detections = c.input;
        EXPECT_EQ(filter.filter(detections), c.count) << c.name;
        ASSERT_EQ(detections.size(), c.confidences.size()) << c.name;
        for (size_t i = 0; i < detections.size(); ++i) {
            EXPECT_FLOAT_EQ(detections[i].confidence, c.confidences[i]) << c.name << " #" << i;
            // Comparing x at each index shows that no detection was removed or reordered.
            EXPECT_FLOAT_EQ(detections[i].boundingBox.x, c.input[i].boundingBox.x) << c.name << " #" << i;
        }
    }
}

// Three identical default poses overlap completely, yet the filter reports no suppression and
// leaves each confidence at 0.9.
TEST(NMSDetectionFilter, PosesAreNeverSuppressed) {
    NMSDetectionFilter<PoseDetection> filter;
    std::vector<PoseDetection> poses(3);
    for (auto& pose : poses) pose.confidence = 0.9f;
    EXPECT_EQ(filter.filter(poses), 0);
    for (const auto& pose : poses) EXPECT_EQ(pose.confidence, 0.9f);
}

// The detector's threshold starts at 0.5 while its filter's minimum starts at 0.35. Once a
// threshold is set, through the detector or through a DetectorBase reference, both take the same
// value.
TEST(DetectorInterface, ThresholdAndFilterMinimumMoveTogether) {
    ProbeDetector detector;
    EXPECT_FLOAT_EQ(detector.threshold(), 0.5f);
    EXPECT_EQ(detector.getInputResolution(), Resolution(0, 0));
    EXPECT_EQ(detector.suppressions(0.35f, 0.9f), 1);  // filter starts at 0.35, not 0.5
    EXPECT_EQ(detector.suppressions(0.34f, 0.9f), 0);

    detector.setConfidenceThreshold(0.8f);
    EXPECT_FLOAT_EQ(detector.threshold(), 0.8f);
    EXPECT_EQ(detector.suppressions(0.79f, 0.9f), 0);
    EXPECT_EQ(detector.suppressions(0.8f, 0.9f), 1);

    // Through the base interface, as the application's configuration sets it.
    DetectorBase& base = detector;
    base.setConfidenceThreshold(0.3f);
    EXPECT_FLOAT_EQ(detector.threshold(), 0.3f);
    EXPECT_EQ(detector.suppressions(0.3f, 0.9f), 1);
    EXPECT_EQ(detector.suppressions(0.29f, 0.9f), 0);
}

TEST(DetectorInterface, DefaultDetectFindsNothing) {
    ProbeDetector detector;
    // Without an override, detect returns an empty result for this source.
    ConstantStreamSource source(7);
    EXPECT_TRUE(detector.detect(source).empty());
}
