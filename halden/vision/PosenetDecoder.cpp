/*
 * Decodes multi-person poses from a pose network's heatmap logits, short-range offsets and
 * mid-range edge offsets, stored per grid cell. DecodeAllPoses puts local-maximum keypoint
 * candidates into a max-heap and takes them highest first as roots. It drops any root near a
 * same-type keypoint of a pose already accepted, and grows each kept root into a pose along the
 * keypoint tree with BacktrackDecodePose. Accepted poses are then rescored by soft keypoint
 * suppression, sorted, and written out scaled by the stride. Working buffers live in a per-thread
 * Scratch so repeated calls reuse their allocations; the candidate queue and the per-pose queue
 * use separate buffers because both are alive at once.
 */
#include "PosenetDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace PosenetDecoder {

// Everything but the entry point is private to this unit.
namespace {

// The values are the keypoint ids: the channel index k in the score and short-offset tensors and
// the index into each pose's keypoint arrays.
enum KeypointType : unsigned int {
    kNose,
    kLeftEye,
    kRightEye,
    kLeftEar,
    kRightEar,
    kLeftShoulder,
    kRightShoulder,
    kLeftElbow,
    kRightElbow,
    kLeftWrist,
    kRightWrist,
    kLeftHip,
    kRightHip,
    kLeftKnee,
    kRightKnee,
    kLeftAnkle,
    kRightAnkle
};

// The tree's edges forward (0..15), then the same edges reversed (16..31).
const std::array<std::pair<KeypointType, KeypointType>, 32> kEdgeList = {{
    {kNose, kLeftEye},
    {kLeftEye, kLeftEar},
    {kNose, kRightEye},
    {kRightEye, kRightEar},
    {kNose, kLeftShoulder},
    {kLeftShoulder, kLeftElbow},
    {kLeftElbow, kLeftWrist},
    {kLeftShoulder, kLeftHip},
    {kLeftHip, kLeftKnee},
    {kLeftKnee, kLeftAnkle},
    {kNose, kRightShoulder},
    {kRightShoulder, kRightElbow},
    {kRightElbow, kRightWrist},
    {kRightShoulder, kRightHip},
    {kRightHip, kRightKnee},
    {kRightKnee, kRightAnkle},
    {kLeftEye, kNose},
    {kLeftEar, kLeftEye},
    {kRightEye, kNose},
    {kRightEar, kRightEye},
    {kLeftShoulder, kNose},
    {kLeftElbow, kLeftShoulder},
    {kLeftWrist, kLeftElbow},
    {kLeftHip, kLeftShoulder},
    {kLeftKnee, kLeftHip},
    {kLeftAnkle, kLeftKnee},
    {kRightShoulder, kNose},
    {kRightElbow, kRightShoulder},
    {kRightWrist, kRightElbow},
    {kRightHip, kRightShoulder},
    {kRightKnee, kRightHip},
    {kRightAnkle, kRightKnee},
}};

// A candidate or decoded keypoint: its grid position (y, x), its keypoint id and its score, which
// is a logit while decoding.
struct KeypointWithScore {
    KeypointWithScore(const Point& pt, int i, float s) : point(pt), id(i), score(s) {}
    Point point;
    int id;
    float score;
};

// Orders by ascending score, so the standard heap algorithms keep the highest score at the front
// and the queue acts as a max-heap.
struct KeypointWithScoreComparator {
    bool operator()(const KeypointWithScore& lhs, const KeypointWithScore& rhs) const {
        return lhs.score < rhs.score;
    }
};

// The standard priority queue's heap operations over storage that outlives the call, so the order is
// the same and decoding stops allocating once the storage has grown.
class DecreasingScoreKeypointPriorityQueue {
public:
    // Clearing the borrowed storage makes each queue start empty while keeping the vector's
    // capacity, so two live queues must never share one vector.
    explicit DecreasingScoreKeypointPriorityQueue(std::vector<KeypointWithScore>& storage) : _heap(storage) {
        _heap.clear();
    }
    bool empty() const { return _heap.empty(); }
    const KeypointWithScore& top() const { return _heap.front(); }
    void emplace(const Point& point, int id, float score) {
        _heap.emplace_back(point, id, score);
        std::push_heap(_heap.begin(), _heap.end(), KeypointWithScoreComparator());
    }
    void pop() {
        std::pop_heap(_heap.begin(), _heap.end(), KeypointWithScoreComparator());
        _heap.pop_back();
    }

private:
    std::vector<KeypointWithScore>& _heap;
};

// For each keypoint id, the keypoints one edge away and the index of that edge in kEdgeList, at
// matching positions in the two lists.
struct AdjacencyList {
    AdjacencyList() = default;
    explicit AdjacencyList(int n_nodes) : child_ids(n_nodes), edge_ids(n_nodes) {}
    AdjacencyList(const AdjacencyList&) = default;
    AdjacencyList& operator=(const AdjacencyList&) = default;

