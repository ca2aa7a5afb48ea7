// The per-pass hot paths give exactly the bytes they gave before they were made faster: the pose patch
// (cut and scaled), the crop-scale conversion and the pose decoder, each on fixed inputs, pinned by a
// checksum of the whole output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "ImageConverters.h"
#include "PosenetDecoder.h"
#include "TempDir.h"
#include "VideoStreamSource.h"

using namespace Velmor;

namespace {

// FNV-1a over the bytes.
uint64_t checksum(const void* data, size_t size, uint64_t hash = 1469598103934665603ull) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

class NoiseVideoSource : public VideoStreamSource {
public:
    explicit NoiseVideoSource(Resolution resolution) : VideoStreamSource(resolution) {
        const std::vector<uint8_t> rgb = noise(static_cast<size_t>(resolution.width) * resolution.height * 3, 7);
        loadImageData(const_cast<uint8_t*>(rgb.data()));
        setIsDirty(false);
    }
};

class PinnedOutputs : public ::testing::Test {
protected:
    TempDir _dir;
    CapturingLogger _log{_dir.file("log.txt")};
};

}  // namespace

// Patches of several sizes in a row (the buffer grows, then serves smaller patches whose border must be
// black again), each scaled up to the pose model's input and scaled down, then served at its own size,
// then scaled once more: a scale before and after the whole image was read gives the same bytes.
TEST_F(PinnedOutputs, PosePatches) {
    NoiseVideoSource video(Resolution(640, 360));
    ImageBufferFrameSource patch(Resolution(481, 353));
    struct Case {
        IRectangle box, containing;
        bool plain;
        uint64_t expected;
    } cases[] = {
        {IRectangle(130, 60, 150, 160), IRectangle(100, 50, 241, 177), false, 9085305361339079871ull},
        {IRectangle(400, 10, 60, 300), IRectangle(300, 5, 220, 340), false, 6646194923449068578ull},
        {IRectangle(20, 200, 31, 40), IRectangle(0, 190, 97, 71), false, 10789934676677167330ull},
        {IRectangle(5, 5, 200, 100), IRectangle(5, 5, 200, 100), false, 17557941715564872845ull},
        {IRectangle(33, 44, 123, 77), IRectangle(), true, 1426587883320939ull},
        {IRectangle(0, 0, 640, 360), IRectangle(0, 0, 640, 360), false, 2145175227281986360ull},
    };
    const Resolution sizes[] = {Resolution(481, 353), Resolution(97, 61), Resolution(13, 400)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.toString());
        ASSERT_TRUE(c.plain ? patch.loadImagePatch(video, c.box) : patch.loadImagePatch(video, c.box, c.containing));
        std::vector<std::vector<uint8_t>> scaled;
        for (const Resolution& size : sizes) {
            scaled.emplace_back(static_cast<size_t>(size.width) * size.height * 3, 0x5a);
            ASSERT_TRUE(patch.getFrame(size, 0, scaled.back().data()));
        }
        const Resolution own = patch.getResolution();
        std::vector<uint8_t> out(static_cast<size_t>(own.width) * own.height * 3);
        ASSERT_TRUE(patch.getFrame(own, 0, out.data()));
        uint64_t hash = checksum(out.data(), out.size());
        for (const std::vector<uint8_t>& bytes : scaled) hash = checksum(bytes.data(), bytes.size(), hash);
        EXPECT_EQ(hash, c.expected);

        std::vector<uint8_t> again(scaled.front().size(), 0xa5);
        ASSERT_TRUE(patch.getFrame(sizes[0], 0, again.data()));
        EXPECT_EQ(again, scaled.front());
    }
    EXPECT_TRUE(_log.lines().size() <= sizeof(cases) / sizeof(cases[0]));  // resize notices only
}

