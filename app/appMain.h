// The program's process-wide objects and shell functions.
#pragma once

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "App.h"
#include "CameraManager.h"
#include "Calibrator.h"
#include "HeightCalibrator3DManager.h"
#include "distance_controller.h"
#include "Logger.h"
#include "PoseBase.h"
#include "StreamMapper.h"

extern GMainLoop* gp_Loop;
extern guint g_ThreadID;
extern int g_main_loop_time;
extern const std::string g_app_name;
extern std::atomic<int> g_ExecutionTime;
extern float g_aiThreshold;
extern bool g_allowSingleAggressor;
extern int g_AnalysisIndex;
extern std::recursive_mutex g_settingsMutex;
extern Velmor::CalibrationParams g_CalibrationParams;
extern Velmor::Calibrator g_Calibrator;
extern Velmor::HeightCalibrator3DManager g_3D;
extern Velmor::SysloggingLogger g_Logger;
extern Kinetra::PoseEntropyFilter g_poseEntropyFilter;
extern Kinetra::FallenPersonEntropyFilter g_fallenPeopleEntropyFilter;
extern Kinetra::FindingsManager g_FindingsManager;
extern Kinetra::Tracker g_Tracker;

// The object detector's model file for the camera; throws for a chip that is not supported.
std::string chooseObjectDetectorModel(Velmor::SystemOnChip chip, const std::string& aspectRatio, bool isPortrait);
void init_ai();
// Logs why the start cannot go on (log file, system log, stderr), with the working directory that the
// program's relative paths are taken from.
void reportFailedStart(const std::string& function, const std::string& reason);
bool init_3D();
gboolean thread_function(gpointer data);
void init_signals();
void handle_sigterm(int signum);
// Ends the program as SIGTERM does, through the main loop; main then returns the status. From any thread.
void endWithStatus(int status);
// Set once the main loop exists: SIGTERM then quits the loop instead of ending the process.
extern volatile sig_atomic_t g_loopExists;
void runAnalysisPipeline();
namespace Kinetra {
struct Detection;
}
// Every tenth pass, feeds the height calibrator with the person's shoulder and ankle midpoints (and every
// hundredth pass, once calibrated, its monitoring); key points count when their score exceeds the threshold.
void UpdateObservations(const Kinetra::Detection& detection, float scoreThreshold);
// The pose whose skeleton is largest; ties keep the earlier one, an empty list gives a default pose.
Velmor::PoseDetection getLargestDetection(const std::vector<Velmor::PoseDetection>& poseDetections);
// The first pose whose box centre lies inside the object box.
bool getMatchingPoseDetection(const Velmor::ObjectDetection& objectDetection,
                              const std::vector<Velmor::PoseDetection>& poseDetections, Velmor::PoseDetection& matched);
// One detection per box, in order; a person box gets the first pose centred inside it (a pose may serve
// several boxes).
std::vector<Kinetra::Detection> combineDetections(const std::vector<Velmor::ObjectDetection>& objectDetections,
                                                  const std::vector<Velmor::PoseDetection>& poseDetections);
// Maps every key point of every pose through the mapper and rebuilds skeleton and box.
void remapSkeletons(std::vector<Velmor::PoseDetection>& poseDetections,
                    const std::unique_ptr<Velmor::StreamMapper>& pPoseStreamMapper);
// Eight probabilities: 1 for the action, 0 for the other classes.
Kinetra::ActionProbs fixedActionProbs(Velmor::Kinetra action);
// The pass's corrections of the recogniser's answer: no lone aggressor (unless allowed), no aggression
// without hand agitation, no walking or running without foot agitation, and standing, walking or running
// decided by the person's average speed.
void adjustRecognizedActionProbs(Kinetra::ActionProbs& probs, const Kinetra::Finding& finding, int trackedPeople,
                                 bool allowSingleAggressor);
