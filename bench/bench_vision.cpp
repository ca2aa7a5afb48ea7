// Per-pass hot paths of the vision pipeline: the camera frame conversions, the pose patch cut around
// each person and scaled into the pose model's input, and the pose decoder.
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
#include "ImageConverters.h"
#include "Points.h"
#include "PosenetDecoder.h"
#include "VideoStreamMapper.h"
#include "VideoStreamSource.h"

using Velmor::IRectangle;
using Velmor::Resolution;

namespace {

// The pose model's input and the application's analysis and high-quality streams.
const Resolution kPoseInput(481, 353);
const Resolution kAnalysisStream(800, 450);
const Resolution kHighQualityStream(1920, 1080);

// ---- NV12 conversions -----------------------------------------------------------------------------------

// Exact-size path: one conversion per camera source and pass.
void BM_NV12ToRGB(benchmark::State& state) {
    const unsigned w = static_cast<unsigned>(state.range(0)), h = static_cast<unsigned>(state.range(1));
    std::vector<uint8_t> nv12 = bench::makeNv12Frame(w, h);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (auto _ : state) {
        convertU8yuvToRGBlibYuv(w, h, nv12.data(), rgb.data());
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rgb.size()));
    state.counters["rgbBytes"] = static_cast<double>(rgb.size());
}
BENCHMARK(BM_NV12ToRGB)->Args({1920, 1080})->Args({800, 450})->Unit(benchmark::kMicrosecond);

// Crop-scale path: any request that is not the stream's own size. Its two temporary ARGB buffers are
// taken with malloc on every call, so they are reported as a figure rather than counted.
void BM_CropScaleNV12ToRGB(benchmark::State& state) {
    const unsigned sw = static_cast<unsigned>(state.range(0)), sh = static_cast<unsigned>(state.range(1));
    const unsigned dw = static_cast<unsigned>(state.range(2)), dh = static_cast<unsigned>(state.range(3));
    const std::vector<uint8_t> nv12 = bench::makeNv12Frame(sw, sh);
    std::vector<uint8_t> rgb(static_cast<size_t>(dw) * dh * 3);
    for (auto _ : state) {
        const bool ok = convertCropScaleU8yuvToRGB(nv12.data(), sw, sh, rgb.data(), dw, dh);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.counters["tempBytes/call"] = static_cast<double>(static_cast<size_t>(sw) * sh * 4 + static_cast<size_t>(dw) * dh * 4);
}
BENCHMARK(BM_CropScaleNV12ToRGB)
    ->Args({1920, 1080, 481, 353})
    ->Args({800, 450, 481, 353})
    ->Args({1920, 1080, 800, 450})
    ->Unit(benchmark::kMicrosecond);

// ---- Pose patch -----------------------------------------------------------------------------------------

// A camera source whose frame is filled from memory instead of a stream.
class MemoryVideoSource : public Velmor::VideoStreamSource {
public:
    explicit MemoryVideoSource(Resolution resolution) : VideoStreamSource(resolution) {
        std::vector<uint8_t> nv12 = bench::makeNv12Frame(resolution.width, resolution.height);
        std::vector<uint8_t> rgb(static_cast<size_t>(resolution.width) * resolution.height * 3);
        convertU8yuvToRGBlibYuv(resolution.width, resolution.height, nv12.data(), rgb.data());
        loadImageData(rgb.data());
        setIsDirty(false);
    }
};

// Person boxes on the analysis stream: far (small), near standing, lying across the floor.
const std::array<IRectangle, 3> kPersonBoxes = {IRectangle(380, 200, 30, 80), IRectangle(300, 60, 130, 340),
                                                IRectangle(150, 280, 420, 120)};

// The patch of one person, cut the same way as the analysis pass: grow the box, map it, fit the pose
// model's aspect ratio. With `afterAll`, every person's patch is loaded first, so the buffer has grown to
// the largest one, as it has in a running application.
struct PatchFixture {
    MemoryVideoSource analysis{kAnalysisStream};
    MemoryVideoSource highQuality{kHighQualityStream};
    Velmor::VideoStreamMapper mapper{analysis, highQuality};
    Velmor::ImageBufferFrameSource patchSource{kPoseInput};
    IRectangle mapped;
    IRectangle patch;
    double bufferBytes = static_cast<double>(kPoseInput.width) * kPoseInput.height * 3;
    bool ok = true;

    PatchFixture(size_t person, bool afterAll) {
        if (afterAll)
            for (const IRectangle& box : kPersonBoxes) ok = ok && select(box);
        ok = ok && select(kPersonBoxes[person]);
    }

    bool load() { return patchSource.loadImagePatch(highQuality, mapped, patch); }

    void setCounters(benchmark::State& state) const {
        state.counters["patchW"] = patch.width;
        state.counters["patchH"] = patch.height;
        state.counters["bufferBytes"] = bufferBytes;
    }

private:
    bool select(const IRectangle& personBox) {
        const IRectangle grown = personBox.getExpandedRectangle(15, kAnalysisStream);
        mapped = mapper.map(grown);
        patch = mapper.getContainingRectangle(grown, kPoseInput);
        bufferBytes = std::max(bufferBytes, static_cast<double>(patch.width) * patch.height * 3);
        return load();
    }
};

// Copying the person's rows out of the high-quality frame into the (reused, zeroed) patch buffer.
void BM_PosePatchLoad(benchmark::State& state) {
    PatchFixture f(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    if (!f.ok) {
        state.SkipWithError("patch refused");
        return;
    }
    auto load = [&f] { benchmark::DoNotOptimize(f.load()); };
    for (auto _ : state) load();
    bench::reportAllocations(state, 10, load);
    f.setCounters(state);
}
BENCHMARK(BM_PosePatchLoad)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"person", "afterAll"})
    ->Unit(benchmark::kMicrosecond);

