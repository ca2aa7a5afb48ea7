// The program's process-wide objects and shell functions.
#pragma once

#include <glib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CameraManager.h"
#include "HeightCalibrator3DManager.h"
#include "Logger.h"
#include "PoseBase.h"

extern GMainLoop* gp_Loop;
extern guint g_ThreadID;
extern int g_main_loop_time;
extern const std::string g_app_name;
extern std::atomic<int> g_ExecutionTime;
extern float g_aiThreshold;
extern bool g_allowSingleAggressor;
extern int g_AnalysisIndex;
extern std::recursive_mutex g_settingsMutex;
extern Velmor::HeightCalibrator3DManager g_3D;
extern Velmor::SysloggingLogger g_Logger;

// The object detector's model file for the camera; throws for a chip that is not supported.
std::string chooseObjectDetectorModel(Velmor::SystemOnChip chip, const std::string& aspectRatio, bool isPortrait);
void init_ai();
bool init_3D();
gboolean thread_function(gpointer data);
void init_signals();
void handle_sigterm(int signum);
void runAnalysisPipeline();
namespace Kinetra {
struct Detection;
}
// Every tenth pass, feeds the height calibrator with the person's shoulder and ankle midpoints (and every
// hundredth pass, once calibrated, its monitoring); key points count when their score exceeds the threshold.
void UpdateObservations(const Kinetra::Detection& detection, float scoreThreshold);
// The pose whose skeleton is largest; ties keep the earlier one, an empty list gives a default pose.
Velmor::PoseDetection getLargestDetection(const std::vector<Velmor::PoseDetection>& poseDetections);
