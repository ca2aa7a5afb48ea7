// The application's overlay: settings text, the per-frame status drawings and each person's drawings.
#include "AppOverlay.h"

#include <cstdio>

#include "AppEvents.h"
#include "Calibrator.h"
#include "appMain.h"

using namespace Velmor;

namespace {

// Formats with a run-time number of decimals, e.g. fixed(3.14159, 2) gives "3.14"; the 64-byte
// buffer bounds the text.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// The event squares, in drawing order; Loitering has none.
const Velmor::Kinetra kSquareClasses[] = {Velmor::Kinetra::Aggression, Velmor::Kinetra::Running,
                                          Velmor::Kinetra::Sitting,    Velmor::Kinetra::Standing,
                                          Velmor::Kinetra::Walking,    Velmor::Kinetra::LyingDown,
                                          Velmor::Kinetra::ArmsPosition};
// Seven squares of 50 pixels make a 350-pixel row, centred at the bottom of the input image.
constexpr int kSquareSide = 50;

// Indexed by stake, in the order of OverlayDrawState::stakes: top left red, top right green,
// bottom left yellow, bottom right blue.
const PaletteColors kStakeColors[] = {PaletteColors::Red, PaletteColors::Green, PaletteColors::Yellow,
                                      PaletteColors::Blue};

}  // namespace

std::string toMiniString(Velmor::Kinetra action) {
    switch (action) {
        case Velmor::Kinetra::Aggression: return "Ag";
        case Velmor::Kinetra::Running: return "Ru";
        case Velmor::Kinetra::Sitting: return "Si";
        case Velmor::Kinetra::Standing: return "St";
        case Velmor::Kinetra::Walking: return "Wa";
        case Velmor::Kinetra::LyingDown: return "LD";
        case Velmor::Kinetra::Loitering: return "Lo";
        case Velmor::Kinetra::ArmsPosition: return "Ar";
        case Velmor::Kinetra::Unknown: return "Un";
    }
    // Reached only for a value outside the listed enumerators.
    return "Ot";
}

