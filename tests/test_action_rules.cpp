// Alert rules and their text form, as stored in the configuration file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ActionManager.h"
#include "CapturingLogger.h"
#include "TempDir.h"

using Velmor::ActionItem;
using Velmor::ActionManager;
using Velmor::ArmPosition;
using Velmor::ArmsAction;
using Velmor::Kinetra;
using Velmor::LogicalOperation;

namespace {

// Default rules: a count of 8, then "active class seconds" for each class, all inactive with 1
// second except class 3 with 2, then the inactive arms rule "active left logical right seconds";
// the trailing space is part of the text.
const std::string kDefaultText =
    "8\n"
    "0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n"
    "0 0 0 0 1 ";

// The result is deserialize's own: false only when the rules are refused.
bool readInto(ActionManager& manager, const std::string& text) {
    std::istringstream in(text);
    return manager.deserialize(in);
}

class ActionRules : public ::testing::Test {
protected:
    // dir is declared before log so the directory exists when the logger opens log.txt in it, and
    // the logger goes away before the directory is removed.
    TempDir dir;
    CapturingLogger log{dir.file("log.txt")};
};

TEST_F(ActionRules, NewManagerWritesTheDefaultTextAndReadsItBack) {
    ActionManager manager;
    EXPECT_EQ(manager.serialize(), kDefaultText);
    EXPECT_EQ(manager.getActionItem(Kinetra::Standing).getAlertSeconds(), 2u);
    EXPECT_FALSE(manager.getActionItem(Kinetra::Aggression).isActive());

    // Unknown has no rule of its own: the returned item is inactive with 0 seconds.
    const ActionItem none = manager.getActionItem(Kinetra::Unknown);
    EXPECT_EQ(none.getAction(), Kinetra::Unknown);
    EXPECT_FALSE(none.isActive());
    EXPECT_EQ(none.getAlertSeconds(), 0u);

    // The arms rule "1 4 1 2 7" reads as active, left Ignore, Or, right Down, 7 seconds; the text
    // must survive two rounds unchanged.
    const std::string custom = "8\n1 0 3\n0 1 1\n1 2 60\n0 3 2\n0 4 1\n1 5 0\n0 6 1\n1 7 9\n1 4 1 2 7 ";
    ActionManager read;
    ASSERT_TRUE(readInto(read, custom));
    EXPECT_EQ(read.serialize(), custom);
    ActionManager again;
    ASSERT_TRUE(readInto(again, read.serialize()));
    EXPECT_EQ(again.serialize(), custom);
    const ArmsAction& arms = read.getArmsAction();
    EXPECT_TRUE(arms.isActive);
    EXPECT_EQ(arms.leftArm, ArmPosition::Ignore);
    EXPECT_EQ(arms.logical, LogicalOperation::Or);
    EXPECT_EQ(arms.rightArm, ArmPosition::Down);
    EXPECT_EQ(arms.alertSeconds, 7u);
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(ActionRules, OnlyTheFlagOneActivatesAndTextsEndingEarlyKeepWhatWasRead) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        // A flag of 2 reads as inactive; a short list only replaces its own classes.
        {"1\n2 4 10\n1 1 0 0 3", "8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 10\n0 5 1\n0 6 1\n0 7 1\n1 1 0 0 3 "},
        // Stops at the item that cannot be read: the first stays, the arms rule is not read.
        {"3\n1 0 5\n1 1", "8\n1 0 5\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 "},
        {"not a count", kDefaultText.c_str()},
        {"", kDefaultText.c_str()},
    };
    // Each text here is accepted without an error, even when nothing could be read from it.
    for (const Case& c : cases) {
        ActionManager manager;
        EXPECT_TRUE(readInto(manager, c.text)) << c.text;
        EXPECT_EQ(manager.serialize(), c.expected) << c.text;
    }
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(ActionRules, RuleTextsWithABadClassOrBadSecondsAreRefusedWhole) {
    struct Case {
        const char* text;
        const char* reason;  // part of the error line
    } cases[] = {
        {"1\n1 8 5\n0 0 0 0 1", "class 8 is not one of 0 to 7"},
        {"1\n1 100 5\n0 0 0 0 1", "class 100"},
        {"1\n1 -1 5\n0 0 0 0 1", "class -1"},
        {"1\n1 3 -1\n0 0 0 0 1", "alert seconds -1 for class 3"},
        {"1\n1 3 2147483648\n0 0 0 0 1", "alert seconds 2147483648"},
        {"1\n1 3 99999999999999999999\n0 0 0 0 1", "out of range"},
        {"1\n1 3 5\n1 0 0 0 -2", "arms alert seconds -2"},
        {"1\n1 3 5\n1 0 0 0 4294967295", "arms alert seconds 4294967295"},
        // A valid rule ahead of a bad one is not kept either.
        {"2\n1 0 5\n1 9 5\n0 0 0 0 1", "class 9"},
        {"99999999999999999999\n", "count"},
    };
    // The log is cleared per case so each text must produce exactly one error line starting with
    // the refusal prefix and naming its reason.
    for (const Case& c : cases) {
        log.clear();
        ActionManager manager;
        EXPECT_FALSE(readInto(manager, c.text)) << c.text;
        // A refused text leaves every rule at its default, including a valid rule read before the
        // bad one.
        EXPECT_EQ(manager.serialize(), kDefaultText) << c.text;
        ASSERT_EQ(log.errors().size(), 1u) << c.text;
        EXPECT_EQ(log.errors()[0].rfind("deserialize: Action rules refused", 0), 0u) << log.errors()[0];
        EXPECT_NE(log.errors()[0].find(c.reason), std::string::npos) << log.errors()[0];
    }
}

TEST_F(ActionRules, ArmsRuleReadsFiveNumbersOrStaysAsItWas) {
    ArmsAction arms;
    std::istringstream shortText("1 0 1 2");
    // Four numbers are not enough, and the rule keeps its default text.
    EXPECT_FALSE(arms.deserialize(shortText));
    EXPECT_EQ(arms.serialize(), "0 0 0 0 1");

    std::istringstream negative("1 0 1 2 -3");
    EXPECT_FALSE(arms.deserialize(negative));
    EXPECT_EQ(arms.serialize(), "0 0 0 0 1");
    // The two refusals together logged one error.
    EXPECT_EQ(log.errors().size(), 1u);

    std::istringstream text("1 3 7 0 4");
    ASSERT_TRUE(arms.deserialize(text));
    EXPECT_EQ(arms.logical, static_cast<LogicalOperation>(7));  // kept; such a rule never matches
    std::ostringstream written;
    // The item writes "active class seconds" after the arms rule's five numbers, joined by single
    // spaces.
    written << arms << ActionItem(true, Kinetra::Walking, 12);
    EXPECT_EQ(written.str(), "1 3 7 0 4 1 4 12");

    ActionItem item(true, Kinetra::Running, 4);
    std::istringstream refused("1 12 4");
    // Class 12 is not one of 0 to 7: the stream's failbit is set and the item keeps its class.
    refused >> item;
    EXPECT_TRUE(refused.fail());
    EXPECT_EQ(item.getAction(), Kinetra::Running);
}

}  // namespace
