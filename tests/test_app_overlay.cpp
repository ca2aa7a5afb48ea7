// The application's overlay: its settings text, what each frame and each person shows, and the
// snapshot that renders draw from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "App.h"
#include "CapturingLogger.h"
#include "RecordingCanvas.h"
#include "TempDir.h"
#include "appMain.h"
#include "host/axoverlay_host.h"

using namespace Velmor;
using Ops = std::vector<std::string>;

namespace {

// Opens the drawing hooks; a render from the service is recorded through a recording canvas.
class OpenOverlay : public Kinetra::OverlayManager {
public:
    using Kinetra::OverlayManager::drawOverlayOnCanvas;
    using Kinetra::OverlayManager::m_boxesInUI;
    using Kinetra::OverlayManager::m_DrawState;
    using Kinetra::OverlayManager::m_probsInUI;
    using Kinetra::OverlayManager::m_skeletonsInUI;

    // Runs when the service asks for a render, as axoverlay_redraw does below. It draws the
    // findings the manager holds on a recording canvas of the stream's input size and keeps the
    // operations in rendered.
    void drawXXX(Canvas& canvas, StreamType type) override {
        const Resolution input = canvas.getInputResolution();
        RecordingCanvas recording(static_cast<int>(input.width), static_cast<int>(input.height), true);
        drawOverlayOnCanvas(m_Findings, recording, type);
        rendered = recording.ops;
    }

    // Draws the given findings straight onto an 800 × 450 recording canvas with the current
    // m_DrawState, without the service or the hand-over.
    Ops draw(const std::vector<Kinetra::Finding>& findings, StreamType type = StreamType::Application) {
        RecordingCanvas canvas(800, 450, true);
        drawOverlayOnCanvas(findings, canvas, type);
        return canvas.ops;
    }

    Ops rendered;
};

class AppOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's log file lives in ./localdata.
        std::filesystem::create_directories(dir.file("localdata"));
        // The previous working folder is saved for TearDown; running in the temporary folder puts
        // ./localdata there.
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        setenv("HOST_PLATFORM_DIR", dir.path().c_str(), 1);
        axoverlayHostReset();  // the program's own overlay gives the service up to the test's
        AxoverlayHostStream stream{800, 450, 0, FALSE};
        axoverlayHostSetStreams(&stream, 1);
        overlay = std::make_unique<OpenOverlay>();
        // These values show in the status line as 'AI: 12 ms.' without 'Calibrating 3D...'.
        overlay->m_DrawState.executionTime = 12;
        overlay->m_DrawState.calibrated3D = true;
    }
    void TearDown() override {
        // The overlay goes before the host is reset, and the log is flushed while the working
        // folder is still the temporary one.
        overlay.reset();
        axoverlayHostReset();
        unsetenv("HOST_PLATFORM_DIR");
        g_Logger.flush();
        ASSERT_EQ(chdir(previous), 0);
    }

    void allSwitches(bool on) {
        overlay->m_DrawState.boxesInUI = overlay->m_DrawState.skeletonsInUI = overlay->m_DrawState.probsInUI = on;
    }

    // dir is declared first, so it exists before the other members and is removed after them;
    // logger captures the lines that go through the library, read back with errors().
    TempDir dir;
    char previous[4096] = {};
    CapturingLogger logger{"halden_test.log"};
    std::unique_ptr<OpenOverlay> overlay;
};

// Elbows and wrists lie above the shoulders (smaller y); with this skeleton the detail line reads
// both arms up and attitude Posterior.
Skeleton<BodypixBodyPart> armsUpSkeleton() {
    Keypoints k;
    const struct {
        BodypixBodyPart part;
        int x, y;
    } points[] = {{BodypixBodyPart::LeftShoulder, 130, 100}, {BodypixBodyPart::RightShoulder, 110, 100},
                  {BodypixBodyPart::LeftElbow, 132, 80},     {BodypixBodyPart::RightElbow, 108, 80},
                  {BodypixBodyPart::LeftWrist, 133, 60},     {BodypixBodyPart::RightWrist, 107, 60},
                  {BodypixBodyPart::LeftHip, 127, 150},      {BodypixBodyPart::RightHip, 113, 150}};
    for (const auto& p : points) k.add(Keypoint(IPoint(p.x, p.y), p.part, 0.9f));
    return Skeleton<BodypixBodyPart>(k);
}

