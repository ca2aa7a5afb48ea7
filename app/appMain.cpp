// Start-up, main loop, shut-down and the analysis pass of velmor_kinetra.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "appMain.h"

#include "ActionRecognizer.h"
#include "App.h"
#include "AppMotion.h"
#include "AxisVideoStreamSource.h"
#include "Calibrator.h"
#include "CameraManager.h"
#include "InstanceLock.h"
#include "LarodObjectDetector.h"
#include "LarodPoseDetector.h"
#include "Logger.h"
#include "MemoryUsage.h"
#include "SkeletonRepair.h"
#include "Timer.h"
#include "VideoStreamMapper.h"
#include "VideoStreamSource.h"

using namespace Velmor;

// ---- Plain values -------------------------------------------------------------------------------
GMainLoop* gp_Loop = nullptr;
// Id of the GLib timeout that runs each pass; 0 means none. quitOnSigterm removes the timeout and
// sets the id back to 0.
guint g_ThreadID = 0;
// Milliseconds between passes, given to g_timeout_add in main.
int g_main_loop_time = 200;
const std::string g_app_name = "velmor_kinetra";
// Written by the pass on the main thread, read by the overlay's render callback.
std::atomic<int> g_ExecutionTime{0};
// Copied into the overlay's draw state as the threshold for the action it shows.
float g_aiThreshold = 0.5f;
// When false, a lone tracked person never gets Aggression.
bool g_allowSingleAggressor = false;
// Counts passes from 0. UpdateObservations samples every 10th and every 100th pass, and each
// pass's timer carries the number in its name.
int g_AnalysisIndex = 0;

// Serialises the configuration-held settings between the analysis pass and the web handlers.
std::recursive_mutex g_settingsMutex;

namespace {
// Before the objects below, which open the log and clean localdata/: an instance that does not win leaves
// all of them to the one that does. Winning is the lock and the socket, both taken here; the lock is held
// until the process ends, the socket goes to the web server.
struct OneInstance {
    // Runs during static initialisation. Taken returns; both other outcomes end the process in
    // refuse, which never returns, so the cases need no break.
    OneInstance() {
        std::string problem;
        switch (claimInstance(g_app_name, problem)) {
            case InstanceLock::Taken:
                return;
            case InstanceLock::HeldElsewhere:
                refuse("another instance is running (" + instanceLockPath(g_app_name) + ")");
            case InstanceLock::Failed:
                refuse(problem);
        }
    }
    // No logger exists yet, and none may be made: stderr and the system log only.
    [[noreturn]] static void refuse(const std::string& reason) {
        const std::string text = g_app_name + ": " + reason + "; not started.";
        std::fprintf(stderr, "%s\n", text.c_str());
        openlog(g_app_name.c_str(), LOG_PID | LOG_CONS, LOG_USER);
        syslog(LOG_ERR, "%s", text.c_str());
        closelog();
        // _exit ends the process without running static destructors or atexit handlers, so none of
        // the globals this unit has begun to build are torn down.
        _exit(1);
    }
} g_oneInstance;
}  // namespace

