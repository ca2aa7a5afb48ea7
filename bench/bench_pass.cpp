// The program's analysis pass outside the models, stage by stage and whole, on pre-generated frames and
// model outputs. What the host services do themselves (inference, taking frames, recording events,
// storing overlay pictures) is never timed: each stage is called the way the pass calls it, and the
// models' answers come from memory.
//
// This program links the program's own code and with it the program's globals, among them its web
// server, which opens the program's fixed socket path while the globals are built.
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "PassStages.h"

#include "App.h"
#include "AppMotion.h"
#include "DetectionFilter.h"
#include "ObjectDetectorOutputs.h"
#include "SkeletonRepair.h"
#include "Timer.h"
#include "VideoStreamMapper.h"
#include "FastCGI.h"
#include "InstanceLock.h"
#include "appMain.h"
#include "host/axevent_host.h"

// The web server gets an unbound socket that no client can reach in place of the program's socket path,
// which stays with whoever serves it on this machine.
int Velmor::openListeningSocket(const std::string&, int, std::string&) {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
// Nor is the program's one-instance lock theirs to take.
Velmor::InstanceLock Velmor::lockInstance(const std::string&, std::string&) { return Velmor::InstanceLock::Taken; }

using namespace bench;
using Velmor::FRectangle;
using Velmor::ObjectDetection;
using Velmor::PoseDetection;

namespace {

// ---- Model answers ---------------------------------------------------------------------------------------

constexpr int kDetectorSlots = 100;
constexpr float kDetectorThreshold = 0.5f;  // the detector's default
// People drift by a pixel or two from pass to pass, so the tracker has real matching to do.
constexpr std::array<int, 4> kDrift = {0, 1, 2, 1};

// The object detector's four outputs for people side by side (each found twice, the weaker box
// overlapping), then a tail of weak slots below the threshold, as the model fills them.
struct DetectorTensors {
    std::vector<float> locations = std::vector<float>(kDetectorSlots * 4);
    std::vector<float> classes = std::vector<float>(kDetectorSlots);
    std::vector<float> scores = std::vector<float>(kDetectorSlots);
    float count = 0.0f;

    DetectorTensors(int people, int drift) {
        const float scaleX = static_cast<float>(kAnalysisStream.width - 1);
        const float scaleY = static_cast<float>(kAnalysisStream.height - 1);
        int slot = 0;
        auto put = [&](const FRectangle& box, float score) {
            float* location = &locations[static_cast<size_t>(slot) * 4];
            location[0] = (box.y + 0.5f) / scaleY;
            location[1] = (box.x + 0.5f) / scaleX;
            location[2] = (box.y + box.height + 0.5f) / scaleY;
            location[3] = (box.x + box.width + 0.5f) / scaleX;
            scores[static_cast<size_t>(slot)] = score;
            ++slot;
        };
        for (ObjectDetection d : detectorOutput(people)) {
            d.boundingBox.x += static_cast<float>(drift);
            put(d.boundingBox, d.confidence);
        }
        for (int i = 0; i < 10; ++i) put(FRectangle(40.0f * static_cast<float>(i), 20.0f, 30.0f, 60.0f), 0.2f);
        count = static_cast<float>(slot);
    }

    Velmor::ObjectDetectorOutputs outputs() const {
        return {locations.data(), classes.data(), scores.data(), count};
    }
};

// What the object detector does after its model: boxes from the outputs, overlaps suppressed, the
// confident ones kept.
struct DetectionDecoder {
    Velmor::NMSDetectionFilter<ObjectDetection> suppression;

    std::vector<ObjectDetection> decode(const DetectorTensors& tensors) {
        std::vector<ObjectDetection> boxes =
            Velmor::decodeObjectDetections(tensors.outputs(), kDetectorSlots, kDetectorThreshold, kAnalysisStream);
        suppression.filter(boxes);
        std::vector<ObjectDetection> kept;
        for (const ObjectDetection& box : boxes)
            if (box.confidence > kDetectorThreshold) kept.push_back(box);
        return kept;
    }
};

// The recogniser's answer for a standing person, one value per action class.
constexpr float kRecognizerOutput[8] = {0.02f, 0.03f, 0.05f, 0.70f, 0.10f, 0.05f, 0.03f, 0.02f};
constexpr int kVolumeKeypoints = 12;
constexpr int kVolumeSlices = 15;

// ---- The overlay ---------------------------------------------------------------------------------------

// The program's overlay manager with the pass's hand-over and the detail switches opened; a render goes
// through the service's render callback onto a cairo image of the analysis stream's size.
class BenchOverlay : public Kinetra::OverlayManager {
public:
    using Kinetra::OverlayManager::setFindings;

    void showDetails(bool on) { m_boxesInUI = m_skeletonsInUI = m_probsInUI = on; }

    void render(cairo_t* context) {
        axoverlay_stream_data stream{static_cast<gint>(kAnalysisStream.width), static_cast<gint>(kAnalysisStream.height), 0};
        cairo_save(context);
        renderCallback(context, m_OverlayID, &stream, AXOVERLAY_TOP_LEFT, 0.0f, 0.0f, stream.width, stream.height, this);
        cairo_restore(context);
    }
};

BenchOverlay& overlay() { return static_cast<BenchOverlay&>(*g_pAppOverlayManager); }

struct OverlaySurface {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kAnalysisStream.width),
                                                          static_cast<int>(kAnalysisStream.height));
    cairo_t* context = cairo_create(surface);
    OverlaySurface() = default;
    OverlaySurface(const OverlaySurface&) = delete;
    OverlaySurface& operator=(const OverlaySurface&) = delete;
    ~OverlaySurface() {
        cairo_destroy(context);
        cairo_surface_destroy(surface);
    }
};