// A person at (100.7, 50.2), 40.5 x 100.9 analysis pixels: text rows start at x 100, below y 151.1.
Kinetra::Finding person(bool withPose) {
    Kinetra::Finding f;
    // Box edges truncate to whole pixels: 100.7 → 100, 50.2 → 50, 100.7 + 40.5 = 141.2 → 141, and
    // 50.2 + 100.9 = 151.1 → 151.
    f.detect.fallenPeopleDetection.boundingBox = FRectangle(100.7f, 50.2f, 40.5f, 100.9f);
    f.detect.hasPose = withPose;
    if (withPose) f.detect.poseDetection.skeleton = armsUpSkeleton();
    for (int c = 0; c < 8; ++c) {
        // Action 4 is Walking: its average of 0.75 names the label, and its pass probability of
        // 0.5 shows in the probability row.
        f.averageActionProbs[static_cast<Velmor::Kinetra>(c)] = c == 4 ? 0.75f : 0.03125f;
        f.instantaneousActionProbs[static_cast<Velmor::Kinetra>(c)] = c == 4 ? 0.5f : 0.0f;
    }
    f.worldLocation = FPoint(-1.26f, 7.04f);
    f.averageVelocity = 3.456f;
    f.handsAgitation = 0.333f;
    f.feetAgitation = 1.0f;
    return f;
}

// With probabilities shown, the frame has a status line at (3, 427) and the threshold at x 617. It
// also has one 50 px square per action except Loitering, from x 225 and from y 400 to 450, each
// with its short name 12 px in. Squares for started events are green, the rest red.
TEST_F(AppOverlay, EachFrameShowsTheStatusLineAndWithDetailsTheThresholdAndEventSquares) {
    overlay->m_DrawState.calibrated3D = false;
    // Uncalibrated, the status line gains '  Calibrating 3D...'; without probsInUI nothing else of
    // the frame is drawn.
    EXPECT_EQ(overlay->draw({}), (Ops{"text 'AI: 12 ms.  Calibrating 3D...' 3 427 Yellow 1"}));

    overlay->m_DrawState.calibrated3D = true;
    overlay->m_DrawState.probsInUI = true;
    overlay->m_DrawState.aiThreshold = 0.5f;
    overlay->m_DrawState.eventStarted[static_cast<size_t>(Velmor::Kinetra::Running)] = true;
    overlay->m_DrawState.eventStarted[static_cast<size_t>(Velmor::Kinetra::Loitering)] = true;  // has no square
    overlay->m_DrawState.eventStarted[static_cast<size_t>(Velmor::Kinetra::ArmsPosition)] = true;
    const Ops expected{
        "text 'AI: 12 ms. ' 3 427 Yellow 1",
        "text 'AI Threshold: 0.50' 617 427 Yellow 1",
        "polygon (225,400) (275,400) (275,450) (225,450) Red 1 fill 0.5",
        "text 'Ag' 237 425 White 1",
        "polygon (275,400) (325,400) (325,450) (275,450) Green 1 fill 0.5",
        "text 'Ru' 287 425 White 1",
        "polygon (325,400) (375,400) (375,450) (325,450) Red 1 fill 0.5",
        "text 'Si' 337 425 White 1",
        "polygon (375,400) (425,400) (425,450) (375,450) Red 1 fill 0.5",
        "text 'St' 387 425 White 1",
        "polygon (425,400) (475,400) (475,450) (425,450) Red 1 fill 0.5",
        "text 'Wa' 437 425 White 1",
        "polygon (475,400) (525,400) (525,450) (475,450) Red 1 fill 0.5",
        "text 'LD' 487 425 White 1",
        "polygon (525,400) (575,400) (575,450) (525,450) Green 1 fill 0.5",
        "text 'Ar' 537 425 White 1",
    };
    EXPECT_EQ(overlay->draw({}), expected);
}

TEST_F(AppOverlay, EachPersonShowsWhatTheSwitchesAndTheStreamAsk) {
    // With every switch off, a person is only its action label, at x 100 and y 154 below the box.
    const std::string status = "text 'AI: 12 ms. ' 3 427 Yellow 1";
    // Everything off: the action label only.
    EXPECT_EQ(overlay->draw({person(true)}), (Ops{status, "text 'Walking' 100 154 Yellow 1"}));

    overlay->m_DrawState.boxesInUI = true;
    overlay->m_DrawState.skeletonsInUI = true;
    const std::string box = "polygon (100,50) (141,50) (141,151) (100,151) White 2";
    EXPECT_EQ(overlay->draw({person(true)}),
              (Ops{status, box + " outline 1", "skeleton 8 Yellow 4 1", "text 'Walking' 100 154 Yellow 1"}));
    // The anonymised stream hides the person under a white block; an implausible pose is drawn white.
    Kinetra::Finding monster = person(true);
    // On the anonymised stream the box is filled instead of outlined, and a monster's skeleton is
    // drawn white instead of yellow.
    monster.isMonster = true;
    EXPECT_EQ(overlay->draw({monster}, StreamType::Anonymized),
              (Ops{status, box + " fill 1", "skeleton 8 White 4 1", "text 'Walking' 100 154 Yellow 1"}));
    // Without a pose: no skeleton.
    EXPECT_EQ(overlay->draw({person(false)}), (Ops{status, box + " outline 1", "text 'Walking' 100 154 Yellow 1"}));
}

