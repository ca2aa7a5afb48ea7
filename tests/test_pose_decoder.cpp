// Multi-person pose decoder on small synthetic heat-map and offset grids.
#include "PosenetDecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

using PosenetDecoder::DecodeAllPoses;
using PosenetDecoder::PoseKeypoints;
using PosenetDecoder::PoseKeypointScores;

namespace {

constexpr int K = 17;
constexpr int kStride = 16;
constexpr float kLow = -10.0f;  // a logit far below every threshold used here

// Body parts, in the decoder's key-point order.
enum : int {
    Nose, LeftEye, RightEye, LeftEar, RightEar, LeftShoulder, RightShoulder, LeftElbow, RightElbow,
    LeftWrist, RightWrist, LeftHip, RightHip, LeftKnee, RightKnee, LeftAnkle, RightAnkle
};

// The key-point tree as (parent, child); entry e + 16 is entry e reversed.
const std::array<std::pair<int, int>, 16> kTree = {{{Nose, LeftEye}, {LeftEye, LeftEar}, {Nose, RightEye},
                                                    {RightEye, RightEar}, {Nose, LeftShoulder},
                                                    {LeftShoulder, LeftElbow}, {LeftElbow, LeftWrist},
                                                    {LeftShoulder, LeftHip}, {LeftHip, LeftKnee},
                                                    {LeftKnee, LeftAnkle}, {Nose, RightShoulder},
                                                    {RightShoulder, RightElbow}, {RightElbow, RightWrist},
                                                    {RightShoulder, RightHip}, {RightHip, RightKnee},
                                                    {RightKnee, RightAnkle}}};

float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

struct Grid {
    int h, w;
    std::vector<float> scores, shortOffsets, midOffsets;

    Grid(int height, int width)
        : h(height), w(width), scores(height * width * K, kLow), shortOffsets(height * width * 2 * K, 0.0f),
          midOffsets(height * width * 64, 0.0f) {}

    float& heat(int y, int x, int k) { return scores[(y * w + x) * K + k]; }
    float& shortY(int y, int x, int k) { return shortOffsets[(y * w + x) * 2 * K + k]; }
    float& shortX(int y, int x, int k) { return shortOffsets[(y * w + x) * 2 * K + K + k]; }
    float& mid(int y, int x, int channel) { return midOffsets[(y * w + x) * 64 + channel]; }
    void setAll(int y, int x, float logit) {
        for (int k = 0; k < K; ++k) heat(y, x, k) = logit;
    }
};

struct Decoded {
    PoseKeypoints keypoints[20];
    PoseKeypointScores keypointScores[20];
    float poseScores[20];
    int n = -1;

    float y(int pose, int k) const { return keypoints[pose].keypoint[k].y; }
    float x(int pose, int k) const { return keypoints[pose].keypoint[k].x; }
};

Decoded decode(const Grid& g, float threshold, int maxDetections = 20) {
    Decoded d;
    for (int p = 0; p < 20; ++p) {
        for (int k = 0; k < K; ++k) {
            d.keypoints[p].keypoint[k] = {-7.0f, -7.0f};
            d.keypointScores[p].keypoint[k] = -7.0f;
        }
        d.poseScores[p] = -7.0f;
    }
    d.n = DecodeAllPoses(g.scores.data(), g.shortOffsets.data(), g.midOffsets.data(), g.h, g.w, maxDetections,
                         threshold, 5, 2.0f, kStride, d.keypoints, d.keypointScores, d.poseScores);
    return d;
}

// The candidate threshold on logits, computed the way the decoder derives it from a probability.
float logitThreshold(float probability) {
    volatile double p = probability;
    return static_cast<float>(-std::log(1.0 / (p + 0.000001) - 1.0));
}

}  // namespace

