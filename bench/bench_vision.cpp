// Per-pass hot paths of the vision pipeline: the camera frame conversions, the pose patch cut around
// each person and scaled into the pose model's input, and the pose decoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

#include "BenchSupport.h"
#include "PassStages.h"
#include "CommonStructs.h"
#include "DetectionFilter.h"
#include "Dequantizer.h"
#include "ImageConverters.h"
#include "ObjectDetection.h"
#include "PoseBase.h"
#include "SkeletonRepair.h"
#include "Points.h"
#include "PosenetDecoder.h"
#include "VideoStreamMapper.h"
#include "VideoStreamSource.h"

using Velmor::IRectangle;
using Velmor::Resolution;

namespace {

using namespace bench;

// ---- NV12 conversions -----------------------------------------------------------------------------------

// Exact-size path: one conversion per camera source and pass, both streams, against bare NV12ToRAW on
// the same frames.
void BM_NV12ToRGBBothStreams(benchmark::State& state) {
    const Resolution sizes[] = {kAnalysisStream, kHighQualityStream};
    std::vector<std::vector<uint8_t>> nv12, rgb;
    for (const Resolution& size : sizes) {
        nv12.push_back(bench::makeNv12Frame(size.width, size.height));
        rgb.emplace_back(static_cast<size_t>(size.width) * size.height * 3);
    }
    auto convert = [&] {
        for (size_t i = 0; i < 2; ++i) convertU8yuvToRGBlibYuv(sizes[i].width, sizes[i].height, nv12[i].data(), rgb[i].data());
        benchmark::ClobberMemory();
    };
    auto anchor = [&] {
        for (size_t i = 0; i < 2; ++i) {
            const int w = static_cast<int>(sizes[i].width), h = static_cast<int>(sizes[i].height);
            libyuv::NV12ToRAW(nv12[i].data(), w, nv12[i].data() + static_cast<size_t>(w) * h, w, rgb[i].data(),
                              w * 3, w, h);
        }
        benchmark::ClobberMemory();
    };
    bench::runAgainstAnchor(state, convert, anchor);
    bench::reportAllocations(state, 2, convert);
}
BENCHMARK(BM_NV12ToRGBBothStreams)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Crop-scale path: any request that is not the stream's own size, against the bare libyuv calls it is
// made of (NV12ToARGB, ARGBScale of the centre window, ARGBToRAW) into buffers allocated once.
void BM_CropScaleNV12ToRGB(benchmark::State& state) {
    const unsigned sw = static_cast<unsigned>(state.range(0)), sh = static_cast<unsigned>(state.range(1));
    const unsigned dw = static_cast<unsigned>(state.range(2)), dh = static_cast<unsigned>(state.range(3));
    const std::vector<uint8_t> nv12 = bench::makeNv12Frame(sw, sh);
    std::vector<uint8_t> rgb(static_cast<size_t>(dw) * dh * 3);
    std::vector<uint8_t> big(static_cast<size_t>(sw) * sh * 4), small(static_cast<size_t>(dw) * dh * 4);
    const float ratio = static_cast<float>(dw) / static_cast<float>(dh);
    float clipW = static_cast<float>(sw);
    float clipH = clipW / ratio;
    if (clipH > static_cast<float>(sh)) {
        clipH = static_cast<float>(sh);
        clipW = clipH * ratio;
    }
    const size_t clipX = (sw - static_cast<unsigned>(clipW)) / 2, clipY = (sh - static_cast<unsigned>(clipH)) / 2;
    auto convert = [&] {
        benchmark::DoNotOptimize(convertCropScaleU8yuvToRGB(nv12.data(), sw, sh, rgb.data(), dw, dh));
        benchmark::ClobberMemory();
    };
    auto anchor = [&] {
        const int w = static_cast<int>(sw), h = static_cast<int>(sh);
        libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + static_cast<size_t>(w) * h, w, big.data(), w * 4, w, h);
        libyuv::ARGBScale(big.data() + (clipY * sw + clipX) * 4, w * 4, static_cast<int>(clipW),
                          static_cast<int>(clipH), small.data(), static_cast<int>(dw) * 4, static_cast<int>(dw),
                          static_cast<int>(dh), libyuv::kFilterBilinear);
        libyuv::ARGBToRAW(small.data(), static_cast<int>(dw) * 4, rgb.data(), static_cast<int>(dw) * 3,
                          static_cast<int>(dw), static_cast<int>(dh));
        benchmark::ClobberMemory();
    };
    convert();  // the kept buffers grow on the first call
    bench::runAgainstAnchor(state, convert, anchor);
    bench::reportAllocations(state, 2, convert);
}
BENCHMARK(BM_CropScaleNV12ToRGB)
    ->Args({1920, 1080, 481, 353})
    ->Args({800, 450, 481, 353})
    ->Args({1920, 1080, 800, 450})
    ->UseManualTime()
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

