/*
 * Checks the distance controller's camera model and floor calibration against rendered and
 * recorded chessboards. PictureSource hands one fixed RGB frame to find_pattern and
 * log_intrinsic_matrix. FloorCamera holds a known intrinsic matrix and pose, renders a board seen
 * through them, and projects floor points, so each test can compare the recovered corners, floor
 * mapping and stake heights with the true values. Before each test the fixture puts the support
 * binaries first on PATH and sends the bus query's recorded arguments into a temp folder. It also
 * resets the host parameters, g_IsPortrait and the global g_DistanceController, which several
 * tests share.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Calibrator.h"
#include "CapturingLogger.h"
#include "TempDir.h"
#include "host/axparameter_host.h"
#include "distance_controller.h"

using namespace Velmor;

namespace {

// A frame source showing one fixed 800 x 450 RGB picture; it can refuse frames.
class PictureSource : public ImageFrameSource {
public:
    // The frame size is fixed at 800 x 450. getFrame copies total() * 3 bytes, so the Mat must be
    // a continuous 8-bit three-channel image of exactly that size.
    explicit PictureSource(const cv::Mat& rgb) : ImageFrameSource(Resolution(800, 450)), _rgb(rgb) {}
    // Returns false when refuse is set or when any other resolution is asked for. The second
    // argument is ignored.
    bool getFrame(Resolution requested, int, uint8_t* out) override {
        if (refuse || requested.width != 800 || requested.height != 450) return false;
        std::memcpy(out, _rgb.data, _rgb.total() * 3);
        return true;
    }
    // A test sets this to make every later getFrame call fail, which drives the controller's frame
    // error path.
    bool refuse = false;

private:
    cv::Mat _rgb;
};

// Reads the controller's model.
class OpenController : public Distance_Controller {
public:
    // Exposes the protected camera matrix, so tests can check its element type and entries
    // directly.
    cv::Mat cameraMatrix() const { return m_cameraMatrix; }
};

// A camera looking down on the floor, tilted about x; floor z points down (away from the camera).
struct FloorCamera {
    // These are the intrinsics plus the Rodrigues rotation vector and translation that take floor
    // points into camera coordinates.
    cv::Mat K, rvec, tvec;

    // The principal point sits at the frame centre (400, 225), and the rotation is tiltDeg about
    // x. tvec is chosen so that R * centre + tvec = (0, 0, distance), putting the board centre at
    // floor (4 x 0.252, 2.5 x 0.252) = (1.008, 0.63) straight ahead of the camera.
    FloorCamera(double fx, double fy, double tiltDeg, double distance) {
        K = (cv::Mat_<double>(3, 3) << fx, 0, 400, 0, fy, 225, 0, 0, 1);
        const double a = tiltDeg * M_PI / 180.0;
        const cv::Mat R = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
        cv::Rodrigues(R, rvec);
        const cv::Mat centre = (cv::Mat_<double>(3, 1) << 4 * 0.252, 2.5 * 0.252, 0.0);
        tvec = (cv::Mat_<double>(3, 1) << 0, 0, distance) - R * centre;
    }
    // Projects one floor-frame point with no distortion. A negative z lies above the floor, toward
    // the camera.
    cv::Point2f project(double x, double y, double z) const {
        std::vector<cv::Point2f> out;
        cv::projectPoints(std::vector<cv::Point3f>{cv::Point3f(static_cast<float>(x), static_cast<float>(y),
                                                               static_cast<float>(z))},
                          rvec, tvec, K, cv::noArray(), out);
        return out[0];
    }
    // A board of 10 x 7 squares of 0.252 m (inner corner (0,0) at the floor origin) on a white floor,
    // each pixel the average of 4 x 4 samples.
    cv::Mat render() const {
        // These four floor points are in square units and serve only to fit the image-to-floor
        // homography below.
        const std::vector<cv::Point2f> floor{{-1, -1}, {10, -1}, {10, 7}, {-1, 7}};
        std::vector<cv::Point3f> floor3;
        for (const auto& p : floor) floor3.emplace_back(p.x * 0.252f, p.y * 0.252f, 0.0f);
        std::vector<cv::Point2f> image;
        cv::projectPoints(floor3, rvec, tvec, K, cv::noArray(), image);
        // The mapping runs from image pixels to floor coordinates in squares, so each sample's
        // square index is simply the floor() of its result.
        const cv::Mat toFloor = cv::getPerspectiveTransform(image, floor);  // squares as units
        cv::Mat rgb(450, 800, CV_8UC3);
        std::vector<cv::Point2f> samples, squares;
        for (int y = 0; y < 450; ++y) {
            samples.clear();
            for (int x = 0; x < 800; ++x) {
                // Each pixel gets sixteen sample positions on a 4 x 4 grid at offsets 0.125,
                // 0.375, 0.625 and 0.875. The whole row goes through perspectiveTransform in one
                // call.
                for (int k = 0; k < 16; ++k) samples.emplace_back(x + (k % 4 + 0.5f) / 4.0f, y + (k / 4 + 0.5f) / 4.0f);
            }
            cv::perspectiveTransform(samples, squares, toFloor);
            for (int x = 0; x < 800; ++x) {
                int sum = 0;
                for (int k = 0; k < 16; ++k) {
                    const cv::Point2f& q = squares[static_cast<size_t>(x * 16 + k)];
                    // The +1 shift makes the board's first column and row index 0, so inner corner
                    // (0,0) falls between squares 0 and 1. For example, floor (0.3, -0.2) gives
                    // col 1, row 0 and an odd sum, which is white. Anything outside 10 x 7 is
                    // white floor.
                    const int col = static_cast<int>(std::floor(q.x)) + 1;
                    const int row = static_cast<int>(std::floor(q.y)) + 1;
                    const bool black = col >= 0 && col < 10 && row >= 0 && row < 7 && (col + row) % 2 == 0;
                    sum += black ? 0 : 255;
                }
                // The value is the mean of the 16 samples, so edges are antialiased: a pixel half
                // covered by black gets 255 * 8 / 16 = 127.
                const uint8_t v = static_cast<uint8_t>(sum / 16);
                rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
            }
        }
        return rgb;
    }
};

// The lens the host's optics answer with: 4.3 mm; the camera model's sensor: 8.1 x 4.51 mm.
const double kFx = 800.0 * 4.3 / 8.1;
// Pixel focal lengths come from 4.3 mm over the sensor size spread across the frame: fx = 800 *
// 4.3 / 8.1 ≈ 424.7 and fy = 450 * 4.3 / 4.51 ≈ 429.0. This is the same formula that
// CameraMatrixFromTheSensorTable checks.
const double kFy = 450.0 * 4.3 / 4.51;

class Chessboard : public ::testing::Test {
protected:
    void SetUp() override {
        // The support binaries are prepended so they shadow any system tool of the same name that
        // the controller's bus query runs.
        const std::string path = std::string(TEST_SUPPORT_BIN) + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("BUSCTL_ARGS_FILE", (dir.path() + "/busctl-args").c_str(), 1);
        // Cleared so that a reply left by an earlier test cannot change the default focal length
        // answer.
        unsetenv("BUSCTL_REPLY");
        axParameterHostReset();
        axParameterHostSetParameter("root.Brand.ProdShortName", "AXIS Q1656");
        g_IsPortrait = false;
        // A fresh global controller keeps one test's calibration from leaking into the next.
        g_DistanceController = Distance_Controller();
    }
    void TearDown() override { axParameterHostReset(); }

    TempDir dir;
    // Captures log lines in the temp folder; tests read errors, infos and counts back from it.
    CapturingLogger log{dir.path() + "/log.txt"};
};

// With no reply set, the query answers 4300 micrometres. The recorded arguments show the exact
// get-property call, one word per line.
TEST_F(Chessboard, FocalLengthComesFromTheFixedBusQuery) {
    Distance_Controller controller;
    EXPECT_EQ(controller.getFocalLength(), 4300);
    std::ifstream args(dir.path() + "/busctl-args");
    std::vector<std::string> words;
    for (std::string word; std::getline(args, word);) words.push_back(word);
    EXPECT_EQ(words, (std::vector<std::string>{"--verbose", "get-property", kOpticsServiceName, kOpticsObjectPath,
                                               kOpticsIrisInterface, "FocalLength"}));

    struct Case {
        const char* reply;
        int micrometres;  // 0: invalid argument, -1: out of range
    };
    // Digits after the type word parse, and leading spaces and trailing text are tolerated.
    // Non-numeric text, and seven- or eight-digit replies without the type word, throw
    // invalid_argument. The three-character and empty replies throw out_of_range.
    for (const Case& c : {Case{"UINT32 4300;x", 4300}, Case{"UINT32  12000\n", 12000}, Case{"UINT32 abc;\n", 0},
                          Case{"1234567", 0}, Case{"12345678", 0}, Case{"123", -1}, Case{"", -1}}) {
        setenv("BUSCTL_REPLY", c.reply, 1);
        if (c.micrometres > 0) {
            EXPECT_EQ(controller.getFocalLength(), c.micrometres) << c.reply;
        } else if (c.micrometres == 0) {
            EXPECT_THROW(controller.getFocalLength(), std::invalid_argument) << c.reply;
        } else {
            EXPECT_THROW(controller.getFocalLength(), std::out_of_range) << c.reply;
        }
    }
}

// Each case expects fx = 800 * 4.3 / width and fy = 450 * 4.3 / height for that model's sensor. An
// unknown name falls back to 6.2 x 3.5 and logs it, and portrait swaps the two dimensions.
TEST_F(Chessboard, CameraMatrixFromTheSensorTable) {
    struct Case {
        const char* model;
        bool portrait;
        float width, height;
    };
    for (const Case& c : {Case{"AXIS Q1656", false, 8.1f, 4.51f}, Case{"AXIS Q1728", false, 10.67f, 8.0f},
                          Case{"AXIS Q1715", false, 6.34f, 3.53f}, Case{"Unknown camera", false, 6.2f, 3.5f},
                          Case{"AXIS Q1656", true, 4.51f, 8.1f}}) {
        g_IsPortrait = c.portrait;
        // A fresh controller is made per case, after g_IsPortrait is set.
        OpenController controller;
        ASSERT_TRUE(controller.calculate_camera_matrix(c.model));
        const cv::Mat K = controller.cameraMatrix();
        ASSERT_EQ(K.type(), CV_32F);
        EXPECT_FLOAT_EQ(K.at<float>(0, 0), 800.0f * 4.3f / c.width) << c.model;
        EXPECT_FLOAT_EQ(K.at<float>(1, 1), 450.0f * 4.3f / c.height) << c.model;
        EXPECT_EQ(K.at<float>(0, 2), 400.0f);
        EXPECT_EQ(K.at<float>(1, 2), 225.0f);
    }
    // Restored so that later tests see landscape again.
    g_IsPortrait = false;
    EXPECT_EQ(log.count("sensorDimensions found for Unknown camera, width=6.200000, height=3.500000"), 1u);
}

TEST_F(Chessboard, SyntheticBoardWithAKnownPoseIsRecovered) {
    // The camera is tilted 20 degrees, with the board centre 2.4 m away along the optical axis.
    const FloorCamera camera(kFx, kFy, 20.0, 2.4);
    PictureSource source(camera.render());
    ASSERT_TRUE(g_DistanceController.find_pattern(source));
    ASSERT_TRUE(g_DistanceController.isCalibrated());
    EXPECT_TRUE(g_CalibrationParams.b_ShowCalibrationMarkers);
    // The rectangle is expected to span the inner corners, 8 x 5 squares: 8 * 0.252 = 2.016 m and
    // 5 * 0.252 = 1.26 m.
    EXPECT_FLOAT_EQ(g_DetectionParams.f_WRectM, 2.016f);
    EXPECT_FLOAT_EQ(g_DetectionParams.f_HRectM, 1.26f);
    // Top left, bottom left, bottom right, top right.
    const cv::Point2f corners[4] = {camera.project(0, 0, 0), camera.project(0, 1.26, 0),
                                    camera.project(2.016, 1.26, 0), camera.project(2.016, 0, 0)};
    // i_FallCalibration holds the four corners as consecutive x, y pairs in the order above, each
    // within 1.5 px.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(g_DetectionParams.i_FallCalibration[2 * i], corners[i].x, 1.5) << i;
        EXPECT_NEAR(g_DetectionParams.i_FallCalibration[2 * i + 1], corners[i].y, 1.5) << i;
    }

    for (const cv::Point2f& floor : {cv::Point2f(0.5f, 0.3f), cv::Point2f(1.8f, 1.1f), cv::Point2f(1.0f, 0.63f)}) {
        const cv::Point2f pixel = camera.project(floor.x, floor.y, 0);
        // The mapped floor point must agree within 8 mm and comes back with z exactly 1.
        const cv::Point3f mapped = g_DistanceController.screen_point_to_world_floor(pixel);
        EXPECT_NEAR(mapped.x, floor.x, 0.008) << floor;
        EXPECT_NEAR(mapped.y, floor.y, 0.008) << floor;
        EXPECT_EQ(mapped.z, 1.0f);

        const cv::Point2f back = g_DistanceController.world_to_screen_point(cv::Point3f(floor.x, floor.y, 0.0f));
        EXPECT_NEAR(back.x, pixel.x, 1.5) << floor;
        EXPECT_NEAR(back.y, pixel.y, 1.5) << floor;

        // A stake of one unit measured by its true image height is one unit tall.
        const float stakePixels = camera.project(floor.x, floor.y, -1).y - pixel.y;
        float height = 0.0f;
        ASSERT_TRUE(g_DistanceController.getPhysicalHeight(floor, stakePixels, height));
        EXPECT_NEAR(height, 1.0f, 0.02f) << floor;
    }

    // The calibration rectangle's stakes stand where the camera sees them.
    Calibrator rectangle;
    // This is a 1 x 2 m rectangle; the checks put BottomLeft at floor (0, 2) and TopRight at (1,
    // 0). x0,y0 is a stake's foot and x1,y1 its top one unit up.
    rectangle.setSize(1.0f, 2.0f);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_TRUE(rectangle.getStakeScreenCoordinates(Calibrator::BottomLeft, x0, y0, x1, y1));
    EXPECT_NEAR(x0, camera.project(0, 2, 0).x, 2.0);
    EXPECT_NEAR(y0, camera.project(0, 2, 0).y, 2.0);
    EXPECT_NEAR(x1, camera.project(0, 2, -1).x, 2.0);
    EXPECT_NEAR(y1, camera.project(0, 2, -1).y, 2.0);
    ASSERT_TRUE(rectangle.getStakeScreenCoordinates(Calibrator::TopRight, x0, y0, x1, y1));
    EXPECT_NEAR(x0, camera.project(1, 0, 0).x, 2.0);
    EXPECT_NEAR(y1, camera.project(1, 0, -1).y, 2.0);
    // Truncated toward zero, never rounded.
    const cv::Point2f top = g_DistanceController.world_to_screen_point(cv::Point3f(1.0f, 0.0f, -1.0f));
    EXPECT_EQ(x1, static_cast<int>(top.x));
    EXPECT_EQ(y1, static_cast<int>(top.y));
}

TEST_F(Chessboard, AFailedFocalLengthQueryLeavesTheCalibrationWhole) {
    // The quad's corners are top left, bottom left, bottom right, top right, with a world size
    // equal to its pixel size. The later breach test relies on that one-to-one scale.
    const Quad square(0, 0, 0, 64, 128, 64, 128, 0);
    ASSERT_TRUE(g_DistanceController.calibrate(square, 128, 64));
    const Matrix3x3 before = g_DistanceController.homography;
    const cv::Point2f seen = g_DistanceController.world_to_screen_point(cv::Point3f(10, 10, 0));

    setenv("BUSCTL_REPLY", "", 1);
    // An empty bus reply makes calibrate throw out_of_range. The homography and the mapping from
    // before must survive bit for bit.
    EXPECT_THROW(g_DistanceController.calibrate(Quad(10, 10, 10, 90, 300, 95, 290, 5), 2.0f, 1.0f), std::out_of_range);
    EXPECT_TRUE(g_DistanceController.isCalibrated());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(g_DistanceController.homography.p[i], before.p[i]) << i;
    const cv::Point2f still = g_DistanceController.world_to_screen_point(cv::Point3f(10, 10, 0));
    EXPECT_EQ(still.x, seen.x);
    EXPECT_EQ(still.y, seen.y);

    // A degenerate quad (its first three corners in a line) is refused and uncalibrates.
    unsetenv("BUSCTL_REPLY");
    log.clear();
    // The points (0,0), (50,50) and (100,100) lie on one line, so no homography can be fitted.
    EXPECT_FALSE(g_DistanceController.calibrate(Quad(0, 0, 50, 50, 100, 100, 0, 100), 2.0f, 1.0f));
    EXPECT_FALSE(g_DistanceController.isCalibrated());
    EXPECT_EQ(log.errors(), std::vector<std::string>{"calibrate: Degenerate Matrix"});
}

TEST_F(Chessboard, NothingMapsOrStandsBeforeCalibration) {
    Distance_Controller controller;
    const cv::Point2f none = controller.world_to_screen_point(cv::Point3f(1, 1, 0));
    // An uncalibrated controller maps to (-1,-1) and logs one error.
    EXPECT_EQ(none, cv::Point2f(-1, -1));
    EXPECT_EQ(log.errors().size(), 1u);
    float height = 7.0f;
    EXPECT_FALSE(controller.getPhysicalHeight(cv::Point2f(1, 1), 100.0f, height));
    // On failure, getPhysicalHeight leaves its output untouched.
    EXPECT_EQ(height, 7.0f);

    // A default Calibrator already has the 2.016 x 1.26 m size and reports ready and rendering. It
    // still cannot place any stake before the global controller is calibrated, and it leaves the
    // outputs as they were.
    const Calibrator rectangle;
    float w = 0, h = 0;
    rectangle.getSize(w, h);
    EXPECT_FLOAT_EQ(w, 2.016f);
    EXPECT_FLOAT_EQ(h, 1.26f);
    EXPECT_TRUE(rectangle.isInitialized());
    EXPECT_TRUE(rectangle.shouldRender());
    int x0 = 5, y0 = 6, x1 = 7, y1 = 8;
    for (const Calibrator::Corner corner : {Calibrator::TopLeft, Calibrator::TopRight, Calibrator::BottomLeft,
                                            Calibrator::BottomRight}) {
        EXPECT_FALSE(rectangle.getStakeScreenCoordinates(corner, x0, y0, x1, y1));
    }
    EXPECT_FALSE(rectangle.getStakeScreenCoordinates(1.0f, 1.0f, x0, y0, x1, y1));
    EXPECT_EQ(std::vector<int>({x0, y0, x1, y1}), std::vector<int>({5, 6, 7, 8}));
}

TEST_F(Chessboard, PeopleNoFartherApartThanTheLimitAreInBreach) {
    const Quad square(0, 0, 0, 64, 128, 64, 128, 0);
    // Calibrated one to one, so pixel distances equal world distances in the checks below.
    ASSERT_TRUE(g_DistanceController.calibrate(square, 128, 64));
    Distance_Controller& controller = g_DistanceController;
    controller.distance_limit = 128;

    testing::internal::CaptureStdout();
    // A lone person has no pair, so nothing is printed and nobody breaches.
    controller.set_locations({{0, 0}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(controller.is_breacher, std::vector<bool>{false});

    // 0-1 exactly at the limit, 0-2 closer, 1-2 farther.
    testing::internal::CaptureStdout();
    controller.set_locations({{0, 0}, {128, 0}, {0, 96}});
    const std::string printed = testing::internal::GetCapturedStdout();
    // Each pair i < j is printed once. For example, (128,0) to (0,96) is sqrt(16384 + 9216) = 160.
    // Pair 0-1 at exactly 128 still counts as a breach.
    EXPECT_EQ(printed, "0: (0,0) | 1: (128,0) = 128\n0: (0,0) | 2: (0,96) = 96\n1: (128,0) | 2: (0,96) = 160\n");
    EXPECT_EQ(controller.is_breacher, (std::vector<bool>{true, true, true}));
    // breach_position lists the breachers' locations in input order.
    EXPECT_EQ(controller.breach_position, (std::vector<std::pair<int, int>>{{0, 0}, {128, 0}, {0, 96}}));

    controller.distance_limit = 100;
    testing::internal::CaptureStdout();
    controller.set_locations({{128, 0}, {0, 0}, {0, 96}});
    testing::internal::GetCapturedStdout();
    // At limit 100, only pair 1-2 (distance 96) breaches. Pairs 0-1 at 128 and 0-2 at 160 do not.
    EXPECT_EQ(controller.is_breacher, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(controller.breach_position, (std::vector<std::pair<int, int>>{{0, 0}, {0, 96}}));
}

TEST_F(Chessboard, NoBoardNoCalibration) {
    // A uniform grey frame has no corners to find.
    PictureSource blank(cv::Mat(450, 800, CV_8UC3, cv::Scalar(128, 128, 128)));
    Distance_Controller controller;
    EXPECT_FALSE(controller.find_pattern(blank));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"find_pattern: Could not find chessboard corners, size is 0"});

    // A refused frame logs the frame error first, then the same corner error.
    blank.refuse = true;
    log.clear();
    EXPECT_FALSE(controller.find_pattern(blank));
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"detect_chessboard: Distance_Controller::detect_chessboard Unable to getFrame",
                                                      "find_pattern: Could not find chessboard corners, size is 0"}));
    EXPECT_FALSE(controller.isCalibrated());
}

// OpenCV's sample views (640 x 480) and their reference camera matrix.
struct SampleViews {
    // Reads the reference camera matrix for the left views from the test data folder.
    SampleViews() {
        cv::FileStorage reference(std::string(TEST_DATA_DIR) + "/chessboard/left_intrinsics.yml", cv::FileStorage::READ);
        reference["camera_matrix"] >> K;
    }
    // A view scaled by 0.9 into an 800 x 450 frame with its principal point on the frame's centre, where
    // the estimate assumes it.
    cv::Mat frame(const std::string& name) const {
        const cv::Mat grey = cv::imread(std::string(TEST_DATA_DIR) + "/chessboard/" + name, cv::IMREAD_GRAYSCALE);
        if (grey.empty()) throw std::runtime_error("cannot read " + name);
        cv::Mat scaled, rgb;
        cv::resize(grey, scaled, cv::Size(576, 432), 0, 0, cv::INTER_AREA);
        cv::cvtColor(scaled, rgb, cv::COLOR_GRAY2RGB);
        const int left = static_cast<int>(std::lround(400.0 - K.at<double>(0, 2) * kScale));
        const int top = static_cast<int>(std::lround(225.0 - K.at<double>(1, 2) * kScale));
        cv::Mat frame(450, 800, CV_8UC3, cv::Scalar(255, 255, 255));
        rgb.copyTo(frame(cv::Rect(left, top, 576, 432)));
        return frame;
    }
    static constexpr double kScale = 0.9;
    cv::Mat K;
};

TEST_F(Chessboard, RealViewsGiveTheReferenceFocalLength) {
    const SampleViews samples;
    // Scaling a view scales its focal lengths by the same 0.9.
    const double fx = samples.K.at<double>(0, 0) * SampleViews::kScale;
    const double fy = samples.K.at<double>(1, 1) * SampleViews::kScale;

    Distance_Controller controller;
    // A view without a board adds nothing and spoils nothing.
    PictureSource blank(cv::Mat(450, 800, CV_8UC3, cv::Scalar(128, 128, 128)));
    // A view without a board makes log_intrinsic_matrix return false and adds no point set.
    EXPECT_FALSE(controller.log_intrinsic_matrix(blank));

    const char* names[] = {"left01.jpg", "left03.jpg", "left04.jpg", "left05.jpg", "left07.jpg", "left08.jpg"};
    for (const char* name : names) {
        PictureSource view(samples.frame(name));
        // Each view must first calibrate a fresh controller on its own before it is added to the
        // shared estimate.
        Distance_Controller finder;
        ASSERT_TRUE(finder.find_pattern(view)) << name;
        EXPECT_TRUE(finder.isCalibrated()) << name;
        EXPECT_TRUE(controller.log_intrinsic_matrix(view)) << name;
    }
    EXPECT_EQ(log.count("initCameraMatrix2D Exception"), 0u);
    // Exactly one log line reports six point sets, which confirms the blank view added none.
    EXPECT_EQ(log.count("m_objectPoints.size 6"), 1u);

    // The latest estimate's rows, as logged.
    auto element = [&](int row, int column) {
        const std::string tag = "[initCameraMatrix2D with] Row " + std::to_string(row) + ": ";
        double value = 0.0;
        for (const std::string& line : log.infos()) {
            const size_t at = line.find(tag);
            if (at == std::string::npos) continue;
            std::istringstream numbers(line.substr(at + tag.size()));
            for (int c = 0; c <= column; ++c) numbers >> value;
        }
        return value;
    };
    // Within 15 percent of the scaled reference focal lengths.
    EXPECT_NEAR(element(0, 0), fx, 0.15 * fx);
    EXPECT_NEAR(element(1, 1), fy, 0.15 * fy);
    // One line per accepted view, six in all.
    EXPECT_EQ(log.count("log_intrinsic_matrix: sensorWidthInMM "), 6u);
}

}  // namespace