TEST_F(PinnedOutputs, CropScaleConversion) {
    struct Case {
        unsigned sw, sh, dw, dh;
        uint64_t expected;
    } cases[] = {
        {1920, 1080, 481, 353, 3792463050310270419ull}, {800, 450, 800, 450, 9085997344784380685ull},
        {640, 480, 300, 300, 7847132209457639506ull},   {320, 180, 481, 353, 9828790164768046131ull},
        {802, 450, 97, 61, 7300063541291365270ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        const std::vector<uint8_t> nv12 = noise(static_cast<size_t>(c.sw) * c.sh * 3 / 2, c.sw + c.dw);
        std::vector<uint8_t> rgb(static_cast<size_t>(c.dw) * c.dh * 3, 0x5a);
        ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), c.sw, c.sh, rgb.data(), c.dw, c.dh));
        EXPECT_EQ(checksum(rgb.data(), rgb.size()), c.expected);
    }
}

// The ARGB-to-RGB step (libyuv's vector routine) gives, for any width, what the plain per-pixel rule
// gives: memory order B, G, R, A becomes R, G, B.
TEST_F(PinnedOutputs, ArgbToRawMatchesThePerPixelRule) {
    for (unsigned width : {1u, 7u, 16u, 31u, 481u, 1920u}) {
        SCOPED_TRACE(width);
        const unsigned height = 3;
        const std::vector<uint8_t> argb = noise(static_cast<size_t>(width) * height * 4, width);
        std::vector<uint8_t> expected(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            expected[i * 3] = argb[i * 4 + 2];
            expected[i * 3 + 1] = argb[i * 4 + 1];
            expected[i * 3 + 2] = argb[i * 4];
        }
        std::vector<uint8_t> rgb(expected.size(), 1);
        ARGBtoRAW(argb.data(), rgb.data(), width, height);
        EXPECT_EQ(rgb, expected);
    }
}

// Noisy heat maps with a few strong peaks and offsets of every size, decoded with the detectors'
// parameters; the whole output arrays (written and untouched entries) are pinned.
TEST_F(PinnedOutputs, PoseDecoder) {
    constexpr int K = PosenetDecoder::kNumKeypoints;
    struct Case {
        int height, width;
        uint32_t seed;
        uint64_t expected;
    } cases[] = {{23, 31, 1, 9455823342590618102ull},
                 {23, 31, 2, 412529017303553290ull},
                 {15, 20, 3, 3287692264335399555ull},
                 {54, 69, 4, 12378283016959056876ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const size_t cells = static_cast<size_t>(c.height) * c.width;
        const std::vector<uint8_t> q = noise(cells * (K + 2 * K + 64), c.seed);
        std::vector<float> scores(cells * K), shortOffsets(cells * 2 * K), midOffsets(cells * 64);
        size_t i = 0;
        // Logits mostly between -10 and -3, with one cell in 40 a strong peak; offsets up to 4 cells.
        for (float& s : scores) s = q[i] < 6 ? 2.0f + q[i++] : -10.0f + 7.0f * q[i++] / 255.0f;
        for (float& o : shortOffsets) o = (q[i++] - 128) / 32.0f;
        for (float& o : midOffsets) o = (q[i++] - 128) / 32.0f;

        PosenetDecoder::PoseKeypoints keypoints[20];
        PosenetDecoder::PoseKeypointScores keypointScores[20];
        float poseScores[20];
        std::memset(keypoints, 0x33, sizeof(keypoints));
        std::memset(keypointScores, 0x33, sizeof(keypointScores));
        std::memset(poseScores, 0x33, sizeof(poseScores));
        const int n = PosenetDecoder::DecodeAllPoses(scores.data(), shortOffsets.data(), midOffsets.data(), c.height,
                                                     c.width, 20, 0.01f, 5, 2.0f, 16, keypoints, keypointScores,
                                                     poseScores);
        EXPECT_GT(n, 0);
        uint64_t hash = checksum(&n, sizeof(n));
        hash = checksum(keypoints, sizeof(keypoints), hash);
        hash = checksum(keypointScores, sizeof(keypointScores), hash);
        hash = checksum(poseScores, sizeof(poseScores), hash);
        EXPECT_EQ(hash, c.expected);
    }
}
