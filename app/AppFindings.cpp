/*
 * Prepares each tracked person's findings and keeps the timed records the alerts read. Finding
 * places the person on the ground plane from the bottom centre of the box, and it picks an action
 * from its instantaneous or averaged probabilities. FindingsHistory builds the recogniser's
 * twelve-point slice from normalized key points. It also stores recogniser probabilities together
 * with a mean over the last AVERAGED_FINDINGS findings. It updates ActionRecords and
 * ArmPositionRecords, whose clocks restart whenever the recorded value changes.
 */
#include "AppFindings.h"

#include <chrono>

#include "appMain.h"

using namespace Velmor;

namespace Kinetra {

namespace {

// The recogniser's twelve key points, in slice order.
const BodypixBodyPart SLICE_PARTS[] = {
    BodypixBodyPart::LeftShoulder, BodypixBodyPart::RightShoulder, BodypixBodyPart::LeftElbow,
    BodypixBodyPart::RightElbow,   BodypixBodyPart::LeftWrist,     BodypixBodyPart::RightWrist,
    BodypixBodyPart::LeftHip,      BodypixBodyPart::RightHip,      BodypixBodyPart::LeftKnee,
    BodypixBodyPart::RightKnee,    BodypixBodyPart::LeftAnkle,     BodypixBodyPart::RightAnkle};
constexpr int SLICE_SIZE = sizeof(SLICE_PARTS) / sizeof(SLICE_PARTS[0]);
// A key point scoring below 0.1 goes into the slice as MISSING_POINT: a score of 0.09 is replaced,
// and 0.1 is kept.
constexpr float SLICE_SCORE_THRESHOLD = 0.1f;
const FPoint MISSING_POINT(-100.0f, -100.0f);

int wholeSecondsSince(TimePoint start) {
    // duration_cast truncates, so 2.9 s since start gives 2.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now() - start).count());
}

}  // namespace

void Finding::updateWorldLocation() {
    const FRectangle& box = detect.fallenPeopleDetection.boundingBox;
    // The feet are the bottom centre of the box: x 100, width 40, y 50 and height 200 give (120,
    // 250).
    const FPoint feet(box.x + box.width / 2.0f, box.y + box.height);
    const bool calibrated = g_3D.isCalibrated();
    const FPoint ground = calibrated ? g_3D.pixelToWorld(feet) : FPoint(0.0f, 0.0f);
    // The world x is negated; without calibration the location is (0, 0) and worldLocationUnknown
    // is set.
    worldLocation = FPoint(-ground.x, ground.y);
    worldLocationUnknown = !calibrated;
}

Velmor::Kinetra Finding::getInstantaneousSelectedActionAsEnum(float threshold) const {
    return instantaneousActionProbs.getMostProbableAction(threshold);
}

Velmor::Kinetra Finding::getAverageSelectedActionAsEnum(float threshold) const {
    return averageActionProbs.getMostProbableAction(threshold);
}

std::string Finding::getInstantaneousSelectedActionAsString(float threshold) const {
    return toString(getInstantaneousSelectedActionAsEnum(threshold));
}

std::string Finding::getAverageSelectedActionAsString(float threshold) const {
    return toString(getAverageSelectedActionAsEnum(threshold));
}

void ActionRecords::reset() {
    // Unknown with a fresh clock, the same state updateActionRecords gives when no action clears
    // the threshold.
    _action = Velmor::Kinetra::Unknown;
    resetTime();
}

void ActionRecords::resetTime() { _actionTimePoint = now(); }

int ActionRecords::getDurationSeconds() const { return wholeSecondsSince(_actionTimePoint); }

void ArmPositionRecords::reset() {
    _leftArmPosition = ArmPosition::Unknown;
    _rightArmPosition = ArmPosition::Unknown;
    resetTime();
}

void ArmPositionRecords::resetTime() { _armPositionTimePoint = now(); }

int ArmPositionRecords::getDurationSeconds() const { return wholeSecondsSince(_armPositionTimePoint); }

bool FindingsHistory::updateFindingPreAdd(Finding& finding) {
    // Only a finding with a pose gets fresh normalized key points and a fresh monster flag;
    // otherwise the finding's existing values decide below.
    if (finding.detect.hasPose) {
        const Skeleton<BodypixBodyPart>& skeleton = finding.detect.poseDetection.skeleton;
        finding.hasNormalizedKeypoints = skeleton.normalize(finding.normalizedKeypoints);
        finding.isMonster = skeleton.isMonster();
    }
    // A finding without usable key points still gets a full slice of missing points, and the
    // method returns true either way.
    if (!finding.hasNormalizedKeypoints || finding.isMonster) {
        setInvalidSlice(finding);
        return true;
    }
    // Rebuilt from empty in SLICE_PARTS order, so the slice always holds exactly SLICE_SIZE
    // points.
    finding.poseRecognizerSlice.clear();
    finding.poseRecognizerSlice.reserve(SLICE_SIZE);
    for (BodypixBodyPart part : SLICE_PARTS) {
        const FKeypoint& keypoint = finding.normalizedKeypoints.get(part);
        finding.poseRecognizerSlice.push_back(keypoint.score < SLICE_SCORE_THRESHOLD ? MISSING_POINT
                                                                                      : keypoint.point);
    }
    return true;
}

void FindingsHistory::setInvalidSlice(Finding& finding) const {
    finding.poseRecognizerSlice.assign(SLICE_SIZE, MISSING_POINT);
}

bool FindingsHistory::setActionProbs(const ActionProbs& probs) {
    Finding& latest = getLatestFinding();
    // The instantaneous probabilities are stored first so that the mean taken next, which reads
    // them from the history, can include them.
    latest.instantaneousActionProbs = probs;
    latest.averageActionProbs = getAverageActionProbs();
    return true;
}

ActionProbs FindingsHistory::getAverageActionProbs() const {
    ActionProbs average;
    // Until the history holds HISTORY_DEPTH findings, the average is an empty ActionProbs.
    if (size() < HISTORY_DEPTH) return average;
    // Summed in place: each class starts at 0 and then holds its mean.
    for (int i = size() - AVERAGED_FINDINGS; i < size(); ++i) {
        for (const auto& [action, probability] : getFinding(i).instantaneousActionProbs) average[action] += probability;
    }
    // With AVERAGED_FINDINGS of 3 and a class at 0.6, 0.9 and 0.3, the sum 1.8 becomes 0.6.
    for (const auto& [action, sum] : average) average[action] = sum / static_cast<float>(AVERAGED_FINDINGS);
    return average;
}

void FindingsHistory::updateActionRecords() {
    const Velmor::Kinetra action = getLatestFinding().averageActionProbs.getMostProbableAction(g_aiThreshold);
    // When no action clears g_aiThreshold, the record is reset. The same action keeps its clock
    // running, and a different one restarts it, so Walking followed by Running times Running from
    // the switch.
    if (action == Velmor::Kinetra::Unknown) {
        _actionRecords.reset();
    } else if (action != _actionRecords._action) {
        _actionRecords._action = action;
        _actionRecords.resetTime();
    }
}

template <typename ArmOf>
ArmPosition FindingsHistory::getUnanimousArmPosition(ArmOf armOf) const {
    // Unanimous means the latest ARM_AGREEMENT_FINDINGS findings all have a pose and give the same
    // position for that arm; one missing pose or one disagreement gives Unknown.
    if (size() < ARM_AGREEMENT_FINDINGS) return ArmPosition::Unknown;
    const Finding& latest = getLatestFinding();
    if (!latest.detect.hasPose) return ArmPosition::Unknown;
    const ArmPosition position = armOf(latest.detect.poseDetection.skeleton);
    for (int i = size() - ARM_AGREEMENT_FINDINGS; i < size() - 1; ++i) {
        const Finding& earlier = getFinding(i);
        if (!earlier.detect.hasPose || armOf(earlier.detect.poseDetection.skeleton) != position) {
            return ArmPosition::Unknown;
        }
    }
    return position;
}

ArmPosition FindingsHistory::getUnanimousLeftArmPosition() const {
    return getUnanimousArmPosition([](const Skeleton<BodypixBodyPart>& s) { return s.getLeftArmPosition(); });
}

ArmPosition FindingsHistory::getUnanimousRightArmPosition() const {
    return getUnanimousArmPosition([](const Skeleton<BodypixBodyPart>& s) { return s.getRightArmPosition(); });
}

void FindingsHistory::updateArmPositionRecords(bool ignoreLeft, bool ignoreRight) {
    const ArmPosition left = getUnanimousLeftArmPosition();
    const ArmPosition right = getUnanimousRightArmPosition();
    // An ignored arm keeps its recorded position. A change on either arm restarts the shared
    // clock, and a fall to Unknown counts as a change.
    if (left != _armPositionRecords._leftArmPosition && !ignoreLeft) {
        _armPositionRecords._leftArmPosition = left;
        _armPositionRecords.resetTime();
    }
    if (right != _armPositionRecords._rightArmPosition && !ignoreRight) {
        _armPositionRecords._rightArmPosition = right;
        _armPositionRecords.resetTime();
    }
}

}  // namespace Kinetra
