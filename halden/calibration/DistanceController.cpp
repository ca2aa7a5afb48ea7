/*
 * Holds the stream globals and a floor-calibration model built from one screen quadrilateral of a
 * known floor rectangle. Intrinsics come from a sensor-size table keyed by product short name and
 * a focal length read by running a bus query; calibrate combines them with a screen-to-floor
 * homography and a solvePnP pose and stores them only after every step has succeeded.
 * world_to_screen_point projects with that pose, screen_point_to_world_floor applies the
 * homography, and set_locations uses it to flag people within distance_limit of each other.
 * find_pattern and log_intrinsic_matrix work from a detected chessboard.
 */
#include "distance_controller.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <opencv2/calib3d.hpp>

#include "CameraManager.h"
#include "DebugDumps.h"
#include "Logger.h"

namespace Velmor {

// Read by computeCameraMatrix and detect_chessboard; g_IsPortrait swaps which sensor side spans
// the stream's width.
int g_StreamWidth = 800;
int g_StreamHeight = 450;
bool g_IsPortrait = false;
// find_pattern overwrites g_DetectionParams with each board it finds and sets the marker flag in
// g_CalibrationParams.
DetectionParams g_DetectionParams;
CalibrationParams g_CalibrationParams;

const char* const kOpticsServiceName = "com.velmor.Optics";
const char* const kOpticsObjectPath = "/com/velmor/Optics/0";
const char* const kOpticsIrisInterface = "com.velmor.Optics.Iris";

namespace {

// Runs a command and returns what it wrote. Only ever given the fixed focal-length query below, so no
// outside text reaches the shell.
std::string exec(const char* cmd) {
    // pclose runs when the pointer leaves scope, including when appending to result throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd, "r"), pclose);
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::string result;
    // fgets takes at most 127 characters per pass, so a longer line arrives in pieces that are
    // joined in order.
    char buffer[128];
    for (;;) {
        // Cleared so that the EINTR test below sees only this fgets's errno.
        errno = 0;
        if (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
            result += buffer;
            continue;
        }
        // A signal that arrives while the reply is on its way is not its end.
        if (ferror(pipe.get()) && errno == EINTR) {
            clearerr(pipe.get());
            continue;
        }
        // End of output, or a read error other than EINTR: whatever was read so far is returned.
        break;
    }
    return result;
}

const std::string& focalLengthCommand() {
    static const std::string command = std::string("busctl --verbose get-property ") + kOpticsServiceName + " " +
                                       kOpticsObjectPath + " " + kOpticsIrisInterface + " FocalLength";
    return command;
}

}  // namespace

// Sensor width and height per short product name, in the unit that cancels against the focal
// length in millimetres in computeCameraMatrix.
Distance_Controller::Distance_Controller()
    : m_sensorDimensions{
          {"AXIS P3255-LVE", {6.34f, 3.53f}},  {"AXIS Q1615 Mk III", {6.34f, 3.53f}},
          {"AXIS Q1715", {6.34f, 3.53f}},      {"AXIS Q1656", {8.1f, 4.51f}},
          {"AXIS Q1656-B", {8.1f, 4.51f}},     {"AXIS Q1656-BE", {8.1f, 4.51f}},
          {"AXIS Q1656-BLE", {8.1f, 4.51f}},   {"AXIS Q1656-LE", {8.1f, 4.51f}},
          {"AXIS P3268-LV", {8.1f, 4.51f}},    {"AXIS P3268-LVE", {8.1f, 4.51f}},
          {"AXIS Q3536-LVE", {8.1f, 4.51f}},   {"AXIS Q3538-LVE", {10.67f, 8.0f}},
          {"AXIS P3278-LV", {8.1f, 4.51f}},    {"AXIS Q1728", {10.67f, 8.0f}},
          {"AXIS P3265-LV", {6.34f, 4.51f}},   {"AXIS P3265-LVE", {6.34f, 4.51f}},
          {"AXIS P3265-V", {6.34f, 4.51f}}} {}

// Any failure propagates: runtime_error when the command cannot start, or the conversion errors
// from parsing its output.
int Distance_Controller::getFocalLength() { return parseFocalLengthReply(exec(focalLengthCommand().c_str())); }

int Distance_Controller::parseFocalLengthReply(const std::string& reply) {
    // A reply too short to hold the tag gives the standard conversion errors.
    std::string number = reply.substr(7);
    // Drops the reply's last character after the 7 tag characters were skipped. stoi skips leading
    // spaces and stops at the first non-digit, so the tag followed by "4300\n" or by "4300mm\n"
    // both give 4300.
    if (!number.empty()) number.pop_back();
    return std::stoi(number);
}

// Returns true whenever it returns; a failed focal-length query ends it with an exception instead,
// and an unknown product keeps the 6.2 by 3.5 default. Example: 800 by 450 stream, 4300 µm, sensor
// 6.34 by 3.53, landscape: fx = 800 × 4.3 / 6.34 ≈ 542.6, fy = 450 × 4.3 / 3.53 ≈ 548.2.
bool Distance_Controller::computeCameraMatrix(const std::string& shortProductName, cv::Mat& cameraMatrix,
                                              cv::Mat& distCoeffs) {
    const std::string fn = std::string("calculate_camera_matrix") + ": ";
    std::pair<float, float> sensor(6.2f, 3.5f);
    const auto found = m_sensorDimensions.find(shortProductName);
    if (found != m_sensorDimensions.end()) sensor = found->second;
    g_haldenLogger.info(fn + "sensorDimensions found for " + shortProductName + ", width=" +
                        std::to_string(sensor.first) + ", height=" + std::to_string(sensor.second));

    const int micrometres = getFocalLength();
    const float f = static_cast<float>(micrometres) / 1000.0f;
    g_haldenLogger.info(fn + "focalLengthInMicrons " + std::to_string(micrometres));

    const float W = static_cast<float>(g_StreamWidth);
    const float H = static_cast<float>(g_StreamHeight);
    const float sensorAcross = g_IsPortrait ? sensor.second : sensor.first;
    const float sensorDown = g_IsPortrait ? sensor.first : sensor.second;
    const float fx = W * f / sensorAcross;
    const float fy = H * f / sensorDown;
    g_haldenLogger.info(fn + "Manual camera matrix calculation");
    g_haldenLogger.info(fn + "FocalLengthInMicrons : " + std::to_string(micrometres));
    g_haldenLogger.info(fn + "FocalLengthInMM      : " + std::to_string(f));
    g_haldenLogger.info(fn + "xFocalLengthInPixels  : " + std::to_string(fx));
    g_haldenLogger.info(fn + "yFocalLengthInPixels  : " + std::to_string(fy));

    // Single precision, principal point at the stream centre and five zero distortion
    // coefficients, so projection is pure pinhole.
    cameraMatrix = cv::Mat::zeros(3, 3, CV_32F);
    cameraMatrix.at<float>(0, 0) = fx;
    cameraMatrix.at<float>(0, 2) = W / 2.0f;
    cameraMatrix.at<float>(1, 1) = fy;
    cameraMatrix.at<float>(1, 2) = H / 2.0f;
    cameraMatrix.at<float>(2, 2) = 1.0f;
    distCoeffs = cv::Mat::zeros(1, 5, CV_32F);
    return true;
}

// The members change only after the computation returns, so an exception leaves the earlier
// matrices in place.
bool Distance_Controller::calculate_camera_matrix(const std::string& shortProductName) {
    cv::Mat cameraMatrix, distCoeffs;
    if (!computeCameraMatrix(shortProductName, cameraMatrix, distCoeffs)) return false;
    m_cameraMatrix = cameraMatrix;
    m_distCoeffs = distCoeffs;
    return true;
}

// Corners in the order (0,0), (0,h), (w,h), (w,0), matching source corners 0 to 3.
Quad Distance_Controller::get_target(float wrect, float hrect) const {
    return Quad(0.0f, 0.0f, 0.0f, hrect, wrect, hrect, wrect, 0.0f);
}

// Twice the signed area of the triangle on the first three corners; near zero means they lie on
// one line, e.g. (0,0), (1,0), (2,0) gives 0. Only these three corners enter it.
float Distance_Controller::determinant_check(Quad q) const {
    return q.x0 * (q.y1 - q.y2) - q.x1 * (q.y0 - q.y2) + q.x2 * (q.y0 - q.y1);
}

void Distance_Controller::computePose(Quad source, float wrect, float hrect, const Matrix3x3& floorHomography,
                                      const cv::Mat& cameraMatrix, const cv::Mat& distCoeffs, cv::Mat& rotationVec,
                                      cv::Mat& translationVec) const {
    // Source corners are taken as 0, 3, 2, 1 so each meets its world corner: 3 goes with (w,0) and
    // 1 with (0,h), as in get_target.
    const std::vector<cv::Point_<float>> screen{cv::Point_<float>(source.x0, source.y0),
                                                cv::Point_<float>(source.x3, source.y3),
                                                cv::Point_<float>(source.x2, source.y2),
                                                cv::Point_<float>(source.x1, source.y1)};
    const std::vector<cv::Point3_<float>> world{cv::Point3_<float>(0.0f, 0.0f, 0.0f),
                                                cv::Point3_<float>(wrect, 0.0f, 0.0f),
                                                cv::Point3_<float>(wrect, hrect, 0.0f),
                                                cv::Point3_<float>(0.0f, hrect, 0.0f)};
    // Iterative solve with no initial guess; the rectangle lies in the world plane z = 0.
    cv::solvePnP(world, screen, cameraMatrix, distCoeffs, rotationVec, translationVec, false, 0);

    // The homography is only logged here; it does not enter the pose.
    writeMatrix3x3ToLog("Homography in calculate_world_to_screen_transformations", floorHomography);
    writeCVMatFloatToLog("Camera Matrix calculate_world_to_screen_transformations", cameraMatrix);
    writeCVMatToLog("Rotation Vector calculate_world_to_screen_transformations AS DOUBLE", rotationVec);
    writeCVMatToLog("Translation Vector calculate_world_to_screen_transformations AS DOUBLE", translationVec);
    writeCVMatFloatToLog("Distortion Coefficients calculate_world_to_screen_transformations AS DOUBLE", distCoeffs);
    writeCVPointsToLog("Screen Points in calculate_world_to_screen_transformations", screen);
    writeCVPointsToLog("World Points in calculate_world_to_screen_transformations", world);
}

// Replaces only the pose, using the stored camera matrix; homography and m_calibrated are left as
// they are.
bool Distance_Controller::calculate_world_to_screen_transformations(Quad source, float wrect, float hrect) {
    cv::Mat rotationVec, translationVec;
    computePose(source, wrect, hrect, homography, m_cameraMatrix, m_distCoeffs, rotationVec, translationVec);
    m_rotationVec = rotationVec;
    m_translationVec = translationVec;
    return true;
}

// A degenerate quad clears m_calibrated but keeps the earlier matrices; a throwing focal-length
// query leaves everything, the flag included, unchanged.
bool Distance_Controller::calibrate(Quad source, float wrect, float hrect) {
    const std::string fn = std::string(__func__) + ": ";
    const Quad target = get_target(wrect, hrect);
    // The threshold is in squared screen pixels.
    if (std::fabs(determinant_check(source)) < 0.0001f) {
        g_haldenLogger.error(fn + "Degenerate Matrix");
        m_calibrated = false;
        return false;
    }
    const Matrix3x3 floorHomography = CreatePerspectiveTransformMatrix(source, target);
    g_haldenLogger.info(fn + "Source Quad: " + source.toString());
    g_haldenLogger.info(fn + "Target Quad: " + target.toString());

    // Computed into locals and stored together, so a failing focal-length query leaves no half-made model.
    cv::Mat cameraMatrix, distCoeffs;
    {
        // Constructed only to read the product short name, and gone before the pose is solved.
        const AxisCameraManager cameraManager("Halden");
        if (!computeCameraMatrix(cameraManager.getCameraProductShortName(), cameraMatrix, distCoeffs)) {
            g_haldenLogger.error(fn + "Distance_Controller::calibrate failed to calculate_camera_matrix.");
            return false;
        }
    }
    cv::Mat rotationVec, translationVec;
    computePose(source, wrect, hrect, floorHomography, cameraMatrix, distCoeffs, rotationVec, translationVec);

    homography = floorHomography;
    m_cameraMatrix = cameraMatrix;
    m_distCoeffs = distCoeffs;
    m_rotationVec = rotationVec;
    m_translationVec = translationVec;
    m_calibrated = true;
    return true;
}

// Tests the matrices rather than m_calibrated; with no model it logs and returns (-1, -1).
cv::Point_<float> Distance_Controller::world_to_screen_point(cv::Point3_<float> pw) const {
    if (m_cameraMatrix.empty() || m_rotationVec.empty() || m_translationVec.empty()) {
        g_haldenLogger.error(std::string(__func__) + ": Distance_Controller is not calibrated.");
        return cv::Point_<float>(-1.0f, -1.0f);
    }
    const std::vector<cv::Point3_<float>> world{pw};
    std::vector<cv::Point_<float>> screen;
    cv::projectPoints(world, m_rotationVec, m_translationVec, m_cameraMatrix, m_distCoeffs, screen);
    return screen[0];
}

// Maps screen to floor through the homography from calibrate and returns all three components as
// ApplyTransform gives them.
cv::Point3_<float> Distance_Controller::screen_point_to_world_floor(cv::Point_<float> ps) const {
    const Vector3 floor = ApplyTransform(homography, ps.x, ps.y);
    return cv::Point3_<float>(floor(0), floor(1), floor(2));
}

// The ratio of a screen height to how far one floor-frame unit upward (z = -1) rises on screen at
// that spot. Up is usually toward smaller y, so the divisor is then negative: a unit from y = 300
// to y = 200 gives -100, and a screenHeight of -150 gives 1.5.
bool Distance_Controller::getPhysicalHeight(cv::Point_<float> floorPoint, float screenHeight,
                                            float& physicalHeight) const {
    if (!m_calibrated) return false;
    const cv::Point_<float> base = world_to_screen_point(cv::Point3_<float>(floorPoint.x, floorPoint.y, -0.0f));
    const cv::Point_<float> top = world_to_screen_point(cv::Point3_<float>(floorPoint.x, floorPoint.y, -1.0f));
    physicalHeight = screenHeight / (top.y - base.y);
    return true;
}

// Pushes each ascending choice of k indices from left to n inclusive, in lexicographic order;
// chosen is restored after each branch.
void Distance_Controller::makeCombiUtil(std::vector<std::vector<int>>& combinations, std::vector<int>& chosen,
                                        int n, int left, int k) const {
    if (k == 0) {
        combinations.push_back(chosen);
        return;
    }
    for (int i = left; i <= n; ++i) {
        chosen.push_back(i);
        makeCombiUtil(combinations, chosen, n, i + 1, k - 1);
        chosen.pop_back();
    }
}

// n is the largest index, not a count: makeCombi(3, 2) gives {0,1}, {0,2}, {0,3}, {1,2}, {1,3},
// {2,3}.
std::vector<std::vector<int>> Distance_Controller::makeCombi(int n, int k) const {
    std::vector<std::vector<int>> combinations;
    std::vector<int> chosen;
    makeCombiUtil(combinations, chosen, n, 0, k);
    return combinations;
}

// Ground distance from the first two components only.
float Distance_Controller::get_distance(Vector3 a, Vector3 b) const {
    const float dx = a(0) - b(0);
    const float dy = a(1) - b(1);
    return std::sqrt(dx * dx + dy * dy);
}

// Rebuilds all four vectors; is_breacher and both position vectors stay index-aligned with feet. A
// pair at exactly distance_limit counts, and breach_position gets each person once, in the order
// of their first close pair: with 0–1 and 1–2 close it holds 0, 1, 2.
void Distance_Controller::set_locations(const std::vector<std::pair<int, int>>& feet) {
    people_position.clear();
    people_position_transform.clear();
    breach_position.clear();
    is_breacher.clear();
    for (const auto& foot : feet) {
        is_breacher.push_back(false);
        people_position.push_back(foot);
        people_position_transform.push_back(
            ApplyTransform(homography, static_cast<float>(foot.first), static_cast<float>(foot.second)));
    }
    if (feet.size() < 2) return;
    for (const std::vector<int>& pair : makeCombi(static_cast<int>(feet.size()) - 1, 2)) {
        const size_t a = static_cast<size_t>(pair[0]);
        const size_t b = static_cast<size_t>(pair[1]);
        const float d = get_distance(people_position_transform[a], people_position_transform[b]);
        if (d <= static_cast<float>(distance_limit)) {
            for (const size_t i : {a, b}) {
                if (!is_breacher[i]) {
                    is_breacher[i] = true;
                    breach_position.push_back(people_position[i]);
                }
            }
        }
        // Every pair, close or not, is printed to standard output.
        std::cout << a << ": (" << people_position[a].first << "," << people_position[a].second << ")"
                  << " | " << b << ": (" << people_position[b].first << "," << people_position[b].second << ")"
                  << " = " << d << std::endl;
    }
}

std::vector<cv::Point_<float>> Distance_Controller::detect_chessboard(ImageFrameSource& source) {
    const int W = g_StreamWidth;
    const int H = g_StreamHeight;
    g_haldenLogger.info(std::string(__func__) + ": Detecting chessboard with stream of " + std::to_string(W) +
                        " x " + std::to_string(H));
    // Room for one 8-bit three-channel frame at the stream size; the cv::Mat below wraps this
    // buffer without copying.
    std::vector<uint8_t> frame(static_cast<size_t>(W) * static_cast<size_t>(H) * 3);
    std::vector<cv::Point_<float>> corners;
    if (!source.getFrame(Resolution(static_cast<uint32_t>(W), static_cast<uint32_t>(H)), 0, frame.data())) {
        g_haldenLogger.error(std::string(__func__) + ": Distance_Controller::detect_chessboard Unable to getFrame");
        // An empty vector reports the failed grab the same way as a board not found.
        return corners;
    }
    const cv::Mat image(H, W, CV_8UC3, frame.data());
    // A partial set of corners is no board: its corners would be mistaken for the outer ones.
    if (!cv::findChessboardCorners(image, m_boardSize, corners, 0)) corners.clear();
    return corners;
}

bool Distance_Controller::find_pattern(ImageFrameSource& source) {
    const std::string fn = std::string(__func__) + ": ";
    const std::vector<cv::Point_<float>> corners = detect_chessboard(source);
    // 54 is a full 9 by 6 grid of inner corners; indices 0, 8, 45 and 53 are its outer corners, 45
    // being the first of the last row (5 × 9).
    if (corners.size() != 54) {
        g_haldenLogger.error(fn + "Could not find chessboard corners, size is " + std::to_string(corners.size()));
        return false;
    }
    DetectionParams params;
    const size_t outer[4] = {0, 45, 53, 8};
    for (size_t i = 0; i < 4; ++i) {
        params.i_FallCalibration[2 * i] = static_cast<int>(corners[outer[i]].x);
        params.i_FallCalibration[2 * i + 1] = static_cast<int>(corners[outer[i]].y);
    }
    // Nine corners per row span eight squares and six rows span five.
    params.f_WRectM = 8.0f * m_squareSize;
    params.f_HRectM = 5.0f * m_squareSize;
    g_DetectionParams = params;
    // Stored before calibrate runs; the return value reports only that the board was found.
    saveDetectionParams(params);

    const int* c = params.i_FallCalibration;
    // Labels in i_FallCalibration order: corners 0 to 3 are top-left, bottom-left, bottom-right,
    // top-right, the order get_target expects.
    const char* names[4] = {"Red Top Left (", "Yellow Bottom Left (", "Blue Bottom Right (", "Green Top Right ("};
    for (size_t i = 0; i < 4; ++i) {
        g_haldenLogger.info(fn + names[i] + std::to_string(c[2 * i]) + "," + std::to_string(c[2 * i + 1]) + ")");
    }
    g_CalibrationParams.b_ShowCalibrationMarkers = true;
    calibrate(Quad(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                   static_cast<float>(c[3]), static_cast<float>(c[4]), static_cast<float>(c[5]),
                   static_cast<float>(c[6]), static_cast<float>(c[7])),
              params.f_WRectM, params.f_HRectM);
    return true;
}

// Each call that sees a board adds one view to the stored lists, re-estimates the camera matrix
// from all views so far and inverts computeCameraMatrix's formula to report sensor size, e.g. 800
// × 4.3 / 542.6 ≈ 6.34.
bool Distance_Controller::log_intrinsic_matrix(ImageFrameSource& source) {
    const std::string fn = std::string(__func__) + ": ";
    g_haldenLogger.info(fn + "log_intrinsic_matrix manual");
    const std::vector<cv::Point_<float>> corners = detect_chessboard(source);
    if (corners.empty()) {
        g_haldenLogger.error(fn + "Could not find chessboard corners, size is " + std::to_string(0));
        return false;
    }
    g_haldenLogger.info(fn + "The chessboard corners size is " + std::to_string(corners.size()));

    std::vector<cv::Point3_<float>> board;
    // Board points row by row, nine per row, the row-major order in which findChessboardCorners
    // reports corners.
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 9; ++j) {
            board.emplace_back(static_cast<float>(j) * m_squareSize, static_cast<float>(i) * m_squareSize, 0.0f);
        }
    }
    m_imagePointsForLogIntrinsic.push_back(corners);
    m_objectPointsForLogIntrinsic.push_back(board);

    const int W = g_StreamWidth;
    const int H = g_StreamHeight;
    const std::string views = std::to_string(m_objectPointsForLogIntrinsic.size());
    g_haldenLogger.info(fn + "imageSize.width " + std::to_string(W));
    g_haldenLogger.info(fn + "imageSize.height " + std::to_string(H));
    g_haldenLogger.info(fn + "m_objectPoints.size " + views);
    g_haldenLogger.info(fn + "m_imagePoints.size " + std::to_string(m_imagePointsForLogIntrinsic.size()));

    // Errors from the estimate or the focal-length query are logged and the call still returns
    // true.
    try {
        const cv::Mat estimate =
            cv::initCameraMatrix2D(m_objectPointsForLogIntrinsic, m_imagePointsForLogIntrinsic, cv::Size(W, H), 0);
        cv::Mat K;
        estimate.convertTo(K, CV_32F, 1, 0);
        logMatrixf2("initCameraMatrix2D with", K);
        const int micrometres = getFocalLength();
        const float f = static_cast<float>(micrometres) / 1000.0f;
        const float across = static_cast<float>(W) * f / K.at<float>(0, 0);
        const float down = static_cast<float>(H) * f / K.at<float>(1, 1);
        g_haldenLogger.info(fn + "sensorWidthInMM " + std::to_string(g_IsPortrait ? down : across));
        g_haldenLogger.info(fn + "sensorHeightInMM " + std::to_string(g_IsPortrait ? across : down));
    } catch (const std::exception& e) {
        g_haldenLogger.error(fn + "initCameraMatrix2D Exception: " + e.what());
    }
    return true;
}

// Reads elements as float, so it expects a CV_32F matrix; each row is logged as its own line.
void logMatrixf2(const std::string& title, const cv::Mat& m) {
    const std::string fn = std::string(__func__) + ": ";
    g_haldenLogger.info(fn + "[" + title + "] logMatrixf Size=" + std::to_string(m.rows) + " rows x " +
                        std::to_string(m.cols) + " cols");
    for (int r = 0; r < m.rows; ++r) {
        std::ostringstream row;
        row << "[" << title << "] Row " << r << ": ";
        for (int c = 0; c < m.cols; ++c) row << m.at<float>(r, c) << " ";
        g_haldenLogger.info(fn + "[" + title + "] " + row.str());
    }
}

}  // namespace Velmor
