// The operator's alert rules: one per action class, and one on the positions of the two arms.
// They travel as text inside the configuration file and the web API.
#pragma once

#include <climits>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "ActionClasses.h"
#include "CommonStructs.h"
#include "Logger.h"
#include "PoseBase.h"
#include "SkeletonAnalysis.h"

namespace Velmor {

// How the left and right arm conditions of the arms rule are combined; it is written and read as
// its int value.
enum class LogicalOperation : int { And = 0, Or = 1, Unknown = 100 };

// One alert rule for one action class: the active flag and alert seconds are both held by the
// ActivableDuration. A default item has class Unknown, which getActionItem returns for a class it
// does not hold.
class ActionItem {
public:
    ActionItem() = default;
    ActionItem(bool active, Kinetra action, uint32_t alertSeconds) : _action(action), _duration(active, alertSeconds) {}

    Kinetra getAction() const { return _action; }
    void setAction(Kinetra action) { _action = action; }
    bool isActive() const { return _duration.isActive(); }
    uint32_t getAlertSeconds() const { return _duration.getDuration(); }

private:
    Kinetra _action = Kinetra::Unknown;
    ActivableDuration _duration;
};

// A default arms rule is inactive, has both arms up, joins them with And and waits 1 second.
struct ArmsAction {
    bool isActive = false;
    ArmPosition leftArm = ArmPosition::Up;
    LogicalOperation logical = LogicalOperation::And;
    ArmPosition rightArm = ArmPosition::Up;
    uint32_t alertSeconds = 1;

    std::string serialize() const;
    bool deserialize(std::istream& is);
};

namespace ActionRuleText {

// Unreadable means the stream ran out or met a non-number, and callers treat it as the text
// ending. Refused means a number was read but is rejected, which makes ActionManager::deserialize
// refuse the whole text.
enum class Read { Ok, Unreadable, Refused };

// One integer of a rule text. A number too large for any integer is refused, not unreadable.
inline Read readNumber(std::istream& is, long long& value) {
    is >> value;
    if (!is.fail()) return Read::Ok;
    // A failed extraction leaves LLONG_MAX or LLONG_MIN when the digits overflow and 0 otherwise.
    // So "99999999999999999999" is Refused, while "abc" or the end of the text is Unreadable.
    return (value == LLONG_MAX || value == LLONG_MIN) ? Read::Refused : Read::Unreadable;
}

// Flags, classes, arm positions and the logical operation are int numbers in the text.
inline bool fitsInt(long long value) { return value >= INT_MIN && value <= INT_MAX; }

// Alert durations are compared as signed 32-bit numbers: anything outside would fire at once or never.
inline bool isValidSeconds(long long seconds) { return seconds >= 0 && seconds <= INT32_MAX; }

// Reads "flag class seconds". The item is written only on Ok, and the problem text is set only on
// Refused.
inline Read readItem(std::istream& is, ActionItem& item, std::string& problem) {
    long long flag = 0, action = 0, seconds = 0;
    for (long long* number : {&flag, &action, &seconds}) {
        const Read read = readNumber(is, *number);
        if (read == Read::Unreadable) return read;
        if (read == Read::Refused) {
            problem = "a number out of range";
            return read;
        }
    }
    // A flag outside int range counts as unreadable, not refused.
    if (!fitsInt(flag)) return Read::Unreadable;
    // Only the contiguous classes 0 to 7 are accepted, so Unknown (100) is refused.
    if (action < 0 || action > 7) {
        problem = "class " + std::to_string(action) + " is not one of 0 to 7";
        return Read::Refused;
    }
    if (!isValidSeconds(seconds)) {
        problem = "alert seconds " + std::to_string(seconds) + " for class " + std::to_string(action) +
                  " are not 0 to " + std::to_string(INT32_MAX);
        return Read::Refused;
    }
    // Only a flag of exactly 1 makes the rule active: a flag of 2 gives an inactive rule.
    item = ActionItem(flag == 1, static_cast<Kinetra>(action), static_cast<uint32_t>(seconds));
    return Read::Ok;
}

// Reads "flag left logical right seconds". The flag, both positions and the operation are checked
// only for fitting an int.
inline Read readArms(std::istream& is, ArmsAction& arms, std::string& problem) {
    long long numbers[5] = {};
    for (long long& number : numbers) {
        const Read read = readNumber(is, number);
        if (read == Read::Unreadable) return read;
        if (read == Read::Refused) {
            problem = "a number out of range in the arms rule";
            return read;
        }
    }
    for (int i : {0, 1, 2, 3}) {
        if (!fitsInt(numbers[i])) return Read::Unreadable;
    }
    if (!isValidSeconds(numbers[4])) {
        problem = "arms alert seconds " + std::to_string(numbers[4]) + " are not 0 to " + std::to_string(INT32_MAX);
        return Read::Refused;
    }
    // The rule is written only after every check has passed, so a failed read leaves it as it was.
    arms.isActive = numbers[0] == 1;
    arms.leftArm = static_cast<ArmPosition>(numbers[1]);
    arms.logical = static_cast<LogicalOperation>(numbers[2]);
    arms.rightArm = static_cast<ArmPosition>(numbers[3]);
    arms.alertSeconds = static_cast<uint32_t>(numbers[4]);
    return Read::Ok;
}

}  // namespace ActionRuleText

// "flag class seconds"
inline std::ostream& operator<<(std::ostream& os, const ActionItem& item) {
    // The exact inverse of readItem's layout, for example "0 3 2" for an inactive Standing rule
    // with 2 seconds.
    return os << (item.isActive() ? 1 : 0) << " " << static_cast<int>(item.getAction()) << " "
              << item.getAlertSeconds();
}

// A refused or unreadable item leaves the item as it was and fails the stream.
inline std::istream& operator>>(std::istream& is, ActionItem& item) {
    // The item is read into a temporary so a failed read leaves the target untouched. The problem
    // text is dropped here without logging.
    std::string problem;
    ActionItem read;
    if (ActionRuleText::readItem(is, read, problem) == ActionRuleText::Read::Ok) {
        item = read;
    } else {
        // The failbit stops any chained extractions that follow.
        is.setstate(std::ios::failbit);
    }
    return is;
}

inline std::string ArmsAction::serialize() const {
    std::ostringstream os;
    os << (isActive ? 1 : 0) << " " << static_cast<int>(leftArm) << " " << static_cast<int>(logical) << " "
       << static_cast<int>(rightArm) << " " << alertSeconds;
    return os.str();
}

inline bool ArmsAction::deserialize(std::istream& is) {
    std::string problem;
    ArmsAction read;
    const ActionRuleText::Read result = ActionRuleText::readArms(is, read, problem);
    // Only refused rules are logged; an unreadable text returns false silently.
    if (result == ActionRuleText::Read::Refused) g_haldenLogger.error("deserialize: Arms rule refused: " + problem);
    if (result != ActionRuleText::Read::Ok) return false;
    *this = read;
    return true;
}

// The trailing space separates the arms text from anything streamed after it.
inline std::ostream& operator<<(std::ostream& os, const ArmsAction& arms) { return os << arms.serialize() << " "; }

inline std::istream& operator>>(std::istream& is, ArmsAction& arms) {
    if (!arms.deserialize(is)) is.setstate(std::ios::failbit);
    return is;
}

class ActionManager {
public:
    using KinetraMap = std::map<Kinetra, ActionItem>;
    using ValueIterator = ValueIteratorT<Kinetra, ActionItem>;
    using ConstValueIterator = ConstValueIteratorT<Kinetra, ActionItem>;