TEST(PoseDecoder, NothingDecodedLeavesOutputsUntouched) {
    Grid g(5, 6);
    struct Case {
        const char* name;
        float peak;
        int maxDetections;
    } cases[] = {
        {"no value reaches the threshold", -4.7f, 20},
        {"no detections allowed", 5.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g.setAll(2, 3, c.peak);
        const Decoded d = decode(g, 0.01f, c.maxDetections);
        EXPECT_EQ(d.n, 0);
        EXPECT_EQ(d.poseScores[0], -7.0f);
        EXPECT_EQ(d.y(0, Nose), -7.0f);
    }
}

TEST(PoseDecoder, SinglePersonWithZeroOffsetsLandsOnCellTimesStride) {
    Grid g(23, 31);
    g.setAll(22, 30, 5.0f);
    const Decoded d = decode(g, 0.01f);
    ASSERT_EQ(d.n, 1);
    for (int k = 0; k < K; ++k) {
        EXPECT_FLOAT_EQ(d.y(0, k), 352.0f);
        EXPECT_FLOAT_EQ(d.x(0, k), 480.0f);
        EXPECT_FLOAT_EQ(d.keypointScores[0].keypoint[k], sigmoid(5.0f));
    }
    EXPECT_NEAR(d.poseScores[0], sigmoid(5.0f), 1e-6);
    EXPECT_EQ(d.poseScores[1], -7.0f);
}

// Only a strictly greater neighbour stops a candidate. The weaker nose cell next to person A points, by
// its short offset, half a cell beside a third cell C: as a candidate it takes C's place with a pose at
// x = 8.5 cells; otherwise C's own pose stands at x = 8.
TEST(PoseDecoder, EqualNeighbourKeepsACandidateGreaterOneDoesNot) {
    struct Case {
        const char* name;
        float logitA;
        float secondX;
    } cases[] = {{"strictly greater neighbour", 5.0f, 8.0f}, {"equal neighbour", 4.0f, 8.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g(3, 12);
        g.setAll(1, 1, c.logitA);
        g.heat(1, 2, Nose) = 4.0f;
        g.shortX(1, 2, Nose) = 6.5f;
        g.setAll(1, 8, 3.0f);
        const Decoded d = decode(g, 0.01f);
        ASSERT_EQ(d.n, 2);
        EXPECT_FLOAT_EQ(d.x(0, Nose), 1.0f * kStride);
        for (int k = 0; k < K; ++k) EXPECT_FLOAT_EQ(d.x(1, k), c.secondX * kStride);
    }
}

// Roots within the suppression radius (2 cells, border included) of an accepted pose's same key point
// start no new pose, so with room for two poses a third, weaker person far away takes the second slot.
TEST(PoseDecoder, SecondPersonWithinRadiusIsSuppressed) {
    struct Case {
        int dy, dx;
        float secondY, secondX;  // cell of the second written pose
    } cases[] = {{0, 2, 10, 10}, {2, 0, 10, 10}, {1, 2, 6, 7}, {0, 3, 5, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.dy << "," << c.dx);
        Grid g(12, 12);
        g.setAll(5, 5, 5.0f);
        g.setAll(5 + c.dy, 5 + c.dx, 4.0f);
        g.setAll(10, 10, 3.0f);
        const Decoded d = decode(g, 0.01f, 2);
        ASSERT_EQ(d.n, 2);
        EXPECT_FLOAT_EQ(d.x(0, Nose), 5.0f * kStride);
        EXPECT_FLOAT_EQ(d.y(1, RightAnkle), c.secondY * kStride);
        EXPECT_FLOAT_EQ(d.x(1, RightAnkle), c.secondX * kStride);
        EXPECT_GT(d.poseScores[0], d.poseScores[1]);
    }
}

// A pose rooted at the left ankle walks the leg upwards over reversed edges only; the offsets sit only
// in the reversed-edge channels 32..63, so a decoder reading channels 16..31 would place the knee elsewhere.
TEST(PoseDecoder, ReversedEdgesReadTheirOwnMidOffsetChannels) {
    Grid g(16, 16);
    g.heat(10, 10, LeftAnkle) = 6.0f;
    // Entry 25 is LeftAnkle -> LeftKnee, entry 24 LeftKnee -> LeftHip: y at 16 + entry, x at 32 + entry.
    g.mid(10, 10, 41) = -3.0f;
    g.mid(10, 10, 57) = 1.0f;
    g.mid(7, 11, 40) = -3.0f;
    g.mid(7, 11, 56) = 2.0f;
    const Decoded d = decode(g, 0.01f);
    ASSERT_EQ(d.n, 1);
    EXPECT_FLOAT_EQ(d.y(0, LeftAnkle), 160.0f);
    EXPECT_FLOAT_EQ(d.x(0, LeftAnkle), 160.0f);
    EXPECT_FLOAT_EQ(d.y(0, LeftKnee), 112.0f);
    EXPECT_FLOAT_EQ(d.x(0, LeftKnee), 176.0f);
    EXPECT_FLOAT_EQ(d.y(0, LeftHip), 64.0f);
    EXPECT_FLOAT_EQ(d.x(0, LeftHip), 208.0f);
}

// A nose candidate at R whose other key points lead (by mid offsets) onto a stronger pose at C: when the
// nose at R is a candidate, its pose outranks C's and the soft suppression removes C's duplicate, so the
// written nose sits at R; otherwise the only pose is C's own.
TEST(PoseDecoder, CandidateAtExactlyTheLogitThresholdIsTaken) {
    const float threshold = 0.01f;
    const float t = logitThreshold(threshold);
    struct Case {
        const char* name;
        float noseLogit;
        float expectedNoseX;
    } cases[] = {
        {"equal to threshold", t, 2.0f},
        {"one step below", std::nextafter(t, -100.0f), 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g(6, 14);
        g.heat(3, 2, Nose) = c.noseLogit;
        for (const auto& edge : kTree) {
            if (edge.first != Nose) continue;
            const int e = static_cast<int>(&edge - kTree.data());
            g.mid(3, 2, 16 + e) = 8.0f;
        }
        for (int k = 1; k < K; ++k) g.heat(3, 10, k) = 4.0f;
        const Decoded d = decode(g, threshold);
        ASSERT_EQ(d.n, 1);
        EXPECT_FLOAT_EQ(d.x(0, Nose), c.expectedNoseX * kStride);
        for (int k = 1; k < K; ++k) {
            EXPECT_FLOAT_EQ(d.x(0, k), 10.0f * kStride);
            EXPECT_FLOAT_EQ(d.keypointScores[0].keypoint[k], sigmoid(4.0f));
        }
    }
}

// A pose whose mean key-point probability equals the threshold is kept and written; one float step more
// and it is dropped. The root's short offset moves it onto a cell whose logits are 0 (probability 0.5),
// which are themselves no candidates at this threshold.
TEST(PoseDecoder, PoseScoreEqualToThresholdIsWritten) {
    struct Case {
        float threshold;
        int expected;
    } cases[] = {{0.5f, 1}, {std::nextafter(0.5f, 1.0f), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        Grid g(8, 12);
        g.heat(4, 2, Nose) = 8.0f;
        g.shortX(4, 2, Nose) = 4.0f;
        g.setAll(4, 6, 0.0f);
        const Decoded d = decode(g, c.threshold);
        ASSERT_EQ(d.n, c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(d.poseScores[0], 0.5f);
            EXPECT_FLOAT_EQ(d.x(0, Nose), 6.0f * kStride);
        }
    }
}

// Independent check: skeletons with known key points are encoded into heat maps and offset fields by
// this test's own routine, decoded, and come back at their positions.
namespace {

using Skeleton = std::array<std::pair<float, float>, K>;  // (y, x) in input pixels

// Linear fields are reproduced exactly by bilinear sampling, so offsets pointing at a key point from
// every cell bring any sample position onto it.
void encode(Grid& g, const std::vector<Skeleton>& people, const std::vector<float>& peaks) {
    for (int cy = 0; cy < g.h; ++cy) {
        for (int cx = 0; cx < g.w; ++cx) {
            size_t owner = 0;
            float best = std::numeric_limits<float>::max();
            for (size_t p = 0; p < people.size(); ++p) {
                const float dx = people[p][Nose].second / kStride - cx;
                if (std::fabs(dx) < best) {
                    best = std::fabs(dx);
                    owner = p;
                }
            }
            const Skeleton& s = people[owner];
            auto cellY = [&](int k) { return s[k].first / kStride; };
            auto cellX = [&](int k) { return s[k].second / kStride; };
            for (int k = 0; k < K; ++k) {
                const float dy = cellY(k) - cy, dx = cellX(k) - cx;
                const float peak = peaks[owner] + (k == RightWrist ? 1.0f : 0.0f);
                g.heat(cy, cx, k) = std::max(kLow, peak - (dy * dy + dx * dx));
                g.shortY(cy, cx, k) = dy;
                g.shortX(cy, cx, k) = dx;
            }
            for (int e = 0; e < 16; ++e) {
                const int parent = kTree[e].first, child = kTree[e].second;
                g.mid(cy, cx, e) = cellY(child) - cy;
                g.mid(cy, cx, 16 + e) = cellX(child) - cx;
                g.mid(cy, cx, 32 + e) = cellY(parent) - cy;
                g.mid(cy, cx, 48 + e) = cellX(parent) - cx;
            }
        }
    }
}

}  // namespace

TEST(PoseDecoder, EncodedSkeletonsDecodeBackToTheirKeypoints) {
    const Skeleton a = {{{40.3f, 120.2f}, {35.1f, 126.4f}, {35.7f, 113.8f}, {38.2f, 133.3f}, {38.9f, 106.6f},
                         {80.4f, 150.1f}, {81.3f, 90.7f}, {130.2f, 160.6f}, {129.8f, 80.9f}, {175.6f, 158.3f},
                         {176.1f, 84.2f}, {190.7f, 138.1f}, {191.2f, 102.4f}, {260.3f, 140.2f},
                         {259.4f, 100.6f}, {330.6f, 141.3f}, {331.2f, 99.8f}}};
    Skeleton b;
    for (int k = 0; k < K; ++k) b[k] = {a[k].first * 0.6f + 60.2f, a[k].second * 0.7f + 290.4f};
    Grid g(23, 31);
    encode(g, {a, b}, {6.0f, 3.0f});

    const Decoded d = decode(g, 0.01f);
    ASSERT_EQ(d.n, 2);
    const Skeleton* expected[] = {&a, &b};
    for (int p = 0; p < 2; ++p) {
        for (int k = 0; k < K; ++k) {
            SCOPED_TRACE(testing::Message() << "pose " << p << " key point " << k);
            EXPECT_NEAR(d.y(p, k), (*expected[p])[k].first, 0.01);
            EXPECT_NEAR(d.x(p, k), (*expected[p])[k].second, 0.01);
            EXPECT_GT(d.keypointScores[p].keypoint[k], 0.5f);
        }
    }
    EXPECT_GT(d.poseScores[0], d.poseScores[1]);
}

// A non-finite offset counts as no offset at all: every position stays inside the grid and the poses
// are those of the same grid with zero offsets.
TEST(PoseDecoder, NonFiniteOffsetsCountAsZero) {
    Grid finite(10, 12);
    finite.setAll(5, 6, 5.0f);
    const Decoded expected = decode(finite, 0.01f);
    ASSERT_EQ(expected.n, 1);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float value;
        bool everywhere;
    } cases[] = {{"NaN at the person", nan, false}, {"infinity at the person", inf, false},
                 {"minus infinity at the person", -inf, false}, {"NaN in every cell", nan, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid g = finite;
        for (int y = 0; y < g.h; ++y) {
            for (int x = 0; x < g.w; ++x) {
                if (!c.everywhere && (y != 5 || x != 6)) continue;
                for (int k = 0; k < K; ++k) g.shortY(y, x, k) = g.shortX(y, x, k) = c.value;
                for (int ch = 0; ch < 64; ++ch) g.mid(y, x, ch) = c.value;
            }
        }
        const Decoded d = decode(g, 0.01f);
        ASSERT_EQ(d.n, expected.n);
        EXPECT_EQ(d.poseScores[0], expected.poseScores[0]);
        for (int k = 0; k < K; ++k) {
            EXPECT_EQ(d.y(0, k), expected.y(0, k)) << k;
            EXPECT_EQ(d.x(0, k), expected.x(0, k)) << k;
            EXPECT_EQ(d.keypointScores[0].keypoint[k], expected.keypointScores[0].keypoint[k]) << k;
        }
    }
}
