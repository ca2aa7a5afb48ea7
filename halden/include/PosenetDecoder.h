#pragma once

// Multi-person pose decoding of Posenet-type model outputs (heatmaps, short- and mid-range offsets).

namespace PosenetDecoder {

constexpr int kNumKeypoints = 17;
constexpr int kNumEdges = 16;

// A position in grid cells, y first.
struct Point {
    float y;
    float x;
};

struct PoseKeypoints {
    Point keypoint[kNumKeypoints];
};

struct PoseKeypointScores {
    float keypoint[kNumKeypoints];
};

// Decodes up to max_detections poses. The three inputs are row-major height x width x channel arrays of
// 17, 34 and 64 channels, offsets in grid cells. Outputs 0..n-1 are written best first (key points in
// input pixels, y first; key-point scores as probabilities); the remaining entries are left untouched.
// Returns n.
int DecodeAllPoses(const float* scores, const float* short_offsets, const float* mid_offsets, int height,
                   int width, int max_detections, float score_threshold, int mid_short_offset_refinement_steps,
                   float nms_radius, int stride, PoseKeypoints* pose_keypoints,
                   PoseKeypointScores* pose_keypoint_scores, float* pose_scores);

}  // namespace PosenetDecoder
