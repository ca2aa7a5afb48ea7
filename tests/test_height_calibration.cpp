#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "HeightCalibrator3DManager.h"
#include "TempDir.h"

using namespace Velmor;

extern Velmor::SysloggingLogger g_Logger;

namespace {

// A camera written out plainly, independent of the fitted model: it stands `height` metres above the
// ground origin, looks along +y tilted `tiltDeg` below the horizontal; ground x points to the image's
// right, z up. The principal point is the centre of 800 x 450.
struct Pinhole {
    double height;
    double tiltDeg;
    double focal;

    FPoint project(double X, double Y, double Z) const {
        const double a = tiltDeg * M_PI / 180.0;
        const double vx = X, vy = Y, vz = Z - height;
        const double right = vx;
        const double down = -std::sin(a) * vy - std::cos(a) * vz;
        const double forward = std::cos(a) * vy - std::sin(a) * vz;
        return FPoint(static_cast<float>(focal * right / forward + 400.0),
                      static_cast<float>(focal * down / forward + 225.0));
    }
    // A person 1.38 m from feet to shoulders standing on (X, Y).
    HeightObservation person(double X, double Y) const {
        return HeightObservation{project(X, Y, 1.38), project(X, Y, 0.0)};
    }
};

const Pinhole kCamera{3.75, 41.0, 700.0};

// Ground spots whose feet fall in NW, N, NE, W, CENTER, E, SW, S, SE of an 800 x 450 stream.
const std::vector<std::pair<double, double>> kSpotsBySector = {
    {-3.5, 7.0}, {0.0, 7.5}, {3.5, 7.0}, {-2.2, 4.3}, {0.0, 4.3}, {2.2, 4.3}, {-1.4, 2.8}, {0.0, 2.8}, {1.4, 2.8}};

// Exposes the manager's sector work.
class TestManager : public HeightCalibrator3DManager {
public:
    using HeightCalibrator3DManager::lightenHeaviestSector;
    using HeightCalibrator3DManager::placeInSector;
    HeightCalibrator3D& model() { return _calibrator3D; }

    std::vector<size_t> sizes() const {
        return {_sector_NW.size(), _sector_N.size(),  _sector_NE.size(), _sector_E.size(),     _sector_SE.size(),
                _sector_S.size(),  _sector_SW.size(), _sector_W.size(),  _sector_CENTER.size()};
    }
};

HeightObservation feetAt(float x, float y) { return HeightObservation{FPoint(x, y - 100.0f), FPoint(x, y)}; }

class HeightCalibration : public ::testing::Test {
protected:
    TempDir dir;
    CapturingLogger log{dir.path() + "/log.txt"};
};

TEST_F(HeightCalibration, RecoversAKnownCameraFromItsPeople) {
    HeightObservations observations;
    for (const auto& spot : kSpotsBySector) observations.push_back(kCamera.person(spot.first, spot.second));

    CoordinateTransformer transformer;
    ASSERT_TRUE(transformer.calibrate(observations));
    EXPECT_TRUE(transformer.isCalibrated());
    EXPECT_DOUBLE_EQ(transformer.getParameters().height_m, 3.75);
    EXPECT_DOUBLE_EQ(transformer.getParameters().tilt_deg, 41.0);
    EXPECT_DOUBLE_EQ(transformer.getParameters().focal_length_px, 700.0);
    EXPECT_LT(transformer.getLastReprojectionError(), 1e-3);

    // Ground positions come back in the model's axes, x toward the image's left.
    for (const auto& spot : std::vector<std::pair<double, double>>{{0.0, 5.0}, {1.0, 3.5}, {-2.5, 6.0}}) {
        const FPoint world = transformer.pixelToWorld(kCamera.project(spot.first, spot.second, 0.0));
        EXPECT_NEAR(world.x, -spot.first, 1e-3);
        EXPECT_NEAR(world.y, spot.second, 1e-3);
    }
    EXPECT_EQ(log.count("setupHomography: Camera Parameters: H=3.750000 m, Tilt=41.000000 deg, f=700.000000 px"),
              1u);
}

TEST_F(HeightCalibration, SetParametersMapsPixelsOntoTheGround) {
    CameraParams params;
    params.height_m = 3.25;
    params.tilt_deg = 45.0;
    params.focal_length_px = 600.0;
    CoordinateTransformer transformer;
    transformer.setParameters(params);
    ASSERT_TRUE(transformer.isCalibrated());
    struct Case {
        FPoint pixel;
        float x, y;
    };
    for (const Case& c : {Case{FPoint(400, 225), 0.0f, 3.25f}, Case{FPoint(400, 400), 0.0f, 1.78f},
                          Case{FPoint(100, 400), 1.78f, 1.78f}}) {
        const FPoint world = transformer.pixelToWorld(c.pixel);
        EXPECT_NEAR(world.x, c.x, 0.01) << c.pixel.x << "," << c.pixel.y;
        EXPECT_NEAR(world.y, c.y, 0.01) << c.pixel.x << "," << c.pixel.y;
    }
}

TEST_F(HeightCalibration, RefusalsLeaveTheModelUntouched) {
    CoordinateTransformer transformer;
    const FPoint none = transformer.pixelToWorld(FPoint(400, 300));
    EXPECT_EQ(none.x, -1.0f);
    EXPECT_EQ(none.y, -1.0f);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"pixelToWorld: Error: Must calibrate the system first."});

    HeightObservations four;
    for (size_t i = 0; i < 4; ++i) four.push_back(kCamera.person(kSpotsBySector[i].first, kSpotsBySector[i].second));
    log.clear();
    EXPECT_FALSE(transformer.calibrate(four));
    EXPECT_FALSE(transformer.isCalibrated());
    EXPECT_EQ(transformer.getParameters().height_m, 0.0);
    // This notice carries no function name.
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Error: Not enough observations for calibration."});

    four.push_back(kCamera.person(kSpotsBySector[4].first, kSpotsBySector[4].second));
    EXPECT_TRUE(transformer.calibrate(four));

    // A restart clears the flag: the model is not used again until the next fit.
    transformer.setCalibrated(false);
    log.clear();
    EXPECT_EQ(transformer.pixelToWorld(FPoint(400, 300)).x, -1.0f);
    EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(HeightCalibration, SectorsFollowTheFootPointTruncated) {
    struct Case {
        int width, height;
        FPoint foot;
        size_t sector;  // index in NW, N, NE, E, SE, S, SW, W, CENTER
    };
    const Case cases[] = {
        {800, 450, FPoint(266.9f, 100.0f), 1}, {800, 450, FPoint(265.9f, 149.9f), 0},
        {800, 450, FPoint(533.0f, 300.0f), 8}, {800, 450, FPoint(534.0f, 301.0f), 4},
        {800, 450, FPoint(600.0f, 200.0f), 3}, {800, 450, FPoint(10.0f, 440.0f), 6},
        {800, 450, FPoint(10.0f, 200.0f), 7},  {0, 0, FPoint(1.0f, 1.0f), 4},
        {0, 0, FPoint(-1.0f, -1.0f), 0},       {0, 0, FPoint(0.9f, -0.9f), 8},
    };
    for (const Case& c : cases) {
        TestManager manager;
        if (c.width != 0) manager.setDimensions(c.width, c.height);
        EXPECT_TRUE(manager.placeInSector(HeightObservation{FPoint(), c.foot}));
        EXPECT_FALSE(manager.placeInSector(HeightObservation{FPoint(), c.foot}));
        std::vector<size_t> expected(9, 0);
        expected[c.sector] = 2;
        EXPECT_EQ(manager.sizes(), expected) << c.foot.x << "," << c.foot.y << " in " << c.width << "x" << c.height;
    }
}

