// Platform events of the program and the alert rules that raise them, over the host event service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "App.h"
#include "CapturingLogger.h"
#include "TempDir.h"
#include "appMain.h"
#include "host/axevent_host.h"

using Velmor::ArmPosition;
using Action = Velmor::Kinetra;

namespace {

// Copies the host's event records from index first up to the current count, freeing each gchar*
// line once it is copied into a string; a first equal to the count gives an empty vector.
std::vector<std::string> recordsFrom(size_t first) {
    std::vector<std::string> lines;
    for (size_t i = first; i < axeventHostRecordCount(); ++i) {
        gchar* line = axeventHostRecord(i);
        lines.emplace_back(line);
        g_free(line);
    }
    return lines;
}

// "SEND 4 active=true time=2026-..." -> "SEND 4 active=true"
std::vector<std::string> withoutTimes(std::vector<std::string> lines) {
    // Cuts each line from " time=" to its end, so sends compare exactly whenever they happen;
    // lines without a time field are kept as they are.
    for (std::string& line : lines) {
        const size_t time = line.find(" time=");
        if (time != std::string::npos) line.erase(time);
    }
    return lines;
}

// Indexed by action value: the start-up test checks that getEventName of action c is kTitles[c]
// and that the title's declaration ID is c + 1.
const char* const kTitles[] = {"VELMOR Aggression Event", "VELMOR Running Event",    "VELMOR Sitting Event",
                               "VELMOR Standing Event",   "VELMOR Walking Event",    "VELMOR Lying Down Event",
                               "VELMOR Loitering Event",  "VELMOR Arms Position Event"};

// Rule text is a count of action rules, that many "active action seconds" lines, then one arms
// rule "active left logical right seconds"; for example, "1\n1 1 2\n0 0 0 0 1" makes only Running
// active after 2 s and leaves the arms rule inactive.
void setRules(const std::string& text) {
    std::istringstream in(text);
    ASSERT_TRUE(g_ActionManager.deserialize(in)) << text;
}

// Runs the event part of one pass for the given people and returns the host records it added.
std::vector<std::string> pass(const std::vector<const Kinetra::FindingsHistory*>& people) {
    // A pass clears every raised flag, lets each person raise the titles their records satisfy,
    // then sends only the titles whose flag differs from the started state; the records added
    // after before are what that send produced.
    const size_t before = axeventHostRecordCount();
    g_EventManager.resetAlertStatus();
    for (const Kinetra::FindingsHistory* history : people) raiseAlerts(*history);
    g_EventManager.sendEvents();
    return withoutTimes(recordsFrom(before));
}

// The event manager and rules are globals shared by all tests, so each test must leave them as it
// found them.
class PlatformEvents : public ::testing::Test {
protected:
    // Clears every injected host failure, restores the default rules and runs an empty pass, which
    // stops any event a test left started; the next test's first pass then sends nothing.
    void TearDown() override {
        for (int call = 0; call < AXEVENT_HOST_CALL_COUNT; ++call) {
            axeventHostSetFailure(static_cast<AxeventHostCall>(call), FALSE);
        }
        g_ActionManager = Velmor::ActionManager();
        pass({});
    }

    // Backdating the action's time point by held makes the rules see the action as held that long,
    // without waiting in real time.
    static void setActionRecord(Kinetra::FindingsHistory& history, Action action, std::chrono::milliseconds held) {
        history._actionRecords._action = action;
        history._actionRecords._actionTimePoint = Velmor::now() - held;
    }

