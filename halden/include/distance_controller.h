#pragma once

// Perspective math used by the chessboard calibration, and the calibration itself.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "PerspectiveTransform.h"
#include "VideoStreamSource.h"

namespace Velmor {

// The board corners last detected: x and y of top-left, bottom-left, bottom-right and top-right in stream
// pixels, and the rectangle they span in metres.
class DetectionParams {
public:
    int i_FallCalibration[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float f_WRectM = 0.0f;
    float f_HRectM = 0.0f;
};

class CalibrationParams {
public:
    float f_Sensitivity = 0.0f;
    int i_MaxDisappeared = 0;
    bool b_DetectionOverlaysOn = false;
    bool b_AnonOverlaysOn = false;
    std::string str_DetectionOverlay;
    std::string str_AnonOverlay;
    bool b_ShowCalibrationMarkers = false;
};

// The stream the chessboard is looked for in. Nothing in the system changes them.
extern int g_StreamWidth;
extern int g_StreamHeight;
extern bool g_IsPortrait;
extern DetectionParams g_DetectionParams;
extern CalibrationParams g_CalibrationParams;

// Calibrates the camera against a chessboard on the floor (9 x 6 inner corners of 0.252 m), then maps
// between image and floor. Calls on one instance are not serialised.
class Distance_Controller {
public:
    Distance_Controller();

    // Finds the board in one frame and calibrates on its outer corners; false unless all 54 were found.
    bool find_pattern(ImageFrameSource& source);
    // The 54 inner corners, or none when the board was not found whole.
    std::vector<cv::Point_<float>> detect_chessboard(ImageFrameSource& source);
    // Adds one view of the board and logs the camera matrix and sensor size all views imply.
    bool log_intrinsic_matrix(ImageFrameSource& source);

    // Source corners 0..3 go to the floor points (0,0), (0,hrect), (wrect,hrect), (wrect,0). Everything
    // is computed first and stored together: a failure (also a thrown one) changes nothing but the flag
    // of a degenerate quad.
    bool calibrate(Quad source, float wrect, float hrect);
    bool isCalibrated() const { return m_calibrated; }

    // Pinhole matrix from the sensor size of the camera model and the lens focal length.
    bool calculate_camera_matrix(const std::string& shortProductName);
    bool calculate_world_to_screen_transformations(Quad source, float wrect, float hrect);
    // Lens focal length in micrometres, asked of the optics service over the message bus.
    int getFocalLength();
    // The optics service's reply: a type tag of seven characters, the number and one closing character.
    // Throws std::invalid_argument or std::out_of_range when it holds no number that fits an int.
    static int parseFocalLengthReply(const std::string& reply);

    // (-1, -1) with an error line before the pose is known.
    cv::Point_<float> world_to_screen_point(cv::Point3_<float> pw) const;
    // The third component is always 1.
    cv::Point3_<float> screen_point_to_world_floor(cv::Point_<float> ps) const;
    // Floor units per image row of an upright stake standing on the floor point; false before calibration.
    bool getPhysicalHeight(cv::Point_<float> floorPoint, float screenHeight, float& physicalHeight) const;

    // Flags every pair of people standing no farther apart than distance_limit on the floor.
    void set_locations(const std::vector<std::pair<int, int>>& feet);
    void saveDetectionParams(const DetectionParams& params) { m_detectionParams = params; }

    int distance_limit = 200;
    Matrix3x3 homography;
    std::vector<std::pair<int, int>> people_position;
    std::vector<Vector3> people_position_transform;
    std::vector<bool> is_breacher;
    std::vector<std::pair<int, int>> breach_position;

protected:
    Quad get_target(float wrect, float hrect) const;
    float determinant_check(Quad q) const;
    std::vector<std::vector<int>> makeCombi(int n, int k) const;
    void makeCombiUtil(std::vector<std::vector<int>>& combinations, std::vector<int>& chosen, int n, int left,
                       int k) const;
    float get_distance(Vector3 a, Vector3 b) const;

    bool computeCameraMatrix(const std::string& shortProductName, cv::Mat& cameraMatrix, cv::Mat& distCoeffs);
    void computePose(Quad source, float wrect, float hrect, const Matrix3x3& floorHomography,
                     const cv::Mat& cameraMatrix, const cv::Mat& distCoeffs, cv::Mat& rotationVec,
                     cv::Mat& translationVec) const;

    cv::Mat m_rotationVec;
    cv::Mat m_translationVec;
    cv::Mat m_cameraMatrix;
    cv::Mat m_distCoeffs;
    bool m_calibrated = false;
    float m_squareSize = 0.252f;
    cv::Size m_boardSize{9, 6};
    std::vector<std::vector<cv::Point_<float>>> m_imagePointsForLogIntrinsic;
    std::vector<std::vector<cv::Point3_<float>>> m_objectPointsForLogIntrinsic;
    std::map<std::string, std::pair<float, float>> m_sensorDimensions;
    DetectionParams m_detectionParams;
    CalibrationParams m_calibrationParams;
};

// One info line per row of a single-precision matrix.
void logMatrixf2(const std::string& title, const cv::Mat& m);

// The bus names of the lens focal-length query.
extern const char* const kOpticsServiceName;
extern const char* const kOpticsObjectPath;
extern const char* const kOpticsIrisInterface;

}  // namespace Velmor

// The program's controller; the calibration rectangle reads it by name.
extern Velmor::Distance_Controller g_DistanceController;
