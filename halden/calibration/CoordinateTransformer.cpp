/*
 * Models a pinhole camera from a height, a downward tilt and a focal length in pixels, and maps
 * image pixels to ground points through a homography built from that model. calibrate searches a
 * fixed grid of the three values for the best reprojection of head points; setParameters takes
 * them directly. Both end in setupHomography, whose matrix pixelToWorld reads together with
 * _is_calibrated. setDimensions must come first, since the principal point is taken from the image
 * size.
 */
#include "CoordinateTransformer.h"

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "Logger.h"

namespace Velmor {

namespace {

const double kPi = 3.141592653589793;

// The ground rectangle behind the homography: 8 by 5 squares of 0.252 m.
const float kGroundRectWidth = 2.016f;
// 8 × 0.252 = 2.016 and 5 × 0.252 = 1.26; the homography's ground output is in these units.
const float kGroundRectHeight = 1.26f;

}  // namespace

// The flag is raised before the homography is built; pixelToWorld also refuses an empty matrix.
void CoordinateTransformer::setParameters(CameraParams params) {
    _params = params;
    _is_calibrated.store(true);
    setupHomography();
}

void CoordinateTransformer::setDimensions(int imageWidth, int imageHeight) {
    _img_width = imageWidth;
    _img_height = imageHeight;
}

// Square pixels, no skew, principal point at the image centre: a 640 by 480 image with f = 500
// gives cx = 320 and cy = 240.
cv::Mat CoordinateTransformer::intrinsics(const CameraParams& params) const {
    const double f = params.focal_length_px;
    return (cv::Mat_<double>(3, 3) << f, 0.0, static_cast<double>(_img_width) / 2.0, 0.0, f,
            static_cast<double>(_img_height) / 2.0, 0.0, 0.0, 1.0);
}

// B sends ground z (up) to camera -y and ground y to camera z, so tilt 0 looks along the ground's
// y axis and Rx then pitches that view down; the camera centre is (0, 0, height) and T = -R C.
void CoordinateTransformer::buildExtrinsics(CameraParams params, cv::Mat& R, cv::Mat& T) {
    const double a = params.tilt_deg * kPi / 180.0;
    // Camera axes (x right, y down, z forward) from ground axes (z up), then the downward tilt.
    const cv::Mat B = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 0, 1, 0, -1, 0);
    const cv::Mat Rx = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    R = Rx * B;
    const cv::Mat C = (cv::Mat_<double>(3, 1) << 0.0, 0.0, params.height_m);
    T = -R * C;
}

// Casts the pixel's ray into the ground frame and meets the plane z = 0: C = -Rᵀ T recovers the
// camera centre and s scales the ray until its z cancels C's. With the camera at height 3 and a
// ray straight down (d_z = -1), s = 3.
cv::Point3_<float> CoordinateTransformer::pixelToGround(FPoint p, CameraParams /*params*/, cv::Mat K, cv::Mat R,
                                                        cv::Mat T) {
    const cv::Mat Kinv = K.inv();
    const cv::Mat pixel = (cv::Mat_<double>(3, 1) << p.x, p.y, 1.0);
    const cv::Mat ray = Kinv * pixel;
    const cv::Mat d = R.t() * ray;
    const cv::Mat C = -R.t() * T;
    const double s = -C.at<double>(2) / d.at<double>(2);
    const cv::Mat P = C + s * d;
    return cv::Point3_<float>(static_cast<float>(P.at<double>(0)), static_cast<float>(P.at<double>(1)),
                              static_cast<float>(P.at<double>(2)));
}

// Mean pixel distance between each observed top and the point projected straight above its feet;
// calibrate calls this only with at least five observations.
double CoordinateTransformer::calculateReprojectionError(CameraParams params, const HeightObservations& observations) {
    const cv::Mat K = intrinsics(params);
    cv::Mat R, T, rvec;
    buildExtrinsics(params, R, T);
    cv::Rodrigues(R, rvec);

    double total = 0.0;
    for (const HeightObservation& observation : observations) {
        const cv::Point3_<float> feet = pixelToGround(observation.bottom, params, K, R, T);
        // The head-side point stands at a fixed height above the feet.
        const std::vector<cv::Point3f> top{cv::Point3f(feet.x, feet.y, _neckHeight / 100.0f)};
        std::vector<cv::Point2f> projected;
        cv::projectPoints(top, rvec, T, K, cv::noArray(), projected, cv::noArray(), 0);
        const float dx = observation.top.x - projected[0].x;
        const float dy = observation.top.y - projected[0].y;
        total += std::sqrt(static_cast<double>(dx * dx + dy * dy));
    }
    return total / static_cast<double>(observations.size());
}