TEST_F(HeightCalibration, FitsAtTheSeventhObservationAndRefitsOnlyForNewSectors) {
    TestManager manager;
    manager.setDimensions(800, 450);
    manager.beginHomographyProcess();
    EXPECT_EQ(manager.getStatus(), "Beginning homography process");
    for (size_t i = 0; i < 6; ++i) {
        manager.addCalibrationObservation(kCamera.person(kSpotsBySector[i].first, kSpotsBySector[i].second));
    }
    EXPECT_EQ(manager.getStatus(), "Observations: 6");
    EXPECT_FALSE(manager.isCalibrated());

    manager.addCalibrationObservation(kCamera.person(kSpotsBySector[6].first, kSpotsBySector[6].second));
    EXPECT_EQ(manager.getStatus(), "Min Observations found, initial calibration.");
    EXPECT_TRUE(manager.isCalibrated());
    EXPECT_FALSE(manager._isBalanced);

    // Another person in an occupied sector: no fit.
    manager.addCalibrationObservation(kCamera.person(0.2, 4.4));
    EXPECT_EQ(manager.getStatus(), "New observation in  known sectors, not recalibrating.");
    EXPECT_EQ(log.count("setupHomography:"), 1u);

    // The last two sectors each cause a refit; the ninth sector is reached with ten stored, so the
    // heaviest (CENTER, holding two) gives back its newest and every sector then holds one.
    manager.addCalibrationObservation(kCamera.person(kSpotsBySector[7].first, kSpotsBySector[7].second));
    EXPECT_EQ(manager.getStatus(), "New sector observation, recalibrating.");
    EXPECT_FALSE(manager._isBalanced);
    manager.addCalibrationObservation(kCamera.person(kSpotsBySector[8].first, kSpotsBySector[8].second));
    EXPECT_EQ(log.count("setupHomography:"), 3u);
    EXPECT_EQ(manager.sizes(), std::vector<size_t>(9, 1));
    EXPECT_TRUE(manager._isBalanced);
    EXPECT_DOUBLE_EQ(manager.model().getParameters().tilt_deg, 41.0);

    manager.addCalibrationObservation(kCamera.person(0.0, 5.0));
    EXPECT_EQ(manager.getStatus(), "Balanced observations.");
    EXPECT_EQ(manager.sizes(), std::vector<size_t>(9, 1));
}

