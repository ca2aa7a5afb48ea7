/*
 * Tests LarodObjectDetector against the host-side larod service that HostLarodScope sets up. Every
 * job goes to answer(), which copies CannedOutputs into the four output tensors and records the
 * first input byte and the input size. FakeSource hands out frames filled with 77 and records what
 * it was asked for. Together they check box scaling to the source resolution, the confidence
 * threshold, clamping of the detection count, the order of suppression and cutting, failed frames
 * and runs, log lines during set-up and destruction, refusal of short models, and detect without a
 * successful initialize.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "LarodObjectDetector.h"
#include "LarodTestSupport.h"
#include "VideoStreamSource.h"

using namespace Velmor;
using ::testing::ElementsAre;

namespace {

// One u8 input whose size the tests read back as 300x300, then four f32 outputs of 100x4 box
// values, 100 classes, 100 scores and a single count, in the order answer() fills them.
const char* const kDetectorModel =
    "input u8 1 300 300 3\n"
    "output f32 1 100 4\n"
    "output f32 1 100\n"
    "output f32 1 100\n"
    "output f32 1\n";

// What the model answers to the next job.
struct CannedOutputs {
    std::vector<float> locations;  // 4 per slot: top, left, bottom, right
    std::vector<float> classes;
    std::vector<float> scores;
    // A float because it is copied into an f32 tensor; the tests feed it fractional, negative, NaN
    // and infinite values.
    float count = 0;
    // Stays -1 until a job has run.
    int inputFirstByte = -1;
    size_t inputSize = 0;

    void add(float top, float left, float bottom, float right, float score, float classID = 0) {
        locations.insert(locations.end(), {top, left, bottom, right});
        scores.push_back(score);
        classes.push_back(classID);
    }
};

// Registered through larodHostSetJobHandler with the CannedOutputs as user. Each copy is capped at
// the tensor's size, so a longer vector is cut and a shorter one leaves the rest of the tensor as
// it was.
bool answer(void* user, const LarodHostJob* job) {
    auto* canned = static_cast<CannedOutputs*>(user);
    canned->inputFirstByte = static_cast<const uint8_t*>(job->inputs[0])[0];
    canned->inputSize = job->inputSizes[0];
    auto put = [&](size_t k, const std::vector<float>& values) {
        std::memcpy(job->outputs[k], values.data(), std::min(job->outputSizes[k], values.size() * sizeof(float)));
    };
    put(0, canned->locations);
    put(1, canned->classes);
    put(2, canned->scores);
    put(3, {canned->count});
    return true;
}

// A frame source of a fixed size that fills every requested frame with one value.
class FakeSource : public ImageFrameSource {
public:
    explicit FakeSource(Resolution resolution) : ImageFrameSource(resolution) {}

    // The request is recorded before deliver is checked, so a refused frame still shows in calls.
    bool getFrame(Resolution requested, int rotation, uint8_t* pOutputPixels) override {
        ++calls;
        requestedResolution = requested;
        requestedRotation = rotation;
        if (!deliver) return false;
        // Fills width x height x 3 bytes at the requested size, all set to 77, so answer() can
        // tell the frame reached the input tensor.
        std::memset(pOutputPixels, 77, static_cast<size_t>(requested.width) * requested.height * 3);
        return true;
    }

    bool deliver = true;
    int calls = 0;
    Resolution requestedResolution;
    int requestedRotation = -1;
};

// A flat copy of each detection, so the matcher can compare every field.
struct Box {
    float x, y, width, height;
    int classID;
    float confidence;
};

std::vector<Box> boxes(const std::vector<ObjectDetection>& detections) {
    std::vector<Box> result;
    for (const auto& d : detections) {
        result.push_back({d.boundingBox.x, d.boundingBox.y, d.boundingBox.width, d.boundingBox.height, d.classID,
                          d.confidence});
    }
    return result;
}

// Compares with exact float equality, so every expected value must be exactly what the detector
// produces.
MATCHER_P6(IsBox, x, y, width, height, classID, confidence, "") {
    return arg.x == x && arg.y == y && arg.width == width && arg.height == height && arg.classID == classID &&
           arg.confidence == confidence;
}

class ObjectDetectorTest : public ::testing::Test {
protected:
    // The job handler is set before initialize, and the logs and the call log are cleared
    // afterwards so each test sees only its own detect calls.
    void SetUp() override {
        host.setDevices({"cpu-tflite", "axis-a8-dlpu-tflite"});
        larodHostSetJobHandler(answer, &canned);
        ASSERT_TRUE(detector.initialize());
        host.logger().clear();
        larodHostClearCallLog();
    }

    HostLarodScope host;
    CannedOutputs canned;
    // Declared after host, so the host scope exists when the model is written and outlives the
    // detector.
    LarodObjectDetector detector{host.writeModel("detect_800_450.tflite", kDetectorModel)};
    FakeSource source{Resolution(800, 450)};
};

}  // namespace

TEST_F(ObjectDetectorTest, BoxesFollowTheSourceResolutionScaledByWidthAndHeightMinusOne) {
    EXPECT_EQ(detector.getInputResolution(), Resolution(300, 300));

    // The box spans the frame: right 1 x (800 - 1) = 799 and bottom 1 x (450 - 1) = 449, while
    // class 1.9 is expected as 1.
    canned.add(0, 0, 1, 1, 0.9f, 1.9f);  // whole frame; class truncated
    canned.count = 1;
    EXPECT_THAT(boxes(detector.detect(source)), ElementsAre(IsBox(0, 0, 799, 449, 1, 0.9f)));
    // The frame was asked at the model's size, unrotated, and landed in the input tensor.
    EXPECT_EQ(source.requestedResolution, Resolution(300, 300));
    EXPECT_EQ(source.requestedRotation, 0);
    EXPECT_EQ(canned.inputFirstByte, 77);
    EXPECT_EQ(canned.inputSize, 300u * 300u * 3u);

    canned = CannedOutputs();
    canned.add(0.5f, 0.25f, 0.75f, 0.5f, 0.8f);
    canned.count = 1;
    // Expected values match scaling each corner before subtracting: left 0.25 x 799 = 199.75 ->
    // 199, right 0.5 x 799 = 399.5 -> 399, width 200; top 0.5 x 449 = 224.5 -> 224, bottom 0.75 x
    // 449 = 336.75 -> 336, height 112.
    EXPECT_THAT(boxes(detector.detect(source)), ElementsAre(IsBox(199, 224, 200, 112, 0, 0.8f)));
}

TEST_F(ObjectDetectorTest, ScoreEqualToTheThresholdNeverReachesTheCaller) {
    detector.setConfidenceThreshold(0.5f);
    canned.add(0, 0, 0.1f, 0.1f, 0.5f);
    canned.add(0.5f, 0.5f, 0.6f, 0.6f, 0.50001f);
    canned.count = 2;
    // The kept box traces as 0.5 x 799 -> 399 and 0.6 x 799 -> 479 for a width of 80, and 0.5 x
    // 449 -> 224 and 0.6 x 449 -> 269 for a height of 45.
    EXPECT_THAT(boxes(detector.detect(source)), ElementsAre(IsBox(399, 224, 80, 45, 0, 0.50001f)));
}

TEST_F(ObjectDetectorTest, DetectionCountIsTruncatedAndClamped) {
    // 100 side-by-side boxes that do not overlap one another.
    for (int i = 0; i < 100; ++i) canned.add(0, i / 100.0f, 0.5f, i / 100.0f + 0.005f, 0.9f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float count;
        size_t results;
        bool errorLine;
    };
    // The count is truncated before the limit check: 2.9 gives 2 and 100.9 gives 100 silently,
    // while 101, 150 and infinity are cut to 100 with an error line; 0.5, negatives and NaN give
    // no results and no error.
    const Case cases[] = {{2.9f, 2, false}, {150.0f, 100, true}, {100.9f, 100, false}, {101.0f, 100, true},
                          {0.5f, 0, false}, {-3.0f, 0, false},   {nan, 0, false},      {inf, 100, true},
                          {-inf, 0, false}};
    for (const Case& c : cases) {
        canned.count = c.count;
        host.logger().clear();
        EXPECT_EQ(detector.detect(source).size(), c.results) << c.count;
        if (c.errorLine) {
            EXPECT_THAT(host.logger().errors(), ElementsAre("tensorsToDetections: numDetections > MAX_NUMBER_OF_RESULTS"))
                << c.count;
        } else {
            EXPECT_TRUE(host.logger().errors().empty()) << c.count;
        }
    }
}

TEST_F(ObjectDetectorTest, SuppressionComesBeforeTheFinalCut) {
    canned.add(0.1f, 0.1f, 0.5f, 0.5f, 0.6f);
    canned.add(0.1f, 0.1f, 0.5f, 0.5f, 0.9f);
    canned.count = 2;

    detector.setConfidenceThreshold(0.3f);
    const auto kept = boxes(detector.detect(source));
    // Both identical boxes pass 0.3 and the later one is suppressed.
    ASSERT_EQ(kept.size(), 1u);  // list order, not score, decides
    EXPECT_EQ(kept[0].confidence, 0.6f);

    detector.setConfidenceThreshold(0.005f);
    const auto all = boxes(detector.detect(source));
    ASSERT_EQ(all.size(), 2u);
    // The suppressed box comes back with its score lowered to 0.01 rather than removed, so only a
    // threshold below 0.01 lets it through; the 0.3 cut above removed it after suppression.
    EXPECT_EQ(all[1].confidence, 0.01f);
}

TEST_F(ObjectDetectorTest, FailedFrameRunsNoJob) {
    canned.add(0, 0, 1, 1, 0.9f);
    canned.count = 1;
    source.deliver = false;
    EXPECT_TRUE(detector.detect(source).empty());
    // With no frame, no job reaches the service.
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), 0u);
    EXPECT_THAT(host.logger().errors(), ElementsAre("detect: Unable to getFrame"));
}

TEST_F(ObjectDetectorTest, FailedRunLogsTheServiceMessageAndTheNextPassWorks) {
    canned.add(0, 0, 1, 1, 0.9f);
    canned.count = 1;
    larodHostSetFailure(LAROD_HOST_RUN_JOB, 0, "accelerator hung");
    EXPECT_TRUE(detector.detect(source).empty());
    EXPECT_THAT(host.logger().errors(), ElementsAre("detect: Unable to run inference: accelerator hung"));
    // The error object holding the service message is released after logging.
    EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_ERROR), 0u);

    larodHostClearFailure(LAROD_HOST_RUN_JOB);
    EXPECT_EQ(detector.detect(source).size(), 1u);
    // Two jobs in total: the failed one and the one that worked.
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), 2u);
}

TEST(ObjectDetectorSetUp, LogsAndTensorFilesInOrder) {
    HostLarodScope host;
    const std::string path = host.writeModel("detect.tflite", kDetectorModel);
    {
        LarodObjectDetector detector(path);
        ASSERT_TRUE(detector.initialize());
        // Base constructor lines come before the derived ones, then the size, the tensor binding
        // and the success line.
        EXPECT_THAT(host.logger().infos(),
                    ElementsAre("LarodDetectorBase: LarodDetectorBase::LarodDetectorBase: modelPath " + path,
                                "LarodObjectDetector: LarodObjectDetector::LarodObjectDetector: modelFilepath " + path,
                                "initialize: Model size (WxH): 300x300",
                                "bindTensorsToFiles: LarodObjectDetector::bindTensorsToFiles numInputTensors=1 "
                                "numOutputTensors=4",
                                "initialize: Model loaded successfully"));
        // Default device: the first accelerator; the object detector names none.
        EXPECT_THAT(larodCallLines({"larodLoadModel"}), ElementsAre("larodLoadModel " + path + " on axis-a8-dlpu-tflite"));
        // Cleared so that only the destructor lines remain once the detector leaves scope.
        host.logger().clear();
    }
    // Destruction logs in reverse order of construction: derived first, then base.
    EXPECT_THAT(host.logger().infos(), ElementsAre("~LarodObjectDetector: LarodObjectDetector destructor called",
                                                   "~LarodDetectorBase: LarodDetectorBase destructor called."));
    EXPECT_TRUE(host.logger().errors().empty());
    // Every kind of host object must be released once the detector is gone.
    for (int kind = 0; kind < LAROD_HOST_OBJ_COUNT; ++kind) {
        EXPECT_EQ(larodHostLiveObjects(static_cast<LarodHostObject>(kind)), 0u) << kind;
    }
}

TEST(ObjectDetectorSetUp, ModelWithTooFewOutputsIsRefused) {
    HostLarodScope host;
    // Only three outputs, one short of what the detector needs.
    const std::string path = host.writeModel("short.tflite", "input u8 1 300 300 3\noutput f32 1 100 4\n"
                                                             "output f32 1 100\noutput f32 1 100\n");
    LarodObjectDetector detector(path);
    const std::string text =
        "Failed to bind tensors. The model needs at least 1 input and 4 output tensors, got 1 and 3.";
    try {
        detector.initialize();
        ADD_FAILURE() << "initialize succeeded";
    } catch (const std::runtime_error& e) {
        // The thrown text is the same as the logged error after its function prefix.
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_THAT(host.logger().errors(), ElementsAre("bindTensorsToFiles: " + text));
}

TEST(ObjectDetectorSetUp, CannedOutputsFromFixtureFilesBesideTheModel) {
    HostLarodScope host;
    // A model from the test data directory whose input is 800x450; its outputs decide the single
    // expected box.
    LarodObjectDetector detector(std::string(TEST_DATA_DIR) + "/larod/detect_800_450.tflite");
    ASSERT_TRUE(detector.initialize());
    EXPECT_EQ(detector.getInputResolution(), Resolution(800, 450));
    FakeSource source(Resolution(800, 450));
    EXPECT_THAT(boxes(detector.detect(source)), ElementsAre(IsBox(199, 89, 200, 270, 0, 0.9f)));
}

// Without a successful initialize there are no tensor files to fill: detect refuses, also after a
// failed set-up, and leaves the frame source alone.
TEST(ObjectDetectorSetUp, DetectWithoutASuccessfulInitializeIsRefused) {
    HostLarodScope host;
    LarodObjectDetector never(host.writeModel("never.tflite", kDetectorModel));
    // Two outputs only, so its initialize throws.
    LarodObjectDetector failed(host.writeModel("short.tflite", "input u8 1 300 300 3\noutput f32 1 100 4\n"));
    EXPECT_THROW(failed.initialize(), std::runtime_error);
    for (LarodObjectDetector* detector : {&never, &failed}) {
        FakeSource source(Resolution(800, 450));
        host.logger().clear();
        EXPECT_TRUE(detector->detect(source).empty());
        EXPECT_THAT(host.logger().errors(), ElementsAre("detect: The model is not initialized"));
        // The frame source is never asked for a frame.
        EXPECT_EQ(source.calls, 0);
    }
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), 0u);
}
