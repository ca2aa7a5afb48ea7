#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommonStructs.h"
#include "Dequantizer.h"
#include "LarodDetectorBase.h"
#include "MemoryMappedFile.h"
#include "Points.h"
#include "PoseBase.h"
#include "VideoStreamSource.h"

namespace Velmor {

// Pose detectors on the inference service. Construction makes no service call; initialize (inherited)
// sets up the model and throws on failure; detect never throws: a failure gives one error line and an
// empty result. Every detector holds its tensors as fixed-size member arrays, so objects are large and
// belong behind an owning pointer.

// Multi-person model on the whole frame (six quantised outputs); poses in model-input pixels.
class LarodPoseDetector : public LarodDetectorBase<PoseDetection> {
public:
    using Detection = PoseDetection;
    using Detections = std::vector<PoseDetection>;

    explicit LarodPoseDetector(const std::string& modelFilepath);
    ~LarodPoseDetector() override;

    Detections detect(ImageFrameSource& imageFrameSource) override;

protected:
    void bindTensorsToFiles() override;

private:
    Detections tensorsToDetections(const Resolution& resolution) const;
    IPoint getKeypointLocation(int poseIndex, BodypixBodyPart part) const;
    float getKeypointScore(int poseIndex, BodypixBodyPart part) const;
    Keypoints getKeypoints(int poseIndex) const;
    float getPoseScore(int poseIndex) const;

    std::unique_ptr<MemoryMappedFile> _BodypixInputImageFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputHeatmapsFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputShortOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputMidOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputLongOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputSegmentsFile;
    std::unique_ptr<MemoryMappedFile> _BodypixOutputPartHeatmapsFile;
    float _BodypixOutputHeatmapsDequantized[63342];
    float _BodypixOutputShortOffsetsDequantized[126684];
    float _BodypixOutputMidOffsetsDequantized[238464];
    float _PoseKeypoints[680];
    float _PoseKeypointScores[340];
    float _PoseScores[20];
    int _nPoses = 0;
};

// Posenet (heatmaps, short and mid offsets) on an image patch; poses mapped into the patch's rectangle.
class PosenetPoseDetector : public LarodDetectorBase<PoseDetection> {
public:
    using Detection = PoseDetection;
    using Detections = std::vector<PoseDetection>;

    PosenetPoseDetector(const std::string& modelFilepath, const std::string& deviceName);
    ~PosenetPoseDetector() override;

    // Refused: the poses need the patch's rectangle.
    Detections detect(ImageFrameSource& imageFrameSource) override;
    virtual Detections detect(ImageFrameSource& imageFrameSource, const IRectangle& denormalizationBoundingBox);

protected:
    void bindTensorsToFiles() override;

private:
    Detections tensorsToDetections(const IRectangle& denormalizationBoundingBox) const;
    IPoint getKeypointLocation(int poseIndex, BodypixBodyPart part) const;
    float getKeypointScore(int poseIndex, BodypixBodyPart part) const;
    Keypoints getKeypoints(int poseIndex) const;
    float getPoseScore(int poseIndex) const;

    std::unique_ptr<MemoryMappedFile> _PosenetInputImageFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputHeatmapsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputShortOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputMidOffsetsFile;
    float _PosenetOutputHeatmapsDequantized[12121];
    float _PosenetOutputShortOffsetsDequantized[24242];
    float _PosenetOutputMidOffsetsDequantized[45632];
    float _PoseKeypoints[680];
    float _PoseKeypointScores[340];
    float _PoseScores[20];
    int _nPoses = 0;
};

// 320 by 240 multi-person model (eight quantised outputs) on an image patch; poses mapped into the
// patch's rectangle.
class Bodypix_320W_240H_PoseDetector : public LarodDetectorBase<PoseDetection> {
public:
    using Detection = PoseDetection;
    using Detections = std::vector<PoseDetection>;

    explicit Bodypix_320W_240H_PoseDetector(const std::string& modelFilepath);
    ~Bodypix_320W_240H_PoseDetector() override;

    // Refused: the poses need the patch's rectangle.
    Detections detect(ImageFrameSource& imageFrameSource) override;
    virtual Detections detect(ImageFrameSource& imageFrameSource, const IRectangle& denormalizationBoundingBox);

    // The model's quantisation parameters.
    static inline const Dequantizer _displacementBackwardDequantizer{174, 0.7755094f, 0.0625f};
    static inline const Dequantizer _displacementForwardDequantizer{51, 0.8475879f, 0.0625f};
    static inline const Dequantizer _heatmapDequantizer{167, 0.1002763f, 1.0f};
    static inline const Dequantizer _longOffsetDequantizer{127, 0.8586689f, 0.0625f};
    static inline const Dequantizer _partHeatmapDequantizer{90, 0.10960945f, 1.0f};
    static inline const Dequantizer _partOffsetDequantizer{0, 0.003921569f, 0.0625f};
    static inline const Dequantizer _segmentsDequantizer{160, 0.10387437f, 1.0f};
    static inline const Dequantizer _shortOffsetDequantizer{134, 0.5554287f, 0.0625f};

protected:
    void bindTensorsToFiles() override;

private:
    Detections tensorsToDetections(const IRectangle& denormalizationBoundingBox) const;
    IPoint getKeypointLocation(int poseIndex, BodypixBodyPart part) const;
    float getKeypointScore(int poseIndex, BodypixBodyPart part) const;
    Keypoints getKeypoints(int poseIndex) const;
    float getPoseScore(int poseIndex) const;

    std::unique_ptr<MemoryMappedFile> _PosenetInputImageFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputDisplacementBackwardsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputDisplacementForwardsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputHeatmapsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputLongOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputPartHeatmapsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputPartOffsetsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputSegmentsFile;
    std::unique_ptr<MemoryMappedFile> _PosenetOutputShortOffsetsFile;
    float _PosenetOutputDisplacementBackwardsDequantized[9600];
    float _PosenetOutputDisplacementForwardsDequantized[9600];
    float _PosenetOutputHeatmapsDequantized[5100];
    float _PosenetOutputLongOffsetsDequantized[10200];
    float _PosenetOutputPartHeatmapsDequantized[7200];
    float _PosenetOutputPartOffsetsDequantized[14400];
    float _PosenetOutputSegmentsDequantized[300];
    float _PosenetOutputShortOffsetsDequantized[10200];
    float _PosenetOutputMidOffsetsDequantized[19200];
    float _PoseKeypoints[680];
    float _PoseKeypointScores[340];
    float _PoseScores[20];
    int _nPoses = 0;
};

// Single-person model with one float output of 17 (y, x, score) records, y and x as parts of the
// input's height and width.
class MovenetPoseDetector : public LarodDetectorBase<PoseDetection> {
public:
    using Detection = PoseDetection;
    using Detections = std::vector<PoseDetection>;

    explicit MovenetPoseDetector(const std::string& modelFilepath);
    ~MovenetPoseDetector() override;

    // Refused: the pose needs the patch's rectangle.
    Detections detect(ImageFrameSource& imageFrameSource) override;
    // One pose, confidence 0.5 whatever its scores; a default pose on failure.
    virtual Detection detect(ImageFrameSource& imageFrameSource, const IRectangle& denormalizationBoundingBox);

protected:
    void bindTensorsToFiles() override;

private:
    Detection tensorToDetection(const IRectangle& denormalizationBoundingBox) const;

    std::unique_ptr<MemoryMappedFile> _inputImageFile;
    std::unique_ptr<MemoryMappedFile> _outputSkeletonFile;
};

}  // namespace Velmor
