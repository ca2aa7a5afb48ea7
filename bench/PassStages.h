#pragma once
// Pre-generated inputs and model outputs of the analysis pass, shared by the benchmark programs: the
// stream sizes, a pose model's outputs for rows of standing people, the pose stage that turns them into
// detections, a camera source fed from memory and the object detector's boxes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "CommonStructs.h"
#include "Dequantizer.h"
#include "ImageConverters.h"
#include "ObjectDetection.h"
#include "Points.h"
#include "PoseBase.h"
#include "PosenetDecoder.h"
#include "VideoStreamSource.h"

namespace bench {

using Velmor::IRectangle;
using Velmor::Resolution;

// The pose model's input and the application's analysis and high-quality streams.
const Resolution kPoseInput(481, 353);
const Resolution kAnalysisStream(800, 450);
const Resolution kHighQualityStream(1920, 1080);


constexpr int K = PosenetDecoder::kNumKeypoints;
constexpr int kGridHeight = 23;  // the pose model's 353 x 481 input at a 16-pixel stride
constexpr int kGridWidth = 31;
constexpr int kMaxPoses = 20;

// The key-point tree as (parent, child), in the decoder's edge order.
constexpr std::array<std::pair<int, int>, 16> kTree = {
    {{0, 1}, {1, 3}, {0, 2}, {2, 4}, {0, 5}, {5, 7}, {7, 9}, {5, 11}, {11, 13}, {13, 15}, {0, 6}, {6, 8},
     {8, 10}, {6, 12}, {12, 14}, {14, 16}}};

// A standing person in grid cells (y, x), relative to the body's vertical centre line.
constexpr std::array<std::array<float, 2>, K> kBody = {{{3.0f, 0.0f},
                                                        {2.5f, -0.5f},
                                                        {2.5f, 0.5f},
                                                        {2.8f, -1.0f},
                                                        {2.8f, 1.0f},
                                                        {5.5f, -1.5f},
                                                        {5.5f, 1.5f},
                                                        {8.5f, -2.0f},
                                                        {8.5f, 2.0f},
                                                        {11.0f, -2.2f},
                                                        {11.0f, 2.2f},
                                                        {11.5f, -1.0f},
                                                        {11.5f, 1.0f},
                                                        {15.5f, -1.1f},
                                                        {15.5f, 1.1f},
                                                        {19.5f, -1.2f},
                                                        {19.5f, 1.2f}}};

// Model outputs (already dequantised, offsets in cells) for a row of people, with or without a noisy
// background of weak logits around the 0.01 threshold, as a real scene gives.
struct PoseGrid {
    std::vector<float> scores = std::vector<float>(kGridHeight * kGridWidth * K);
    std::vector<float> shortOffsets = std::vector<float>(kGridHeight * kGridWidth * 2 * K);
    std::vector<float> midOffsets = std::vector<float>(kGridHeight * kGridWidth * 64);
    int roots = 0;