// ---- Long-lived objects, in construction order ----------------------------------------------------
// The program's own calibration parameters, apart from the library's object of the same name.
CalibrationParams g_CalibrationParams;
Distance_Controller g_DistanceController;
Calibrator g_Calibrator;
HeightCalibrator3DManager g_3D;
// The log path is relative to the working directory, so the directory the program starts in
// decides where the log goes.
SysloggingLogger g_Logger(g_app_name, "./localdata/KinetraLog.txt");
Velmor::ActionManager g_ActionManager;
AxisCameraManager g_CameraManager(g_app_name);
std::unique_ptr<LarodObjectDetector> g_pFallenPeopleDetector;
std::unique_ptr<PosenetPoseDetector> g_pValidator;
std::unique_ptr<LarodActionRecognizer<Velmor::Kinetra>> g_pActionRecognizer;
std::unique_ptr<ImageBufferFrameSource> g_pImageBufferFrameSource;
std::unique_ptr<AxisVideoStreamSource> g_videoStreamSource;
std::unique_ptr<AxisVideoStreamSource> g_hqVideoStreamSource;
std::unique_ptr<VideoStreamMapper> g_pVideoStreamMapper;
// Created during static initialisation rather than in init_ai, so it exists before main first uses
// it.
std::unique_ptr<::Kinetra::OverlayManager> g_pAppOverlayManager = std::make_unique<::Kinetra::OverlayManager>();
::Kinetra::PoseEntropyFilter g_poseEntropyFilter;
::Kinetra::FallenPersonEntropyFilter g_fallenPeopleEntropyFilter;
::Kinetra::FastCGIServer g_AppFastCGIServer(g_app_name);
::Kinetra::FindingsManager g_FindingsManager;
::Kinetra::Tracker g_Tracker(g_FindingsManager);
::Kinetra::EventManager g_EventManager;
::Kinetra::ReadOnlyConfig g_readOnlyConfig;
::Kinetra::Config g_AppConfig("./localdata/Kinetra.conf", g_ActionManager);

namespace {
// Built last, so destroyed first: the web thread has stopped before anything its handlers use goes away.
struct WebServerStopper {
    ~WebServerStopper() { g_AppFastCGIServer.stop(); }
} g_webServerStopper;
}  // namespace

void runAnalysisPipeline();

