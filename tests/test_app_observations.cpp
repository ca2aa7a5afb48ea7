/*
 * Tests how detections feed the 3D calibration held in the global g_3D. UpdateObservations turns a
 * pose's ankle and shoulder midpoints into a height observation stored in one of nine sectors, on
 * passes chosen by g_AnalysisIndex, and once calibrated it also adds to the monitoring list. The
 * fixture restarts the calibration and clears monitoring before each test, and it sets the pass
 * index back to 0 afterwards, since both are shared globals. init_3D is checked to restart the
 * calibration.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "App.h"
#include "appMain.h"

using namespace Velmor;

namespace {

using Part = BodypixBodyPart;

// The left ankle's score is given in tenths so the cases compare exact values with the threshold;
// the other three points score 0.9.
Kinetra::Detection personWith(int leftAnkleScore10) {
    Keypoints keypoints;
    keypoints.add(Keypoints::Keypoint(IPoint(101, 400), Part::LeftAnkle, leftAnkleScore10 / 10.0f));
    keypoints.add(Keypoints::Keypoint(IPoint(104, 402), Part::RightAnkle, 0.9f));
    keypoints.add(Keypoints::Keypoint(IPoint(90, 300), Part::LeftShoulder, 0.9f));
    keypoints.add(Keypoints::Keypoint(IPoint(115, 301), Part::RightShoulder, 0.9f));
    Kinetra::Detection detection;
    detection.hasPose = true;
    detection.poseDetection.skeleton = Skeleton<Part>(keypoints);
    return detection;
}

// Counts the observations across all nine sectors.
size_t stored() {
    size_t n = 0;
    for (const HeightObservations* sector : {&g_3D._sector_NW, &g_3D._sector_N, &g_3D._sector_NE, &g_3D._sector_E,
                                             &g_3D._sector_SE, &g_3D._sector_S, &g_3D._sector_SW, &g_3D._sector_W,
                                             &g_3D._sector_CENTER}) {
        n += sector->size();
    }
    return n;
}

// People seen by a camera 3.75 m high, tilted 41 degrees, focal length 700 px (centre 400, 225).
HeightObservation person(double X, double Y) {
    // Projects ground point (X, Y) at heights 1.38 m and 0 through a camera tilted by a. Rotating
    // the offset from the camera gives down and forward, and dividing by forward turns these into
    // pixels.
    const double a = 41.0 * M_PI / 180.0;
    auto project = [&](double Z) {
        const double vz = Z - 3.75;
        const double down = -std::sin(a) * Y - std::cos(a) * vz;
        const double forward = std::cos(a) * Y - std::sin(a) * vz;
        return FPoint(static_cast<float>(700.0 * X / forward + 400.0), static_cast<float>(700.0 * down / forward + 225.0));
    };
    return HeightObservation{project(1.38), project(0.0)};
}

class Observations : public ::testing::Test {
protected:
    void SetUp() override {
        g_3D.setDimensions(800, 450);
        g_3D.beginHomographyProcess();
        g_3D._monitoringObservations.clear();
    }
    void TearDown() override { g_AnalysisIndex = 0; }
};

TEST_F(Observations, EveryTenthPassAddsTheMidpointsOfPeopleWithAllFourPoints) {
    struct Case {
        int index;
        int leftAnkleScore10;
        float threshold;
        size_t added;
    };
    // Only passes that are multiples of ten add: 0 and 30 do, 31 and 45 do not. The ankle score
    // must be above the threshold, so 0.1 at 0.1 and 0.5 at 0.5 add nothing.
    const Case cases[] = {
        {0, 9, 0.1f, 1}, {30, 9, 0.1f, 1}, {31, 9, 0.1f, 0}, {45, 9, 0.1f, 0},
        // A score equal to the threshold does not count.
        {20, 1, 0.1f, 0}, {20, 2, 0.1f, 1}, {20, 5, 0.5f, 0},
    };
    for (const Case& c : cases) {
        // Restarting empties the sectors, so stored() counts only this case.
        g_3D.beginHomographyProcess();
        g_AnalysisIndex = c.index;
        UpdateObservations(personWith(c.leftAnkleScore10), c.threshold);
        EXPECT_EQ(stored(), c.added) << "pass " << c.index << ", left ankle " << c.leftAnkleScore10;
    }

    g_3D.beginHomographyProcess();
    g_AnalysisIndex = 10;
    UpdateObservations(personWith(9), 0.1f);
    // Bottom is the ankles' midpoint ((101+104)/2, (400+402)/2) = (102.5, 401), and top is the
    // shoulders' ((90+115)/2, (300+301)/2) = (102.5, 300.5).
    ASSERT_EQ(g_3D._sector_SW.size(), 1u);
    EXPECT_EQ(g_3D._sector_SW[0].bottom.x, 102.5f);
    EXPECT_EQ(g_3D._sector_SW[0].bottom.y, 401.0f);
    EXPECT_EQ(g_3D._sector_SW[0].top.x, 102.5f);
    EXPECT_EQ(g_3D._sector_SW[0].top.y, 300.5f);

    // A detection without a kept pose never contributes.
    g_3D.beginHomographyProcess();
    UpdateObservations(Kinetra::Detection(), 0.1f);
    EXPECT_EQ(stored(), 0u);
}

TEST_F(Observations, MonitoringEveryHundredthPassOnlyOnceCalibrated) {
    g_AnalysisIndex = 100;
    UpdateObservations(personWith(9), 0.1f);
    EXPECT_TRUE(g_3D._monitoringObservations.empty());

    for (double X : {-3.0, -1.0, 0.0, 1.0, 3.0, -1.5, 1.5}) g_3D.addCalibrationObservation(person(X, 3.0 + std::fabs(X)));
    ASSERT_TRUE(g_3D.isCalibrated());

    // Pass 30 adds a calibration observation but is not a hundredth pass, so monitoring stays
    // empty; pass 200 adds one.
    g_AnalysisIndex = 30;
    UpdateObservations(personWith(9), 0.1f);
    EXPECT_TRUE(g_3D._monitoringObservations.empty());
    g_AnalysisIndex = 200;
    UpdateObservations(personWith(9), 0.1f);
    EXPECT_EQ(g_3D._monitoringObservations.size(), 1u);
}

TEST_F(Observations, StartUpRestartsTheCalibration) {
    for (double X : {-3.0, -1.0, 0.0, 1.0, 3.0, -1.5, 1.5}) g_3D.addCalibrationObservation(person(X, 3.0 + std::fabs(X)));
    ASSERT_TRUE(g_3D.isCalibrated());
    // Even from a calibrated state, init_3D succeeds, empties every sector and returns to the
    // first status.
    EXPECT_TRUE(init_3D());
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(g_3D.getStatus(), "Beginning homography process");
    EXPECT_FALSE(g_3D.isCalibrated());
}

}  // namespace