    // Seeds all eight classes as inactive, with 2 seconds for Standing and 1 second for the rest,
    // so a fresh manager holds 8 rules.
    ActionManager() {
        for (Kinetra action : EnumIterator<Kinetra>::getValues()) {
            addActionItem(ActionItem(false, action, action == Kinetra::Standing ? 2 : 1));
        }
    }

    unsigned getNumberOfKinetra() const { return static_cast<unsigned>(_kinetraMap.size()); }
    // Replaces any rule for the same class, so a class repeated in a text keeps its last rule.
    void addActionItem(const ActionItem& item) { _kinetraMap[item.getAction()] = item; }
    ActionItem getActionItem(Kinetra action) const {
        const auto found = _kinetraMap.find(action);
        return found == _kinetraMap.end() ? ActionItem() : found->second;
    }
    const ArmsAction& getArmsAction() const { return _armsAction; }

    ValueIterator begin() { return ValueIterator(_kinetraMap.begin()); }
    ValueIterator end() { return ValueIterator(_kinetraMap.end()); }
    ConstValueIterator begin() const { return ConstValueIterator(_kinetraMap.cbegin()); }
    ConstValueIterator end() const { return ConstValueIterator(_kinetraMap.cend()); }

    // Layout: the rule count on its own line, then one item per line in class order, then the arms
    // rule with a trailing space. This is the form deserialize reads back.
    std::string serialize() const {
        std::ostringstream os;
        os << getNumberOfKinetra() << "\n";
        for (const ActionItem& item : *this) os << item << "\n";
        os << _armsAction;
        return os.str();
    }

    // Rules are read into a copy first: a rule with a class outside 0 to 7 or unusable alert seconds
    // refuses the whole text and leaves the rules as they were. A text that simply ends early keeps
    // the rules read up to there.
    bool deserialize(std::istream& is) {
        using ActionRuleText::Read;
        // Works on a copy; nothing is committed until every read has finished without a refusal.
        ActionManager read = *this;
        std::string problem;
        long long count = 0;
        Read result = ActionRuleText::readNumber(is, count);
        // An unreadable count skips both the loop and the arms read. The call then returns true
        // with the rules unchanged. A count too large to read is refused with the count message at
        // 349.
        if (result == Read::Unreadable) count = 0;
        // Stops at the first item that is not Ok. A zero or negative count reads no items and goes
        // straight to the arms rule. Items read before an unreadable one are kept.
        for (long long i = 0; result == Read::Ok && i < count; ++i) {
            ActionItem item;
            result = ActionRuleText::readItem(is, item, problem);
            if (result == Read::Ok) read.addActionItem(item);
        }
        // The arms rule is read only when every item read cleanly.
        if (result == Read::Ok) result = ActionRuleText::readArms(is, read._armsAction, problem);
        // Only a refusal returns false; an early end still commits whatever was read.
        if (result == Read::Refused) {
            g_haldenLogger.error("deserialize: Action rules refused, the rules stay unchanged: " +
                                 (problem.empty() ? std::string("the rule count is out of range") : problem));
            return false;
        }
        *this = read;
        return true;
    }

private:
    KinetraMap _kinetraMap;
    ArmsAction _armsAction;
};

}  // namespace Velmor