    TempDir dir;
    // The capturing logger writes into the temporary directory and keeps the messages, so tests
    // can compare infos and errors.
    CapturingLogger log{dir.file("log.txt")};
};

TEST_F(PlatformEvents, StartUpDeclaresTheEightEventsInClassOrder) {
    // Reading from index 0 returns the declarations the global event manager made at start-up,
    // which come before any other record.
    const std::vector<std::string> records = recordsFrom(0);
    ASSERT_GE(records.size(), 8u);
    for (int c = 0; c < 8; ++c) {
        const std::string title = kTitles[c];
        EXPECT_EQ(g_EventManager.getEventName(static_cast<Action>(c)), title);
        EXPECT_EQ(g_EventManager.getEventID(title), c + 1);
        EXPECT_FALSE(g_EventManager.isEventStarted(title));
        // Each declaration is stateful, starts inactive and uses the title's key as topic2.
        EXPECT_EQ(records[c], "DECLARE " + std::to_string(c + 1) +
                                  " stateful tnsaxis:topic0=\"CameraApplicationPlatform\""
                                  " tnsaxis:topic1=\"VELMORKinetra\" tnsaxis:topic2=\"" +
                                  Velmor::AxisEventManager<Kinetra::Finding>::friendlyToKey(title) +
                                  "\"(nice \"VELMOR Kinetra\" \"" + title + "\") active=false(data)");
    }
    EXPECT_EQ(Velmor::AxisEventManager<Kinetra::Finding>::friendlyToKey("VELMOR Lying Down Event"),
              "VELMORLyingDownEvent");
    // Only ASCII letters and digits survive: dashes, underscores, dots, punctuation, the two-byte
    // UTF-8 letter and the space are dropped, leaving "abcd1".
    EXPECT_EQ(Velmor::AxisEventManager<Kinetra::Finding>::friendlyToKey("a-b_c.d!\xc3\xa9 1"), "abcd1");
    EXPECT_EQ(g_EventManager.getEventName(Action::Unknown), "Unknown Action");
    // An undeclared title has ID 0, the same value a failed declaration leaves.
    EXPECT_EQ(g_EventManager.getEventID("VELMOR Never Declared"), 0);
}

TEST_F(PlatformEvents, PassesSendOnlyChangesInTitleOrder) {
    // After the fixture's empty passes nothing is started, so an empty pass has no change to send.
    EXPECT_TRUE(pass({}).empty()) << "a first pass with nobody sends nothing";

    for (const char* title : kTitles) g_EventManager.raiseAlertStatus(title);
    // Raising a title twice sets the same flag again, so it still yields one send.
    g_EventManager.raiseAlertStatus(kTitles[0]);  // a second person raising the same title
    size_t before = axeventHostRecordCount();
    g_EventManager.sendEvents();
    const std::vector<std::string> started = recordsFrom(before);
    // Aggression, Arms Position, Loitering, Lying Down, Running, Sitting, Standing, Walking
    const int titleOrder[] = {1, 8, 7, 6, 2, 3, 4, 5};
    ASSERT_EQ(started.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        // rfind at position 0 is a prefix test; "time=20" only checks that a time field follows.
        EXPECT_EQ(started[i].rfind("SEND " + std::to_string(titleOrder[i]) + " active=true time=20", 0), 0u)
            << started[i];
        EXPECT_EQ(log.messages()[i], std::string("Starting event ") + kTitles[titleOrder[i] - 1]);
        // Indexed by kTitles here, not by titleOrder: all eight are started, so the order of the
        // check does not matter.
        EXPECT_TRUE(g_EventManager.isEventStarted(kTitles[i]));
    }

    before = axeventHostRecordCount();
    g_EventManager.sendEvents();
    // Without resetAlertStatus the flags still equal the started state, so sendEvents has nothing
    // to change.
    EXPECT_EQ(axeventHostRecordCount(), before) << "unchanged flags send nothing";

    // An empty pass lowers all eight flags, so every started event stops, in the same title order:
    // Aggression (1) first, Walking (5) last.
    const std::vector<std::string> stopped = pass({});
    ASSERT_EQ(stopped.size(), 8u);
    EXPECT_EQ(stopped[0], "SEND 1 active=false");
    EXPECT_EQ(stopped[7], "SEND 5 active=false");
    EXPECT_EQ(log.count("info|Stopping event VELMOR Walking Event"), 1u);
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(PlatformEvents, TwoPeopleRaisingOneEventInAPassSendItOnce) {
    // Both people hold Aggression for at least the rule's 1 s (5 s and exactly 1 s), so each one
    // raises the same title.
    setRules("1\n1 0 1\n0 0 0 0 1");  // Aggression after 1 s
    Kinetra::FindingsHistory first, second;
    setActionRecord(first, Action::Aggression, std::chrono::seconds(5));
    setActionRecord(second, Action::Aggression, std::chrono::seconds(1));
    EXPECT_EQ(pass({&first, &second}), std::vector<std::string>{"SEND 1 active=true"});
    setActionRecord(first, Action::Unknown, std::chrono::seconds(0));
    // The event stays started while any person in the pass still raises it, so no stop is sent.
    EXPECT_TRUE(pass({&first, &second}).empty()) << "one of them still raises it";
    // With only the first person, who now holds Unknown, nobody raises Aggression and it stops
    // once.
    EXPECT_EQ(pass({&first}), std::vector<std::string>{"SEND 1 active=false"});
}

TEST_F(PlatformEvents, OnePersonStartsTheEventOnceWhenTheRuleHoldsAndStopsItOnce) {
    setRules("1\n1 1 2\n0 0 0 0 1");  // Running after 2 s
    Kinetra::FindingsHistory person;
    // How long the person has been recorded as running at each of ten passes; then something else.
    const int heldMs[] = {0, 400, 800, 1200, 1600, 1900, 2000, 2400, 2800, 3200};
    std::vector<std::string> sends;
    for (int i = 0; i < 10; ++i) {
        setActionRecord(person, Action::Running, std::chrono::milliseconds(heldMs[i]));
        const std::vector<std::string> records = pass({&person});
        // Only pass 6 sends: before it the hold is under 2 s, at exactly 2000 ms the rule holds,
        // and afterwards the event is already started, so later passes change nothing.
        EXPECT_EQ(records.empty(), i != 6) << "pass " << i;
        sends.insert(sends.end(), records.begin(), records.end());
    }
    // Walking has no active rule here, so this pass raises nothing and only Running's stop is
    // sent.
    setActionRecord(person, Action::Walking, std::chrono::seconds(30));
    const std::vector<std::string> stop = pass({&person});
    sends.insert(sends.end(), stop.begin(), stop.end());

    EXPECT_EQ(sends, (std::vector<std::string>{"SEND 2 active=true", "SEND 2 active=false"}));
    EXPECT_EQ(log.count("info|Starting event VELMOR Running Event"), 1u);
    EXPECT_EQ(log.count("info|Stopping event VELMOR Running Event"), 1u);
}

TEST_F(PlatformEvents, ActionRulesNeedTheirActiveFlagAndTheirWholeSeconds) {
    struct Case {
        const char* rules;
        Action recorded;
        int heldMs;
        bool raised;
    } cases[] = {
        {"1\n1 3 2\n0 0 0 0 1", Action::Standing, 1900, false},  // Standing's default 2 s, made active
        {"1\n1 3 2\n0 0 0 0 1", Action::Standing, 2000, true},
        {"1\n1 3 2\n0 0 0 0 1", Action::Standing, 60000, true},
        {"8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 ", Action::Standing, 600000, false},
        {"1\n1 4 0\n0 0 0 0 1", Action::Walking, 0, true},
        {"1\n1 5 3\n0 0 0 0 1", Action::Unknown, 600000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " held " + std::to_string(c.heldMs) + " ms");
        // Restoring the defaults before each case keeps rules from an earlier case from carrying
        // over into the next.
        g_ActionManager = Velmor::ActionManager();
        setRules(c.rules);
        Kinetra::FindingsHistory person;
        setActionRecord(person, c.recorded, std::chrono::milliseconds(c.heldMs));
        const std::string title = g_EventManager.getEventName(c.recorded);
        pass({&person});
        EXPECT_EQ(g_EventManager.isEventStarted(title), c.raised);
        // Stops whatever the case started, so the next case's check begins from no started events.
        pass({});
    }
}

TEST_F(PlatformEvents, ArmsRuleMatchesItsTableOnlyOnceTheSecondsHaveElapsed) {
    const std::string arms = kTitles[7];
    struct Case {
        const char* rule;  // active, left, logical, right, seconds
        ArmPosition left, right;
        bool match;
    } cases[] = {
        {"1 0 0 4 3", ArmPosition::Up, ArmPosition::Down, true},       // And, right ignored
        {"1 0 0 4 3", ArmPosition::Out, ArmPosition::Up, false},
        {"1 4 0 2 3", ArmPosition::Out, ArmPosition::Down, true},      // And, left ignored
        {"1 4 0 2 3", ArmPosition::Down, ArmPosition::Up, false},
        {"1 0 0 2 3", ArmPosition::Up, ArmPosition::Down, true},       // And, both
        {"1 0 0 2 3", ArmPosition::Up, ArmPosition::Up, false},
        {"1 0 1 2 3", ArmPosition::Out, ArmPosition::Down, true},      // Or
        {"1 0 1 2 3", ArmPosition::Up, ArmPosition::Unknown, true},
        {"1 0 1 2 3", ArmPosition::Out, ArmPosition::In, false},
        {"1 0 7 0 3", ArmPosition::Up, ArmPosition::Up, false},        // no such operation
        {"0 0 0 0 3", ArmPosition::Up, ArmPosition::Up, false},        // inactive
        {"1 4 1 4 3", ArmPosition::Ignore, ArmPosition::Ignore, false},  // both ignored
        {"1 100 1 100 3", ArmPosition::Unknown, ArmPosition::Unknown, false},  // nothing recorded
    };
    for (const Case& c : cases) {
        // "0\n" declares no action rules, so only the arms rule under test can raise an event.
        setRules(std::string("0\n") + c.rule);
        // The rule asks for 3 s, so each case is tried at 2 s, where it must never start, and at 3
        // s, where it starts only if the positions match.
        for (int seconds : {2, 3}) {
            SCOPED_TRACE(std::string(c.rule) + " at " + std::to_string(seconds) + " s, recorded " +
                         std::to_string(static_cast<int>(c.left)) + "/" + std::to_string(static_cast<int>(c.right)));
            Kinetra::FindingsHistory person;
            // Writing the arm records directly skips the five-findings agreement that a history
            // would otherwise need.
            person._armPositionRecords._leftArmPosition = c.left;
            person._armPositionRecords._rightArmPosition = c.right;
            person._armPositionRecords._armPositionTimePoint = Velmor::now() - std::chrono::seconds(seconds);
            pass({&person});
            EXPECT_EQ(g_EventManager.isEventStarted(arms), c.match && seconds == 3);
            pass({});
        }
    }
}

TEST_F(PlatformEvents, FailedSendsAreLoggedAndStillFlipTheState) {
    struct Case {
        AxeventHostCall failing;
        const char* error;
    } cases[] = {
        {AXEVENT_HOST_SEND, "sendEvent: Failed to send event VELMOR Sitting Event activeValue=1"},
        {AXEVENT_HOST_EVENT_NEW, "sendEvent: Failed to send event VELMOR Sitting Event activeValue=1"},
        {AXEVENT_HOST_ADD_KEY_VALUE, "sendEvent: Failed to add active key value to event VELMOR Sitting Event"},
        {AXEVENT_HOST_KEY_VALUE_SET_NEW, "sendEvent: Failed to add active key value to event VELMOR Sitting Event"},
    };
    const std::string sitting = kTitles[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        const size_t liveBefore = axeventHostLiveObjects();
        // Each case makes one host call fail during the send of Sitting's start.
        axeventHostSetFailure(c.failing, TRUE);
        g_EventManager.resetAlertStatus();
        g_EventManager.raiseAlertStatus(sitting);
        const size_t before = axeventHostRecordCount();
        g_EventManager.sendEvents();
        // The failed send adds no record, yet the event is marked as started and exactly one error
        // is logged.
        EXPECT_EQ(axeventHostRecordCount(), before);
        EXPECT_TRUE(g_EventManager.isEventStarted(sitting));
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
        // Any key-value set or event created before the failure must be freed, so the count of
        // live host objects returns to its earlier value.
        EXPECT_EQ(axeventHostLiveObjects(), liveBefore) << "sets and events are freed";

        g_EventManager.sendEvents();
        // The flag and the started state now agree, so the failed start is not sent again.
        EXPECT_EQ(log.errors().size(), 1u) << "not retried while the flag stays raised";

        axeventHostSetFailure(c.failing, FALSE);
        // With the failure cleared, lowering the flag sends a normal stop for ID 3.
        EXPECT_EQ(pass({}), std::vector<std::string>{"SEND 3 active=false"});
    }

    log.clear();
    // "Unknown Action" has no declaration (ID 0), so its send is refused with an error rather than
    // made.
    g_EventManager.raiseAlertStatus("Unknown Action");
    g_EventManager.sendEvents();
    EXPECT_EQ(log.errors(), std::vector<std::string>{"sendEvent: No declaration for event Unknown Action"});
}

TEST_F(PlatformEvents, FailedDeclarationsLeaveIdZeroAndAreNeverUndeclared) {
    struct Case {
        AxeventHostCall failing;
        const char* error;  // logged once per event, followed by its title
    } cases[] = {
        {AXEVENT_HOST_HANDLER_NEW, "createEvent: Failed to declare event "},
        {AXEVENT_HOST_DECLARE, "createEvent: Failed to declare event "},
        {AXEVENT_HOST_KEY_VALUE_SET_NEW, "createEvent: Error creating key value set for event "},
        {AXEVENT_HOST_ADD_KEY_VALUE, "createEvent: Error creating key value set for event "},
        {AXEVENT_HOST_MARK_AS_DATA, "createEvent: Error creating key value set for event "},
        {AXEVENT_HOST_ADD_NICE_NAMES, "createEvent: Error creating key value set for event "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        const size_t before = axeventHostRecordCount();
        const size_t liveBefore = axeventHostLiveObjects();
        axeventHostSetFailure(c.failing, TRUE);
        // A new manager declares all eight events in its constructor, so the failure is active for
        // exactly those declarations and is cleared straight after.
        auto events = std::make_unique<Kinetra::EventManager>();
        axeventHostSetFailure(c.failing, FALSE);
        ASSERT_EQ(log.errors().size(), 8u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(log.errors()[i], c.error + std::string(kTitles[i]));
            // A failed declaration leaves ID 0, which later calls treat as undeclared.
            EXPECT_EQ(events->getEventID(kTitles[i]), 0);
        }
        EXPECT_EQ(axeventHostLiveObjects(), liveBefore);

        log.clear();
        events->raiseAlertStatus(kTitles[1]);
        events->sendEvents();
        // Sending a raised event whose ID is 0 logs "No declaration" instead of calling the host.
        EXPECT_EQ(log.errors(), std::vector<std::string>{"sendEvent: No declaration for event VELMOR Running Event"});
        const size_t undeclareCalls = axeventHostCallCount(AXEVENT_HOST_UNDECLARE);
        events.reset();
        // Destroying the manager undeclares only non-zero IDs, so after failed declarations the
        // undeclare call count stays the same.
        EXPECT_EQ(axeventHostCallCount(AXEVENT_HOST_UNDECLARE), undeclareCalls) << "id 0 is never undeclared";
        EXPECT_EQ(axeventHostRecordCount(), before) << "nothing declared, sent or undeclared";
    }
}

TEST_F(PlatformEvents, AnEventManagerUndeclaresItsEventsInNameOrderWhenItGoesAway) {
    const size_t before = axeventHostRecordCount();
    // A second manager declares eight new IDs alongside the global one's; the offsets below assume
    // they are consecutive from Aggression's ID, one per action value.
    auto events = std::make_unique<Kinetra::EventManager>();
    const std::vector<std::string> declared = recordsFrom(before);
    ASSERT_EQ(declared.size(), 8u);
    const int first = events->getEventID(kTitles[0]);
    // infos()[1] is the second declaration, Running, whose ID is one past Aggression's.
    EXPECT_EQ(log.infos()[1], "createEvent: Successfully declared event VELMOR Running Event. Declaration ID=" +
                                  std::to_string(first + 1));

    const size_t afterDeclarations = axeventHostRecordCount();
    events.reset();
    std::vector<std::string> expected;
    // Undeclaring follows title order: the offsets 0, 7, 6, 5, 1, 2, 3, 4 are the action values of
    // Aggression, Arms Position, Loitering, Lying Down, Running, Sitting, Standing and Walking.
    for (int offset : {0, 7, 6, 5, 1, 2, 3, 4}) expected.push_back("UNDECLARE " + std::to_string(first + offset));
    EXPECT_EQ(recordsFrom(afterDeclarations), expected);
}

}  // namespace
