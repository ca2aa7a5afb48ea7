#pragma once

#include <atomic>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "Points.h"

namespace Velmor {

// One person seen once: the head-side point and the foot-side point, in stream pixels.
struct HeightObservation {
    FPoint top;
    FPoint bottom;
};
using HeightObservations = std::vector<HeightObservation>;

// The pinhole model fitted to observed people.
struct CameraParams {
    double height_m = 0.0;
    double tilt_deg = 0.0;
    double focal_length_px = 0.0;
};

// Fits a camera (height, downward tilt, focal length) to observed people by grid search and maps stream
// pixels to ground metres. Ground axes: the camera stands over the origin looking along +y; x grows toward
// the image's left. Calls are not serialised, except the calibrated flag, which the overlay reads from its
// render thread.
class CoordinateTransformer {
public:
    CoordinateTransformer() = default;

    bool isCalibrated() const { return _is_calibrated.load(); }
    void setCalibrated(bool calibrated) { _is_calibrated.store(calibrated); }
    // Takes the model as it is (calibrated from now on); the last fit's error is kept.
    void setParameters(CameraParams params);
    void setNeckHeight(float centimetres) { _neckHeight = centimetres; }
    CameraParams getParameters() const { return _params; }
    double getLastReprojectionError() const { return _lastReprojectionError; }
    // The image size behind the principal point (800 x 450 unless set).
    void setDimensions(int imageWidth, int imageHeight);

    void buildExtrinsics(CameraParams params, cv::Mat& R, cv::Mat& T);
    // The ground point under a pixel; the parameter record is not used, K, R and T carry the model.
    cv::Point3_<float> pixelToGround(FPoint p, CameraParams params, cv::Mat K, cv::Mat R, cv::Mat T);
    // Needs five observations or more; false leaves everything as it was.
    bool calibrate(const HeightObservations& observations);
    // Ground metres; (-1, -1) with an error line when there is no model to map with.
    FPoint pixelToWorld(FPoint pixel) const;
    // Mean distance in pixels between each head-side point and the model's head above its feet.
    double calculateReprojectionError(CameraParams params, const HeightObservations& observations);
    void setupHomography();

private:
    cv::Mat intrinsics(const CameraParams& params) const;

    int _img_width = 800;
    int _img_height = 450;
    std::atomic<bool> _is_calibrated{false};
    float _neckHeight = 138.0f;
    CameraParams _params;
    double _lastReprojectionError = std::numeric_limits<double>::max();
    cv::Mat _homography_matrix;
};

using HeightCalibrator3D = CoordinateTransformer;

}  // namespace Velmor