// ---- The pass --------------------------------------------------------------------------------------------

// runAnalysisPipeline with the models' answers taken from memory, split into its stages. It keeps its own
// tracker and findings (the program's classes), so that every benchmark starts from no one tracked.
struct AnalysisPass {
    explicit AnalysisPass(int people) {
        for (int drift : kDrift) tensors.emplace_back(people, drift);
    }

    // Frames, object detection and each person's pose: the pass's detection list.
    void detect() {
        analysis.loadFrame();
        highQuality.loadFrame();
        const DetectorTensors& answer = tensors[static_cast<size_t>(phase)];
        phase = (phase + 1) % static_cast<int>(tensors.size());
        // The detector copies the analysis frame into its model's input.
        std::memcpy(detectorInput.data(), analysis.getPointerToPixel(Velmor::IPoint(0, 0)), detectorInput.size());
        const std::vector<ObjectDetection> objectDetections = g_fallenPeopleEntropyFilter.filter(decoder.decode(answer));

        detections.clear();
        for (const ObjectDetection& objectDetection : objectDetections) {
            Kinetra::Detection d;
            d.fallenPeopleDetection = objectDetection;
            if (objectDetection.classID == 0) {
                PoseDetection pose;
                if (findPose(objectDetection, pose) && !g_poseEntropyFilter.shouldBeRemoved(pose)) {
                    d.hasPose = true;
                    d.poseDetection = std::move(pose);
                }
                UpdateObservations(d, 0.1f);
            }
            detections.push_back(std::move(d));
        }
    }

    void track() { findings.add(tracker.track(detections)); }

    // Recognition, alerts and events for every tracked person.
    void recognise() {
        const Velmor::ArmsAction& armsAction = g_ActionManager.getArmsAction();
        const bool ignoreLeftArm = armsAction.leftArm == Velmor::ArmPosition::Ignore;
        const bool ignoreRightArm = armsAction.rightArm == Velmor::ArmPosition::Ignore;
        g_EventManager.resetAlertStatus();
        overlayFindings.clear();
        for (Kinetra::FindingsHistory& history : findings) {
            Kinetra::Finding& finding = history.getLatestFinding();
            finding.timeStamp = Velmor::now();
            finding.updateWorldLocation();
            if (finding.detect.fallenPeopleDetection.classID == 1) {
                history.setActionProbs(fixedActionProbs(Velmor::Kinetra::LyingDown));
            } else {
                Velmor::FPointVolume volume(kVolumeKeypoints, kVolumeSlices);
                const bool usable = getPointVolume(history, volume);
                updateAverageHandsAgitation(history);
                updateAverageFeetAgitation(history);
                updateVelocity(history);
                if (usable) {
                    history.setActionProbs(recogniserAnswer(volume, finding));
                } else {
                    history.setActionProbs(fixedActionProbs(Velmor::Kinetra::Standing));
                }
            }
            overlayFindings.push_back(finding);
            raiseAlerts(history);
            history.updateActionRecords();
            history.updateArmPositionRecords(ignoreLeftArm, ignoreRightArm);
        }
        g_EventManager.sendEvents();
    }