    std::vector<std::vector<int>> child_ids;
    std::vector<std::vector<int>> edge_ids;
};

// Working storage of one thread's decodings, kept between calls.
struct Scratch {
    std::vector<KeypointWithScore> candidates;
    std::vector<KeypointWithScore> poseQueue;
    std::vector<PoseKeypoints> keypoints;
    std::vector<PoseKeypointScores> keypointScores;
    std::vector<float> poseScores;
    std::vector<float> rescored;
    std::vector<int> order;
    std::vector<int> decreasingIndices;
    std::vector<int> keypointOrder;
    std::vector<bool> occluded;
};

// Each thread gets its own buffers, so decodes running on different threads never share working
// state.
Scratch& scratch() {
    thread_local Scratch storage;
    return storage;
}

// Turns a probability threshold into its logit so candidates can be compared with raw heatmap
// logits; for example, 0.5 gives about 0. The small epsilon keeps an input of 0 from dividing by
// zero.
float Logodds(float x) {
    const double xd = static_cast<double>(x);
    return static_cast<float>(-std::log(1.0 / (xd + 0.000001) - 1.0));
}

// The inverse of Logodds; it maps decoded keypoint logits back to probabilities.
float Sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// Squared distance, always compared with a squared radius, so no square root is taken.
float ComputeSquaredDistance(const Point& a, const Point& b) {
    const float dy = b.y - a.y;
    const float dx = b.x - a.x;
    return dy * dy + dx * dx;
}

// A non-finite offset counts as no offset: a NaN position would make the cell index undefined and
// send the reads outside the grid.
inline float finiteOrZero(float offset) { return std::isfinite(offset) ? offset : 0.0f; }

// A NaN value fails both comparisons and comes back unchanged, which is why offsets pass through
// finiteOrZero before they are clamped.
template <typename T>
T clamp(T value, T low, T high) {
    if (value < low) return low;
    if (high < value) return high;
    return value;
}

// Pushes every (cell, keypoint) pair whose logit reaches the threshold and is not beaten by a
// strictly higher logit of the same keypoint within local_maximum_radius cells, with the window
// clipped at the grid border. Ties pass, so a flat peak can give several candidates.
void BuildKeypointWithScoreQueue(const float* scores, const float* short_offsets, int height, int width,
                                 int num_keypoints, float score_threshold, int local_maximum_radius,
                                 DecreasingScoreKeypointPriorityQueue* queue) {
    const int K = num_keypoints;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int cell = y * width + x;
            for (int k = 0; k < K; ++k) {
                const float score = scores[cell * K + k];
                // Written as a negation so that a NaN score is skipped as well.
                if (!(score >= score_threshold)) continue;

                bool isLocalMaximum = true;
                const int yStart = std::max(y - local_maximum_radius, 0);
                const int yEnd = std::min(y + local_maximum_radius + 1, height);
                const int xStart = std::max(x - local_maximum_radius, 0);
                const int xEnd = std::min(x + local_maximum_radius + 1, width);
                for (int yc = yStart; yc < yEnd && isLocalMaximum; ++yc) {
                    for (int xc = xStart; xc < xEnd; ++xc) {
                        if (scores[(yc * width + xc) * K + k] > score) {
                            isLocalMaximum = false;
                            break;
                        }
                    }
                }
                if (!isLocalMaximum) continue;

                // Per cell, the short offsets hold K y-offsets followed by K x-offsets; the
                // refined position is clamped into the grid so later sampling stays in bounds.
                const float dy = finiteOrZero(short_offsets[cell * 2 * K + k]);
                const float dx = finiteOrZero(short_offsets[cell * 2 * K + K + k]);
                const float yRefined = clamp(static_cast<float>(y) + dy, 0.0f, static_cast<float>(height - 1));
                const float xRefined = clamp(static_cast<float>(x) + dx, 0.0f, static_cast<float>(width - 1));
                queue->emplace(Point{yRefined, xRefined}, k, score);
            }
        }
    }
}