namespace Kinetra {

OverlayManager::~OverlayManager() {
    // No render may reach this object's members once they start going away.
    releaseService();
}

std::string OverlayManager::serialize() const {
    std::string text = AxisOverlayManager<Finding>::serialize() + " ";
    // Appends the three flags after the base's text in the order boxes, skeletons, probabilities,
    // each as "1 " or "0 "; deserialize reads them back in that order.
    for (bool flag : {m_boxesInUI, m_skeletonsInUI, m_probsInUI}) text += (flag ? "1 " : "0 ");
    return text;
}

bool OverlayManager::deserialize(std::istream& is) {
    if (!AxisOverlayManager<Finding>::deserialize(is)) {
        g_Logger.error("deserialize: OverlayManager deserialize failed on base class");
        return false;
    }
    // Each flag reads one boolean. Once the stream fails, this flag and every later one become
    // false, yet the call still succeeds, so a text holding only the base's part loads with all
    // three off.
    for (bool* flag : {&m_boxesInUI, &m_skeletonsInUI, &m_probsInUI}) {
        bool value = false;
        is >> value;
        *flag = !is.fail() && value;
    }
    return true;
}

std::string OverlayManager::toString(ArmPosition position) const {
    switch (position) {
        case ArmPosition::Up: return "Up";
        case ArmPosition::Out: return "Out";
        case ArmPosition::Down: return "Down";
        case ArmPosition::In: return "In";
        case ArmPosition::Ignore: return "Ignore";
        // Unknown and any other position show as "...".
        default: return "...";
    }
}

std::string OverlayManager::toString(BodyAttitude attitude) const {
    switch (attitude) {
        case BodyAttitude::Anterior: return "Anterior";
        case BodyAttitude::Posterior: return "Posterior";
        case BodyAttitude::StageRight: return "StageRight";
        case BodyAttitude::StageLeft: return "StageLeft";
        case BodyAttitude::Unknown: return "Unknown";
    }
    return "...";
}

void OverlayManager::captureDrawState() {
    // Copies settings and global states into m_DrawState, so that drawOncePerFrame and draw read
    // nothing but this copy.
    OverlayDrawState& s = m_DrawState;
    s.boxesInUI = m_boxesInUI;
    s.skeletonsInUI = m_skeletonsInUI;
    s.probsInUI = m_probsInUI;
    s.aiThreshold = g_aiThreshold;
    s.executionTime = g_ExecutionTime;
    s.calibrated3D = g_3D.isCalibrated();
    for (Velmor::Kinetra action : kSquareClasses) {
        // Only the square classes' entries are written; the other entries keep their earlier
        // value, which is false from the start.
        s.eventStarted[static_cast<size_t>(action)] = g_EventManager.isEventStarted(g_EventManager.getEventName(action));
    }
    s.renderStakes = g_Calibrator.shouldRender();
    const Calibrator::Corner corners[] = {Calibrator::TopLeft, Calibrator::TopRight, Calibrator::BottomLeft,
                                          Calibrator::BottomRight};
    // corners[i] matches stakes[i]. With rendering off the calibrator is not asked, so every stake
    // is unavailable, with base and top at (0, 0).
    for (size_t i = 0; i < s.stakes.size(); ++i) {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        OverlayDrawState::Stake& stake = s.stakes[i];
        stake.available = s.renderStakes && g_Calibrator.getStakeScreenCoordinates(corners[i], x0, y0, x1, y1);
        stake.base = FPoint(static_cast<float>(x0), static_cast<float>(y0));
        stake.top = FPoint(static_cast<float>(x1), static_cast<float>(y1));
    }
}

void OverlayManager::drawOncePerFrame(Canvas& canvas) {
    const OverlayDrawState& s = m_DrawState;
    // The status line is drawn in every frame; everything after the probsInUI check is drawn only
    // when probabilities are shown.
    std::string status = "AI: " + std::to_string(s.executionTime) + " ms. ";
    if (!s.calibrated3D) status += " Calibrating 3D...";
    canvas.draw(status, TextPosition::BottomLeft, PaletteColors::Yellow, 1.0f);
    if (!s.probsInUI) return;

    canvas.draw("AI Threshold: " + fixed(s.aiThreshold, 2), TextPosition::BottomRight, PaletteColors::Yellow, 1.0f);
    const Resolution input = canvas.getInputResolution();
    // Example: an 800-pixel-wide input gives x0 = (800 − 350) / 2 = 225, so the squares start at
    // 225, 275, …, 525.
    const int x0 = (static_cast<int>(input.width) - 7 * kSquareSide) / 2;
    const int y0 = static_cast<int>(input.height) - kSquareSide;
    int i = 0;
    for (Velmor::Kinetra action : kSquareClasses) {
        const int left = x0 + kSquareSide * i;
        const IPolygon square(left, y0, left + kSquareSide, y0, left + kSquareSide, y0 + kSquareSide, left,
                              y0 + kSquareSide);
        const bool started = s.eventStarted[static_cast<size_t>(action)];
        // Green when the class's event has started, red otherwise.
        draw(square, canvas, started ? PaletteColors::Green : PaletteColors::Red, 1, true, 0.5f);
        // The two-letter code sits 12 pixels right of and 25 pixels below the square's top left
        // corner.
        draw(toMiniString(action), left + 12, y0 + 25, canvas, PaletteColors::White, 1.0f);
        ++i;
    }
}

void OverlayManager::draw(const Finding& finding, Canvas& canvas, StreamType streamType) {
    const OverlayDrawState& s = m_DrawState;
    const FRectangle& box = finding.detect.fallenPeopleDetection.boundingBox;
    const int x = static_cast<int>(box.x);
    // Text rows are placed below the bottom of the box: 3, 40, 60 and 80 pixels down.
    const auto row = [&box](float offset) { return static_cast<int>(box.y + box.height + offset); };

    if (s.boxesInUI) {
        // The anonymised stream hides each person under a white block.
        draw(box, canvas, PaletteColors::White, 2, streamType == StreamType::Anonymized, 1.0f);
    }
    // The skeleton is white for a finding marked isMonster and yellow otherwise.
    if (s.skeletonsInUI && finding.detect.hasPose) {
        canvas.draw(finding.detect.poseDetection.skeleton,
                    finding.isMonster ? PaletteColors::White : PaletteColors::Yellow, 4, 1.0f);
    }

    // The label comes from the averaged probabilities; an Unknown result shows as "(...)".
    const ActionProb<Velmor::Kinetra> p = finding.averageActionProbs.getMostProbableActionProb(s.aiThreshold);
    std::string label = p.action == Velmor::Kinetra::Unknown ? "(...)" : Velmor::toString(p.action);
    if (s.probsInUI) {
        label += " Loc:" + fixed(finding.worldLocation.x, 1) + "," + fixed(finding.worldLocation.y, 1) + " " +
                 "Vel:" + fixed(finding.averageVelocity, 2) + " (" + fixed(p.probability, 2) + ")";
    }
    draw(label, x, row(3), canvas, PaletteColors::Yellow, 1.0f);

    if (s.probsInUI) {
        draw("Hands Agitation: " + fixed(finding.handsAgitation, 2) + " Feet Agitation: " +
                 fixed(finding.feetAgitation, 2) + " ",
             x, row(40), canvas, PaletteColors::Yellow, 1.0f);
        std::string probs;
        // Unlike the label, this row shows the instantaneous probabilities, each as code:value.
        for (const auto& entry : finding.instantaneousActionProbs) {
            probs += toMiniString(entry.first) + ":" + fixed(entry.second, 2) + " ";
        }
        draw(probs, x, row(60), canvas, PaletteColors::Yellow, 1.0f);
        // Arm positions and attitude come from the current skeleton, so a finding without a pose
        // skips this row.
        if (finding.detect.hasPose) {
            const auto& skeleton = finding.detect.poseDetection.skeleton;
            draw("Left Arm: " + toString(skeleton.getLeftArmPosition()) + ", Right Arm: " +
                     toString(skeleton.getRightArmPosition()) + ", Attitude: " + toString(skeleton.getBodyAttitude()),
                 x, row(80), canvas, PaletteColors::Yellow, 1.0f);
        }
    }

    if (s.renderStakes) {
        for (size_t corner = 0; corner < s.stakes.size(); ++corner) {
            const OverlayDrawState::Stake& stake = s.stakes[corner];
            // Only stakes the calibrator could place are drawn, each in its corner's colour.
            if (stake.available) canvas.draw(stake.base, stake.top, kStakeColors[corner], 3, 1.0f);
        }
    }
}

}  // namespace Kinetra