TEST_F(AppOverlay, DetailsShowLocationVelocityProbabilitiesAndArms) {
    overlay->m_DrawState.probsInUI = true;
    overlay->m_DrawState.aiThreshold = 0.5f;
    Ops ops = overlay->draw({person(true)});
    // The status line, the threshold and seven squares with one name each make up the 16 lines.
    ops.erase(ops.begin(), ops.begin() + 16);  // the frame's own lines
    // Location prints one decimal (-1.26 → -1.3) and velocity two (3.456 → 3.46), with the label's
    // average probability in brackets. The rows step from y 154 to 191, then 20 px each.
    EXPECT_EQ(ops, (Ops{
                       "text 'Walking Loc:-1.3,7.0 Vel:3.46 (0.75)' 100 154 Yellow 1",
                       "text 'Hands Agitation: 0.33 Feet Agitation: 1.00 ' 100 191 Yellow 1",
                       "text 'Ag:0.00 Ru:0.00 Si:0.00 St:0.00 Wa:0.50 LD:0.00 Lo:0.00 Ar:0.00 ' 100 211 Yellow 1",
                       "text 'Left Arm: Up, Right Arm: Up, Attitude: Posterior' 100 231 Yellow 1",
                   }));

    // Nothing above the threshold, no pose, no probabilities of the pass.
    Kinetra::Finding unsure = person(false);
    // With all probabilities zero the label becomes '(...)' and the probability row is empty;
    // without a pose no arm line follows.
    unsure.averageActionProbs = Kinetra::ActionProbs();
    unsure.instantaneousActionProbs = Kinetra::ActionProbs();
    ops = overlay->draw({unsure});
    ops.erase(ops.begin(), ops.begin() + 16);
    EXPECT_EQ(ops, (Ops{
                       "text '(...) Loc:-1.3,7.0 Vel:3.46 (0.00)' 100 154 Yellow 1",
                       "text 'Hands Agitation: 0.33 Feet Agitation: 1.00 ' 100 191 Yellow 1",
                       "text '' 100 211 Yellow 1",
                   }));
}

TEST_F(AppOverlay, StakesAreDrawnWithEveryPersonWhenAvailable) {
    overlay->m_DrawState.renderStakes = true;
    for (size_t i = 0; i < 4; ++i) {
        // Stake 2 is unavailable, so only three lines come out: stakes 0, 1 and 3 are drawn red,
        // green and blue. The top y of 200.5 truncates to 200.
        overlay->m_DrawState.stakes[i] = {i != 2, FPoint(10.0f * i, 300), FPoint(10.0f * i, 200.5f)};
    }
    // Without a person no stake is drawn, only the status line.
    EXPECT_EQ(overlay->draw({}).size(), 1u);
    const Ops ops = overlay->draw({person(false), person(false)});
    const Ops stakes{"line 0 300 0 200 Red 3 1", "line 10 300 10 200 Green 3 1", "line 30 300 30 200 Blue 3 1"};
    EXPECT_EQ(Ops(ops.begin() + 2, ops.begin() + 5), stakes);
    EXPECT_EQ(Ops(ops.begin() + 6, ops.end()), stakes);
}

TEST_F(AppOverlay, ShortNamesOfActionsArmsAndAttitudes) {
    const std::pair<int, const char*> actions[] = {{0, "Ag"}, {1, "Ru"}, {2, "Si"}, {3, "St"}, {4, "Wa"}, {5, "LD"},
                                                   {6, "Lo"}, {7, "Ar"}, {100, "Un"}, {42, "Ot"}};
    // Out-of-range actions give 'Un' for 100 and 'Ot' for 42; the arm and attitude tables below
    // check 100 and the first value after the named ones in the same way.
    for (const auto& a : actions) EXPECT_EQ(toMiniString(static_cast<Velmor::Kinetra>(a.first)), a.second);
    const std::pair<int, const char*> arms[] = {{0, "Up"}, {1, "Out"}, {2, "Down"}, {3, "In"}, {4, "Ignore"},
                                                {100, "..."}, {5, "..."}};
    for (const auto& a : arms) EXPECT_EQ(overlay->toString(static_cast<ArmPosition>(a.first)), a.second);
    const std::pair<int, const char*> attitudes[] = {{0, "Anterior"}, {1, "Posterior"}, {2, "StageRight"},
                                                     {3, "StageLeft"}, {100, "Unknown"}, {4, "..."}};
    for (const auto& a : attitudes) EXPECT_EQ(overlay->toString(static_cast<BodyAttitude>(a.first)), a.second);
}

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    // The search resumes one past each match, so overlapping matches count too.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