TEST_F(HeightCalibration, TenInOneSectorKeepTheFirstNine) {
    TestManager manager;
    manager.setDimensions(800, 450);
    for (int i = 0; i < 10; ++i) {
        manager.addCalibrationObservation(kCamera.person(-0.1 * i, 4.0 + 0.05 * i));
        if (i >= 7) {
            EXPECT_EQ(manager.getStatus(), "New observation in  known sectors, not recalibrating.") << i;
        }
    }
    EXPECT_EQ(log.count("setupHomography:"), 1u);
    ASSERT_EQ(manager._sector_CENTER.size(), 9u);
    const HeightObservation ninth = kCamera.person(-0.8, 4.4);
    EXPECT_EQ(manager._sector_CENTER.back().bottom.x, ninth.bottom.x);
    EXPECT_EQ(manager._sector_CENTER.back().bottom.y, ninth.bottom.y);
}

TEST_F(HeightCalibration, TiesLoseFromTheEarlierSectorInScanOrder) {
    // E comes before W in the scan although W is filled last.
    TestManager manager;
    manager.setDimensions(800, 450);
    for (int i = 0; i < 5; ++i) manager.addCalibrationObservation(feetAt(600.0f + i, 200.0f));
    for (int i = 0; i < 5; ++i) manager.addCalibrationObservation(feetAt(100.0f + i, 200.0f));
    ASSERT_EQ(manager._sector_E.size(), 4u);
    EXPECT_EQ(manager._sector_E.back().bottom.x, 603.0f);
    EXPECT_EQ(manager._sector_W.size(), 5u);

    TestManager empty;
    empty.lightenHeaviestSector();
    EXPECT_EQ(empty.sizes(), std::vector<size_t>(9, 0));
}

// The head point on which the model's projection lands exactly, found float by float near a guess, so
// that the error of the observation is exactly 0.
HeightObservation exactPerson(const CameraParams& params, const HeightObservation& guess) {
    CoordinateTransformer probe;
    HeightObservation o = guess;
    auto error = [&]() { return probe.calculateReprojectionError(params, {o}); };
    for (int round = 0; round < 3; ++round) {
        for (float* coordinate : {&o.top.x, &o.top.y}) {
            const float start = *coordinate;
            float best = start;
            double bestError = error();
            float candidate = start;
            for (int i = 0; i < 600; ++i) candidate = std::nextafter(candidate, -1e6f);
            for (int i = 0; i < 1200; ++i, candidate = std::nextafter(candidate, 1e6f)) {
                *coordinate = candidate;
                if (error() < bestError) {
                    bestError = error();
                    best = candidate;
                }
            }
            *coordinate = best;
        }
    }
    return o;
}

TEST_F(HeightCalibration, MonitoringRestartsOnlyAboveTwiceTheLastError) {
    CameraParams truth;
    truth.height_m = 3.75;
    truth.tilt_deg = 41.0;
    truth.focal_length_px = 700.0;
    TestManager manager;
    manager.setDimensions(800, 450);
    for (const auto& spot : kSpotsBySector) {
        manager.addCalibrationObservation(exactPerson(truth, kCamera.person(spot.first, spot.second)));
    }
    ASSERT_TRUE(manager.isCalibrated());
    ASSERT_TRUE(manager._isBalanced);
    // A perfect fit: twice the last error is 0, and an error of exactly 0 is not above it.
    ASSERT_EQ(manager.model().getLastReprojectionError(), 0.0);

    const HeightObservation exact = exactPerson(truth, kCamera.person(0.5, 5.0));
    for (int i = 0; i < 3; ++i) manager.addMonitoringObservation(exact);
    EXPECT_EQ(manager._monitoringObservations.size(), 3u);
    manager.addMonitoringObservation(exact);  // checked, then dropped
    EXPECT_TRUE(manager._monitoringObservations.empty());
    EXPECT_TRUE(manager.isCalibrated());
    EXPECT_TRUE(manager._isBalanced);

    HeightObservation off = exact;
    off.top.y -= 0.5f;
    for (int i = 0; i < 4; ++i) manager.addMonitoringObservation(off);
    EXPECT_TRUE(manager._monitoringObservations.empty());
    EXPECT_FALSE(manager.isCalibrated());
    EXPECT_FALSE(manager._isBalanced);
    EXPECT_EQ(manager.sizes(), std::vector<size_t>(9, 0));
    EXPECT_EQ(manager.getStatus(), "Beginning homography process");
    bool noticed = false;
    for (const LogEntry& entry : g_Logger.getLogEntries()) {
        noticed |= entry._message.rfind(
                       "HeightCalibrator3DManager: New homography needed. Last reprojection error: 0.000000, "
                       "Current reprojection error: 0.500000",
                       0) == 0;
    }
    EXPECT_TRUE(noticed);
    // The old model stays in place until the next fit, but nothing maps through it.
    EXPECT_DOUBLE_EQ(manager.model().getParameters().height_m, 3.75);
    EXPECT_EQ(manager.pixelToWorld(exact.bottom).x, -1.0f);
}

}  // namespace
