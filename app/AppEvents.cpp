/*
 * Names one platform event per action class and turns per-pass alert flags into started and
 * stopped events. EventManager registers every name and keeps a title-to-flag map:
 * raiseAlertStatus sets a flag, resetAlertStatus clears all of them, and sendEvents reports each
 * title as started or stopped by its flag. raiseAlerts checks a person's recorded action and arm
 * positions against the rules in g_ActionManager. It raises a title once an active rule has held
 * for its alert seconds.
 */
#include "AppEvents.h"

#include <cstdint>

#include "App.h"

using Velmor::ArmPosition;
using Velmor::LogicalOperation;

namespace Kinetra {

EventManager::EventManager() : Velmor::AxisEventManager<Finding>("VELMOR Kinetra") {
    const auto& actions = Velmor::EnumIterator<Velmor::Kinetra>::getValues();
    for (Velmor::Kinetra action : actions) addEvent(getEventName(action));
    // Every title starts in the map as not raised, so the first sendEvents reports each one as
    // stopped.
    for (Velmor::Kinetra action : actions) _alertStatus[getEventName(action)] = false;
}

// Returned by reference to function statics, so the strings live for the whole program and callers
// may keep the reference.
const std::string& EventManager::getEventName(Velmor::Kinetra action) const {
    static const std::string aggression = "VELMOR Aggression Event";
    static const std::string running = "VELMOR Running Event";
    static const std::string sitting = "VELMOR Sitting Event";
    static const std::string standing = "VELMOR Standing Event";
    static const std::string walking = "VELMOR Walking Event";
    static const std::string lyingDown = "VELMOR Lying Down Event";
    static const std::string loitering = "VELMOR Loitering Event";
    static const std::string armsPosition = "VELMOR Arms Position Event";
    static const std::string unknown = "Unknown Action";
    switch (action) {
        case Velmor::Kinetra::Aggression: return aggression;
        case Velmor::Kinetra::Running: return running;
        case Velmor::Kinetra::Sitting: return sitting;
        case Velmor::Kinetra::Standing: return standing;
        case Velmor::Kinetra::Walking: return walking;
        case Velmor::Kinetra::LyingDown: return lyingDown;
        case Velmor::Kinetra::Loitering: return loitering;
        case Velmor::Kinetra::ArmsPosition: return armsPosition;
        default: return unknown;
    }
}

void EventManager::resetAlertStatus() {
    for (auto& alert : _alertStatus) alert.second = false;
}

// A title not yet in the map is added by operator[] and is then reported by every later
// sendEvents.
void EventManager::raiseAlertStatus(const std::string& title) { _alertStatus[title] = true; }

void EventManager::sendEvents() {
    // Flags are not cleared here, so a raised title is reported as started on each call until
    // resetAlertStatus clears it.
    for (const auto& alert : _alertStatus) {
        if (alert.second) {
            sendEventStarted(alert.first);
        } else {
            sendEventStopped(alert.first);
        }
    }
}

void EventManager::stopAllAlerts() {
    // Sends stopped for every action name but leaves the flags as they are.
    for (Velmor::Kinetra action : Velmor::EnumIterator<Velmor::Kinetra>::getValues()) {
        sendEventStopped(getEventName(action));
    }
}

}  // namespace Kinetra

namespace {

// Durations and alert seconds are compared as signed 32-bit numbers.
bool lastedLongEnough(int durationSeconds, uint32_t alertSeconds) {
    // Equal counts meet the rule: with alert seconds 3, a record 3 s old raises and one 2 s old
    // does not.
    return static_cast<int32_t>(durationSeconds) >= static_cast<int32_t>(alertSeconds);
}

// Whether the recorded arm positions meet the arms rule, before any look at the duration.
bool armsRuleMatches(const Velmor::ArmsAction& rule, ArmPosition left, ArmPosition right) {
    // With And, an arm set to Ignore is left out of the test: left Ignore and right X match
    // whenever the recorded right arm is X, whatever the left.
    switch (rule.logical) {
        case LogicalOperation::And:
            if (rule.leftArm == ArmPosition::Ignore) return right == rule.rightArm;
            if (rule.rightArm == ArmPosition::Ignore) return left == rule.leftArm;
            return right == rule.rightArm && left == rule.leftArm;
        case LogicalOperation::Or:
            return right == rule.rightArm || left == rule.leftArm;
        default:
            return false;
    }
}

}  // namespace

void raiseActionAlerts(const Kinetra::FindingsHistory& history) {
    const Kinetra::ActionRecords& record = history._actionRecords;
    const Velmor::ActionItem rule = g_ActionManager.getActionItem(record._action);
    // Durations are whole seconds, so a record 2.9 s old counts as 2.
    if (rule.isActive() && lastedLongEnough(record.getDurationSeconds(), rule.getAlertSeconds())) {
        g_EventManager.raiseAlertStatus(g_EventManager.getEventName(record._action));
    }
}

void raiseArmPositionAlerts(const Kinetra::FindingsHistory& history) {
    const Velmor::ArmsAction& rule = g_ActionManager.getArmsAction();
    const Kinetra::ArmPositionRecords& record = history._armPositionRecords;
    // Nothing is raised when the rule is inactive, when both its arms are Ignore, or when both
    // recorded arms are Unknown.
    if (!rule.isActive) return;
    if (rule.leftArm == ArmPosition::Ignore && rule.rightArm == ArmPosition::Ignore) return;
    if (record._leftArmPosition == ArmPosition::Unknown && record._rightArmPosition == ArmPosition::Unknown) return;
    if (armsRuleMatches(rule, record._leftArmPosition, record._rightArmPosition) &&
        lastedLongEnough(record.getDurationSeconds(), rule.alertSeconds)) {
        g_EventManager.raiseAlertStatus(g_EventManager.getEventName(Velmor::Kinetra::ArmsPosition));
    }
}

void raiseAlerts(const Kinetra::FindingsHistory& history) {
    raiseActionAlerts(history);
    raiseArmPositionAlerts(history);
}
