// The application's video overlay: its settings and what it draws on each stream.
#pragma once

#include <array>
#include <istream>
#include <memory>
#include <string>

#include "ActionClasses.h"
#include "AppFindings.h"
#include "Canvas.h"
#include "OverlayManager.h"
#include "SkeletonAnalysis.h"

namespace Kinetra {

// Everything a render draws besides the findings, copied when the pass hands its findings over, so
// that a render never touches the settings or objects the pass is changing.
struct OverlayDrawState {
    // One stake of the calibration rectangle: base and top in analysis pixels.
    struct Stake {
        bool available = false;
        Velmor::FPoint base;
        Velmor::FPoint top;
    };

    bool boxesInUI = false;
    bool skeletonsInUI = false;
    bool probsInUI = false;
    float aiThreshold = 0.5f;
    int executionTime = 0;
    bool calibrated3D = false;
    // Indexed by action class 0 to 7.
    std::array<bool, 8> eventStarted{};
    bool renderStakes = false;
    // Top left, top right, bottom left, bottom right.
    std::array<Stake, 4> stakes{};
};

class OverlayManager : public Velmor::AxisOverlayManager<Finding> {
public:
    OverlayManager() = default;
    ~OverlayManager() override;

    std::string serialize() const override;
    bool deserialize(std::istream& is) override;

    std::string toString(Velmor::ArmPosition position) const;
    std::string toString(Velmor::BodyAttitude attitude) const;

protected:
    using Velmor::AxisOverlayManager<Finding>::draw;
    void drawOncePerFrame(Velmor::Canvas& canvas) override;
    void draw(const Finding& finding, Velmor::Canvas& canvas, Velmor::StreamType streamType) override;
    void captureDrawState() override;

    bool m_boxesInUI = false;
    bool m_skeletonsInUI = false;
    bool m_probsInUI = false;

    // What the renders draw; written under the findings lock.
    OverlayDrawState m_DrawState;
};

}  // namespace Kinetra

// Two-letter code of an action class: "Ag", "Ru", ..., "Un" for none, "Ot" for any other value.
std::string toMiniString(Velmor::Kinetra action);

extern std::unique_ptr<Kinetra::OverlayManager> g_pAppOverlayManager;