    // The hand-over to the overlay and one render of the analysis stream.
    void drawOverlay() {
        overlay().setFindings(overlayFindings);
        overlay().render(surface.context);
    }

    void run() {
        Velmor::Timer timer("runAnalysisPipeline g_AnalysisIndex=" + std::to_string(g_AnalysisIndex));
        detect();
        timer.tick("Fallen People Detection");
        track();
        timer.tick("Tracking and Findings Management");
        recognise();
        timer.tick("Action Recognition");
        drawOverlay();
        timer.tick("Overlay Drawing");
        ++g_AnalysisIndex;
        benchmark::DoNotOptimize(overlayFindings.data());
        benchmark::ClobberMemory();
    }

    // The person's pose from the high-quality frame, as the pass finds it.
    bool findPose(const ObjectDetection& objectDetection, PoseDetection& result) {
        const FRectangle& box = objectDetection.boundingBox;
        const IRectangle integerBox(static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width),
                                    static_cast<int>(box.height));
        const IRectangle grown = integerBox.getExpandedRectangle(15, kAnalysisStream);
        const IRectangle mapped = mapper.map(grown);
        const IRectangle patch = mapper.getContainingRectangle(grown, kPoseInput);
        if (!patchSource.loadImagePatch(highQuality, mapped, patch)) return false;
        // The pose detector scales the patch into its model's input, then decodes the model's answer.
        patchSource.getFrame(kPoseInput, 0, poseInput.data());
        poses.clear();
        pose.run(patch, poses);
        PoseDetection largest = getLargestDetection(poses);
        Velmor::fixSkeleton(largest);
        result.skeleton = mapper.inverseMap(largest.skeleton);
        result.boundingBox = result.skeleton.getBoundingBox();
        result.confidence = largest.confidence;
        return true;
    }

    // The recogniser's own work around its model (the volume into the model's input, its output read
    // back), then the pass's adjustment.
    Kinetra::ActionProbs recogniserAnswer(const Velmor::FPointVolume& volume, const Kinetra::Finding& finding) {
        std::memcpy(recogniserInput.data(), volume.getData(), recogniserInput.size() * sizeof(float));
        Kinetra::ActionProbs probs(kRecognizerOutput);
        adjustRecognizedActionProbs(probs, finding, findings.size(), g_allowSingleAggressor);
        return probs;
    }

    ConvertingVideoSource analysis{kAnalysisStream};
    ConvertingVideoSource highQuality{kHighQualityStream};
    Velmor::VideoStreamMapper mapper{analysis, highQuality};
    Velmor::ImageBufferFrameSource patchSource{kPoseInput};
    std::vector<DetectorTensors> tensors;
    int phase = 0;
    DetectionDecoder decoder;
    std::vector<uint8_t> detectorInput = std::vector<uint8_t>(static_cast<size_t>(kAnalysisStream.area()) * 3);
    std::vector<uint8_t> poseInput = std::vector<uint8_t>(static_cast<size_t>(kPoseInput.area()) * 3);
    std::vector<float> recogniserInput = std::vector<float>(kVolumeKeypoints * kVolumeSlices * 2);
    PoseModelOutputs poseOutputs;
    PoseStage pose{poseOutputs};
    std::vector<PoseDetection> poses;
    std::vector<Kinetra::Detection> detections;
    Kinetra::FindingsManager findings;
    Kinetra::Tracker tracker{findings};
    std::vector<Kinetra::Finding> overlayFindings;
    OverlaySurface surface;
};

// Enough passes for full histories, settled tracks and grown buffers.
constexpr int kWarmUpPasses = 40;

