/*
 * Pose detectors over the inference service that share one decoding path. Each class's
 * bindTensorsToFiles creates memory-mapped files for the input and outputs and binds them to the
 * model's tensors. Most detect methods run the model, dequantize the outputs into float buffers,
 * read the grid size from output tensor 0 and call decodeAndCut. decodeAndCut stores up to
 * kMaxPoses poses in _PoseKeypoints, _PoseKeypointScores and _PoseScores, with the kept count in
 * _nPoses. tensorsToDetections and the keypoint getters read those arrays, so they describe the
 * last successful decode. MovenetPoseDetector instead reads its single output directly into one
 * detection.
 */
#include "LarodPoseDetector.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Logger.h"
#include "PosenetDecoder.h"
#include "SaturatingCast.h"

namespace Velmor {

namespace {

// Quantisation parameters of the whole-frame and Posenet models; the others are not used here.
const Dequantizer heatmapDequantizer(210, 0.08174263f, 1.0f);
const Dequantizer shortOffsetDequantizer(142, 0.73682034f, 0.0625f);
const Dequantizer midOffsetDequantizer(123, 1.4407082f, 0.0625f);
const Dequantizer posenetHeatmapDequantizer(128, 0.078431375f, 1.0f);
const Dequantizer posenetShortOffsetDequantizer(128, 0.078431375f, 0.0625f);
const Dequantizer posenetMidOffsetDequantizer(117, 1.3875765f, 0.0625f);
[[maybe_unused]] const Dequantizer identityDequantizer(0, 1.0f, 1.0f);
[[maybe_unused]] const Dequantizer uint8ToFloatDequantizer(0, 0.003921569f, 1.0f);
[[maybe_unused]] const Dequantizer uint8ToFloatOffsetDequantizer(0, 0.003921569f, 0.0625f);
[[maybe_unused]] const Dequantizer zeroDequantizer(0, 0.0f, 1.0f);

// These are decoder settings shared by every decoding detector here; kMaxPoses also fixes the
// length of the pose score array.
constexpr int kMaxPoses = 20;
constexpr int kNumKeypoints = PosenetDecoder::kNumKeypoints;
constexpr float kDecoderScoreThreshold = 0.01f;
constexpr int kRefinementSteps = 5;
constexpr float kNmsRadius = 2.0f;
constexpr int kStride = 16;

// These checks make the decoder's per-pose types plain runs of floats, so the memcpy in
// decodeAndCut lays poses out flat as [pose][keypoint][2] and [pose][keypoint].
static_assert(sizeof(PosenetDecoder::PoseKeypoints) == kNumKeypoints * 2 * sizeof(float), "packed key points");
static_assert(sizeof(PosenetDecoder::PoseKeypointScores) == kNumKeypoints * sizeof(float), "packed scores");

// Decodes into the detector's output arrays (cleared first) and cuts the list at the first pose below
// the confidence threshold. Returns the number of poses kept.
int decodeAndCut(const float* heatmaps, const float* shortOffsets, const float* midOffsets, int height, int width,
                 float confidenceThreshold, float (&poseKeypoints)[680], float (&poseKeypointScores)[340],
                 float (&poseScores)[20]) {
    // The arrays are cleared so results from the previous frame never show through entries the
    // decoder leaves unwritten.
    std::fill(std::begin(poseKeypoints), std::end(poseKeypoints), 0.0f);
    std::fill(std::begin(poseKeypointScores), std::end(poseKeypointScores), 0.0f);
    std::fill(std::begin(poseScores), std::end(poseScores), 0.0f);

    // Poses are decoded into properly typed locals first and then copied whole. The memcpy sizes
    // come from these locals, which hold kMaxPoses poses each.
    PosenetDecoder::PoseKeypoints keypoints[kMaxPoses] = {};
    PosenetDecoder::PoseKeypointScores keypointScores[kMaxPoses] = {};
    int n = PosenetDecoder::DecodeAllPoses(heatmaps, shortOffsets, midOffsets, height, width, kMaxPoses,
                                           kDecoderScoreThreshold, kRefinementSteps, kNmsRadius, kStride, keypoints,
                                           keypointScores, poseScores);
    std::memcpy(poseKeypoints, keypoints, sizeof(keypoints));
    std::memcpy(poseKeypointScores, keypointScores, sizeof(keypointScores));

    // Poses come best first; unwritten entries hold 0.
    for (int i = 0; i < kMaxPoses; ++i) {
        // With threshold 0.5 and scores 0.9, 0.6, 0.3, 0, and so on, the cut gives 2. With a
        // threshold of 0 or below no score is below it, so the decoder's own return value stands.
        if (poseScores[i] < confidenceThreshold) {
            n = i;
            break;
        }
    }
    return n;
}

IPoint keypointLocation(const float* poseKeypoints, int poseIndex, BodypixBodyPart part) {
    // Keypoint k of pose p starts at float (p × kNumKeypoints + k) × 2 and holds y then x, which
    // is why the reads are swapped. Both values are truncated toward zero.
    const int index = (poseIndex * kNumKeypoints + static_cast<int>(part)) * 2;
    return IPoint(static_cast<int>(poseKeypoints[index + 1]), static_cast<int>(poseKeypoints[index]));
}

float keypointScore(const float* poseKeypointScores, int poseIndex, BodypixBodyPart part) {
    // This uses the same flat [pose][keypoint] layout as the locations, without the factor of two.
    return poseKeypointScores[poseIndex * kNumKeypoints + static_cast<int>(part)];
}

Keypoints keypointsOf(const float* poseKeypoints, const float* poseKeypointScores, int poseIndex) {
    Keypoints keypoints;
    // One keypoint is added per entry of BodyParts, in that order.
    for (BodypixBodyPart part : BodyParts) {
        keypoints.add(Keypoint(keypointLocation(poseKeypoints, poseIndex, part), part,
                               keypointScore(poseKeypointScores, poseIndex, part)));
    }
    return keypoints;
}

// Model-input pixels into the rectangle's pixels; divides by the input size itself, so x = W maps to
// R.x + R.width.
PoseDetection mapIntoRectangle(const Keypoints& modelKeypoints, const Resolution& inputResolution,
                               const IRectangle& r, float confidence) {
    const float w = static_cast<float>(inputResolution.width);
    const float h = static_cast<float>(inputResolution.height);
    Keypoints mapped;
    // Parts are walked by index; each keeps its body part and score, and only the position
    // changes.
    for (int part = 0; part < kNumKeypoints; ++part) {
        const Keypoint& m = modelKeypoints.get(static_cast<BodypixBodyPart>(part));
        // Example: input width 200, r.x 100, r.width 400 and model x 50 give 50 / 200 × 400 + 100
        // + 0.5 = 200.5, so 200. The added 0.5 makes the int cast round non-negative values.
        const int x = static_cast<int>(static_cast<float>(m.point.x) / w * static_cast<float>(r.width) +
                                       static_cast<float>(r.x) + 0.5f);
        const int y = static_cast<int>(static_cast<float>(m.point.y) / h * static_cast<float>(r.height) +
                                       static_cast<float>(r.y) + 0.5f);
        mapped.add(Keypoint(IPoint(x, y), m.bodyPart, m.score));
    }
    PoseDetection detection;
    // The box is taken from the mapped skeleton, so it is in the rectangle's coordinates too.
    detection.skeleton = Skeleton<BodypixBodyPart>(mapped);
    detection.boundingBox = detection.skeleton.getBoundingBox();
    detection.confidence = confidence;
    return detection;
}

// The first nPoses decoded poses, each mapped into the rectangle, best first.
std::vector<PoseDetection> mapPosesIntoRectangle(const float* poseKeypoints, const float* poseKeypointScores,
                                                 const float* poseScores, int nPoses,
                                                 const Resolution& inputResolution, const IRectangle& r) {
    std::vector<PoseDetection> detections;
    // Each detection's confidence is the pose score, not any keypoint score.
    for (int p = 0; p < nPoses; ++p) {
        detections.push_back(
            mapIntoRectangle(keypointsOf(poseKeypoints, poseKeypointScores, p), inputResolution, r, poseScores[p]));
    }
    return detections;
}

void logRefusal(const std::string& className) {
    // The detectors whose results need a rectangle use this in their frame-only detect, which then
    // returns an empty list.
    g_haldenLogger.error("detect: " + className +
                         "::detect(ImageFrameSource& imageFrameSource) called. Use detect(ImageFrameSource& "
                         "imageFrameSource, const FBoundingBox& lowResolutionBoundingBox)");
}

}  // namespace

// ---- LarodPoseDetector ----

LarodPoseDetector::LarodPoseDetector(const std::string& modelFilepath)
    : LarodDetectorBase<PoseDetection>(modelFilepath, "") {
    g_haldenLogger.info("LarodPoseDetector: LarodPoseDetector::LarodPoseDetector: modelFilepath " + modelFilepath);
}

LarodPoseDetector::~LarodPoseDetector() {
    g_haldenLogger.info("~LarodPoseDetector: LarodPoseDetector destructor called");
    // The files go before the binding releases the tensors they back.
    _BodypixOutputPartHeatmapsFile.reset();
    _BodypixOutputSegmentsFile.reset();
    _BodypixOutputLongOffsetsFile.reset();
    _BodypixOutputMidOffsetsFile.reset();
    _BodypixOutputShortOffsetsFile.reset();
    _BodypixOutputHeatmapsFile.reset();
    _BodypixInputImageFile.reset();
}

void LarodPoseDetector::bindTensorsToFiles() {
    // Models with too few tensors are refused before any file is made.
    requireTensors("LarodPoseDetector", 6);
    _BodypixInputImageFile = createInputImageFile();
    // The sizes are fixed byte counts. The bind calls below decide which tensor each file serves,
    // so out3 goes to tensor 5, out4 to tensor 3 and out5 to tensor 4.
    _BodypixOutputHeatmapsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out0-XXXXXX", 63342);
    _BodypixOutputShortOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out1-XXXXXX", 126684);
    _BodypixOutputMidOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out2-XXXXXX", 238464);
    _BodypixOutputLongOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out3-XXXXXX", 126684);
    _BodypixOutputSegmentsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out4-XXXXXX", 3726);
    _BodypixOutputPartHeatmapsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out5-XXXXXX", 89424);

    bindTensorToFile(_larodInputTensorArray[0], _BodypixInputImageFile, "Input Image");
    bindTensorToFile(_larodOutputTensorArray[0], _BodypixOutputHeatmapsFile, "Output Heatmaps");
    bindTensorToFile(_larodOutputTensorArray[1], _BodypixOutputShortOffsetsFile, "Output Short Offsets");
    bindTensorToFile(_larodOutputTensorArray[2], _BodypixOutputMidOffsetsFile, "Output Mid Offsets");
    bindTensorToFile(_larodOutputTensorArray[3], _BodypixOutputSegmentsFile, "Output Segments");
    bindTensorToFile(_larodOutputTensorArray[4], _BodypixOutputPartHeatmapsFile, "Output Part Heatmaps");
    bindTensorToFile(_larodOutputTensorArray[5], _BodypixOutputLongOffsetsFile, "Output Long Offsets");
}

LarodPoseDetector::Detections LarodPoseDetector::detect(ImageFrameSource& imageFrameSource) {
    // All six outputs are rewound for the run.
    if (!runModel(imageFrameSource, _BodypixInputImageFile.get(),
                  {_BodypixOutputHeatmapsFile.get(), _BodypixOutputShortOffsetsFile.get(),
                   _BodypixOutputMidOffsetsFile.get(), _BodypixOutputLongOffsetsFile.get(),
                   _BodypixOutputSegmentsFile.get(), _BodypixOutputPartHeatmapsFile.get()})) {
        return Detections();
    }
    // The long offsets, segments and part heatmaps are not used.
    heatmapDequantizer.dequantize(_BodypixOutputHeatmapsFile, _BodypixOutputHeatmapsDequantized);
    shortOffsetDequantizer.dequantize(_BodypixOutputShortOffsetsFile, _BodypixOutputShortOffsetsDequantized);
    midOffsetDequantizer.dequantize(_BodypixOutputMidOffsetsFile, _BodypixOutputMidOffsetsDequantized);

    // The 3726 cells are checked against output tensor 0, the heatmaps here. A mismatch returns an
    // empty list and leaves the pose arrays and _nPoses from the previous frame.
    int height = 0, width = 0;
    if (!readOutputGrid(3726, height, width)) return Detections();
    // _nPoses is stored so that tensorsToDetections and the getters see the same cut list.
    _nPoses = decodeAndCut(_BodypixOutputHeatmapsDequantized, _BodypixOutputShortOffsetsDequantized,
                           _BodypixOutputMidOffsetsDequantized, height, width, _confidenceThreshold, _PoseKeypoints,
                           _PoseKeypointScores, _PoseScores);
    // The resolution argument is not read, so keypoints stay in model-input pixels.
    return tensorsToDetections(_inputResolution);
}

// Builds one detection per kept pose straight from the decoded keypoints, with no mapping.
LarodPoseDetector::Detections LarodPoseDetector::tensorsToDetections(const Resolution& /*resolution*/) const {
    Detections detections;
    for (int p = 0; p < _nPoses; ++p) {
        PoseDetection detection;
        detection.skeleton = Skeleton<BodypixBodyPart>(getKeypoints(p));
        detection.boundingBox = detection.skeleton.getBoundingBox();
        detection.confidence = getPoseScore(p);
        detections.push_back(detection);
    }
    return detections;
}

IPoint LarodPoseDetector::getKeypointLocation(int poseIndex, BodypixBodyPart part) const {
    return keypointLocation(_PoseKeypoints, poseIndex, part);
}

float LarodPoseDetector::getKeypointScore(int poseIndex, BodypixBodyPart part) const {
    return keypointScore(_PoseKeypointScores, poseIndex, part);
}

Keypoints LarodPoseDetector::getKeypoints(int poseIndex) const {
    return keypointsOf(_PoseKeypoints, _PoseKeypointScores, poseIndex);
}

// poseIndex must lie in 0 to kMaxPoses - 1. Entries from _nPoses onward hold poses cut by the
// threshold, or zeros.
float LarodPoseDetector::getPoseScore(int poseIndex) const { return _PoseScores[poseIndex]; }

// ---- PosenetPoseDetector ----

PosenetPoseDetector::PosenetPoseDetector(const std::string& modelFilepath, const std::string& deviceName)
    : LarodDetectorBase<PoseDetection>(modelFilepath, deviceName) {
    // This is the only pose detector here that forwards a caller's device name to set-up.
    g_haldenLogger.info("PosenetPoseDetector: PosenetPoseDetector::PosenetPoseDetector: modelFilepath " +
                        modelFilepath);
}

PosenetPoseDetector::~PosenetPoseDetector() {
    g_haldenLogger.info("~PosenetPoseDetector: PosenetPoseDetector destructor called");
    _PosenetOutputMidOffsetsFile.reset();
    _PosenetOutputShortOffsetsFile.reset();
    _PosenetOutputHeatmapsFile.reset();
    _PosenetInputImageFile.reset();
}

void PosenetPoseDetector::bindTensorsToFiles() {
    // Three outputs are needed. Below, file out0 is bound to tensor 2, out1 to tensor 0 and out2
    // to tensor 1.
    requireTensors("PosenetPoseDetector", 3);
    _PosenetInputImageFile = createInputImageFile();
    _PosenetOutputMidOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out0-XXXXXX", 45632);
    _PosenetOutputHeatmapsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out1-XXXXXX", 12121);
    _PosenetOutputShortOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out2-XXXXXX", 24242);

    bindTensorToFile(_larodInputTensorArray[0], _PosenetInputImageFile, "Input Image");
    bindTensorToFile(_larodOutputTensorArray[0], _PosenetOutputHeatmapsFile, "Output Heatmaps");
    bindTensorToFile(_larodOutputTensorArray[1], _PosenetOutputShortOffsetsFile, "Output Short Offsets");
    bindTensorToFile(_larodOutputTensorArray[2], _PosenetOutputMidOffsetsFile, "Output Mid Offsets");
}

PosenetPoseDetector::Detections PosenetPoseDetector::detect(ImageFrameSource& /*imageFrameSource*/) {
    logRefusal("PosenetPoseDetector");
    return Detections();
}

// The decoded keypoints are scaled from the model's input size into denormalizationBoundingBox.
PosenetPoseDetector::Detections PosenetPoseDetector::detect(ImageFrameSource& imageFrameSource,
                                                            const IRectangle& denormalizationBoundingBox) {
    if (!runModel(imageFrameSource, _PosenetInputImageFile.get(),
                  {_PosenetOutputHeatmapsFile.get(), _PosenetOutputShortOffsetsFile.get(),
                   _PosenetOutputMidOffsetsFile.get()})) {
        return Detections();
    }
    // Each of the three outputs is dequantized with its Posenet parameters into its member buffer.
    posenetHeatmapDequantizer.dequantize(_PosenetOutputHeatmapsFile, _PosenetOutputHeatmapsDequantized);
    posenetShortOffsetDequantizer.dequantize(_PosenetOutputShortOffsetsFile, _PosenetOutputShortOffsetsDequantized);
    posenetMidOffsetDequantizer.dequantize(_PosenetOutputMidOffsetsFile, _PosenetOutputMidOffsetsDequantized);

    int height = 0, width = 0;
    // 713 cells are expected from output tensor 0, the heatmaps here; a mismatch logs and returns
    // an empty list.
    if (!readOutputGrid(713, height, width)) return Detections();
    _nPoses = decodeAndCut(_PosenetOutputHeatmapsDequantized, _PosenetOutputShortOffsetsDequantized,
                           _PosenetOutputMidOffsetsDequantized, height, width, _confidenceThreshold, _PoseKeypoints,
                           _PoseKeypointScores, _PoseScores);
    return tensorsToDetections(denormalizationBoundingBox);
}

PosenetPoseDetector::Detections PosenetPoseDetector::tensorsToDetections(
    const IRectangle& denormalizationBoundingBox) const {
    // Keypoints are mapped from model-input pixels (_inputResolution) into the rectangle.
    return mapPosesIntoRectangle(_PoseKeypoints, _PoseKeypointScores, _PoseScores, _nPoses, _inputResolution,
                                 denormalizationBoundingBox);
}

IPoint PosenetPoseDetector::getKeypointLocation(int poseIndex, BodypixBodyPart part) const {
    return keypointLocation(_PoseKeypoints, poseIndex, part);
}

float PosenetPoseDetector::getKeypointScore(int poseIndex, BodypixBodyPart part) const {
    return keypointScore(_PoseKeypointScores, poseIndex, part);
}

Keypoints PosenetPoseDetector::getKeypoints(int poseIndex) const {
    return keypointsOf(_PoseKeypoints, _PoseKeypointScores, poseIndex);
}

float PosenetPoseDetector::getPoseScore(int poseIndex) const { return _PoseScores[poseIndex]; }

// ---- Bodypix_320W_240H_PoseDetector ----

Bodypix_320W_240H_PoseDetector::Bodypix_320W_240H_PoseDetector(const std::string& modelFilepath)
    : LarodDetectorBase<PoseDetection>(modelFilepath, "") {
    g_haldenLogger.info(
        "Bodypix_320W_240H_PoseDetector: Bodypix_320W_240H_PoseDetector::Bodypix_320W_240H_PoseDetector: "
        "modelFilepath " +
        modelFilepath);
}

Bodypix_320W_240H_PoseDetector::~Bodypix_320W_240H_PoseDetector() {
    g_haldenLogger.info("~Bodypix_320W_240H_PoseDetector: Bodypix_320W_240H_PoseDetector destructor called");
    _PosenetOutputShortOffsetsFile.reset();
    _PosenetOutputSegmentsFile.reset();
    _PosenetOutputPartOffsetsFile.reset();
    _PosenetOutputPartHeatmapsFile.reset();
    _PosenetOutputLongOffsetsFile.reset();
    _PosenetOutputHeatmapsFile.reset();
    _PosenetOutputDisplacementForwardsFile.reset();
    _PosenetOutputDisplacementBackwardsFile.reset();
    _PosenetInputImageFile.reset();
}

void Bodypix_320W_240H_PoseDetector::bindTensorsToFiles() {
    // Eight outputs are needed; here the file name patterns follow tensor order from out0 to out7.
    requireTensors("Bodypix_320W_240H_PoseDetector", 8);
    _PosenetInputImageFile = createInputImageFile();
    _PosenetOutputDisplacementBackwardsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out0-XXXXXX", 9600);
    _PosenetOutputDisplacementForwardsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out1-XXXXXX", 9600);
    _PosenetOutputHeatmapsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out2-XXXXXX", 5100);
    _PosenetOutputLongOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out3-XXXXXX", 10200);
    _PosenetOutputPartHeatmapsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out4-XXXXXX", 7200);
    _PosenetOutputPartOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out5-XXXXXX", 14400);
    _PosenetOutputSegmentsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out6-XXXXXX", 300);
    _PosenetOutputShortOffsetsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out7-XXXXXX", 10200);

    bindTensorToFile(_larodInputTensorArray[0], _PosenetInputImageFile, "Input Image");
    bindTensorToFile(_larodOutputTensorArray[0], _PosenetOutputDisplacementBackwardsFile, "Backward Bias Add");
    bindTensorToFile(_larodOutputTensorArray[1], _PosenetOutputDisplacementForwardsFile, "Forward Bias Add");
    bindTensorToFile(_larodOutputTensorArray[2], _PosenetOutputHeatmapsFile, "Heatmaps");
    bindTensorToFile(_larodOutputTensorArray[3], _PosenetOutputLongOffsetsFile, "Long Offsets");
    bindTensorToFile(_larodOutputTensorArray[4], _PosenetOutputPartHeatmapsFile, "Part Heatmaps");
    bindTensorToFile(_larodOutputTensorArray[5], _PosenetOutputPartOffsetsFile, "Part Offsets");
    bindTensorToFile(_larodOutputTensorArray[6], _PosenetOutputSegmentsFile, "Segments");
    bindTensorToFile(_larodOutputTensorArray[7], _PosenetOutputShortOffsetsFile, "Short Offsets");
}

Bodypix_320W_240H_PoseDetector::Detections Bodypix_320W_240H_PoseDetector::detect(
    ImageFrameSource& /*imageFrameSource*/) {
    logRefusal("Bodypix_320W_240H_PoseDetector");
    return Detections();
}

Bodypix_320W_240H_PoseDetector::Detections Bodypix_320W_240H_PoseDetector::detect(
    ImageFrameSource& imageFrameSource, const IRectangle& denormalizationBoundingBox) {
    if (!runModel(imageFrameSource, _PosenetInputImageFile.get(),
                  {_PosenetOutputDisplacementBackwardsFile.get(), _PosenetOutputDisplacementForwardsFile.get(),
                   _PosenetOutputHeatmapsFile.get(), _PosenetOutputLongOffsetsFile.get(),
                   _PosenetOutputPartHeatmapsFile.get(), _PosenetOutputPartOffsetsFile.get(),
                   _PosenetOutputSegmentsFile.get(), _PosenetOutputShortOffsetsFile.get()})) {
        return Detections();
    }
    // Each output is dequantized into its member buffer with its member dequantizer.
    _displacementBackwardDequantizer.dequantize(_PosenetOutputDisplacementBackwardsFile,
                                                _PosenetOutputDisplacementBackwardsDequantized);
    _displacementForwardDequantizer.dequantize(_PosenetOutputDisplacementForwardsFile,
                                               _PosenetOutputDisplacementForwardsDequantized);
    _heatmapDequantizer.dequantize(_PosenetOutputHeatmapsFile, _PosenetOutputHeatmapsDequantized);
    _longOffsetDequantizer.dequantize(_PosenetOutputLongOffsetsFile, _PosenetOutputLongOffsetsDequantized);
    _partHeatmapDequantizer.dequantize(_PosenetOutputPartHeatmapsFile, _PosenetOutputPartHeatmapsDequantized);
    _partOffsetDequantizer.dequantize(_PosenetOutputPartOffsetsFile, _PosenetOutputPartOffsetsDequantized);
    _segmentsDequantizer.dequantize(_PosenetOutputSegmentsFile, _PosenetOutputSegmentsDequantized);
    _shortOffsetDequantizer.dequantize(_PosenetOutputShortOffsetsFile, _PosenetOutputShortOffsetsDequantized);

    // Cell by cell: the 32 forward channels (16 y, then 16 x) become the decoder's channels 0..31, the
    // 32 backward ones its channels 32..63.
    constexpr int kCells = 300;
    // The mid-offset buffer must hold kCells × 64 floats. For cell 2, forward floats 64 to 95 go
    // to 128 to 159, and backward floats 64 to 95 go to 160 to 191.
    constexpr int kDisplacementChannels = 32;
    for (int cell = 0; cell < kCells; ++cell) {
        std::memcpy(&_PosenetOutputMidOffsetsDequantized[cell * 64],
                    &_PosenetOutputDisplacementForwardsDequantized[cell * kDisplacementChannels],
                    kDisplacementChannels * sizeof(float));
        std::memcpy(&_PosenetOutputMidOffsetsDequantized[cell * 64 + kDisplacementChannels],
                    &_PosenetOutputDisplacementBackwardsDequantized[cell * kDisplacementChannels],
                    kDisplacementChannels * sizeof(float));
    }

    int height = 0, width = 0;
    // The grid read from output tensor 0, bound to the backward displacements, must total kCells,
    // the count the copy loop assumed.
    if (!readOutputGrid(kCells, height, width)) return Detections();
    _nPoses = decodeAndCut(_PosenetOutputHeatmapsDequantized, _PosenetOutputShortOffsetsDequantized,
                           _PosenetOutputMidOffsetsDequantized, height, width, _confidenceThreshold, _PoseKeypoints,
                           _PoseKeypointScores, _PoseScores);
    return tensorsToDetections(denormalizationBoundingBox);
}

Bodypix_320W_240H_PoseDetector::Detections Bodypix_320W_240H_PoseDetector::tensorsToDetections(
    const IRectangle& denormalizationBoundingBox) const {
    return mapPosesIntoRectangle(_PoseKeypoints, _PoseKeypointScores, _PoseScores, _nPoses, _inputResolution,
                                 denormalizationBoundingBox);
}

IPoint Bodypix_320W_240H_PoseDetector::getKeypointLocation(int poseIndex, BodypixBodyPart part) const {
    return keypointLocation(_PoseKeypoints, poseIndex, part);
}

float Bodypix_320W_240H_PoseDetector::getKeypointScore(int poseIndex, BodypixBodyPart part) const {
    return keypointScore(_PoseKeypointScores, poseIndex, part);
}

Keypoints Bodypix_320W_240H_PoseDetector::getKeypoints(int poseIndex) const {
    return keypointsOf(_PoseKeypoints, _PoseKeypointScores, poseIndex);
}

float Bodypix_320W_240H_PoseDetector::getPoseScore(int poseIndex) const { return _PoseScores[poseIndex]; }

// ---- MovenetPoseDetector ----

MovenetPoseDetector::MovenetPoseDetector(const std::string& modelFilepath)
    : LarodDetectorBase<PoseDetection>(modelFilepath, "") {
    g_haldenLogger.info("MovenetPoseDetector: MovenetPoseDetector::MovenetPoseDetector: modelFilepath " +
                        modelFilepath);
}

MovenetPoseDetector::~MovenetPoseDetector() {
    g_haldenLogger.info("~MovenetPoseDetector: MovenetPoseDetector destructor called");
    _outputSkeletonFile.reset();
    _inputImageFile.reset();
}

void MovenetPoseDetector::bindTensorsToFiles() {
    // One output is needed: the skeleton, with three floats per keypoint.
    requireTensors("MovenetPoseDetector", 1);
    _inputImageFile = createInputImageFile();
    // The file is sized for kNumKeypoints triples of floats.
    _outputSkeletonFile =
        std::make_unique<MemoryMappedFile>("/tmp/larod.out0-XXXXXX", kNumKeypoints * 3 * static_cast<int>(sizeof(float)));

    bindTensorToFile(_larodInputTensorArray[0], _inputImageFile, "Input Image");
    bindTensorToFile(_larodOutputTensorArray[0], _outputSkeletonFile, "Output Skeleton");
}

MovenetPoseDetector::Detections MovenetPoseDetector::detect(ImageFrameSource& /*imageFrameSource*/) {
    logRefusal("MovenetPoseDetector");
    return Detections();
}

// Returns one detection, not a list; a failed run gives a default Detection.
MovenetPoseDetector::Detection MovenetPoseDetector::detect(ImageFrameSource& imageFrameSource,
                                                           const IRectangle& denormalizationBoundingBox) {
    if (!runModel(imageFrameSource, _inputImageFile.get(), {_outputSkeletonFile.get()})) {
        return Detection();
    }
    return tensorToDetection(denormalizationBoundingBox);
}

MovenetPoseDetector::Detection MovenetPoseDetector::tensorToDetection(
    const IRectangle& denormalizationBoundingBox) const {
    const auto* values = static_cast<const float*>(_outputSkeletonFile->getBuffer());
    const IRectangle& r = denormalizationBoundingBox;
    Keypoints keypoints;
    for (int i = 0; i < kNumKeypoints; ++i) {
        // Each triple is read as y, x and score, with positions normalised to the rectangle.
        const float y = values[3 * i];
        const float x = values[3 * i + 1];
        const float score = values[3 * i + 2];
        // The model's floats may be anything; the conversion saturates (NaN gives 0).
        const int px = truncateToInt(x * static_cast<float>(r.width) + static_cast<float>(r.x) + 0.5f);
        const int py = truncateToInt(y * static_cast<float>(r.height) + static_cast<float>(r.y) + 0.5f);
        // Keypoint i is taken as body part i, so the output order must match BodypixBodyPart.
        // Example: x 0.25, r.x 100 and r.width 400 give 0.25 × 400 + 100 + 0.5 = 200.5, so px is
        // 200.
        keypoints.add(Keypoint(IPoint(px, py), static_cast<BodypixBodyPart>(i), score));
    }
    Detection detection;
    detection.skeleton = Skeleton<BodypixBodyPart>(keypoints);
    detection.boundingBox = detection.skeleton.getBoundingBox();
    // The detection gets a fixed confidence; the model's per-keypoint scores stay on the keypoints
    // only.
    detection.confidence = 0.5f;
    return detection;
}

}  // namespace Velmor