    PoseGrid(int people, bool noisy) {
        using Body = std::array<std::array<float, 2>, K>;
        std::vector<Body> persons(static_cast<size_t>(people));
        for (int p = 0; p < people; ++p) {
            const float centreX = (static_cast<float>(p) + 0.5f) * kGridWidth / static_cast<float>(people);
            const float shiftY = static_cast<float>(p % 2);  // not all at the same height
            for (int k = 0; k < K; ++k) persons[p][k] = {kBody[k][0] + shiftY, kBody[k][1] + centreX};
        }
        // The person whose key point k lies nearest to (y, x): the offset fields point at that one.
        auto nearest = [&](float y, float x, int k) -> const Body* {
            const Body* best = nullptr;
            float bestDistance = std::numeric_limits<float>::max();
            for (const auto& person : persons) {
                const float d = (person[k][0] - y) * (person[k][0] - y) + (person[k][1] - x) * (person[k][1] - x);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = &person;
                }
            }
            return best;
        };
        uint32_t seed = 2024;
        for (int y = 0; y < kGridHeight; ++y) {
            for (int x = 0; x < kGridWidth; ++x) {
                const size_t cell = static_cast<size_t>(y) * kGridWidth + x;
                const float fy = static_cast<float>(y), fx = static_cast<float>(x);
                for (int k = 0; k < K; ++k) {
                    seed = seed * 1664525u + 1013904223u;
                    float logit = noisy ? -10.0f + 6.0f * static_cast<float>(seed >> 8) / 16777216.0f : -10.0f;
                    if (const auto* person = nearest(fy, fx, k)) {
                        const float dy = (*person)[k][0] - fy, dx = (*person)[k][1] - fx;
                        logit = std::max(logit, 3.0f - 1.5f * (dy * dy + dx * dx));
                        shortOffsets[cell * 2 * K + k] = std::clamp(dy, -3.0f, 3.0f);
                        shortOffsets[cell * 2 * K + K + k] = std::clamp(dx, -3.0f, 3.0f);
                    }
                    scores[cell * K + k] = logit;
                }
                for (int e = 0; e < 16; ++e) {
                    const auto [parent, child] = kTree[e];
                    if (const auto* person = nearest(fy, fx, parent)) {
                        midOffsets[cell * 64 + e] = (*person)[child][0] - fy;
                        midOffsets[cell * 64 + 16 + e] = (*person)[child][1] - fx;
                    }
                    if (const auto* person = nearest(fy, fx, child)) {
                        midOffsets[cell * 64 + 32 + e] = (*person)[parent][0] - fy;
                        midOffsets[cell * 64 + 48 + e] = (*person)[parent][1] - fx;
                    }
                }
            }
        }
        countRoots();
    }

    // Local maxima at or above the logit of 0.01: the decoder's candidate queue.
    void countRoots() {
        const float threshold = static_cast<float>(-std::log(1.0 / (0.01 + 0.000001) - 1.0));
        for (int y = 0; y < kGridHeight; ++y)
            for (int x = 0; x < kGridWidth; ++x)
                for (int k = 0; k < K; ++k) {
                    const float s = scores[(y * kGridWidth + x) * K + k];
                    if (!(s >= threshold)) continue;
                    bool isMaximum = true;
                    for (int yc = std::max(y - 1, 0); yc < std::min(y + 2, kGridHeight) && isMaximum; ++yc)
                        for (int xc = std::max(x - 1, 0); xc < std::min(x + 2, kGridWidth); ++xc)
                            if (scores[(yc * kGridWidth + xc) * K + k] > s) {
                                isMaximum = false;
                                break;
                            }
                    roots += isMaximum ? 1 : 0;
                }
    }
};

// The pose model's quantisation (the Posenet detector's parameters).
const Velmor::Dequantizer kHeatmaps(128, 0.078431375f, 1.0f);
const Velmor::Dequantizer kShortOffsets(128, 0.078431375f, 0.0625f);
const Velmor::Dequantizer kMidOffsets(117, 1.3875765f, 0.0625f);