std::unique_ptr<AnalysisPass> warmPass(int people) {
    auto pass = std::make_unique<AnalysisPass>(people);
    for (int i = 0; i < kWarmUpPasses; ++i) pass->run();
    return pass;
}

// ---- Stages ----------------------------------------------------------------------------------------------

// The object detector's work after its model: outputs to boxes, suppression, threshold.
void BM_DetectionDecoding(benchmark::State& state) {
    const DetectorTensors tensors(static_cast<int>(state.range(0)), 0);
    DetectionDecoder decoder;
    size_t kept = 0;
    auto decode = [&] {
        const std::vector<ObjectDetection> boxes = decoder.decode(tensors);
        kept = boxes.size();
        benchmark::DoNotOptimize(boxes.data());
    };
    for (auto _ : state) decode();
    bench::reportAllocations(state, 10, decode);
    state.counters["boxes"] = static_cast<double>(kept);
}
BENCHMARK(BM_DetectionDecoding)->Arg(10)->ArgName("people")->Unit(benchmark::kMicrosecond);

// Tracking and the findings' histories, everyone already tracked and moving a little.
void BM_TrackingAndFindings(benchmark::State& state) {
    const auto pass = warmPass(static_cast<int>(state.range(0)));
    std::vector<std::vector<Kinetra::Detection>> inputs;
    for (size_t i = 0; i < kDrift.size(); ++i) {
        pass->run();
        inputs.push_back(pass->detections);
    }
    size_t next = 0;
    auto track = [&] {
        pass->findings.add(pass->tracker.track(inputs[next]));
        next = (next + 1) % inputs.size();
    };
    for (auto _ : state) track();
    bench::reportAllocations(state, 8, track);
    state.counters["tracked"] = pass->findings.size();
}
BENCHMARK(BM_TrackingAndFindings)->Arg(1)->Arg(5)->Arg(10)->ArgName("people")->Unit(benchmark::kMicrosecond);

// The recogniser's input of one person with a full history, with the motion measures the pass updates
// beside it.
void BM_RecognitionInput(benchmark::State& state) {
    const auto pass = warmPass(1);
    Kinetra::FindingsHistory& history = *pass->findings.begin();
    bool usable = false;
    auto prepare = [&] {
        Velmor::FPointVolume volume(kVolumeKeypoints, kVolumeSlices);
        usable = getPointVolume(history, volume);
        updateAverageHandsAgitation(history);
        updateAverageFeetAgitation(history);
        updateVelocity(history);
        benchmark::DoNotOptimize(volume.getData());
    };
    for (auto _ : state) prepare();
    bench::reportAllocations(state, 10, prepare);
    state.counters["findings"] = history.size();
    state.counters["usable"] = usable ? 1 : 0;
}
BENCHMARK(BM_RecognitionInput)->Unit(benchmark::kMicrosecond);

// The alert rules and records of every tracked person and the events sent. Steady: no event changes
// state. Toggling: the standing rule is switched on and off between calls, so its event starts and stops
// every call and goes through the host's event service and the program's log line.
void BM_Alerts(benchmark::State& state) {
    const auto pass = warmPass(static_cast<int>(state.range(0)));
    const bool toggle = state.range(1) != 0;
    const Velmor::ActionItem standing = g_ActionManager.getActionItem(Velmor::Kinetra::Standing);
    bool active = true;
    auto alert = [&] {
        if (toggle) {
            active = !active;
            g_ActionManager.addActionItem(Velmor::ActionItem(active, Velmor::Kinetra::Standing, 0));
        }
        g_EventManager.resetAlertStatus();
        for (Kinetra::FindingsHistory& history : pass->findings) {
            raiseAlerts(history);
            history.updateActionRecords();
            history.updateArmPositionRecords(false, false);
        }
        g_EventManager.sendEvents();
    };
    for (auto _ : state) alert();
    bench::reportAllocations(state, 10, alert);
    const size_t sentBefore = axeventHostCallCount(AXEVENT_HOST_SEND);
    for (int i = 0; i < 10; ++i) alert();
    state.counters["sent/call"] = static_cast<double>(axeventHostCallCount(AXEVENT_HOST_SEND) - sentBefore) / 10;
    g_ActionManager.addActionItem(standing);
    alert();
}
BENCHMARK(BM_Alerts)
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->ArgNames({"people", "toggle"})
    ->Unit(benchmark::kMicrosecond);

