// Pose detectors on the host inference service: tensor binding, dequantisation, decoding, the pose cut
// and the mapping of model key points into the patch's rectangle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LarodPoseDetector.h"
#include "LarodTestSupport.h"
#include "VideoStreamSource.h"

using namespace Velmor;

namespace {

// Model description handed to the host for the Posenet tests. The input line gives 1, height,
// width and channels, so "353 481" becomes Resolution(481, 353). The three u8 outputs share a
// 23x31 grid and have 17, 34 and 64 channels.
const char* const kPosenetModel =
    "input u8 1 353 481 3\n"
    "output u8 1 23 31 17\n"
    "output u8 1 23 31 34\n"
    "output u8 1 23 31 64\n";

// Whole-frame model with six outputs on a 54x69 grid. Its test fills only the first three: heat,
// short offsets and mid offsets.
const char* const kWholeFrameModel =
    "input u8 1 433 545 3\n"
    "output u8 1 54 69 17\n"
    "output u8 1 54 69 34\n"
    "output u8 1 54 69 64\n"
    "output u8 1 54 69 1\n"
    "output u8 1 54 69 24\n"
    "output u8 1 54 69 34\n";

// Bodypix model with eight outputs on a 15x20 grid. The Bodypix test fills output 0 as backward
// displacements, output 1 as forward displacements, output 2 as heat and output 7 as short
// offsets.
const char* const kBodypixModel =
    "input u8 1 240 320 3\n"
    "output u8 1 15 20 32\n"
    "output u8 1 15 20 32\n"
    "output u8 1 15 20 17\n"
    "output u8 1 15 20 34\n"
    "output u8 1 15 20 24\n"
    "output u8 1 15 20 48\n"
    "output u8 1 15 20 1\n"
    "output u8 1 15 20 34\n";

// Movenet has a single f32 output of 17 records of three floats each: y, x and score.
const char* const kMovenetModel =
    "input u8 1 192 192 3\n"
    "output f32 1 1 17 3\n";

// One quantised output tensor of h x w cells with c channels.
struct QGrid {
    // Every cell starts at fill, so a test only needs to set the cells that differ from the
    // background.
    QGrid(int h, int w, int c, uint8_t fill) : h(h), w(w), c(c), values(static_cast<size_t>(h) * w * c, fill) {}
    // Values are stored row by row with the channels of a cell kept together. For example, with w
    // 31 and c 17, (11, 15, channel 0) lands at (11*31 + 15) * 17 = 6052.
    void set(int y, int x, int channel, uint8_t q) { values[(static_cast<size_t>(y) * w + x) * c + channel] = q; }
    void setCell(int y, int x, uint8_t q) {
        for (int k = 0; k < c; ++k) set(y, x, k, q);
    }
    void setChannel(int channel, uint8_t q) {
        // Writes one channel in all h*w cells and leaves the other channels alone. The Bodypix
        // test uses this to set one edge's displacement everywhere.
        for (int cell = 0; cell < h * w; ++cell) values[static_cast<size_t>(cell) * c + channel] = q;
    }
    int h, w, c;
    std::vector<uint8_t> values;
};

// What the model answers to the next job: output k from outputs[k] (zeros when absent).
struct CannedJob {
    // Output k is copied into the job's output k. An empty entry leaves that output buffer
    // untouched.
    std::vector<std::vector<uint8_t>> outputs;
    int jobs = 0;
};

// The job handler that the fixture registers. It counts each job and copies the canned bytes into
// the job's output buffers.
bool answer(void* user, const LarodHostJob* job) {
    auto* canned = static_cast<CannedJob*>(user);
    ++canned->jobs;
    // The loop stops at whichever is smaller: the job's output count or the number of canned
    // tensors.
    for (size_t k = 0; k < job->numOutputs && k < canned->outputs.size(); ++k) {
        if (canned->outputs[k].empty()) continue;
        // Copies at most the smaller of the two sizes, so a canned tensor that is too long or too
        // short can't overrun the job's buffer.
        std::memcpy(job->outputs[k], canned->outputs[k].data(),
                    std::min(job->outputSizes[k], canned->outputs[k].size()));
    }
    // The handler itself never reports failure.
    return true;
}

class FakeSource : public ImageFrameSource {
public:
    FakeSource() : ImageFrameSource(Resolution(1920, 1080)) {}
    // Records the resolution and rotation the detector asks for, so tests can check what was
    // requested.
    bool getFrame(Resolution requested, int rotation, uint8_t* pOutputPixels) override {
        requestedResolution = requested;
        requestedRotation = rotation;
        // When deliver is false, no pixels are written and the detector sees a failed grab.
        if (!deliver) return false;
        // Fills 3 bytes per pixel of the requested size, not of the source's own 1920x1080.
        std::memset(pOutputPixels, 9, static_cast<size_t>(requested.width) * requested.height * 3);
        return true;
    }
    bool deliver = true;
    Resolution requestedResolution;
    int requestedRotation = -1;
};

// Logistic function used to compute the expected key-point scores and pose confidences from
// logits.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// Looks up one body part's key point in a detection's skeleton.
const Keypoint& part(const PoseDetection& d, BodypixBodyPart p) { return d.skeleton.keypoints().get(p); }

class PoseDetectorTest : public ::testing::Test {
protected:
    // Routes every job the host runs to answer, so each detect reads whatever canned.outputs holds
    // at that moment.
    void SetUp() override { larodHostSetJobHandler(answer, &canned); }

