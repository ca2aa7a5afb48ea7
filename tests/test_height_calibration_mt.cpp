#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "HeightCalibrator3DManager.h"

using namespace Velmor;

namespace {

// The overlay's render thread reads the status text and the calibrated flag while the pass feeds the
// calibrator; under the thread sanitizer this shows any unguarded access.
TEST(HeightCalibrationThreads, StatusAndFlagAreReadableWhileThePassFeedsTheCalibrator) {
    HeightCalibrator3DManager manager;
    manager.setDimensions(800, 450);
    std::atomic<bool> done{false};
    size_t reads = 0;
    std::thread overlay([&] {
        while (!done.load()) {
            const std::string status = manager.getStatus();
            const bool calibrated = manager.isCalibrated();
            reads += status.empty() ? 0 : 1;
            reads += calibrated ? 1 : 0;
        }
    });
    for (int round = 0; round < 3; ++round) {
        manager.beginHomographyProcess();
        for (int i = 0; i < 9; ++i) {
            const float x = 50.0f + 300.0f * static_cast<float>(i % 3);
            const float y = 60.0f + 150.0f * static_cast<float>(i / 3);
            manager.addCalibrationObservation(HeightObservation{FPoint(x, y - 80.0f), FPoint(x, y)});
        }
    }
    done.store(true);
    overlay.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(manager.getStatus(), "New sector observation, recalibrating.");
}

}  // namespace