namespace {

// SIGTERM is carried out on the main loop: the handler records the request and writes one byte to this
// pipe; without the pipe, the loop looks at the record every 100 ms.
int g_sigtermPipe[2] = {-1, -1};
// Set by handle_sigterm and endWithStatus; read by the 100 ms poll, which runs only when no pipe
// exists.
volatile sig_atomic_t g_sigtermRequested = 0;
// What main returns once the loop has ended.
volatile sig_atomic_t g_exitStatus = 0;

// The pass timer is removed before the loop quits, so no pass starts after the request; each step
// is skipped when it has already been done.
void quitOnSigterm() {
    if (g_ThreadID != 0) {
        g_source_remove(g_ThreadID);
        g_ThreadID = 0;
    }
    if (gp_Loop != nullptr) g_main_loop_quit(gp_Loop);
}

gboolean onSigtermRequest(gint fd, GIOCondition, gpointer) {
    // The pipe is non-blocking, so reading goes on until it is empty. Several bytes from repeated
    // signals therefore cause one quit, and the watch stays for the loop's lifetime.
    char drained[16];
    while (read(fd, drained, sizeof(drained)) > 0) {
    }
    quitOnSigterm();
    return G_SOURCE_CONTINUE;
}

// Fallback poll, registered only when the pipe could not be made.
gboolean checkSigtermRequest(gpointer) {
    if (g_sigtermRequested) quitOnSigterm();
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Set by main right after the loop is created; until then SIGTERM ends the process at once.
volatile sig_atomic_t g_loopExists = 0;

void handle_sigterm(int signum) {
    if (signum != SIGTERM) return;
    // Before a loop exists there is no loop to quit, so the handler exits at once with status 1
    // and skips every destructor.
    if (!g_loopExists) _exit(1);
    // write may change errno, so errno is saved and restored for the interrupted code; the handler
    // makes only async-signal-safe calls.
    const int savedErrno = errno;
    g_sigtermRequested = 1;
    if (g_sigtermPipe[1] >= 0) {
        const char request = 1;
        // A full pipe makes this write fail without blocking, and nothing is lost, since the
        // unread bytes already wake the loop.
        const ssize_t ignored = write(g_sigtermPipe[1], &request, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

// Ends the program from ordinary code by the SIGTERM path, with status as main's return value. It
// only records the request and signals it, so the loop quits on its next turn.
void endWithStatus(int status) {
    g_exitStatus = status;
    g_sigtermRequested = 1;
    if (g_sigtermPipe[1] >= 0) {
        const char request = 1;
        const ssize_t ignored = write(g_sigtermPipe[1], &request, 1);
        (void)ignored;
    }
}

void init_signals() {
    // SIGPIPE is ignored, so writing to a closed socket or pipe returns an error instead of
    // killing the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaddset(&ignore.sa_mask, SIGPIPE);
    ignore.sa_flags = 0;
    sigaction(SIGPIPE, &ignore, nullptr);

    // The pipe and its watch are made only once, even if init_signals runs again; the SIGTERM
    // handler is installed on every call.
    static bool watched = false;
    if (!watched) {
        watched = true;
        // Non-blocking, so the handler's write and the drain loop never wait; close-on-exec keeps
        // the pipe out of child processes. The watch sits on the default context, which the loop
        // that main creates later runs.
        if (pipe2(g_sigtermPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_unix_fd_add(g_sigtermPipe[0], G_IO_IN, onSigtermRequest, nullptr);
        } else {
            g_sigtermPipe[0] = g_sigtermPipe[1] = -1;
            g_Logger.error(std::string(__func__) + ": Failed to create the SIGTERM pipe: " + std::strerror(errno) +
                           "; SIGTERM is looked for every 100 ms");
            g_timeout_add(100, checkSigtermRequest, nullptr);
        }
    }
    // Installed only once the pipe exists or the poll has been registered.
    struct sigaction term {};
    term.sa_handler = handle_sigterm;
    sigemptyset(&term.sa_mask);
    term.sa_flags = 0;
    sigaction(SIGTERM, &term, nullptr);
}

namespace {

std::string summaryLine(const std::string& label, const std::string& value) {
    std::string padded = label;
    // Pads labels to 40 characters so the log lines align; a longer label would be cut to 40.
    padded.resize(40, ' ');
    return padded + ": " + value;
}

}  // namespace

std::string chooseObjectDetectorModel(SystemOnChip chip, const std::string& aspectRatio, bool isPortrait) {
    std::string suffix;
    // Example: ARTPEC_7 with a 4:3 portrait sensor gives "detect_600_800_tpu.tflite", and ARTPEC_8
    // with a 16:9 landscape sensor gives "detect_800_450.tflite"; any other chip throws.
    if (chip == SystemOnChip::ARTPEC_7) {
        suffix = "_tpu";
    } else if (chip != SystemOnChip::ARTPEC_8 && chip != SystemOnChip::ARTPEC_9) {
        g_Logger.error("init_ai: Camera SOC not supported.");
        throw std::runtime_error("Camera SOC not supported.");
    }
    std::string size;
    if (aspectRatio == "16:9") {
        size = isPortrait ? "450_800" : "800_450";
    } else if (aspectRatio == "4:3") {
        size = isPortrait ? "600_800" : "800_600";
    } else if (aspectRatio == "1:1") {
        size = "720_720";
    } else {
        // An unknown aspect ratio is logged and falls back to the 16:9 sizes rather than failing.
        g_Logger.error("init_ai: Camera Aspect Ratio not supported. Assuming 16:9.");
        size = isPortrait ? "450_800" : "800_450";
    }
    return "detect_" + size + suffix + ".tflite";
}

void init_ai() {
    const AxisCameraInfo info = g_CameraManager.getCameraInfo();
    const std::string actionModel = "pose_action.tflite";
    const std::string objectModel = chooseObjectDetectorModel(info.systemOnChip, info.sensorAspectRatio, info.isPortrait);
    const std::string poseModel = "posenet_mobilenet_v1_075_353_481_quant.tflite";

    // The detectors come first, because the analysis stream takes the object detector's input size
    // and the patch buffer takes the pose model's.
    g_pFallenPeopleDetector = std::make_unique<LarodObjectDetector>(objectModel);
    g_pFallenPeopleDetector->initialize();
    g_pActionRecognizer = std::make_unique<LarodActionRecognizer<Velmor::Kinetra>>(actionModel);
    g_pActionRecognizer->initialize();
    const std::string poseDevice = info.systemOnChip == SystemOnChip::ARTPEC_7 ? "cpu-tflite" : "";
    g_pValidator = std::make_unique<PosenetPoseDetector>(poseModel, poseDevice);
    g_pValidator->initialize();

    g_videoStreamSource = std::make_unique<AxisVideoStreamSource>(g_pFallenPeopleDetector->getInputResolution());
    const Resolution streamResolution = g_videoStreamSource->getResolution();
    g_fallenPeopleEntropyFilter.setResolution(streamResolution);
    g_pAppOverlayManager->setApplicationStreamResolution(streamResolution);
    const Resolution hqResolution = getHighestCompatibleResolution(streamResolution);
    if (hqResolution.width == 0 || hqResolution.height == 0) {
        // No camera size shares the analysis stream's aspect: there is nothing to cut pose patches from.
        const std::string text = "No high-quality stream size matches the analysis stream " + streamResolution.toString();
        g_Logger.error(std::string(__func__) + ": " + text);
        throw std::runtime_error(text);
    }
    g_hqVideoStreamSource = std::make_unique<AxisVideoStreamSource>(hqResolution);
    // Built only after both streams exist; findPose uses it to map boxes into high-quality pixels
    // and to map skeletons back.
    g_pVideoStreamMapper = std::make_unique<VideoStreamMapper>(*g_videoStreamSource, *g_hqVideoStreamSource);
    g_pImageBufferFrameSource = std::make_unique<ImageBufferFrameSource>(g_pValidator->getInputResolution());

    // Logs one aligned line each for the camera, model and stream details.
    const std::string fn = std::string(__func__) + ": ";
    g_Logger.info(fn + summaryLine("Camera Product Name", info.productName));
    g_Logger.info(fn + summaryLine("Camera Serial Number", info.serialNumber));
    g_Logger.info(fn + summaryLine("Camera SOC", toString(info.systemOnChip)));
    g_Logger.info(fn + summaryLine("Camera Firmware", info.firmwareVersion));
    g_Logger.info(fn + summaryLine("Camera Architecture", info.architecture));
    g_Logger.info(fn + summaryLine("Camera Sensor Aspect Ratio", info.sensorAspectRatio));
    g_Logger.info(fn + summaryLine("Camera Rotation", std::to_string(info.rotation)));
    g_Logger.info(fn + summaryLine("Fallen People Model File Name", objectModel));
    g_Logger.info(fn + summaryLine("Validator Model File Name", poseModel));
    g_Logger.info(fn + summaryLine("Action Model File Name", actionModel));
    g_Logger.info(fn + summaryLine("Fallen People Model Resolution (WxH)", g_pFallenPeopleDetector->getInputResolution().toString()));
    g_Logger.info(fn + summaryLine("Pose Model Resolution (WxH)", g_pValidator->getInputResolution().toString()));
    g_Logger.info(fn + summaryLine("Video Stream Source Resolution (WxH)", streamResolution.toString()));
    g_Logger.info(fn + summaryLine("HQ Video Stream Source Resolution (WxH)", hqResolution.toString()));
}

bool init_3D() {
    // Returns true once the homography process has begun, using the size of the analysis stream
    // that init_ai has made.
    const Resolution resolution = g_videoStreamSource ? g_videoStreamSource->getResolution() : Resolution();
    g_3D.setDimensions(static_cast<int>(resolution.width), static_cast<int>(resolution.height));
    g_3D.beginHomographyProcess();
    return true;
}

void UpdateObservations(const ::Kinetra::Detection& detection, float scoreThreshold) {
    // Only every 10th pass contributes, e.g. passes 0, 10 and 20, and only when both ankles and
    // both shoulders reach scoreThreshold.
    if (g_AnalysisIndex % 10 != 0) return;
    using Part = BodypixBodyPart;
    const Skeleton<Part>& skeleton = detection.poseDetection.skeleton;
    Skeleton<Part>::Keypoint leftAnkle, rightAnkle, leftShoulder, rightShoulder;
    if (!skeleton.getKeypoint(Part::LeftAnkle, scoreThreshold, leftAnkle) ||
        !skeleton.getKeypoint(Part::RightAnkle, scoreThreshold, rightAnkle) ||
        !skeleton.getKeypoint(Part::LeftShoulder, scoreThreshold, leftShoulder) ||
        !skeleton.getKeypoint(Part::RightShoulder, scoreThreshold, rightShoulder)) {
        return;
    }
    HeightObservation observation;
    // Example: ankles at (100, 400) and (120, 404) give bottom (110, 402); top is the shoulders'
    // midpoint, found the same way.
    observation.bottom = FPoint(static_cast<float>(leftAnkle.point.x + rightAnkle.point.x) / 2.0f,
                                static_cast<float>(leftAnkle.point.y + rightAnkle.point.y) / 2.0f);
    observation.top = FPoint(static_cast<float>(leftShoulder.point.x + rightShoulder.point.x) / 2.0f,
                             static_cast<float>(leftShoulder.point.y + rightShoulder.point.y) / 2.0f);
    g_3D.addCalibrationObservation(observation);
    // Every 100th pass, once calibrated, the same observation also goes to monitoring: pass 200
    // feeds both, pass 30 only calibration.
    if (g_AnalysisIndex % 100 == 0 && g_3D.isCalibrated()) g_3D.addMonitoringObservation(observation);
}

gboolean thread_function(gpointer) {
    // Wall-clock time of the whole pass, which the overlay shows as the AI time; returning TRUE
    // keeps the timeout for the next pass.
    const auto start = std::chrono::system_clock::now();
    runAnalysisPipeline();
    const auto end = std::chrono::system_clock::now();
    g_ExecutionTime = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    return TRUE;
}

PoseDetection getLargestDetection(const std::vector<PoseDetection>& poseDetections) {
    if (poseDetections.empty()) return PoseDetection();
    // Picks the skeleton with the strictly largest size. A tie keeps the earlier skeleton, and if
    // no size exceeds 0 the first pose is returned.
    size_t chosen = 0;
    float largest = 0.0f;
    for (size_t i = 0; i < poseDetections.size(); ++i) {
        const float size = poseDetections[i].skeleton.getSkeletonSize();
        if (size > largest) {
            largest = size;
            chosen = i;
        }
    }
    return poseDetections[chosen];
}

namespace {

// The pose of one person box: the grown box is cut from the high-quality frame, run through the pose
// model, and the largest repaired skeleton is mapped back into analysis-stream pixels.
bool findPose(const ObjectDetection& objectDetection, PoseDetection& result) {
    const FRectangle& box = objectDetection.boundingBox;
    // The box is truncated to integers, grown by 15 within the analysis frame and mapped into
    // high-quality pixels; patch is the containing rectangle for the pose model's input size.
    const IRectangle integerBox(static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(box.width),
                                static_cast<int>(box.height));
    const IRectangle grown = integerBox.getExpandedRectangle(15, g_videoStreamSource->getResolution());
    const IRectangle mapped = g_pVideoStreamMapper->map(grown);
    const IRectangle patch = g_pVideoStreamMapper->getContainingRectangle(grown, g_pValidator->getInputResolution());
    // A refused patch would leave the previous person's pixels in the buffer: no pose then.
    if (!g_pImageBufferFrameSource->loadImagePatch(*g_hqVideoStreamSource, mapped, patch)) return false;

    // An empty result becomes a default PoseDetection and the function still returns true, leaving
    // the pass's pose entropy filter to judge it.
    PoseDetection largest = getLargestDetection(g_pValidator->detect(*g_pImageBufferFrameSource, patch));
    // The skeleton is repaired in high-quality pixels, before inverseMap brings it back to the
    // analysis stream.
    fixSkeleton(largest);
    result.skeleton = g_pVideoStreamMapper->inverseMap(largest.skeleton);
    result.boundingBox = result.skeleton.getBoundingBox();
    result.confidence = largest.confidence;
    return true;
}

}  // namespace

void runAnalysisPipeline() {
    // The settings lock is held for the whole pass, so web handlers change no setting in mid-pass;
    // because the mutex is recursive, code called from here may take it again.
    std::lock_guard<std::recursive_mutex> settingsLock(g_settingsMutex);
    Timer timer("runAnalysisPipeline g_AnalysisIndex=" + std::to_string(g_AnalysisIndex));

    g_videoStreamSource->setIsDirty(true);
    g_hqVideoStreamSource->setIsDirty(true);
    g_videoStreamSource->loadFrameFromCamera();
    g_hqVideoStreamSource->loadFrameFromCamera();
    g_videoStreamSource->setIsDirty(false);
    g_hqVideoStreamSource->setIsDirty(false);

    // Boxes too small or too large for the scene are dropped before any pose work.
    const std::vector<ObjectDetection> objectDetections =
        g_fallenPeopleEntropyFilter.filter(g_pFallenPeopleDetector->detect(*g_videoStreamSource));
    timer.tick("Fallen People Detection");

    std::vector<::Kinetra::Detection> detections;
    for (const ObjectDetection& objectDetection : objectDetections) {
        ::Kinetra::Detection d;
        d.fallenPeopleDetection = objectDetection;
        if (objectDetection.classID == 0) {
            PoseDetection pose;
            // A pose is kept only when one is found and it passes the completeness test; otherwise
            // hasPose stays unset, and the person is still tracked.
            if (findPose(objectDetection, pose) && !g_poseEntropyFilter.shouldBeRemoved(pose)) {
                d.hasPose = true;
                d.poseDetection = std::move(pose);
            }
            // Called for every class 0 box, even when no pose was kept.
            UpdateObservations(d, 0.1f);
        }
        detections.push_back(std::move(d));
    }

    // Tracking gives each detection a person id and appends its finding to that person's history;
    // a person the tracker drops loses the history through Tracker::unregisterTrackedObject.
    g_FindingsManager.add(g_Tracker.track(detections));
    timer.tick("Tracking and Findings Management");

    int nKeypointsPerSlice = 0;
    int nSlices = 0;
    // The volume's shape comes from the recogniser, so the pass follows the model's input.
    g_pActionRecognizer->getInputVolumeSize(nKeypointsPerSlice, nSlices);
    // Arms that the arms rule ignores keep their recorded position.
    const Velmor::ArmsAction& armsAction = g_ActionManager.getArmsAction();
    const bool ignoreLeftArm = armsAction.leftArm == Velmor::ArmPosition::Ignore;
    const bool ignoreRightArm = armsAction.rightArm == Velmor::ArmPosition::Ignore;
    // Alert status is reset before any history raises alerts in this pass.
    g_EventManager.resetAlertStatus();
    std::vector<::Kinetra::Finding> overlayFindings;

    for (::Kinetra::FindingsHistory& history : g_FindingsManager) {
        ::Kinetra::Finding& finding = history.getLatestFinding();
        // The timestamp and world location are set first because updateVelocity reads both from
        // this finding.
        finding.timeStamp = now();
        finding.updateWorldLocation();
        // Class 1 boxes skip the volume, agitation and speed, so those fields keep their defaults
        // in this finding.
        if (finding.detect.fallenPeopleDetection.classID == 1) {
            // Lying down is the detector's own verdict.
            history.setActionProbs(fixedActionProbs(Velmor::Kinetra::LyingDown));
        } else {
            FPointVolume volume(nKeypointsPerSlice, nSlices);
            // Agitation and speed are updated before adjustRecognizedActionProbs reads them; with
            // no usable volume the person is taken as Standing.
            const bool usable = getPointVolume(history, volume);
            updateAverageHandsAgitation(history);
            updateAverageFeetAgitation(history);
            updateVelocity(history);
            if (usable) {
                ::Kinetra::ActionProbs probs = g_pActionRecognizer->detect(volume);
                // The number of tracked histories serves as the number of people for the
                // single-aggressor rule.
                adjustRecognizedActionProbs(probs, finding, g_FindingsManager.size(), g_allowSingleAggressor);
                history.setActionProbs(probs);
            } else {
                history.setActionProbs(fixedActionProbs(Velmor::Kinetra::Standing));
            }
        }
        // The overlay gets a copy that already holds this pass's probabilities, so drawing never
        // reads the live histories.
        overlayFindings.push_back(finding);
        // The alert rules read the records before this pass updates them.
        raiseAlerts(history);
        history.updateActionRecords();
        history.updateArmPositionRecords(ignoreLeftArm, ignoreRightArm);
    }

    // Events go out once, after every history has raised its alerts.
    g_EventManager.sendEvents();
    timer.tick("Action Recognition");
    g_pAppOverlayManager->drawOverlay(overlayFindings);
    timer.tick("Overlay Drawing");
    // Incremented last, so the first pass runs with index 0 and feeds the 3D observations.
    ++g_AnalysisIndex;
}

void reportFailedStart(const std::string& function, const std::string& reason) {
    char folder[PATH_MAX];
    const std::string workingDirectory =
        getcwd(folder, sizeof(folder)) != nullptr ? std::string(folder) : std::string("unknown: ") + std::strerror(errno);
    const std::string text = reason + " (working directory " + workingDirectory + "); not started.";
    g_Logger.error(function + ": " + text);
    std::fprintf(stderr, "%s: %s\n", g_app_name.c_str(), text.c_str());
}

#ifndef KINETRA_NO_MAIN
int main() {
    // The system log is opened before anything else and closed on every return path of main.
    openlog(g_app_name.c_str(), LOG_PID | LOG_CONS, LOG_USER);
    logMemoryUsage("Starting VELMOR Halden Test App", g_Logger);
    useLogger(g_Logger);
    g_Logger.info(std::string(__func__) + ":  **** Starting VELMOR Kinetra");
    // A start that cannot go on ends with status 1, not an abort, so a supervisor tells it from a crash.
    try {
        init_ai();
        // Reading a configuration sets the thresholds of the detectors init_ai has built.
        g_AppConfig.initialize();
        g_Logger.info(std::string(__func__) + ": Config initialized");
        g_pAppOverlayManager->initialize();
        // Signals are set up after configuration and before the loop exists; until g_loopExists is
        // set, SIGTERM ends the process with status 1.
        init_signals();
        if (!init_3D()) {
            g_Logger.error(std::string(__func__) + ": Failed init_3D");
            std::fprintf(stderr, "%s: Failed init_3D; not started.\n", g_app_name.c_str());
            closelog();
            return 1;
        }
    } catch (const std::exception& e) {
        reportFailedStart(__func__, e.what());
        closelog();
        return 1;
    } catch (...) {
        reportFailedStart(__func__, "Start-up failed with an unknown exception");
        closelog();
        return 1;
    }
    // A null context means the default one, where the SIGTERM pipe watch and the pass timeout are
    // attached.
    gp_Loop = g_main_loop_new(nullptr, FALSE);
    g_loopExists = 1;
    g_Logger.info(std::string(__func__) + ": Starting FastCGI Server in main");
    // The web server starts only after start-up has succeeded.
    g_AppFastCGIServer.start();
    g_Logger.info(std::string(__func__) + ": FastCGI Server started in main");
    // Passes run on the main loop every g_main_loop_time ms; g_main_loop_run returns once
    // quitOnSigterm has quit the loop.
    g_ThreadID = g_timeout_add(static_cast<guint>(g_main_loop_time), thread_function, nullptr);
    g_main_loop_run(gp_Loop);
    logMemoryUsage("Ending VELMOR Halden Test App", g_Logger);
    closelog();
    // 0 unless endWithStatus has set another status.
    return g_exitStatus;
}
#endif
