// Findings, per-person histories and the findings manager of the application.
#pragma once

#include <string>

#include "ActionClasses.h"
#include "ActionRecognizer.h"
#include "AppDetection.h"
#include "FindingsHistory.h"
#include "PoseBase.h"
#include "Timer.h"

namespace Kinetra {

using ActionProbs = Velmor::ActionProbs<Velmor::Kinetra>;

// What the application knows about one tracked person in one pass.
struct Finding {
    // Ground position of the feet point (bottom centre of the box), x negated; (0, 0) until the camera
    // has calibrated itself.
    void updateWorldLocation();

    Velmor::Kinetra getInstantaneousSelectedActionAsEnum(float threshold) const;
    Velmor::Kinetra getAverageSelectedActionAsEnum(float threshold) const;
    std::string getInstantaneousSelectedActionAsString(float threshold) const;
    std::string getAverageSelectedActionAsString(float threshold) const;

    int id = -1;
    Detection detect;
    int seconds = 0;
    bool hasNormalizedKeypoints = false;
    Velmor::FKeypoints normalizedKeypoints;
    Velmor::VolumeSlice poseRecognizerSlice;
    ActionProbs instantaneousActionProbs;
    ActionProbs averageActionProbs;
    float handsAgitation = 0.0f;
    float feetAgitation = 0.0f;
    bool isMonster = false;
    Velmor::FPoint worldLocation;
    bool worldLocationUnknown = false;  // taken before the camera had calibrated itself: (0, 0) stands in
    Velmor::TimePoint timeStamp = Velmor::now();
    float worldVelocity = 0.0f;    // km/h
    float averageVelocity = 0.0f;  // km/h
};

// The person's current smoothed action and since when it holds.
class ActionRecords {
public:
    ActionRecords() { reset(); }
    virtual ~ActionRecords() = default;

    void reset();
    void resetTime();
    int getDurationSeconds() const;

    Velmor::Kinetra _action = Velmor::Kinetra::Unknown;
    Velmor::TimePoint _actionTimePoint;
};

// The person's current arm positions; both arms share one start time.
class ArmPositionRecords {
public:
    ArmPositionRecords() { reset(); }
    virtual ~ArmPositionRecords() = default;

    void reset();
    void resetTime();
    int getDurationSeconds() const;

    Velmor::TimePoint _armPositionTimePoint;
    Velmor::ArmPosition _leftArmPosition = Velmor::ArmPosition::Unknown;
    Velmor::ArmPosition _rightArmPosition = Velmor::ArmPosition::Unknown;
};

class FindingsHistory : public Velmor::FindingsHistory<Finding> {
public:
    static constexpr int HISTORY_DEPTH = 15;
    // Findings averaged into averageActionProbs, once the history is full.
    static constexpr int AVERAGED_FINDINGS = 8;
    // Findings whose arm positions must agree.
    static constexpr int ARM_AGREEMENT_FINDINGS = 5;

    FindingsHistory() : Velmor::FindingsHistory<Finding>(HISTORY_DEPTH) {}

    // Normalises the pose and builds the recogniser's slice of the finding; always accepts it.
    bool updateFindingPreAdd(Finding& finding) override;

    // Twelve missing points: the recogniser sees no pose in this finding.
    void setInvalidSlice(Finding& finding) const;
    // Stores the pass's probabilities in the latest finding, together with the history's mean.
    bool setActionProbs(const ActionProbs& probs);
    // Mean of the last eight findings' probabilities; empty until the history is full.
    ActionProbs getAverageActionProbs() const;

    void updateActionRecords();
    void updateArmPositionRecords(bool ignoreLeft, bool ignoreRight);

    // The arm position on which the last five findings agree, else Unknown.
    Velmor::ArmPosition getUnanimousLeftArmPosition() const;
    Velmor::ArmPosition getUnanimousRightArmPosition() const;

    ActionRecords _actionRecords;
    ArmPositionRecords _armPositionRecords;

private:
    template <typename ArmOf>
    Velmor::ArmPosition getUnanimousArmPosition(ArmOf armOf) const;
};

class FindingsManager : public Velmor::FindingsManager<Finding, FindingsHistory> {
public:
    FindingsManager() : Velmor::FindingsManager<Finding, FindingsHistory>(FindingsHistory::HISTORY_DEPTH) {}
};

}  // namespace Kinetra
