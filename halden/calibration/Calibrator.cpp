/*
 * Keeps the size of a floor rectangle and turns each of its corners into two screen points, the
 * floor point and the point one unit above it, for drawing a stake. setSize must come first, and
 * the global distance controller must be calibrated; otherwise the coordinate query returns false
 * and leaves its outputs unset.
 */
#include "Calibrator.h"

#include "distance_controller.h"

namespace Velmor {

void Calibrator::setSize(float width, float height) {
    _width = width;
    _height = height;
    _isInitialized = true;
}

void Calibrator::getSize(float& width, float& height) const {
    width = _width;
    height = _height;
}

bool Calibrator::getStakeScreenCoordinates(Corner corner, int& x0, int& y0, int& x1, int& y1) const {
    if (!_isInitialized) return false;
    switch (corner) {
        case TopLeft: return getStakeScreenCoordinates(0.0f, 0.0f, x0, y0, x1, y1);
        case TopRight: return getStakeScreenCoordinates(_width, 0.0f, x0, y0, x1, y1);
        case BottomLeft: return getStakeScreenCoordinates(0.0f, _height, x0, y0, x1, y1);
        case BottomRight: return getStakeScreenCoordinates(_width, _height, x0, y0, x1, y1);
    }
    return false;
}

bool Calibrator::getStakeScreenCoordinates(float sx, float sy, int& x0, int& y0, int& x1, int& y1) const {
    if (!g_DistanceController.isCalibrated()) return false;
    // Negative z is up in the calibration's floor frame.
    const cv::Point_<float> foot = g_DistanceController.world_to_screen_point(cv::Point3_<float>(sx, sy, -0.0f));
    const cv::Point_<float> top = g_DistanceController.world_to_screen_point(cv::Point3_<float>(sx, sy, -1.0f));
    // Casting truncates toward zero: 12.7 becomes 12 and -0.6 becomes 0.
    x0 = static_cast<int>(foot.x);
    y0 = static_cast<int>(foot.y);
    x1 = static_cast<int>(top.x);
    y1 = static_cast<int>(top.y);
    return true;
}

}  // namespace Velmor