inline std::vector<uint8_t> quantize(const std::vector<float>& values, uint8_t zeroPoint, float scale) {
    std::vector<uint8_t> q(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        q[i] = static_cast<uint8_t>(std::clamp(std::lround(values[i] / scale) + zeroPoint, 0L, 255L));
    return q;
}

// What the pose model answers for one person's patch: one person on a noisy grid, quantised.
struct PoseModelOutputs {
    std::vector<uint8_t> heatmaps, shortOffsets, midOffsets;
    PoseModelOutputs() {
        const PoseGrid grid(1, true);
        heatmaps = quantize(grid.scores, 128, 0.078431375f);
        shortOffsets = quantize(grid.shortOffsets, 128, 0.078431375f * 0.0625f);
        midOffsets = quantize(grid.midOffsets, 117, 1.3875765f * 0.0625f);
    }
};

// The pose stage of one person as the Posenet detector runs it after the model: dequantise the three
// outputs, decode, and turn the poses into detections in the patch's rectangle.
struct PoseStage {
    explicit PoseStage(const PoseModelOutputs& modelOutputs) : outputs(modelOutputs) {}

    const PoseModelOutputs& outputs;
    std::vector<float> heatmaps = std::vector<float>(kGridHeight * kGridWidth * K);
    std::vector<float> shortOffsets = std::vector<float>(kGridHeight * kGridWidth * 2 * K);
    std::vector<float> midOffsets = std::vector<float>(kGridHeight * kGridWidth * 64);
    PosenetDecoder::PoseKeypoints keypoints[kMaxPoses] = {};
    PosenetDecoder::PoseKeypointScores keypointScores[kMaxPoses] = {};
    float poseScores[kMaxPoses] = {};

    void run(const IRectangle& patch, std::vector<Velmor::PoseDetection>& poses) {
        kHeatmaps.dequantize(outputs.heatmaps.data(), heatmaps.data(), static_cast<int>(heatmaps.size()));
        kShortOffsets.dequantize(outputs.shortOffsets.data(), shortOffsets.data(), static_cast<int>(shortOffsets.size()));
        kMidOffsets.dequantize(outputs.midOffsets.data(), midOffsets.data(), static_cast<int>(midOffsets.size()));
        const int n = PosenetDecoder::DecodeAllPoses(heatmaps.data(), shortOffsets.data(), midOffsets.data(), kGridHeight,
                                                     kGridWidth, kMaxPoses, 0.01f, 5, 2.0f, 16, keypoints, keypointScores,
                                                     poseScores);
        const float w = static_cast<float>(kPoseInput.width), h = static_cast<float>(kPoseInput.height);
        for (int p = 0; p < n && poseScores[p] >= 0.5f; ++p) {
            Velmor::Keypoints mapped;
            for (int k = 0; k < K; ++k) {
                const auto& point = keypoints[p].keypoint[k];
                const int x = static_cast<int>(static_cast<float>(static_cast<int>(point.x)) / w * static_cast<float>(patch.width) +
                                               static_cast<float>(patch.x) + 0.5f);
                const int y = static_cast<int>(static_cast<float>(static_cast<int>(point.y)) / h * static_cast<float>(patch.height) +
                                               static_cast<float>(patch.y) + 0.5f);
                mapped.add(Velmor::Keypoint(Velmor::IPoint(x, y), static_cast<Velmor::BodypixBodyPart>(k),
                                            keypointScores[p].keypoint[k]));
            }
            Velmor::PoseDetection detection;
            detection.skeleton = Velmor::Skeleton<Velmor::BodypixBodyPart>(mapped);
            detection.boundingBox = detection.skeleton.getBoundingBox();
            detection.confidence = poseScores[p];
            poses.push_back(detection);
        }
    }
};

// A camera source fed from memory: NV12 into the frame buffer while dirty, as the camera source does.
class ConvertingVideoSource : public Velmor::VideoStreamSource {
public:
    explicit ConvertingVideoSource(Resolution resolution)
        : VideoStreamSource(resolution), _nv12(bench::makeNv12Frame(resolution.width, resolution.height)) {}
    void loadFrame() {
        setIsDirty(true);
        loadImageData(_nv12.data());
        setIsDirty(false);
    }

protected:
    void loadImageData(uint8_t* pImageData) override {
        if (_isDirty) convertU8yuvToRGBlibYuv(_resolution.width, _resolution.height, pImageData, _pImageData);
    }

private:
    std::vector<uint8_t> _nv12;
};

// People standing side by side on the analysis stream, each found twice by the detector (a weaker,
// overlapping second box that the suppression removes).
inline std::vector<Velmor::ObjectDetection> detectorOutput(int people) {
    std::vector<Velmor::ObjectDetection> detections;
    const float slot = 760.0f / static_cast<float>(people);
    for (int i = 0; i < people; ++i) {
        Velmor::ObjectDetection d;
        d.boundingBox = Velmor::FRectangle(20.0f + slot * static_cast<float>(i), 90.0f, std::min(70.0f, slot - 6.0f), 260.0f);
        d.confidence = 0.9f;
        detections.push_back(d);
        d.boundingBox.x += 3.0f;
        d.confidence = 0.6f;
        detections.push_back(d);
    }
    return detections;
}

}  // namespace bench