// Since kEdgeList holds each edge in both directions, every keypoint lists all its tree
// neighbours, so a pose can grow from any root keypoint.
AdjacencyList BuildAdjacencyList() {
    AdjacencyList adjacencyList(kNumKeypoints);
    for (int e = 0; e < static_cast<int>(kEdgeList.size()); ++e) {
        const int parent = static_cast<int>(kEdgeList[e].first);
        const int child = static_cast<int>(kEdgeList[e].second);
        adjacencyList.child_ids[parent].push_back(child);
        adjacencyList.edge_ids[parent].push_back(e);
    }
    return adjacencyList;
}

// Rejects a root that lies within the radius, boundary included, of the same keypoint type in any
// pose already accepted; with no accepted poses it returns true.
bool PassKeypointNMS(const PoseKeypoints* poses, size_t n_poses, const KeypointWithScore& keypoint,
                     float squared_nms_radius) {
    for (size_t i = 0; i < n_poses; ++i) {
        if (squared_nms_radius >= ComputeSquaredDistance(keypoint.point, poses[i].keypoint[keypoint.id])) {
            return false;
        }
    }
    return true;
}

// Splits a coordinate into neighbouring indices and a weight: x = 2.3 with n = 5 gives floor 2,
// ceil 3 and lerp 0.3, and at an exact index floor equals ceil. The clamp keeps both indices
// within 0..n-1.
void BuildLinearInterpolation(float x, int n, int* x_floor, int* x_ceil, float* x_lerp) {
    const float x_proj = clamp(x, 0.0f, static_cast<float>(n - 1));
    *x_floor = static_cast<int>(std::floor(x_proj));
    *x_ceil = static_cast<int>(std::ceil(x_proj));
    *x_lerp = x - static_cast<float>(*x_floor);
}

// Gives flat offsets to channel 0 of the four surrounding cells in a row-major height x width x
// channels layout, plus both weights.
void BuildBilinearInterpolation(float y, float x, int height, int width, int num_channels, int* top_left,
                                int* top_right, int* bottom_left, int* bottom_right, float* y_lerp,
                                float* x_lerp) {
    int y_floor, y_ceil;
    BuildLinearInterpolation(y, height, &y_floor, &y_ceil, y_lerp);
    int x_floor, x_ceil;
    BuildLinearInterpolation(x, width, &x_floor, &x_ceil, x_lerp);
    *top_left = (y_floor * width + x_floor) * num_channels;
    *top_right = (y_floor * width + x_ceil) * num_channels;
    *bottom_left = (y_ceil * width + x_floor) * num_channels;
    *bottom_right = (y_ceil * width + x_ceil) * num_channels;
}

// A bilinear blend of the four corners for each requested channel; with y_lerp 0.5 and x_lerp 0
// the result is the mean of the top-left and bottom-left values.
void SampleTensorAtMultipleChannels(const float* tensor, int height, int width, int num_channels, float y,
                                    float x, const int* result_channels, size_t n_result_channels,
                                    float* result) {
    int top_left, top_right, bottom_left, bottom_right;
    float y_lerp, x_lerp;
    BuildBilinearInterpolation(y, x, height, width, num_channels, &top_left, &top_right, &bottom_left,
                               &bottom_right, &y_lerp, &x_lerp);
    for (size_t i = 0; i < n_result_channels; ++i) {
        const int c = result_channels[i];
        result[i] = (1 - y_lerp) * ((1 - x_lerp) * tensor[top_left + c] + x_lerp * tensor[top_right + c]) +
                    y_lerp * ((1 - x_lerp) * tensor[bottom_left + c] + x_lerp * tensor[bottom_right + c]);
    }
}

