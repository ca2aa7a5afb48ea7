/*
 * Tests the program's process shell. Some tests fork a child that sets up signals, and others run
 * the whole program under ProgramRun, stop it with SIGTERM and check its log record by record. The
 * rest cover how the detector model is chosen by chip, aspect ratio and orientation, start-up
 * refusals that must exit with status 1 and give the reason on stderr and in the log, and
 * getLargestDetection. Fixtures derived from ScratchWorkingDirTest give each test its own working
 * directory, so the log that logText reads holds only that test's records. Each forking test first
 * checks that the process has one thread, because the child goes on to run program code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <thread>

#include "InstanceLock.h"
#include "ChildProcess.h"
#include "ProgramRun.h"
#include "ScratchWorkingDir.h"
#include "appMain.h"

namespace {

// "YYYY-MM-DD HH:MM:SS|velmor_kinetra|level|message"
bool isRecord(const std::string& line) {
    // Each 'd' stands for one digit and every other character must match exactly, so these 20
    // characters cover the timestamp and the bar that ends it.
    const std::string shape = "dddd-dd-dd dd:dd:dd|";
    // A line shorter than the pattern is refused before any character is indexed.
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast to unsigned char is needed because std::isdigit is undefined for negative char
        // values other than EOF.
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        // The pattern character picks the test: at a 'd' the line must hold a digit, and anywhere
        // else it must hold that same character.
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    // After the 20-character prefix come the application name and one of these three levels, each
    // closed by a bar. compare clamps the length to what is left of the line, so a cut-off line
    // simply fails to match and the function returns false.
    for (const char* level : {"info", "warning", "error"}) {
        const std::string fields = std::string("velmor_kinetra|") + level + "|";
        if (line.compare(shape.size(), fields.size(), fields) == 0) return true;
    }
    return false;
}

// A plain substring search over every line: it returns true at the first hit and false for an
// empty vector.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The child installs the program's handlers and raises SIGTERM while no main loop exists. The
// handler must then exit with status 1, and _exit(7) is reached only if raise returned and let the
// child go on.
TEST(Shell, SigtermBeforeTheMainLoopExistsExitsWithStatusOne) {
    // fork copies only the calling thread, so a child forked from a threaded process could find
    // locks held by threads that do not exist in it.
    ASSERT_EQ(threadCount(), 1) << "the child would run the program's code in a copy of a threaded process";
    const pid_t pid = fork();
    if (pid == 0) {
        init_signals();
        raise(SIGTERM);
        _exit(7);
    }
    int status = 0;
    // WIFEXITED rules out death by the signal's default action, so the handler itself must have
    // ended the process through exit.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Runs the packaged program until several detector jobs have been recorded, stops it with SIGTERM,
// and checks that every log record has the standard shape, with STARTING first and STOPPING last.
TEST(Shell, RunsFromItsPackageFolderAndStopsCleanlyOnSigterm) {
    ProgramRun run;
    run.start();
    // Passes come every 200 ms once the program has started, which takes a while under the sanitizers.
    ASSERT_TRUE(run.waitForJobs("detect_800_450.tflite", 3));
    const int status = run.signalAndWait(SIGTERM);
    // signalAndWait gives -1 when the program did not end after the signal.
    ASSERT_NE(status, -1) << "the program did not stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto lines = run.logLines();
    // At least three records: the STARTING and STOPPING records and something logged in between.
    ASSERT_GE(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_TRUE(isRecord(line)) << line;
    // substr(20) drops the timestamp and its bar, leaving name|level|message. Nothing may be
    // logged before STARTING or after STOPPING.
    EXPECT_EQ(lines.front().substr(20), "velmor_kinetra|warning|STARTING velmor_kinetra");
    EXPECT_EQ(lines.back().substr(20), "velmor_kinetra|warning|STOPPING velmor_kinetra");
    EXPECT_TRUE(contains(lines, "|info|main:  **** Starting VELMOR Kinetra"));
    EXPECT_TRUE(contains(lines, "|info|logMemoryUsage: Starting VELMOR Halden Test App - Total memory: "));
    EXPECT_TRUE(contains(lines, "|info|logMemoryUsage: Ending VELMOR Halden Test App - Total memory: "));
}

}  // namespace

namespace {

using Velmor::SystemOnChip;

// Reads the whole file as text. A missing file yields an empty string, because the failed stream's
// iterator already equals the end iterator.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Counts matches that do not overlap: the search resumes after each match, so "aa" is counted once
// in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

// The logger is flushed first, so records still held in its buffer are in the file when it is
// read.
std::string logText(const TempDir& dir) {
    g_Logger.flush();
    return readFile(dir.file("localdata/KinetraLog.txt"));
}

// The program's logger writes below the working directory; give each test its own.
class ModelChoice : public ScratchWorkingDirTest {};

// Each row of the table is a supported chip and ratio, so none of them may log an error.
TEST_F(ModelChoice, ByChipThenRatioAndOrientation) {
    struct Case {
        SystemOnChip chip;
        const char* ratio;
        bool portrait;
        const char* model;
    } cases[] = {
        {SystemOnChip::ARTPEC_7, "16:9", false, "detect_800_450_tpu.tflite"},
        {SystemOnChip::ARTPEC_7, "16:9", true, "detect_450_800_tpu.tflite"},
        {SystemOnChip::ARTPEC_7, "4:3", false, "detect_800_600_tpu.tflite"},
        {SystemOnChip::ARTPEC_7, "4:3", true, "detect_600_800_tpu.tflite"},
        {SystemOnChip::ARTPEC_7, "1:1", true, "detect_720_720_tpu.tflite"},
        {SystemOnChip::ARTPEC_8, "16:9", false, "detect_800_450.tflite"},
        {SystemOnChip::ARTPEC_8, "4:3", true, "detect_600_800.tflite"},
        {SystemOnChip::ARTPEC_8, "1:1", false, "detect_720_720.tflite"},
        {SystemOnChip::ARTPEC_8, "1:1", true, "detect_720_720.tflite"},
        {SystemOnChip::ARTPEC_9, "4:3", false, "detect_800_600.tflite"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseObjectDetectorModel(c.chip, c.ratio, c.portrait), c.model) << c.ratio << c.portrait;
    EXPECT_EQ(logText(dir).find("error"), std::string::npos);
}

// An unknown ratio, the empty string included, falls back to the 16:9 model in the requested
// orientation. Each of the three calls logs the fallback once, so exactly three records are
// expected.
TEST_F(ModelChoice, UnknownRatioIsTakenAsSixteenByNine) {
    EXPECT_EQ(chooseObjectDetectorModel(SystemOnChip::ARTPEC_9, "3:2", false), "detect_800_450.tflite");
    EXPECT_EQ(chooseObjectDetectorModel(SystemOnChip::ARTPEC_9, "3:2", true), "detect_450_800.tflite");
    EXPECT_EQ(chooseObjectDetectorModel(SystemOnChip::ARTPEC_7, "", false), "detect_800_450_tpu.tflite");
    EXPECT_EQ(countOf(logText(dir), "|error|init_ai: Camera Aspect Ratio not supported. Assuming 16:9."), 3u);
}

// A chip outside the supported set throws runtime_error before the ratio is looked at, even when
// the ratio is also invalid.
TEST_F(ModelChoice, OtherChipsAreRefusedBeforeTheRatio) {
    for (SystemOnChip chip : {SystemOnChip::Unknown, SystemOnChip::ARTPEC_5, SystemOnChip::ARTPEC_6}) {
        try {
            chooseObjectDetectorModel(chip, "nonsense", false);
            // ADD_FAILURE is nonfatal, so the loop still tries the remaining chips.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Camera SOC not supported.");
        }
    }
    const std::string log = logText(dir);
    EXPECT_NE(log.find("|error|init_ai: Camera SOC not supported."), std::string::npos);
    // No aspect-ratio record in the log proves that the chip check ran first and stopped the call.
    EXPECT_EQ(log.find("Aspect Ratio"), std::string::npos);
}

// Builds a host parameters file of key=value lines in which only the chip, the ratio and the
// rotation vary between tests.
std::string cameraParameters(const std::string& soc, const std::string& ratio, int rotation) {
    return "root.Brand.ProdFullName=Test Camera\nroot.Properties.System.SerialNumber=SN1\n"
           "root.Properties.System.Soc=" + soc + "\nroot.Properties.Firmware.Version=1.0\n"
           "root.Properties.System.Architecture=aarch64\nroot.ImageSource.I0.Sensor.AspectRatio=" + ratio +
           "\nroot.Image.I0.Appearance.Rotation=" + std::to_string(rotation) + "\n";
}

// With no descriptors left for its pipe, SIGTERM must still reach the main loop, and the failure is logged.
class ShellSignals : public ScratchWorkingDirTest {};

// Leaves exactly one free descriptor while init_signals runs, then checks that a SIGTERM raised
// inside a running GLib loop still ends that loop.
TEST_F(ShellSignals, SigtermQuitsTheLoopEvenWhenItsPipeCannotBeMade) {
    ASSERT_EQ(threadCount(), 1) << "the child would run the program's code in a copy of a threaded process";
    const pid_t pid = fork();
    if (pid == 0) {
        // Counts the descriptors open now and caps RLIMIT_NOFILE at that count plus eight.
        rlim_t openCount = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++openCount;
        const rlimit limit{openCount + 8, openCount + 8};
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> fillers;
        // Opens /dev/null until open fails, which fills every slot below the new limit. O_CLOEXEC
        // keeps these descriptors from being inherited across an exec.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        // One descriptor free: enough to write the log file, one short of a pipe.
        if (!fillers.empty()) {
            close(fillers.back());
            fillers.pop_back();
        }
        init_signals();
        // The fillers are closed only after init_signals has already failed to make its pipe, so
        // the loop and the log have descriptors again.
        for (int fd : fillers) close(fd);
        // With gp_Loop and g_loopExists set, SIGTERM finds a running loop, so this test expects
        // the loop to quit and not the exit with status 1 of the first test.
        gp_Loop = g_main_loop_new(nullptr, FALSE);
        g_loopExists = 1;
        // Raises SIGTERM from inside the loop after 50 ms. G_SOURCE_REMOVE makes the timer fire
        // once.
        g_timeout_add(50, [](gpointer) -> gboolean { raise(SIGTERM); return G_SOURCE_REMOVE; }, nullptr);
        // A watchdog: if the loop has not quit within 5 s, the child exits with 9 and the parent
        // sees a nonzero status.
        g_timeout_add(5000, [](gpointer) -> gboolean { _exit(9); }, nullptr);
        g_main_loop_run(gp_Loop);
        // g_main_loop_run returns only when the loop quits, so exiting with 0 here means SIGTERM
        // did its job.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "SIGTERM did not end the main loop";
    // The pipe failure is logged exactly once, and it names the 100 ms polling fallback, which
    // fits well inside the 5 s watchdog.
    EXPECT_EQ(countOf(logText(dir), "|error|init_signals: Failed to create the SIGTERM pipe: Too many open files; "
                                    "SIGTERM is looked for every 100 ms"), 1u);
}

TEST(ShellRun, EveryPassRunsTheDetectorAndThePoseOfItsPerson) {
    ProgramRun run;
    run.start();
    ASSERT_TRUE(run.waitForJobs("detect_800_450.tflite", 3));
    const int status = run.signalAndWait(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto lines = run.logLines();
    // The start-up summary that init_ai logs for the default host camera. The labels are padded to
    // one width, so the spacing must match exactly.
    const char* summary[] = {
        "init_ai: Camera Product Name                     : Velmor Host Camera",
        "init_ai: Camera SOC                              : ARTPEC-8",
        "init_ai: Camera Rotation                         : 0",
        "init_ai: Fallen People Model File Name           : detect_800_450.tflite",
        "init_ai: Validator Model File Name               : posenet_mobilenet_v1_075_353_481_quant.tflite",
        "init_ai: Action Model File Name                  : pose_action.tflite",
        "init_ai: Fallen People Model Resolution (WxH)    : 800 450",
        "init_ai: Pose Model Resolution (WxH)             : 481 353",
        "init_ai: Video Stream Source Resolution (WxH)    : 800 450",
        "init_ai: HQ Video Stream Source Resolution (WxH) : 1920 1080",
    };
    // The "|info|" prefix also pins the level of each summary record.
    for (const char* line : summary) EXPECT_TRUE(contains(lines, std::string("|info|") + line)) << line;

    // The scenario's detector finds one upright person in every frame.
    const std::string calls = readFile(run.hostDir() + "/out/larod_calls.log");
    // Counting with the trailing newline keeps a model name that merely begins with this one from
    // being counted.
    const size_t detections = countOf(calls, "larodRunJob detect_800_450.tflite\n");
    EXPECT_GE(detections, 3u);
    // With one person in each frame, each detector job must be followed by exactly one pose job.
    EXPECT_EQ(countOf(calls, "larodRunJob posenet_mobilenet_v1_075_353_481_quant.tflite\n"), detections);
}

TEST(ShellRun, PortraitCameraOnTheOlderChipTakesItsOwnModels) {
    ProgramRun run;
    // A camera on a chip that needs the _tpu models, at 4:3 and rotated by 270, is portrait, so
    // the choice table selects detect_600_800_tpu.tflite.
    run.writeFile("hostplatform/parameters.conf", cameraParameters("Axis Artpec-7", "4:3", 270));
    // Writes the file of the chosen model beside the program, because the start fails when that
    // file cannot be opened.
    run.writeFile("detect_600_800_tpu.tflite",
                  "input u8 1 800 600 3\noutput f32 1 100 4\noutput f32 1 100\noutput f32 1 100\noutput f32 1\n");
    run.start();
    // A first pass means the main loop runs, so SIGTERM ends the program cleanly.
    ASSERT_TRUE(run.waitForJobs("detect_600_800_tpu.tflite", 1));
    const int status = run.signalAndWait(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = run.logLines();
    EXPECT_TRUE(contains(lines, "init_ai: Fallen People Model File Name           : detect_600_800_tpu.tflite"));
    // The analysis stream takes the portrait model's width and height.
    EXPECT_TRUE(contains(lines, "init_ai: Video Stream Source Resolution (WxH)    : 600 800"));
    const std::string calls = readFile(run.hostDir() + "/out/larod_calls.log");
    // On this chip the pose model is loaded on the cpu-tflite device.
    EXPECT_NE(calls.find("larodLoadModel posenet_mobilenet_v1_075_353_481_quant.tflite on cpu-tflite"),
              std::string::npos);
}

// A start that cannot go on ends with status 1 and says why, so a supervisor tells it from a crash.
bool exitedWithOne(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1; }

TEST(ShellRun, UnsupportedChipEndsTheProgramBeforeAnyStreamOpens) {
    ProgramRun run;
    // A chip that chooseObjectDetectorModel refuses, as the ModelChoice tests show.
    run.writeFile("hostplatform/parameters.conf", cameraParameters("Axis Artpec-6", "16:9", 0));
    // stderr must be captured before start so the one-line reason is collected.
    run.captureStderr();
    run.start();
    EXPECT_TRUE(exitedWithOne(run.waitFor(std::chrono::milliseconds(10000))));
    // The reason names the working directory and ends with "not started". stderr holds exactly
    // this line, prefixed by the program's name.
    const std::string why = "Camera SOC not supported. (working directory " + run.dir().path() + "); not started.";
    EXPECT_EQ(run.stderrText(), "velmor_kinetra: " + why + "\n");
    const auto lines = run.logLines();
    EXPECT_TRUE(contains(lines, "|error|init_ai: Camera SOC not supported."));
    EXPECT_TRUE(contains(lines, "|error|main: " + why));
    // A refused start still writes the STOPPING record as its last line.
    EXPECT_EQ(lines.back().substr(20), "velmor_kinetra|warning|STOPPING velmor_kinetra");
    EXPECT_FALSE(contains(lines, "Video Stream Source Resolution"));
    // No larodConnect call shows that the program stopped before the inference service was
    // touched.
    EXPECT_EQ(readFile(run.hostDir() + "/out/larod_calls.log").find("larodConnect"), std::string::npos);
}

}  // namespace

namespace {

TEST(ShellRun, NoHighQualitySizeOfTheAnalysisAspectIsRefused) {
    ProgramRun run;
    // Both listed sizes are 4:3 (640/480 and 800/600), and neither matches the 16:9 analysis size
    // of 800 450.
    run.writeFile("hostplatform/channels.conf", "1: 640x480 800x600\n");
    run.start();
    EXPECT_TRUE(exitedWithOne(run.waitFor(std::chrono::milliseconds(10000))));
    const auto lines = run.logLines();
    EXPECT_TRUE(contains(lines, "|error|init_ai: No high-quality stream size matches the analysis stream 800 450"));
    // The refusal comes before the high-quality resolution line of the summary.
    EXPECT_FALSE(contains(lines, "HQ Video Stream Source Resolution"));
}

// The model files are found beside the program only when it runs in its package folder.
TEST(ShellRun, StartedFromAnotherFolderSaysWhichFileWhereAndWhy) {
    ProgramRun run;
    // localdata is created so the log can be written, but the folder has no model files.
    TempDir elsewhere;
    std::filesystem::create_directories(elsewhere.file("localdata"));
    run.captureStderr();
    // The program is started with this folder as its working directory.
    run.start(elsewhere.path());
    EXPECT_TRUE(exitedWithOne(run.waitFor(std::chrono::milliseconds(10000))));
    const std::string why = "Failed to open model file detect_800_450.tflite. No such file or directory "
                            "(working directory " + elsewhere.path() + "); not started.";
    EXPECT_EQ(run.stderrText(), "velmor_kinetra: " + why + "\n");
    // The same reason that goes to stderr is logged exactly once, in the log of the folder the
    // program ran in.
    EXPECT_EQ(countOf(readFile(elsewhere.file("localdata/KinetraLog.txt")), "|error|main: " + why + "\n"), 1u);
}

// The lock comes before the log, the configuration and the socket: a start that cannot take it touches none.
TEST(ShellRun, ALockFileThatCannotBeMadeStopsTheStartNamingPathAndReason) {
    // The folder that holds the instance lock for g_app_name.
    const std::filesystem::path folder = std::filesystem::path(Velmor::instanceLockPath(g_app_name)).parent_path();
    std::filesystem::remove_all(folder);  // this test binary's own socket is in it
    // A regular file at the folder's path makes opening the lock file below it fail with ENOTDIR.
    std::ofstream(folder.string()) << "a file where the socket's folder belongs";
    ProgramRun run;
    run.captureStderr();
    run.start();
    EXPECT_TRUE(exitedWithOne(run.waitFor(std::chrono::milliseconds(10000))));
    EXPECT_EQ(run.stderrText(), "velmor_kinetra: cannot open the lock file " + Velmor::instanceLockPath(g_app_name) +
                                    ": Not a directory; not started.\n");
    // localdata staying empty shows that neither the log nor the configuration was written before
    // the lock failed.
    EXPECT_TRUE(std::filesystem::is_empty(run.dir().file("localdata")));
    // Removing the file lets later runs create the folder again.
    std::filesystem::remove(folder);
}

}  // namespace

namespace {

using Velmor::BodypixBodyPart;
using Velmor::PoseDetection;

// A standing figure whose shoulders are `height` pixels above its ankles.
PoseDetection figure(int height, float confidence) {
    // The hips and the wrist sit halfway down, using integer division, so figure(120) puts the
    // hips at y 160 and the ankles at y 220.
    Velmor::Skeleton<BodypixBodyPart>::Keypoints keypoints;
    const std::pair<BodypixBodyPart, Velmor::IPoint> points[] = {
        {BodypixBodyPart::LeftShoulder, {90, 100}},          {BodypixBodyPart::RightShoulder, {110, 100}},
        {BodypixBodyPart::LeftHip, {92, 100 + height / 2}},  {BodypixBodyPart::RightHip, {108, 100 + height / 2}},
        {BodypixBodyPart::LeftAnkle, {92, 100 + height}},    {BodypixBodyPart::RightAnkle, {108, 100 + height}},
        {BodypixBodyPart::LeftWrist, {85, 100 + height / 2}},
    };
    // Every keypoint has confidence 0.9. Only the pose's own confidence tells the figures apart in
    // the assertions.
    for (const auto& [part, point] : points) keypoints.add(Velmor::Keypoint(point, part, 0.9f));
    PoseDetection pose;
    pose.skeleton = Velmor::Skeleton<BodypixBodyPart>(keypoints);
    pose.confidence = confidence;
    return pose;
}

TEST(LargestDetection, LargestSkeletonWinsAndTiesKeepTheFirst) {
    // An empty list gives a default detection: confidence 0, no keypoints and an undefined
    // bounding box.
    const PoseDetection none = getLargestDetection({});
    EXPECT_EQ(none.confidence, 0.0f);
    EXPECT_TRUE(none.skeleton.keypoints().begin() == none.skeleton.keypoints().end());
    EXPECT_TRUE(none.boundingBox.isUndefined());
    // The 120-pixel figure is the tallest, so its confidence, 0.2, is returned whatever its
    // position in the list.
    EXPECT_EQ(getLargestDetection({figure(50, 0.1f), figure(120, 0.2f), figure(80, 0.3f)}).confidence, 0.2f);
    // Equal heights keep the earlier figure.
    EXPECT_EQ(getLargestDetection({figure(100, 0.1f), figure(100, 0.2f)}).confidence, 0.1f);
    // Two detections without keypoints give back one of those empty detections, with confidence 0.
    EXPECT_EQ(getLargestDetection({PoseDetection(), PoseDetection()}).confidence, 0.0f);
}

}  // namespace