    template <typename DetectorT, typename... Args>
    std::unique_ptr<DetectorT> create(const char* modelName, const char* modelText, Args... args) {
        return std::make_unique<DetectorT>(host.writeModel(modelName, modelText), args...);
    }

    template <typename DetectorT, typename... Args>
    std::unique_ptr<DetectorT> make(const char* modelName, const char* modelText, Args... args) {
        auto detector = create<DetectorT>(modelName, modelText, args...);
        detector->initialize();
        // Clearing the log and the call log after initialize means assertions only see what detect
        // produces.
        host.logger().clear();
        larodHostClearCallLog();
        return detector;
    }

    std::unique_ptr<PosenetPoseDetector> makePosenet() {
        return make<PosenetPoseDetector>("posenet.tflite", kPosenetModel, std::string("cpu-tflite"));
    }

    bool logged(const std::string& text) const {
        const std::vector<std::string> texts = host.logger().texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    HostLarodScope host;
    CannedJob canned;
    FakeSource source;
};

// Posenet outputs: heat maps at the logit -10 (q 0) everywhere, zero offsets.
struct PosenetOutputs {
    // The fills 0, 128 and 117 set the background stated above. Tests overwrite single cells or
    // whole grids on top of it.
    QGrid heat{23, 31, 17, 0};
    QGrid shortOffsets{23, 31, 34, 128};
    QGrid midOffsets{23, 31, 64, 117};
    // Returns the tensors in the order answer copies them: output 0 heat, output 1 short offsets,
    // output 2 mid offsets.
    std::vector<std::vector<uint8_t>> tensors() const {
        return {heat.values, shortOffsets.values, midOffsets.values};
    }
};

}  // namespace

TEST(Dequantizer, ZeroPointIsSubtractedAsAnIntegerBeforeScaling) {
    // Arguments are zero point, scale and extra scale.
    const Dequantizer d(210, 0.08174263f, 1.0f);
    EXPECT_FLOAT_EQ(d(0), -17.165953f);
    // Exact equality only holds when the value is (q - zeroPoint) computed as an integer and then
    // scaled. Here that is -210 * 0.08174263 = -17.165953.
    EXPECT_EQ(d(0), -210.0f * 0.08174263f);
    EXPECT_EQ(d(255), 45.0f * 0.08174263f);
    const uint8_t source[3] = {0, 210, 255};
    float destination[3];
    d.dequantize(source, destination, 3);
    // A byte equal to the zero point dequantises to exactly zero.
    EXPECT_EQ(destination[1], 0.0f);
    EXPECT_EQ(destination[2], d(255));
}

TEST(Dequantizer, BodypixConstantsMatchTheModel) {
    using B = Bodypix_320W_240H_PoseDetector;
    struct Case {
        const char* name;
        const Dequantizer& dequantizer;
        int zeroPoint;
        float scale;
        float extraScale;
    } cases[] = {
        {"backward displacements", B::_displacementBackwardDequantizer, 174, 0.7755094f, 0.0625f},
        {"forward displacements", B::_displacementForwardDequantizer, 51, 0.8475879f, 0.0625f},
        {"heatmaps", B::_heatmapDequantizer, 167, 0.1002763f, 1.0f},
        {"long offsets", B::_longOffsetDequantizer, 127, 0.8586689f, 0.0625f},
        {"part heatmaps", B::_partHeatmapDequantizer, 90, 0.10960945f, 1.0f},
        {"part offsets", B::_partOffsetDequantizer, 0, 1.0f / 255.0f, 0.0625f},
        {"segments", B::_segmentsDequantizer, 160, 0.10387437f, 1.0f},
        {"short offsets", B::_shortOffsetDequantizer, 134, 0.5554287f, 0.0625f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison with (q - zeroPoint) * step requires the dequantizer to multiply by
        // this same float product of scale and extra scale.
        const float step = c.scale * c.extraScale;
        EXPECT_EQ(c.dequantizer(static_cast<uint8_t>(c.zeroPoint)), 0.0f);
        EXPECT_EQ(c.dequantizer(0), static_cast<float>(-c.zeroPoint) * step);
        EXPECT_EQ(c.dequantizer(255), static_cast<float>(255 - c.zeroPoint) * step);
    }
}

// Each file is created from its template with its size and bound in tensor order: the host's call log
// gives the descriptors in binding order, and each descriptor names its (unlinked) file.
TEST_F(PoseDetectorTest, TensorsAreBoundToFilesOfTheirSizesInTensorOrder) {
    using Files = std::vector<std::pair<std::string, long>>;
    using Base = LarodDetectorBase<PoseDetection>;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Base>()> create;
        Files expected;
    } cases[] = {
        {"posenet", [&] { return create<PosenetPoseDetector>("pn.tflite", kPosenetModel, std::string("cpu-tflite")); },
         {{"larod.in0", 481 * 353 * 3}, {"larod.out1", 12121}, {"larod.out2", 24242}, {"larod.out0", 45632}}},
        {"whole frame", [&] { return create<LarodPoseDetector>("wf.tflite", kWholeFrameModel); },
         {{"larod.in0", 545 * 433 * 3},
          {"larod.out0", 63342},
          {"larod.out1", 126684},
          {"larod.out2", 238464},
          {"larod.out4", 3726},
          {"larod.out5", 89424},
          {"larod.out3", 126684}}},
        {"bodypix", [&] { return create<Bodypix_320W_240H_PoseDetector>("bp.tflite", kBodypixModel); },
         {{"larod.in0", 320 * 240 * 3},
          {"larod.out0", 9600},
          {"larod.out1", 9600},
          {"larod.out2", 5100},
          {"larod.out3", 10200},
          {"larod.out4", 7200},
          {"larod.out5", 14400},
          {"larod.out6", 300},
          {"larod.out7", 10200}}},
        {"movenet", [&] { return create<MovenetPoseDetector>("mn.tflite", kMovenetModel); },
         {{"larod.in0", 192 * 192 * 3}, {"larod.out0", 204}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Base> detector = c.create();
        // Construction may already touch the call log, so it is cleared to keep only the lines
        // from initialize.
        larodHostClearCallLog();
        ASSERT_TRUE(detector->initialize());
        Files actual;
        for (const std::string& line : larodCallLines({"larodSetTensorFd"})) {
            // The descriptor is the number after the first space of each larodSetTensorFd line.
            // stoi stops at the first character that is not a digit.
            const int fd = std::stoi(line.substr(line.find(' ') + 1));
            char target[512] = {};
            // Reads the path the descriptor points to. Its size comes from fstat below, so the
            // check works even though the file is unlinked.
            const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
            ASSERT_GT(n, 0);
            const std::string path(target, static_cast<size_t>(n));  // "/tmp/larod.out1-abcdef (deleted)"
            struct stat st {};
            ASSERT_EQ(fstat(fd, &st), 0);
            // Drops the 5 characters of "/tmp/" and everything from the first '-' onwards. For
            // example, "/tmp/larod.out1-abcdef (deleted)" becomes "larod.out1".
            actual.emplace_back(path.substr(5, path.find('-') - 5), static_cast<long>(st.st_size));
        }
        EXPECT_EQ(actual, c.expected);
    }
}

// The model's pose: one person whose 17 heat-map channels peak in one cell.
TEST_F(PoseDetectorTest, PosenetDecodesAndMapsIntoThePatchRectangle) {
    auto detector = makePosenet();
    EXPECT_EQ(detector->getInputResolution(), Resolution(481, 353));
    PosenetOutputs out;
    // Every channel peaks in the same cell, so all 17 key points land on one point.
    out.heat.setCell(11, 15, 128 + 51);  // logit 51 * 20/255 = 4
    canned.outputs = out.tensors();

    const auto detections = detector->detect(source, IRectangle(100, 50, 240, 180));
    // The frame is always fetched at the model's input size, unrotated, whatever the patch
    // rectangle.
    EXPECT_EQ(source.requestedResolution, Resolution(481, 353));
    EXPECT_EQ(source.requestedRotation, 0);
    ASSERT_EQ(detections.size(), 1u);
    const PoseDetection& d = detections[0];
    // (176, 240) in model pixels -> (240 / 481 * 240 + 100.5, 176 / 353 * 180 + 50.5) = (220, 140).
    for (BodypixBodyPart p : BodyParts) {
        EXPECT_EQ(part(d, p).point.x, 220);
        EXPECT_EQ(part(d, p).point.y, 140);
        EXPECT_EQ(part(d, p).bodyPart, p);
        // The score is sigmoid(4), about 0.982, for every key point.
        EXPECT_NEAR(part(d, p).score, sigmoid(51 * 0.078431375f), 1e-6);
    }
    // The pose confidence equals the shared key-point score sigmoid(4).
    EXPECT_NEAR(d.confidence, sigmoid(4.0f), 1e-5);
    // All key points coincide, so the bounding box has zero width and height.
    EXPECT_EQ(d.boundingBox.toString(), IRectangle(220, 140, 0, 0).toString());
    // All 17 scores are above the edge threshold, so every one of the 19 edges is present.
    EXPECT_EQ(std::distance(d.skeleton.begin(), d.skeleton.end()), 19);
}

// Mapping into R = (100, 50, 240, 180) divides by the input size itself: the far grid corner (352, 480)
// lands just inside R's far edge.
TEST_F(PoseDetectorTest, PatchMappingTable) {
    auto detector = makePosenet();
    struct Case {
        int cellY, cellX;
        uint8_t q;  // distinct heat so the poses come in this order
        int x, y;
    } cases[] = {{0, 0, 190, 100, 50}, {11, 15, 185, 220, 140}, {22, 30, 180, 340, 229}};
    PosenetOutputs out;
    // Each pose is a single cell with its own heat level, so the three poses come out in falling
    // heat order: 190, then 185, then 180.
    for (const Case& c : cases) out.heat.setCell(c.cellY, c.cellX, c.q);
    canned.outputs = out.tensors();
    const auto detections = detector->detect(source, IRectangle(100, 50, 240, 180));
    ASSERT_EQ(detections.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(part(detections[i], BodypixBodyPart::RightAnkle).point.x, cases[i].x);
        EXPECT_EQ(part(detections[i], BodypixBodyPart::RightAnkle).point.y, cases[i].y);
    }
    // A rectangle of the input's own size maps every model pixel onto itself.
    const auto same = detector->detect(source, IRectangle(0, 0, 481, 353));
    ASSERT_EQ(same.size(), 3u);
    // same[2] is the q 180 pose at cell (22, 30), which is model pixel (480, 352). 480 + 0.5
    // truncates back to 480.
    EXPECT_EQ(part(same[2], BodypixBodyPart::Nose).point.x, 480);
    EXPECT_EQ(part(same[2], BodypixBodyPart::Nose).point.y, 352);
}

// Only the nose is strong; every offset channel holds the same value, so a key point n edges from the
// nose lies n mid-offset steps away. The offsets arrive as pixels and are read as cells of 16 pixels.
TEST_F(PoseDetectorTest, PosenetOffsetsAreDequantisedIntoGridCells) {
    auto detector = makePosenet();
    // Threshold 0 keeps the pose even though only the nose has high heat.
    detector->setConfidenceThreshold(0.0f);
    PosenetOutputs out;
    // Sets channel 0 only, which is the nose, at logit 4 in cell (8, 12). That cell is pixel (128,
    // 192).
    out.heat.set(8, 12, 0, 128 + 51);
    out.midOffsets = QGrid(23, 31, 64, 117 + 10);  // 10 * 1.3875765 pixels along y and x
    canned.outputs = out.tensors();
    const auto detections = detector->detect(source, IRectangle(0, 0, 481, 353));
    ASSERT_EQ(detections.size(), 1u);
    // One edge moves 10 * 1.3875765, about 13.9 pixels, along both y and x. The identity rectangle
    // keeps these model pixels unchanged.
    const float step = 10 * 1.3875765f;
    // Depth is the number of mid-offset steps between the nose and that part. For example, the
    // right ankle expects 128 + 4 * 13.9, about 183.5 in y.
    const std::pair<BodypixBodyPart, int> depths[] = {
        {BodypixBodyPart::Nose, 0},      {BodypixBodyPart::LeftEye, 1},  {BodypixBodyPart::RightEar, 2},
        {BodypixBodyPart::LeftShoulder, 1}, {BodypixBodyPart::RightWrist, 3}, {BodypixBodyPart::LeftHip, 2},
        {BodypixBodyPart::RightAnkle, 4}};
    for (const auto& [p, depth] : depths) {
        SCOPED_TRACE(static_cast<int>(p));
        EXPECT_NEAR(part(detections[0], p).point.y, 8 * 16 + depth * step, 1.0);
        EXPECT_NEAR(part(detections[0], p).point.x, 12 * 16 + depth * step, 1.0);
    }
}

// Two persons scoring about 0.98 and exactly 0.5 (logit 0); the list is cut at the first pose below the
// threshold. All cells at logit 0 give the decoder's full 20 poses of 0.5.
TEST_F(PoseDetectorTest, PoseListIsCutAtTheConfidenceThreshold) {
    auto detector = makePosenet();
    PosenetOutputs two;
    // Logit 4 gives a confidence of about 0.982.
    two.heat.setCell(3, 3, 128 + 51);
    // q 128 is logit 0, which gives a confidence of exactly sigmoid(0) = 0.5.
    two.heat.setCell(15, 20, 128);
    PosenetOutputs plateau;
    // Every cell is at logit 0, so the decoder's 20-pose cap decides the count.
    plateau.heat = QGrid(23, 31, 17, 128);
    struct Case {
        const char* name;
        const PosenetOutputs& outputs;
        float threshold;
        size_t expected;
    } cases[] = {
        {"0.5 reaches the default threshold", two, 0.5f, 2},
        {"just above 0.5 cuts the second", two, std::nextafter(0.5f, 1.0f), 1},
        {"threshold 0 keeps every decoded pose", two, 0.0f, 2},
        {"above every pose", two, 0.99f, 0},
        {"20 poses at the threshold", plateau, 0.5f, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detector->setConfidenceThreshold(c.threshold);
        canned.outputs = c.outputs.tensors();
        const auto detections = detector->detect(source, IRectangle(0, 0, 481, 353));
        ASSERT_EQ(detections.size(), c.expected);
        if (c.expected == 2) {
            EXPECT_EQ(detections[1].confidence, 0.5f);
        }
    }
}

TEST_F(PoseDetectorTest, WholeFrameDetectorKeepsModelInputPixels) {
    // This detector is called without a rectangle, so key points stay in the 545x433 model input
    // pixels.
    auto detector = make<LarodPoseDetector>("wf.tflite", kWholeFrameModel);
    EXPECT_EQ(detector->getInputResolution(), Resolution(545, 433));
    QGrid heat(54, 69, 17, 0), shortOffsets(54, 69, 34, 142), midOffsets(54, 69, 64, 123);
    // Cell (20, 30) times the 16-pixel cell gives (480, 320). That is the expected point, so these
    // offset fills add no shift.
    heat.setCell(20, 30, 255);  // logit 45 * 0.08174263 = 3.68
    canned.outputs = {heat.values, shortOffsets.values, midOffsets.values};
    const auto detections = detector->detect(source);
    ASSERT_EQ(detections.size(), 1u);
    for (BodypixBodyPart p : BodyParts) {
        EXPECT_EQ(part(detections[0], p).point.x, 480);
        EXPECT_EQ(part(detections[0], p).point.y, 320);
    }
    EXPECT_NEAR(detections[0].confidence, sigmoid(45 * 0.08174263f), 1e-5);
}

// The forward and backward displacement tensors are joined cell by cell into the decoder's mid offsets:
// a pose rooted at the left ankle reaches the knee over a backward edge and the elbow over a forward one.
TEST_F(PoseDetectorTest, BodypixJoinsForwardAndBackwardDisplacements) {
    auto detector = make<Bodypix_320W_240H_PoseDetector>("bp.tflite", kBodypixModel);
    // Threshold 0 keeps the pose, whose key points are mostly low.
    detector->setConfidenceThreshold(0.0f);
    // Fills at each tensor's zero point (174 and 51) make every displacement zero except the two
    // channels set below.
    QGrid backward(15, 20, 32, 174), forward(15, 20, 32, 51), heat(15, 20, 17, 0);
    heat.set(5, 5, static_cast<int>(BodypixBodyPart::LeftAnkle), 255);
    backward.setChannel(9, 174 + 16);  // y of edge 9 (left knee -> left ankle) walked backwards
    // The displacement tensors hold y in channels 0 to 15 and x in channels 16 to 31. So 16 + 5 is
    // the x of edge 5.
    forward.setChannel(16 + 5, 51 + 32);  // x of edge 5 (left shoulder -> left elbow)
    // Outputs 3 to 6 are left empty and are not used for this pose. Output 7 is the short offsets
    // at their zero point, 134.
    canned.outputs = {backward.values, forward.values, heat.values, {}, {}, {}, {},
                      QGrid(15, 20, 34, 134).values};
    const auto detections = detector->detect(source, IRectangle(0, 0, 320, 240));
    ASSERT_EQ(detections.size(), 1u);
    const PoseDetection& d = detections[0];
    // down is 16 q steps of the backward scale, about 12.4 pixels. right is 32 q steps of the
    // forward scale, about 27.1 pixels.
    const float down = 16 * 0.7755094f, right = 32 * 0.8475879f;
    // The left ankle's cell (5, 5) is pixel (80, 80).
    EXPECT_EQ(part(d, BodypixBodyPart::LeftAnkle).point.y, 80);
    EXPECT_EQ(part(d, BodypixBodyPart::LeftAnkle).point.x, 80);
    EXPECT_NEAR(part(d, BodypixBodyPart::LeftKnee).point.y, 80 + down, 1.0);
    EXPECT_EQ(part(d, BodypixBodyPart::LeftKnee).point.x, 80);
    // The elbow inherits the knee's downward step and adds its own step to the right from edge 5,
    // since every other displacement is zero.
    EXPECT_NEAR(part(d, BodypixBodyPart::LeftElbow).point.y, 80 + down, 1.0);
    EXPECT_NEAR(part(d, BodypixBodyPart::LeftElbow).point.x, 80 + right, 1.0);
}

TEST_F(PoseDetectorTest, MovenetMapsItsSingleSkeleton) {
    auto detector = make<MovenetPoseDetector>("mn.tflite", kMovenetModel);
    std::vector<float> records(17 * 3, 0.0f);
    // Record 9 is the left wrist. Its values are stored as y, x and score.
    records[3 * 9] = 0.5f;  // left wrist: y, x, score
    records[3 * 9 + 1] = 0.25f;
    records[3 * 9 + 2] = 0.9f;
    std::vector<uint8_t> bytes(records.size() * sizeof(float));
    std::memcpy(bytes.data(), records.data(), bytes.size());
    canned.outputs = {bytes};
    // Movenet returns one PoseDetection, not a list. Each position is the rectangle origin plus
    // the fraction times its size: x = 10 + 0.25*100 = 35 and y = 20 + 0.5*200 = 120.
    const PoseDetection d = detector->detect(source, IRectangle(10, 20, 100, 200));
    EXPECT_EQ(part(d, BodypixBodyPart::LeftWrist).point.x, 35);
    EXPECT_EQ(part(d, BodypixBodyPart::LeftWrist).point.y, 120);
    EXPECT_EQ(part(d, BodypixBodyPart::LeftWrist).score, 0.9f);
    // A record of zeros maps to the rectangle's origin, so the nose's x is 10.
    EXPECT_EQ(part(d, BodypixBodyPart::Nose).point.x, 10);
    EXPECT_EQ(d.confidence, 0.5f);
}

TEST_F(PoseDetectorTest, FailuresGiveAnEmptyResultAndOneErrorLine) {
    auto posenet = makePosenet();
    auto bodypix = make<Bodypix_320W_240H_PoseDetector>("bp.tflite", kBodypixModel);
    auto movenet = make<MovenetPoseDetector>("mn.tflite", kMovenetModel);
    const std::string refusal =
        "::detect(ImageFrameSource& imageFrameSource) called. Use detect(ImageFrameSource& imageFrameSource, const "
        "FBoundingBox& lowResolutionBoundingBox)";
    PosenetOutputs out;
    // Gives one pose, so the final successful run can show that decoding works again.
    out.heat.setCell(11, 15, 200);
    canned.outputs = out.tensors();
    const IRectangle r(0, 0, 481, 353);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<size_t()> detect;
        std::string error;
        unsigned jobs;
    } cases[] = {
        {"posenet refuses the plain form", [] {}, [&] { return posenet->detect(source).size(); },
         "detect: PosenetPoseDetector" + refusal, 0},
        {"bodypix refuses the plain form", [] {}, [&] { return bodypix->detect(source).size(); },
         "detect: Bodypix_320W_240H_PoseDetector" + refusal, 0},
        {"movenet refuses the plain form", [] {}, [&] { return movenet->detect(source).size(); },
         "detect: MovenetPoseDetector" + refusal, 0},
        {"no frame, no job", [&] { source.deliver = false; }, [&] { return posenet->detect(source, r).size(); },
         "detect: Unable to getFrame", 0},
        {"failed job", [] { larodHostSetFailure(LAROD_HOST_RUN_JOB, 0, "device lost"); },
         [&] { return posenet->detect(source, r).size(); }, "detect: Unable to run inference: device lost", 1},
        {"movenet without frame gives the default pose", [&] { source.deliver = false; },
         [&] {
             const PoseDetection d = movenet->detect(source, r);
             // Movenet returns a default detection rather than a list, so an undefined box with
             // confidence 0 counts as the empty result.
             return d.boundingBox.isUndefined() && d.confidence == 0.0f ? size_t(0) : size_t(1);
         },
         "detect: Unable to getFrame", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a delivering source, no injected failure and empty logs. arrange
        // then changes exactly one of these.
        source.deliver = true;
        larodHostClearFailure(LAROD_HOST_RUN_JOB);
        host.logger().clear();
        larodHostClearCallLog();
        c.arrange();
        EXPECT_EQ(c.detect(), 0u);
        // Only the first error line is compared.
        EXPECT_EQ(host.logger().errors().front(), c.error);
        EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), c.jobs);
    }
    // A successful run afterwards decodes again.
    source.deliver = true;
    larodHostClearFailure(LAROD_HOST_RUN_JOB);
    // canned.outputs still holds the one-pose tensors, so a failure leaves the detector able to
    // decode again.
    EXPECT_EQ(posenet->detect(source, r).size(), 1u);
}

// A model whose grid differs from the arrays the detector holds is refused instead of decoded.
TEST_F(PoseDetectorTest, UnexpectedOutputGridGivesNoPoses) {
    // A 24-row grid gives 24*31 = 744 cells. The detector expects 23*31 = 713 cells, so it decodes
    // nothing.
    auto detector = make<PosenetPoseDetector>("pn24.tflite",
                                              "input u8 1 353 481 3\n"
                                              "output u8 1 24 31 17\n"
                                              "output u8 1 24 31 34\n"
                                              "output u8 1 24 31 64\n",
                                              std::string("cpu-tflite"));
    QGrid heat(24, 31, 17, 0);
    heat.setCell(11, 15, 200);
    canned.outputs = {heat.values, QGrid(24, 31, 34, 128).values, QGrid(24, 31, 64, 117).values};
    EXPECT_TRUE(detector->detect(source, IRectangle(0, 0, 481, 353)).empty());
    EXPECT_TRUE(logged("detect: Output grid 24x31 does not match the expected 713 cells"));
}

TEST_F(PoseDetectorTest, ModelWithTooFewOutputsIsRefusedAtInitialize) {
    // Only two outputs are declared, one fewer than Posenet binds.
    auto detector = create<PosenetPoseDetector>("pn2.tflite",
                                                "input u8 1 353 481 3\n"
                                                "output u8 1 23 31 17\n"
                                                "output u8 1 23 31 34\n",
                                                std::string("cpu-tflite"));
    try {
        detector->initialize();
        // Reaching this line means initialize accepted the model.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to bind tensors. PosenetPoseDetector needs at least 1 input and 3 output tensors, got 1 "
                     "and 2.");
    }
}

TEST_F(PoseDetectorTest, ConstructionAndDestructionLogUnderTheClassName) {
    using Base = LarodDetectorBase<PoseDetection>;
    struct Case {
        std::string className;
        std::function<std::unique_ptr<Base>()> create;
    } cases[] = {
        {"LarodPoseDetector", [&] { return create<LarodPoseDetector>("m.tflite", kWholeFrameModel); }},
        {"PosenetPoseDetector",
         [&] { return create<PosenetPoseDetector>("m.tflite", kPosenetModel, std::string("cpu-tflite")); }},
        {"Bodypix_320W_240H_PoseDetector",
         [&] { return create<Bodypix_320W_240H_PoseDetector>("m.tflite", kBodypixModel); }},
        {"MovenetPoseDetector", [&] { return create<MovenetPoseDetector>("m.tflite", kMovenetModel); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        host.logger().clear();
        larodHostClearCallLog();
        {
            // The inner scope destroys the detector before the destructor log line is checked.
            const std::unique_ptr<Base> detector = c.create();
            EXPECT_TRUE(logged(c.className + ": " + c.className + "::" + c.className + ": modelFilepath " +
                               host.dir().file("m.tflite")));
            // Construction alone makes no connection. Connecting waits for initialize.
            EXPECT_EQ(larodHostCallCount(LAROD_HOST_CONNECT), 0u);
        }
        EXPECT_TRUE(logged("~" + c.className + ": " + c.className + " destructor called"));
    }
}

// Model outputs a key point cannot hold convert by saturation (NaN to 0), never by an undefined cast.
TEST_F(PoseDetectorTest, MovenetConvertsUnrepresentablePositionsBySaturation) {
    auto detector = make<MovenetPoseDetector>("mn.tflite", kMovenetModel);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        int expected;
    } cases[] = {{nan, 0}, {1.0e30f, std::numeric_limits<int>::max()}, {0.25f, 35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        std::vector<float> records(17 * 3, 0.0f);
        // Only the left wrist's x changes. All its other values, and all other records, stay 0.
        records[3 * 9 + 1] = c.x;
        std::vector<uint8_t> bytes(records.size() * sizeof(float));
        std::memcpy(bytes.data(), records.data(), bytes.size());
        canned.outputs = {bytes};
        const PoseDetection d = detector->detect(source, IRectangle(10, 20, 100, 200));
        EXPECT_EQ(part(d, BodypixBodyPart::LeftWrist).point.x, c.expected);
    }
}

// A detector whose initialize never ran (or failed) has no tensor files: detect refuses with one error
// line instead of touching them.
TEST_F(PoseDetectorTest, DetectBeforeInitializeIsRefused) {
    // Built with create, so initialize never ran.
    auto whole = create<LarodPoseDetector>("lp.tflite", kWholeFrameModel);
    auto posenet = create<PosenetPoseDetector>("pn.tflite", kPosenetModel, std::string("cpu-tflite"));
    auto bodypix = create<Bodypix_320W_240H_PoseDetector>("bp.tflite", kBodypixModel);
    auto movenet = create<MovenetPoseDetector>("mn.tflite", kMovenetModel);
    const IRectangle r(0, 0, 481, 353);
    const std::vector<std::pair<const char*, std::function<size_t()>>> cases = {
        {"whole frame", [&] { return whole->detect(source).size(); }},
        {"posenet", [&] { return posenet->detect(source, r).size(); }},
        {"bodypix", [&] { return bodypix->detect(source, r).size(); }},
        {"movenet", [&] { return movenet->detect(source, r).boundingBox.isUndefined() ? size_t(0) : size_t(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        host.logger().clear();
        EXPECT_EQ(c.second(), 0u);
        // Exactly one error line is logged per call.
        EXPECT_THAT(host.logger().errors(), ::testing::ElementsAre("detect: The model is not initialized"));
    }
    // None of the four refusals started a job.
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), 0u);
}

// An input whose byte count does not fit the mapped file's size is refused at initialize.
TEST_F(PoseDetectorTest, OversizedInputIsRefusedAtInitialize) {
    // The input line lists height then width, so the message reports 40000 30000 as width then
    // height.
    auto detector = create<PosenetPoseDetector>("huge.tflite",
                                                "input u8 1 30000 40000 1\n"
                                                "output u8 1 23 31 17\n"
                                                "output u8 1 23 31 34\n"
                                                "output u8 1 23 31 64\n",
                                                std::string("cpu-tflite"));
    try {
        detector->initialize();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to bind tensors. The model input 40000 30000 is too large.");
    }
}