float SampleTensorAtSingleChannel(const float* tensor, int height, int width, int num_channels,
                                  const Point& point, int c) {
    float result;
    SampleTensorAtMultipleChannels(tensor, height, width, num_channels, point.y, point.x, &c, 1, &result);
    return result;
}

// Follows one edge from source to target. It first jumps by the mid-range offset for edge_id
// sampled at the source (y in channel edge_id, x in channel num_edges + edge_id). Each refinement
// step then adds the target keypoint's short-range offset sampled at the current position. Every
// step is clamped into the grid and adds nothing for a non-finite offset; with zero steps only the
// jump is taken.
Point FindDisplacedPosition(const float* short_offsets, const float* mid_offsets, int height, int width,
                            int num_keypoints, int num_edges, const Point& source, int edge_id, int target_id,
                            int mid_short_offset_refinement_steps) {
    float y = source.y;
    float x = source.x;
    const float yMax = static_cast<float>(height - 1);
    const float xMax = static_cast<float>(width - 1);

    float offsets[2];
    const int midChannels[2] = {edge_id, num_edges + edge_id};
    SampleTensorAtMultipleChannels(mid_offsets, height, width, 4 * num_edges, y, x, midChannels, 2, offsets);
    y = clamp(y + finiteOrZero(offsets[0]), 0.0f, yMax);
    x = clamp(x + finiteOrZero(offsets[1]), 0.0f, xMax);

    const int shortChannels[2] = {target_id, num_keypoints + target_id};
    for (int i = 0; i < mid_short_offset_refinement_steps; ++i) {
        SampleTensorAtMultipleChannels(short_offsets, height, width, 2 * num_keypoints, y, x, shortChannels, 2,
                                       offsets);
        y = clamp(y + finiteOrZero(offsets[0]), 0.0f, yMax);
        x = clamp(x + finiteOrZero(offsets[1]), 0.0f, xMax);
    }
    return Point{y, x};
}

// Grows one pose best-first: the highest-scoring pending keypoint is fixed next, and each
// undecoded neighbour is queued at the position reached along the joining edge, with the logit
// sampled there. A keypoint id is set only by its first, highest-scoring pop, and later entries
// for it are skipped. Keypoints never reached keep whatever values the caller stored.
void BacktrackDecodePose(const float* scores, const float* short_offsets, const float* mid_offsets, int height,
                         int width, int num_keypoints, int num_edges, const KeypointWithScore& root,
                         const AdjacencyList& adjacency_list, int mid_short_offset_refinement_steps,
                         PoseKeypoints* pose_keypoints, PoseKeypointScores* keypoint_scores) {
    // The root's score is resampled at its refined, fractional position instead of being taken
    // from its grid cell.
    const float rootScore =
        SampleTensorAtSingleChannel(scores, height, width, num_keypoints, root.point, root.id);

    // Uses poseQueue and not candidates, because the caller's candidate queue over that buffer is
    // still alive.
    DecreasingScoreKeypointPriorityQueue queue(scratch().poseQueue);
    queue.emplace(root.point, root.id, rootScore);
    bool decoded[kNumKeypoints] = {};

    while (!queue.empty()) {
        const KeypointWithScore current = queue.top();
        queue.pop();
        if (decoded[current.id]) continue;

        pose_keypoints->keypoint[current.id] = current.point;
        keypoint_scores->keypoint[current.id] = current.score;
        decoded[current.id] = true;

        const std::vector<int>& children = adjacency_list.child_ids[current.id];
        const std::vector<int>& edges = adjacency_list.edge_ids[current.id];
        for (size_t j = 0; j < children.size(); ++j) {
            const int child = children[j];
            if (decoded[child]) continue;
            // Reversed edges (entries 16..31) live in mid-offset channels 32..63.
            int edgeChannel = edges[j];
            if (edgeChannel > 15) edgeChannel += 16;
            const Point displaced =
                FindDisplacedPosition(short_offsets, mid_offsets, height, width, num_keypoints, num_edges,
                                      current.point, edgeChannel, child, mid_short_offset_refinement_steps);
            const float score = SampleTensorAtSingleChannel(scores, height, width, num_keypoints, displaced, child);
            queue.emplace(displaced, child, score);
        }
    }
}