// Ten findings handed to the overlay and drawn once on the analysis stream, with the default settings
// (status line and labels) and with every detail switched on (boxes, skeletons, probabilities).
void BM_OverlayDrawing(benchmark::State& state) {
    const auto pass = warmPass(10);
    const bool details = state.range(0) != 0;
    overlay().showDetails(details);
    auto draw = [&] { pass->drawOverlay(); };
    for (auto _ : state) draw();
    bench::reportAllocations(state, 10, draw);
    overlay().showDetails(false);
    state.counters["findings"] = static_cast<double>(pass->overlayFindings.size());
}
BENCHMARK(BM_OverlayDrawing)->DenseRange(0, 1)->ArgName("details")->Unit(benchmark::kMicrosecond);

// ---- The whole pass --------------------------------------------------------------------------------------

// Everything of runAnalysisPipeline but the models and the host services' own work.
void BM_AnalysisPass(benchmark::State& state) {
    const auto pass = warmPass(static_cast<int>(state.range(0)));
    overlay().showDetails(state.range(1) != 0);
    pass->run();
    auto run = [&] { pass->run(); };
    for (auto _ : state) run();
    bench::reportAllocations(state, 8, run);
    overlay().showDetails(false);
    state.counters["tracked"] = pass->findings.size();
    state.counters["withPose"] = static_cast<double>(
        std::count_if(pass->detections.begin(), pass->detections.end(), [](const auto& d) { return d.hasPose; }));
    state.counters["calibrated"] = g_3D.isCalibrated() ? 1 : 0;
}
BENCHMARK(BM_AnalysisPass)
    ->Args({1, 0})
    ->Args({5, 0})
    ->Args({10, 0})
    ->Args({10, 1})
    ->ArgNames({"people", "details"})
    ->Unit(benchmark::kMillisecond);

// ---- Set-up ----------------------------------------------------------------------------------------------

// The feet of a person standing at (X, Y) metres on the ground, as a camera 3.75 m high, tilted 41
// degrees, focal length 700 px sees them on the analysis stream (Z lifts the point).
Velmor::FPoint projectGround(double X, double Y, double Z = 0.0) {
    const double a = 41.0 * M_PI / 180.0;
    const double vz = Z - 3.75;
    const double down = -std::sin(a) * Y - std::cos(a) * vz;
    const double forward = std::cos(a) * Y - std::sin(a) * vz;
    return Velmor::FPoint(static_cast<float>(700.0 * X / forward + 400.0),
                          static_cast<float>(700.0 * down / forward + 225.0));
}

// The program's state after start-up, as far as the pass reads it: the overlay on the analysis stream,
// a calibrated camera, the standing rule and the arms rule switched on with no delay.
void setUpProgram() {
    g_pAppOverlayManager.reset();  // gives the overlay service up before the bench's overlay takes it
    g_pAppOverlayManager = std::make_unique<BenchOverlay>();
    g_pAppOverlayManager->setApplicationStreamResolution(kAnalysisStream);
    g_fallenPeopleEntropyFilter.setResolution(kAnalysisStream);

    g_3D.setDimensions(static_cast<int>(kAnalysisStream.width), static_cast<int>(kAnalysisStream.height));
    g_3D.beginHomographyProcess();
    for (double X : {-3.0, -1.0, 0.0, 1.0, 3.0, -1.5, 1.5}) {
        const double Y = 3.0 + std::fabs(X);
        g_3D.addCalibrationObservation(Velmor::HeightObservation{projectGround(X, Y, 1.38), projectGround(X, Y)});
    }

    // Eight rules "active class seconds", then the arms rule "active left logical right seconds".
    std::istringstream rules("8\n0 0 1\n0 1 1\n0 2 1\n1 3 0\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n1 0 0 0 0\n");
    g_ActionManager.deserialize(rules);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setUpProgram();
    if (!g_3D.isCalibrated()) {
        std::fprintf(stderr, "bench_pass: the camera did not calibrate\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
