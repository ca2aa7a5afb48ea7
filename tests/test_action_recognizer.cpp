/*
 * Tests the action class names, ActionProbs' choice of the most probable class, PointVolume's
 * slice-major storage, and LarodActionRecognizer from construction through initialize and detect
 * to destruction. Each recognizer test runs inside a HostLarodScope: the larodHost* calls capture
 * a job's input, script a failed run, count calls and count live service objects, and the scope's
 * logger holds the messages that are checked. initialize must come before detect, because it sizes
 * the input volume from the model; pose_action.tflite gives 12 key points by 15 slices and 8
 * classes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActionRecognizer.h"
#include "LarodTestSupport.h"

using namespace Velmor;
using Recognizer = LarodActionRecognizer<Kinetra>;
using Probs = ActionProbs<Kinetra>;

namespace {

// The model the recognizer tests load; with no job handler set, runs on it return the
// probabilities in kScripted.
const std::string kModelPath = std::string(TEST_DATA_DIR) + "/action/pose_action.tflite";

// The probabilities scripted in pose_action.tflite.out0, in class order.
const float kScripted[8] = {0.05f, 0.10f, 0.15f, 0.20f, 0.25f, 0.30f, 0.35f, 0.60f};

// A refused or failed detect gives a Probs with no entries at all, which differs from eight zero
// probabilities, so emptiness is tested by begin meeting end.
bool isEmpty(const Probs& probs)
{
    return probs.begin() == probs.end();
}

// Iteration gives all eight classes in class order with the scripted probabilities.
void expectScriptedInClassOrder(const Probs& probs)
{
    // index is both the expected class and the entry count, so the final check catches a result
    // with more or fewer than eight entries.
    int index = 0;
    for (const auto& entry : probs) {
        EXPECT_EQ(static_cast<int>(entry.first), index);
        EXPECT_FLOAT_EQ(entry.second, kScripted[index]);
        ++index;
    }
    EXPECT_EQ(index, 8);
}

// Slice s, key point k holds (100 s + k, -(100 s + k) - 0.5).
FPointVolume numberedVolume(int keypoints, int slices)
{
    // The arguments are key points, then slices; for example, slice 2, key point 5 holds (205,
    // -205.5).
    FPointVolume volume(keypoints, slices);
    for (int s = 0; s < slices; ++s) {
        std::vector<FPoint> slice;
        for (int k = 0; k < keypoints; ++k) {
            const float v = static_cast<float>(100 * s + k);
            // Every slot gets its own value, and every y ends in .5 while every x is a whole
            // number, so a point in the wrong slot or swapped coordinates are caught.
            slice.emplace_back(v, -v - 0.5f);
        }
        volume.setSlice(s, slice);
    }
    return volume;
}

// Keeps a copy of the model's input and writes nothing, so the outputs stay zero.
bool captureInput(void* user, const LarodHostJob* job)
{
    // user is the vector given to larodHostSetJobHandler; only the first input, inputSizes[0]
    // bytes long, is copied.
    auto* bytes = static_cast<std::vector<unsigned char>*>(user);
    const auto* data = static_cast<const unsigned char*>(job->inputs[0]);
    bytes->assign(data, data + job->inputSizes[0]);
    // Returning true lets the run succeed, which is why detect still yields eight zero
    // probabilities.
    return true;
}

}  // namespace

// Loitering and ArmsPosition share the name "Unknown other" with the out-of-range values 8 and -1,
// while Unknown alone reads "Unknown"; the eight enumerated values are exactly 0 to 7, so Unknown
// is not among them.
TEST(ActionClasses, NamesOfTheClasses)
{
    const struct {
        Kinetra action;
        const char* name;
    } cases[] = {
        {Kinetra::Aggression, "Aggression"},
        {Kinetra::Running, "Running"},
        {Kinetra::Sitting, "Sitting"},
        {Kinetra::Standing, "Standing"},
        {Kinetra::Walking, "Walking"},
        {Kinetra::LyingDown, "Lying Down"},
        {Kinetra::Loitering, "Unknown other"},
        {Kinetra::ArmsPosition, "Unknown other"},
        {Kinetra::Unknown, "Unknown"},
        {static_cast<Kinetra>(8), "Unknown other"},
        {static_cast<Kinetra>(-1), "Unknown other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(c.action), c.name) << static_cast<int>(c.action);
    }
    const auto& values = EnumIterator<Kinetra>::getValues();
    ASSERT_EQ(values.size(), 8u);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(static_cast<int>(values[i]), static_cast<int>(i));
}

TEST(ActionProbs, MostProbableIsTheFirstMaximumStrictlyAboveTheThreshold)
{
    // tie has its maximum at classes 1 and 2; arms has its maximum at class 7, the last class.
    const float tie[8] = {0.2f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const float zeros[8] = {};
    const float arms[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.9f};
    const struct {
        const char* label;
        Probs probs;
        float threshold;
        Kinetra expected;
        float probability;
    } cases[] = {
        {"tie: the lower class wins", Probs(tie), 0.49f, Kinetra::Running, 0.5f},
        {"tie at the threshold", Probs(tie), 0.5f, Kinetra::Unknown, 0.0f},
        {"all zero at threshold 0", Probs(zeros), 0.0f, Kinetra::Unknown, 0.0f},
        {"the eighth class counts", Probs(arms), 0.5f, Kinetra::ArmsPosition, 0.9f},
        {"empty set", Probs(), -1.0f, Kinetra::Unknown, 0.0f},
    };
    // The threshold is strict: a maximum of 0.5 against 0.5 gives Unknown with probability 0, and
    // an empty set gives Unknown even at threshold -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.probs.getMostProbableAction(c.threshold), c.expected);
        const ActionProb<Kinetra> best = c.probs.getMostProbableActionProb(c.threshold);
        EXPECT_EQ(best.action, c.expected);
        EXPECT_FLOAT_EQ(best.probability, c.probability);
    }
}

TEST(ActionProbs, BuiltInClassOrderAndIndexedByClass)
{
    // Built from the eight-float array, one value per class in class order.
    Probs probs(kScripted);
    expectScriptedInClassOrder(probs);

    // A default Probs reads 0 for every class, and operator[] can also write a class.
    Probs sparse;
    EXPECT_FLOAT_EQ(sparse[Kinetra::Walking], 0.0f);
    sparse[Kinetra::Sitting] = 0.3f;
    EXPECT_EQ(sparse.getMostProbableAction(0.1f), Kinetra::Sitting);
}

TEST(PointVolume, SlicesAreStoredSliceMajorAndChecked)
{
    // 3 key points by 2 slices: slice 0 is data[0..2] and slice 1 is data[3..5].
    FPointVolume volume(3, 2);
    EXPECT_EQ(volume.size(), 6);
    const FPoint slice1[3] = {{1, 2}, {3, 4}, {5, 6}};
    EXPECT_TRUE(volume.setSlice(1, slice1));
    // Passing a single point fills every key point of the slice with it, so data[2] holds (-100,
    // -100).
    EXPECT_TRUE(volume.setSlice(0, FPoint(-100, -100)));
    // The pointer is taken once and reused after the later writes, so the checks also show the
    // storage does not move.
    const FPoint* data = volume.getData();
    EXPECT_FLOAT_EQ(data[2].y, -100.0f);
    EXPECT_FLOAT_EQ(data[3].x, 1.0f);
    EXPECT_FLOAT_EQ(data[5].y, 6.0f);

    // Out-of-range slices and short vectors change nothing.
    EXPECT_FALSE(volume.setSlice(2, FPoint(9, 9)));
    EXPECT_FALSE(volume.setSlice(-1, FPoint(9, 9)));
    // The array form is refused for slice 2 just as the single-point form is.
    EXPECT_FALSE(volume.setSlice(2, slice1));
    EXPECT_FALSE(volume.setSlice(0, std::vector<FPoint>{{9, 9}, {9, 9}}));
    // A vector longer than the slice is accepted; only its first three points are used, and the
    // loop below shows the fourth does not spill into slice 1.
    EXPECT_TRUE(volume.setSlice(0, std::vector<FPoint>{{7, 7}, {7, 7}, {7, 7}, {8, 8}}));
    for (int i = 3; i < 6; ++i) EXPECT_FLOAT_EQ(data[i].x, slice1[i - 3].x);
    EXPECT_FLOAT_EQ(data[2].x, 7.0f);
}

TEST(LarodActionRecognizer, InitializeSizesTheVolumeFromTheModel)
{
    // Before initialize the volume size reads as 0 by 0.
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    int keypoints = -1;
    int slices = -1;
    recognizer.getInputVolumeSize(keypoints, slices);
    EXPECT_EQ(keypoints, 0);
    EXPECT_EQ(slices, 0);

    ASSERT_TRUE(recognizer.initialize());
    recognizer.getInputVolumeSize(keypoints, slices);
    EXPECT_EQ(keypoints, 12);
    EXPECT_EQ(slices, 15);
    EXPECT_EQ(recognizer.getNumberOfOutputClasses(), 8);
    // The first recorded larodLoadModel call names the cpu-tflite device.
    const std::string load = larodCallLines({"larodLoadModel"}).at(0);
    EXPECT_NE(load.find("cpu-tflite"), std::string::npos) << load;
    // The binding's own line comes first.
    EXPECT_EQ(host.logger().infos().at(1),
              "LarodActionRecognizer: LarodActionRecognizer::LarodActionRecognizer: modelFilepath " + kModelPath);
}

TEST(LarodActionRecognizer, DetectWritesTheVolumeAsXYPairsSliceMajor)
{
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    ASSERT_TRUE(recognizer.initialize());
    std::vector<unsigned char> input;
    larodHostSetJobHandler(captureInput, &input);

    const Probs probs = recognizer.detect(numberedVolume(12, 15));
    // Clearing the handler right after the run keeps later runs on the default scripted outputs.
    larodHostSetJobHandler(nullptr, nullptr);

    // 12 key points × 15 slices × 2 floats × 4 bytes = 1440 bytes, i.e. 360 floats.
    ASSERT_EQ(input.size(), 1440u);
    std::vector<float> floats(360);
    std::memcpy(floats.data(), input.data(), input.size());
    for (int s = 0; s < 15; ++s) {
        for (int k = 0; k < 12; ++k) {
            const float v = static_cast<float>(100 * s + k);
            // Point k of slice s sits at float 2(12s + k), x first and y next, so the layout is
            // slice-major x,y pairs.
            ASSERT_FLOAT_EQ(floats[2 * (s * 12 + k)], v) << s << "," << k;
            ASSERT_FLOAT_EQ(floats[2 * (s * 12 + k) + 1], -v - 0.5f) << s << "," << k;
        }
    }
    // The handler wrote no output: eight zeros.
    int count = 0;
    for (const auto& entry : probs) {
        EXPECT_FLOAT_EQ(entry.second, 0.0f);
        ++count;
    }
    EXPECT_EQ(count, 8);
}

TEST(LarodActionRecognizer, DetectReadsEightScriptedProbabilities)
{
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    ASSERT_TRUE(recognizer.initialize());

    const Probs probs = recognizer.detect(numberedVolume(12, 15));
    expectScriptedInClassOrder(probs);
    // 0.60 for class 7 is the only value above 0.5, so ArmsPosition wins.
    EXPECT_EQ(probs.getMostProbableAction(0.5f), Kinetra::ArmsPosition);
    EXPECT_TRUE(host.logger().errors().empty());
}

TEST(LarodActionRecognizer, FailedRunGivesAnEmptyResultNotThePreviousOne)
{
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    ASSERT_TRUE(recognizer.initialize());
    // As scripted here, the first run below still succeeds and the second one fails.
    larodHostSetFailure(LAROD_HOST_RUN_JOB, 1, "scripted job failure");
    const size_t liveErrors = larodHostLiveObjects(LAROD_HOST_OBJ_ERROR);

    EXPECT_FALSE(isEmpty(recognizer.detect(numberedVolume(12, 15))));
    const Probs failed = recognizer.detect(numberedVolume(12, 15));
    EXPECT_TRUE(isEmpty(failed));
    EXPECT_EQ(failed.getMostProbableAction(0.0f), Kinetra::Unknown);
    EXPECT_EQ(host.logger().errors(),
              std::vector<std::string>{"detect: Unable to run inference: scripted job failure"});
    // The error object made by the failed run is released, so the live count is back to where it
    // was.
    EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_ERROR), liveErrors);
}

TEST(LarodActionRecognizer, VolumeOfTheWrongSizeIsRefusedWithoutARun)
{
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    ASSERT_TRUE(recognizer.initialize());
    const unsigned runsBefore = larodHostCallCount(LAROD_HOST_RUN_JOB);

    // 12 × 16 = 192 and 17 × 15 = 255 points both differ from the model's 12 × 15 = 180; neither
    // reaches a run.
    EXPECT_TRUE(isEmpty(recognizer.detect(numberedVolume(12, 16))));
    EXPECT_TRUE(isEmpty(recognizer.detect(numberedVolume(17, 15))));
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), runsBefore);
    // Only the first refusal's message is checked.
    EXPECT_EQ(host.logger().errors().at(0), "detect: Input point volume holds 192 points, the model expects 180");
}

TEST(LarodActionRecognizer, DetectBeforeInitializeIsRefused)
{
    HostLarodScope host;
    Recognizer recognizer(kModelPath);
    // Even the empty 0 by 0 volume, which matches the uninitialized size, is refused before any
    // run.
    EXPECT_TRUE(isEmpty(recognizer.detect(FPointVolume(0, 0))));
    EXPECT_EQ(host.logger().errors(), std::vector<std::string>{"detect: The action recognizer is not initialized"});
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_RUN_JOB), 0u);
}

// Each model is a text description of its tensors; a valid one has an input of 15 × 24 (12 key
// points as x,y pairs) and 8 outputs, and each case breaks one part of that.
TEST(LarodActionRecognizer, InitializeRefusesTensorsThatDoNotFitTheFiles)
{
    const struct {
        const char* label;
        const char* model;
    } cases[] = {
        {"odd input width", "input f32 1 15 23\noutput f32 1 8\n"},
        {"extra input dimension", "input f32 1 15 24 2\noutput f32 1 8\n"},
        {"more than eight outputs", "input f32 1 15 24\noutput f32 1 9\n"},
        {"no output tensor", "input f32 1 15 24\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HostLarodScope host;
        const std::string path = host.writeModel("action.tflite", c.model);
        {
            // The recognizer lives in its own block, so the live-object checks below run after its
            // destructor has released what the failed initialize left.
            Recognizer recognizer(path);
            EXPECT_THROW(recognizer.initialize(), std::runtime_error);
            ASSERT_EQ(host.logger().errors().size(), 1u);
            EXPECT_EQ(host.logger().errors()[0].rfind("bindTensorsToFiles: ", 0), 0u) << host.logger().errors()[0];
        }
        EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_CONNECTION), 0u);
        EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_TENSOR), 0u);
    }
}

TEST(LarodActionRecognizer, DestructionReleasesEveryServiceObject)
{
    HostLarodScope host;
    {
        Recognizer recognizer(kModelPath);
        ASSERT_TRUE(recognizer.initialize());
        // A living, initialized recognizer holds exactly one job request.
        EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_JOB_REQUEST), 1u);
    }
    for (int kind = 0; kind < LAROD_HOST_OBJ_COUNT; ++kind) {
        EXPECT_EQ(larodHostLiveObjects(static_cast<LarodHostObject>(kind)), 0u) << kind;
    }
    const std::vector<std::string> infos = host.logger().infos();
    auto destructorLine = std::find(infos.begin(), infos.end(), "~LarodActionRecognizer: LarodActionRecognizer destructor called");
    auto baseLine = std::find(infos.begin(), infos.end(), "~LarodModelBase: LarodModelBase destructor called.");
    // The derived destructor's line comes before the base's; the next check makes sure the base
    // line was logged at all.
    EXPECT_LT(destructorLine, baseLine);
    EXPECT_NE(baseLine, infos.end());
}