TEST_F(AppOverlay, SettingsTextHoldsTwoResolutionsAndThreeSwitches) {
    // The settings text is nine integers, each followed by a space; the last three are the box,
    // skeleton and probability switches.
    EXPECT_EQ(overlay->serialize(), "0 0 0 0 0 0 0 0 0 ");

    std::istringstream text("1 1920 1080 0 640 360 1 0 1");
    EXPECT_TRUE(overlay->deserialize(text));
    EXPECT_EQ(overlay->serialize(), "1 1920 1080 0 640 360 1 0 1 ");
    EXPECT_TRUE(overlay->m_boxesInUI);
    EXPECT_FALSE(overlay->m_skeletonsInUI);
    EXPECT_TRUE(overlay->m_probsInUI);

    // The resolution reader's and the template's lines go through the library, the last to the program's log.
    logger.clear();
    const std::string own = "deserialize: OverlayManager deserialize failed on base class";
    const size_t ownBefore = occurrences(g_Logger.getPlainLogContents(), own);
    // A cut text fails with two library errors, the second from the template, and one more line in
    // the program's own log; the switches keep their earlier values.
    std::istringstream cut("1 1920");
    EXPECT_FALSE(overlay->deserialize(cut));
    const std::vector<std::string> errors = logger.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "deserialize: AxisOverlayManager::deserialize failed to read values from stream");
    EXPECT_EQ(occurrences(g_Logger.getPlainLogContents(), own), ownBefore + 1);
    EXPECT_TRUE(overlay->m_boxesInUI);
    EXPECT_TRUE(overlay->m_probsInUI);

    // A switch that cannot be read is off.
    std::istringstream shortSwitches("0 0 0 0 0 0 1 1");
    // Eight values: the missing ninth, probsInUI, reads as off.
    EXPECT_TRUE(overlay->deserialize(shortSwitches));
    EXPECT_FALSE(overlay->m_probsInUI);
    EXPECT_TRUE(overlay->m_skeletonsInUI);
}

TEST_F(AppOverlay, RendersDrawTheStateHandedOverWithTheFindings) {
    overlay->setApplicationStreamResolution({800, 450});
    ASSERT_TRUE(overlay->initialize());
    std::istringstream settings("0 0 0 0 0 0 1 0 1");
    overlay->deserialize(settings);
    g_aiThreshold = 0.25f;
    g_ExecutionTime = 42;
    g_EventManager.resetAlertStatus();
    g_EventManager.raiseAlertStatus(g_EventManager.getEventName(Velmor::Kinetra::Sitting));
    g_EventManager.sendEvents();
    ASSERT_TRUE(g_EventManager.isEventStarted(g_EventManager.getEventName(Velmor::Kinetra::Sitting)));

    // drawOverlay hands over the findings with a draw state taken from the settings and globals
    // rather than from SetUp. The time reads 42 ms instead of 12, the threshold reads 0.25, and
    // Sitting's square, the third, is green.
    overlay->drawOverlay({person(false)});
    const Ops handedOver = overlay->rendered;
    ASSERT_GT(handedOver.size(), 17u);
    EXPECT_EQ(handedOver[0], "text 'AI: 42 ms.  Calibrating 3D...' 3 427 Yellow 1");
    EXPECT_EQ(handedOver[1], "text 'AI Threshold: 0.25' 617 427 Yellow 1");
    EXPECT_EQ(handedOver[6], "polygon (325,400) (375,400) (375,450) (325,450) Green 1 fill 0.5");
    // The box comes after the 16 frame lines, since the settings turned boxes on.
    EXPECT_EQ(handedOver[16], "polygon (100,50) (141,50) (141,151) (100,151) White 2 outline 1");

    // Settings and globals change after the hand-over: a render from the service still shows the pass's view.
    std::istringstream later("0 0 0 0 0 0 0 0 0");
    // Everything the state came from changes before the render, and the render must still match
    // the hand-over line for line.
    overlay->deserialize(later);
    g_aiThreshold = 0.9f;
    g_ExecutionTime = 7;
    g_EventManager.resetAlertStatus();
    g_EventManager.sendEvents();
    overlay->rendered.clear();
    GError* error = nullptr;
    axoverlay_redraw(&error);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(overlay->rendered, handedOver);
    // The globals are set back for the other tests.
    g_aiThreshold = 0.5f;
    g_ExecutionTime = 0;
}

}  // namespace