// Nearest-neighbour scaling of the patch into the pose model's input.
void BM_PosePatchScale(benchmark::State& state) {
    PatchFixture f(static_cast<size_t>(state.range(0)), false);
    if (!f.ok) {
        state.SkipWithError("patch refused");
        return;
    }
    std::vector<uint8_t> modelInput(static_cast<size_t>(kPoseInput.width) * kPoseInput.height * 3);
    auto scale = [&] {
        benchmark::DoNotOptimize(f.patchSource.getFrame(kPoseInput, 0, modelInput.data()));
        benchmark::ClobberMemory();
    };
    for (auto _ : state) scale();
    bench::reportAllocations(state, 10, scale);
    f.setCounters(state);
}
BENCHMARK(BM_PosePatchScale)->DenseRange(0, 2)->ArgName("person")->Unit(benchmark::kMicrosecond);

// ---- Pose decoder ---------------------------------------------------------------------------------------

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

// One decoding per pose-model run, with the detectors' parameters.
void BM_DecodeAllPoses(benchmark::State& state) {
    const PoseGrid grid(static_cast<int>(state.range(0)), state.range(1) != 0);
    PosenetDecoder::PoseKeypoints keypoints[kMaxPoses];
    PosenetDecoder::PoseKeypointScores keypointScores[kMaxPoses];
    float poseScores[kMaxPoses];
    int poses = 0;
    auto decode = [&] {
        poses = PosenetDecoder::DecodeAllPoses(grid.scores.data(), grid.shortOffsets.data(), grid.midOffsets.data(),
                                               kGridHeight, kGridWidth, kMaxPoses, 0.01f, 5, 2.0f, 16, keypoints,
                                               keypointScores, poseScores);
        benchmark::DoNotOptimize(poses);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) decode();
    bench::reportAllocations(state, 1, decode);
    state.counters["roots"] = grid.roots;
    state.counters["poses"] = poses;
}
BENCHMARK(BM_DecodeAllPoses)
    ->ArgsProduct({{1, 3, 6}, {0, 1}})
    ->ArgNames({"people", "noise"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