// One whole pose patch as the pass cuts it (load, then scale into the model's input) against the bare
// floor of that job: blacking a buffer of the patch's size and libyuv's RGBScale of the patch window
// of the frame into the model's input. The buffer has grown to the largest patch, as in a running
// application.
void BM_PosePatchCut(benchmark::State& state) {
    PatchFixture f(static_cast<size_t>(state.range(0)), true);
    if (!f.ok) {
        state.SkipWithError("patch refused");
        return;
    }
    std::vector<uint8_t> modelInput(static_cast<size_t>(kPoseInput.width) * kPoseInput.height * 3);
    std::vector<uint8_t> black(static_cast<size_t>(f.patch.width) * f.patch.height * 3);
    const uint8_t* frame = f.highQuality.getPointerToPixel(Velmor::IPoint(f.patch.x, f.patch.y));
    const int frameStride = static_cast<int>(kHighQualityStream.width) * 3;
    auto cut = [&] {
        benchmark::DoNotOptimize(f.load());
        benchmark::DoNotOptimize(f.patchSource.getFrame(kPoseInput, 0, modelInput.data()));
        benchmark::ClobberMemory();
    };
    auto anchor = [&] {
        std::memset(black.data(), 0, black.size());
        benchmark::ClobberMemory();
        libyuv::RGBScale(frame, frameStride, f.patch.width, f.patch.height, modelInput.data(),
                         static_cast<int>(kPoseInput.width) * 3, static_cast<int>(kPoseInput.width),
                         static_cast<int>(kPoseInput.height), libyuv::kFilterNone);
        benchmark::ClobberMemory();
    };
    bench::runAgainstAnchor(state, cut, anchor);
    bench::reportAllocations(state, 10, cut);
    f.setCounters(state);
}
BENCHMARK(BM_PosePatchCut)->DenseRange(0, 2)->ArgName("person")->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Pose decoder ---------------------------------------------------------------------------------------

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

// ---- Stages after the models and the whole pass ---------------------------------------------------------

// The pass's work outside the models, on pre-generated frames and model outputs: both camera frames
// converted, the detector's boxes suppressed, and for each person the patch cut and scaled into the pose
// model's input, the pose decoded and its skeleton repaired. The program's whole pass, with tracking,
// recognition, alerts and the overlay, is measured by bench_pass.
struct Pass {
    explicit Pass(int people) : detections(detectorOutput(people)) {}

    void run() {
        analysis.loadFrame();
        highQuality.loadFrame();
        std::vector<Velmor::ObjectDetection> boxes = detections;
        suppression.filter(boxes);
        poses.clear();
        for (const Velmor::ObjectDetection& box : boxes) {
            if (!(box.confidence > 0.5f)) continue;
            const IRectangle person(static_cast<int>(box.boundingBox.x), static_cast<int>(box.boundingBox.y),
                                    static_cast<int>(box.boundingBox.width), static_cast<int>(box.boundingBox.height));
            const IRectangle grown = person.getExpandedRectangle(15, kAnalysisStream);
            const IRectangle patch = mapper.getContainingRectangle(grown, kPoseInput);
            if (!patchSource.loadImagePatch(highQuality, mapper.map(grown), patch)) continue;
            patchSource.getFrame(kPoseInput, 0, modelInput.data());
            const size_t before = poses.size();
            pose.run(patch, poses);
            for (size_t p = before; p < poses.size(); ++p) Velmor::fixSkeleton(poses[p]);
        }
        benchmark::DoNotOptimize(poses.data());
        benchmark::ClobberMemory();
    }

    ConvertingVideoSource analysis{kAnalysisStream};
    ConvertingVideoSource highQuality{kHighQualityStream};
    Velmor::VideoStreamMapper mapper{analysis, highQuality};
    Velmor::ImageBufferFrameSource patchSource{kPoseInput};
    Velmor::NMSDetectionFilter<Velmor::ObjectDetection> suppression;
    std::vector<Velmor::ObjectDetection> detections;
    std::vector<uint8_t> modelInput = std::vector<uint8_t>(static_cast<size_t>(kPoseInput.width) * kPoseInput.height * 3);
    PoseModelOutputs outputs;
    PoseStage pose{outputs};
    std::vector<Velmor::PoseDetection> poses;
};

void BM_DetectionSuppression(benchmark::State& state) {
    const std::vector<Velmor::ObjectDetection> detections = detectorOutput(static_cast<int>(state.range(0)));
    Velmor::NMSDetectionFilter<Velmor::ObjectDetection> suppression;
    auto suppress = [&] {
        std::vector<Velmor::ObjectDetection> boxes = detections;
        benchmark::DoNotOptimize(suppression.filter(boxes));
    };
    for (auto _ : state) suppress();
    bench::reportAllocations(state, 10, suppress);
}
BENCHMARK(BM_DetectionSuppression)->Arg(10)->ArgName("people")->Unit(benchmark::kMicrosecond);

void BM_PoseStage(benchmark::State& state) {
    const PoseModelOutputs outputs;
    PoseStage stage{outputs};
    std::vector<Velmor::PoseDetection> poses;
    const IRectangle patch(700, 100, 481, 353);
    auto run = [&] {
        poses.clear();
        stage.run(patch, poses);
        benchmark::DoNotOptimize(poses.data());
    };
    for (auto _ : state) run();
    bench::reportAllocations(state, 10, run);
    state.counters["poses"] = static_cast<double>(poses.size());
}
BENCHMARK(BM_PoseStage)->Unit(benchmark::kMicrosecond);

void BM_SkeletonRepair(benchmark::State& state) {
    Pass pass(10);
    pass.run();
    const std::vector<Velmor::PoseDetection> poses = pass.poses;
    std::vector<Velmor::PoseDetection> work = poses;
    auto repair = [&] {
        for (Velmor::PoseDetection& pose : work) Velmor::fixSkeleton(pose);
        benchmark::DoNotOptimize(work.data());
    };
    for (auto _ : state) repair();
    bench::reportAllocations(state, 10, repair);
    state.counters["poses"] = static_cast<double>(work.size());
}
BENCHMARK(BM_SkeletonRepair)->Unit(benchmark::kMicrosecond);

void BM_WholePass(benchmark::State& state) {
    Pass pass(static_cast<int>(state.range(0)));
    pass.run();  // buffers and scratch storage grow on the first pass
    auto run = [&] { pass.run(); };
    for (auto _ : state) run();
    bench::reportAllocations(state, 5, run);
    state.counters["poses"] = static_cast<double>(pass.poses.size());
}
BENCHMARK(BM_WholePass)->Arg(1)->Arg(5)->Arg(10)->ArgName("people")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