// The grid holds 6 heights (2.25 to 4.75), 15 tilts (31 to 59) and 5 focal lengths (400 to 800),
// so 450 candidates, each reprojecting every observation.
bool CoordinateTransformer::calibrate(const HeightObservations& observations) {
    if (observations.size() < 5) {
        g_haldenLogger.error("Error: Not enough observations for calibration.");
        return false;
    }
    const double worst = std::numeric_limits<double>::max();
    double bestError = worst;
    CameraParams best;
    for (double height = 2.25; height <= 5.0; height += 0.5) {
        for (double tilt = 31.0; tilt <= 60.0; tilt += 2.0) {
            for (double focal = 400.0; focal <= 800.0; focal += 100.0) {
                CameraParams candidate;
                candidate.height_m = height;
                candidate.tilt_deg = tilt;
                candidate.focal_length_px = focal;
                const double error = calculateReprojectionError(candidate, observations);
                // Strict comparison keeps the first candidate on ties and never picks a NaN error.
                if (error < bestError) {
                    bestError = error;
                    best = candidate;
                }
            }
        }
    }
    if (bestError == worst) {
        std::cerr << "Calibration failed. Could not find a valid parameter set." << std::endl;
        return false;
    }
    // Nothing is stored unless a candidate won; here the homography is built before the flag is
    // raised.
    _params = best;
    _lastReprojectionError = bestError;
    setupHomography();
    _is_calibrated.store(true);
    return true;
}

void CoordinateTransformer::setupHomography() {
    g_haldenLogger.info(std::string(__func__) + ": Camera Parameters: H=" + std::to_string(_params.height_m) +
                        " m, Tilt=" + std::to_string(_params.tilt_deg) + " deg, f=" +
                        std::to_string(_params.focal_length_px) + " px" + " lastReprojectionError=" +
                        std::to_string(_lastReprojectionError) + " px");
    const cv::Mat K = intrinsics(_params);
    cv::Mat R, T, rvec;
    buildExtrinsics(_params, R, T);
    cv::Rodrigues(R, rvec);

    const std::vector<cv::Point3f> ground{cv::Point3f(0.0f, 0.0f, 0.0f), cv::Point3f(kGroundRectWidth, 0.0f, 0.0f),
                                          cv::Point3f(kGroundRectWidth, kGroundRectHeight, 0.0f),
                                          cv::Point3f(0.0f, kGroundRectHeight, 0.0f)};
    std::vector<cv::Point2f> image;
    cv::projectPoints(ground, rvec, T, K, cv::noArray(), image);
    std::vector<cv::Point2f> ground2d;
    for (const cv::Point3f& point : ground) ground2d.emplace_back(point.x, point.y);
    // Method 0 is a plain least-squares fit, exact for four point pairs; the threshold, iteration
    // and confidence arguments matter only to robust methods.
    _homography_matrix = cv::findHomography(image, ground2d, 0, 3.0, cv::noArray(), 2000, 0.995);
}

FPoint CoordinateTransformer::pixelToWorld(FPoint pixel) const {
    const FPoint none(-1.0f, -1.0f);
    // Called from the analysis pass: no model (or a degenerate one) answers with the sentinel, never throws.
    if (!_is_calibrated.load() || _homography_matrix.empty()) {
        g_haldenLogger.error(std::string(__func__) + ": Error: Must calibrate the system first.");
        return none;
    }
    try {
        const std::vector<cv::Point2f> source{cv::Point2f(pixel.x, pixel.y)};
        std::vector<cv::Point2f> ground;
        cv::perspectiveTransform(source, ground, _homography_matrix);
        return FPoint(ground[0].x, ground[0].y);
    } catch (const cv::Exception& e) {
        g_haldenLogger.error(std::string(__func__) + ": " + e.what());
        return none;
    }
}

}  // namespace Velmor