// Fills indices with 0..len-1 ordered by decreasing score; std::sort is not stable, so tied scores
// come out in an unspecified order.
void DecreasingArgSort(const float* scores, size_t len, std::vector<int>* indices) {
    indices->resize(len);
    for (size_t i = 0; i < len; ++i) (*indices)[i] = static_cast<int>(i);
    std::sort(indices->begin(), indices->end(), [scores](int a, int b) { return scores[a] > scores[b]; });
}

void DecreasingArgSort(const std::vector<float>& scores, std::vector<int>* indices) {
    DecreasingArgSort(scores.data(), scores.size(), indices);
}

// Marks keypoint k when the two poses' keypoints k lie within the radius; it only ever sets marks,
// so calls for several poses add up in one mask.
void FindOverlappingKeypoints(const PoseKeypoints& pose1, const PoseKeypoints& pose2, float squared_radius,
                              std::vector<bool>* mask) {
    for (size_t k = 0; k < mask->size(); ++k) {
        if (squared_radius >= ComputeSquaredDistance(pose1.keypoint[k], pose2.keypoint[k])) {
            (*mask)[k] = true;
        }
    }
}

// Rescores each pose, taken in decreasing original score, as the sum over its topk highest
// keypoint scores, skipping keypoints within the radius of the same keypoint in any higher-ranked
// pose, divided by topk. Skipped keypoints still count in the divisor: with topk 4, scores 0.9,
// 0.8, 0.7, 0.6 and 0.8 skipped give 2.2 / 4 = 0.55. Results are stored by pose index, not by
// rank.
void PerformSoftKeypointNMS(const std::vector<int>& decreasing_indices, const PoseKeypoints* all_keypoint_coords,
                            const PoseKeypointScores* all_keypoint_scores, int num_keypoints,
                            float squared_nms_radius, int topk, std::vector<float>* all_instance_scores) {
    const size_t n = decreasing_indices.size();
    all_instance_scores->resize(n);
    std::vector<bool>& occluded = scratch().occluded;
    occluded.assign(static_cast<size_t>(num_keypoints), false);
    std::vector<int>& order = scratch().keypointOrder;
    for (size_t i = 0; i < n; ++i) {
        const int current = decreasing_indices[i];
        // Each pose starts with no suppressed keypoints; the mask then collects overlaps with
        // earlier poses only.
        std::fill(occluded.begin(), occluded.end(), false);
        for (size_t j = 0; j < i; ++j) {
            FindOverlappingKeypoints(all_keypoint_coords[current], all_keypoint_coords[decreasing_indices[j]],
                                     squared_nms_radius, &occluded);
        }
        DecreasingArgSort(all_keypoint_scores[current].keypoint, num_keypoints, &order);
        float total = 0.0f;
        for (int k = 0; k < topk && k < num_keypoints; ++k) {
            if (!occluded[order[k]]) total += all_keypoint_scores[current].keypoint[order[k]];
        }
        (*all_instance_scores)[current] = total / static_cast<float>(topk);
    }
}

}  // namespace

// Returns the number of poses written; each output array needs room for max_detections entries.
// Returns 0 without writing anything when max_detections, height or width is not positive.
int DecodeAllPoses(const float* scores, const float* short_offsets, const float* mid_offsets, int height,
                   int width, int max_detections, float score_threshold, int mid_short_offset_refinement_steps,
                   float nms_radius, int stride, PoseKeypoints* pose_keypoints,
                   PoseKeypointScores* pose_keypoint_scores, float* pose_scores) {
    constexpr int kLocalMaximumRadius = 1;
    if (max_detections <= 0 || height <= 0 || width <= 0) return 0;

    // score_threshold is a probability: candidates are compared with it as a logit, while pose
    // scores, already passed through Sigmoid, are compared with it directly.
    const float min_score_logit = Logodds(score_threshold);
    Scratch& work = scratch();
    DecreasingScoreKeypointPriorityQueue queue(work.candidates);
    BuildKeypointWithScoreQueue(scores, short_offsets, height, width, kNumKeypoints, min_score_logit,
                                kLocalMaximumRadius, &queue);

    // The tree is fixed: its lists are built once.
    static const AdjacencyList adjacencyList = BuildAdjacencyList();
    const float squared_nms_radius = nms_radius * nms_radius;

    std::vector<PoseKeypoints>& scratchKeypoints = work.keypoints;
    std::vector<PoseKeypointScores>& scratchScores = work.keypointScores;
    // All max_detections slots are sized up front, so no reallocation happens while poses are
    // added and PassKeypointNMS reads earlier slots.
    scratchKeypoints.assign(static_cast<size_t>(max_detections), PoseKeypoints{});
    scratchScores.assign(static_cast<size_t>(max_detections), PoseKeypointScores{});
    std::vector<float>& poseScores = work.poseScores;
    poseScores.clear();
    int poseCounter = 0;
    std::vector<int>& order = work.order;

    while (poseCounter < max_detections && !queue.empty()) {
        const KeypointWithScore root = queue.top();
        queue.pop();
        // A root too close to a same-type keypoint of an accepted pose is dropped without using a
        // slot.
        if (!PassKeypointNMS(scratchKeypoints.data(), poseCounter, root, squared_nms_radius)) continue;

        PoseKeypoints& keypoints = scratchKeypoints[poseCounter];
        PoseKeypointScores& keypointScores = scratchScores[poseCounter];
        // Resets the slot, which may still hold a rejected pose from the last pass; any keypoint
        // left undecoded keeps position (-1, -1) and a logit that Sigmoid turns into about 0.
        for (int k = 0; k < kNumKeypoints; ++k) {
            keypoints.keypoint[k] = Point{-1.0f, -1.0f};
            keypointScores.keypoint[k] = -100000.0f;
        }
        BacktrackDecodePose(scores, short_offsets, mid_offsets, height, width, kNumKeypoints, kNumEdges, root,
                            adjacencyList, mid_short_offset_refinement_steps, &keypoints, &keypointScores);

        for (int k = 0; k < kNumKeypoints; ++k) {
            keypointScores.keypoint[k] = Sigmoid(keypointScores.keypoint[k]);
        }
        DecreasingArgSort(keypointScores.keypoint, kNumKeypoints, &order);
        float sum = 0.0f;
        for (int k = 0; k < kNumKeypoints; ++k) sum += keypointScores.keypoint[order[k]];
        // The pose score is the mean keypoint probability over all keypoints.
        const float poseScore = sum / static_cast<float>(kNumKeypoints);

        // A pose below the threshold leaves poseCounter unchanged, so the next root overwrites its
        // slot.
        if (poseScore >= score_threshold) {
            poseScores.push_back(poseScore);
            ++poseCounter;
        }
    }

    std::vector<int>& decreasingIndices = work.decreasingIndices;
    // Only the poseCounter accepted slots are ranked and rescored, and rescored is indexed by
    // slot.
    DecreasingArgSort(poseScores, &decreasingIndices);
    std::vector<float>& rescored = work.rescored;
    PerformSoftKeypointNMS(decreasingIndices, scratchKeypoints.data(), scratchScores.data(), kNumKeypoints,
                           squared_nms_radius, kNumKeypoints, &rescored);
    // decreasingIndices is reused to hold the order by the rescored values.
    DecreasingArgSort(rescored, &decreasingIndices);

    const float strideF = static_cast<float>(stride);
    int written = 0;
    for (const int index : decreasingIndices) {
        // Poses come in decreasing rescored order, so the first one below the threshold ends the
        // output.
        if (rescored[index] < score_threshold) break;
        for (int k = 0; k < kNumKeypoints; ++k) {
            // Grid coordinates are multiplied by stride: a keypoint at grid (2.5, 4) with stride
            // 16 becomes (40, 64).
            pose_keypoints[written].keypoint[k].y = scratchKeypoints[index].keypoint[k].y * strideF;
            pose_keypoints[written].keypoint[k].x = scratchKeypoints[index].keypoint[k].x * strideF;
            pose_keypoint_scores[written].keypoint[k] = scratchScores[index].keypoint[k];
        }
        pose_scores[written] = rescored[index];
        ++written;
    }
    return written;
}

}  // namespace PosenetDecoder
