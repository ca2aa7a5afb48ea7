/*
 * Checks the plain value types: Resolution's arithmetic, ordering and text forms, ResolutionSet's
 * ordering and logging, the flag-plus-value types ActivableResolution and ActivableDuration, and
 * the name tables of the location and object enumerations. Tests that expect log output share a
 * fixture that points a CapturingLogger at a file in a fresh TempDir, so each test sees only the
 * lines it caused. Reading cases start from a value unlike the expected one, so a pass shows the
 * read really overwrote it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "CapturingLogger.h"
#include "CommonStructs.h"
#include "TempDir.h"

using namespace Velmor;

namespace {

// TempDir is declared first, so it is built before the logger needs its file and destroyed after
// it.
class LoggedTest : public ::testing::Test {
protected:
    TempDir _dir;
    CapturingLogger _log{_dir.file("log.txt")};
};

using ResolutionTest = LoggedTest;
using ActivableResolutionTest = LoggedTest;

}  // namespace

// 1920 / 1080 gives 1.7777778, and the valid call must log nothing. Height 0 returns 0 instead of
// dividing and leaves exactly one error line.
TEST_F(ResolutionTest, AspectRatioRefusesZeroHeight) {
    EXPECT_FLOAT_EQ(Resolution(1920, 1080).aspectRatio(), 1.7777778f);
    EXPECT_TRUE(_log.lines().empty());
    EXPECT_EQ(Resolution(1920, 0).aspectRatio(), 0.0f);
    EXPECT_EQ(_log.lines(), std::vector<std::string>{
                              "error|HALDEN::aspectRatio: Resolution::aspectRatio called with height = 0, returning 0"});
}

// Ordering compares width first and looks at height only on a tie, so (639, 999) sorts before
// (640, 1); a value is never less than itself.
TEST(Resolution, ValueOperations) {
    const Resolution r(1920, 1080);
    EXPECT_EQ(r.transpose(), Resolution(1080, 1920));
    EXPECT_EQ(r.area(), 2073600u);
    EXPECT_EQ(r.toString(), "1920 1080");
    EXPECT_EQ(Resolution().toString(), "0 0");
    EXPECT_TRUE(Resolution(640, 480) < Resolution(640, 481));
    EXPECT_TRUE(Resolution(639, 999) < Resolution(640, 1));
    EXPECT_FALSE(Resolution(640, 480) < Resolution(640, 480));
}

// As the cases show, reading takes the width, drops one separator character of any kind, then
// reads the height with the usual whitespace skip. A missing or non-numeric field fails the
// stream.
TEST(Resolution, ReadsWithOneSeparatorCharacter) {
    struct Case { std::string text; bool ok; Resolution expected; };
    const Case cases[] = {
        {"1920 1080", true, Resolution(1920, 1080)},
        {"1920x1080", true, Resolution(1920, 1080)},
        {"640x480", true, Resolution(640, 480)},
        {"640  480", true, Resolution(640, 480)},  // one blank discarded, the other skipped
        {"  800,450", true, Resolution(800, 450)},
        {"640", false, Resolution()},
        {"abc", false, Resolution()},
    };
    // Success is tested as !fail() because reading "1920 1080" hits end of input and sets eofbit
    // without failing.
    for (const Case& c : cases) {
        std::istringstream is(c.text);
        Resolution r;
        is >> r;
        EXPECT_EQ(!is.fail(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r, c.expected) << c.text;
        }
    }
    std::ostringstream os;
    os << Resolution(1280, 720);
    EXPECT_EQ(os.str(), "1280 720");
}

// The set orders by Resolution's operator< and keeps one copy of the repeated (640, 480), so four
// initialisers give three entries. Its stream form is the count followed by each entry and a
// trailing space. logResolutionSet writes a header with the prefix and count, then one indented
// line per entry.
TEST_F(ResolutionTest, SetOrderTextAndLog) {
    const ResolutionSet set = {Resolution(1920, 1080), Resolution(640, 480), Resolution(640, 360),
                               Resolution(640, 480)};
    std::vector<Resolution> order(set.begin(), set.end());
    EXPECT_EQ(order, (std::vector<Resolution>{Resolution(640, 360), Resolution(640, 480), Resolution(1920, 1080)}));

    std::ostringstream os;
    os << ResolutionSet{Resolution(1920, 1080), Resolution(640, 360)};
    EXPECT_EQ(os.str(), "2 640 360 1920 1080 ");

    logResolutionSet(ResolutionSet{Resolution(1920, 1080), Resolution(640, 360)}, "Camera ");
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{"info|HALDEN::logResolutionSet: Camera ResolutionSet: <2>: ",
                                                    "info|HALDEN::logResolutionSet:    640 360",
                                                    "info|HALDEN::logResolutionSet:    1920 1080"}));
}

// toString spells the flag out after the size, while serialize and operator<< put it first as 1 or
// 0.
TEST(ActivableResolution, TextForms) {
    EXPECT_EQ(ActivableResolution(1280, 720, true).toString(), "1280 720 Active");
    EXPECT_EQ(ActivableResolution(1280, 720, false).toString(), "1280 720 Inactive");
    EXPECT_EQ(ActivableResolution(1280, 720, true).serialize(), "1 1280 720");
    EXPECT_EQ(ActivableResolution(640, 360, false).serialize(), "0 640 360");
    EXPECT_FALSE(ActivableResolution().isActive());
    std::ostringstream os;
    os << ActivableResolution(1280, 720, true);
    EXPECT_EQ(os.str(), "1 1280 720");
}

// Any non-zero flag reads as active, including 2 and -1, and fields may be split by any
// whitespace. Each case starts at size 1x1 with the opposite flag.
TEST_F(ActivableResolutionTest, Deserialize) {
    struct Case { std::string text; bool ok; bool active; Resolution size; };
    const Case cases[] = {
        {"2 800 600", true, true, Resolution(800, 600)},
        {"0 800 600", true, false, Resolution(800, 600)},
        {"-1 800 600", true, true, Resolution(800, 600)},
        {"1\n1920\t1080", true, true, Resolution(1920, 1080)},
    };
    for (const Case& c : cases) {
        std::istringstream is(c.text);
        ActivableResolution r(1, 1, !c.active);
        EXPECT_EQ(r.deserialize(is), c.ok) << c.text;
        EXPECT_EQ(r.isActive(), c.active) << c.text;
        EXPECT_EQ(static_cast<const Resolution&>(r), c.size) << c.text;
    }
    EXPECT_TRUE(_log.lines().empty());

    // No single-character skip here: "1x800x600" does not read.
    for (const std::string text : {"1 800", "1x800x600"}) {
        // Cleared so each failing input must produce exactly one error line of its own.
        _log.clear();
        std::istringstream is(text);
        ActivableResolution r(1, 1, false);
        EXPECT_FALSE(r.deserialize(is)) << text;
        EXPECT_FALSE(r.isActive()) << text;  // the flag keeps its value
        EXPECT_EQ(_log.lines(), std::vector<std::string>{"error|HALDEN::deserialize: ActivableResolution::deserialize "
                                                       "failed to read values from stream"});
    }

    std::istringstream is("1 1280 720");
    ActivableResolution r;
    is >> r;
    EXPECT_TRUE(is);
    EXPECT_EQ(r, ActivableResolution(1280, 720, true));
}

TEST(ActivableResolution, Equality) {
    const ActivableResolution active(1280, 720, true);
    const ActivableResolution inactive(1280, 720, false);
    EXPECT_TRUE(active == Resolution(1280, 720));
    EXPECT_FALSE(inactive == Resolution(1280, 720));
    EXPECT_FALSE(active == Resolution(1280, 721));
    EXPECT_TRUE(active == ActivableResolution(1280, 720, true));
    EXPECT_FALSE(active == inactive);
    EXPECT_TRUE(inactive == ActivableResolution(1280, 720, false));
}

// Unlike ActivableResolution, only flag 1 reads as active here: 0, 2 and -1 all give inactive, so
// "2 15" writes back as "0 15". A one-character separator such as "x" is accepted, and a missing
// duration fails the stream.
TEST(ActivableDuration, TextFormsAndReading) {
    std::ostringstream os;
    os << ActivableDuration(true, 30) << "|" << ActivableDuration();
    EXPECT_EQ(os.str(), "1 30|0 0");

    struct Case { std::string text; bool active; unsigned duration; };
    const Case cases[] = {
        {"1 30", true, 30}, {"0 15", false, 15}, {"2 15", false, 15}, {"-1 15", false, 15}, {"1x45", true, 45},
    };
    for (const Case& c : cases) {
        std::istringstream is(c.text);
        ActivableDuration d(!c.active, 999);
        is >> d;
        EXPECT_FALSE(is.fail()) << c.text;
        EXPECT_EQ(d.isActive(), c.active) << c.text;
        EXPECT_EQ(d.getDuration(), c.duration) << c.text;
    }

    // An inactive rule with flag 2 is written back as 0.
    std::istringstream is("2 15");
    ActivableDuration d;
    is >> d;
    std::ostringstream back;
    back << d;
    EXPECT_EQ(back.str(), "0 15");

    std::istringstream broken("1");
    broken >> d;
    EXPECT_TRUE(broken.fail());

    EXPECT_TRUE(ActivableDuration(true, 5) == ActivableDuration(true, 5));
    EXPECT_FALSE(ActivableDuration(true, 5) == ActivableDuration(false, 5));
    EXPECT_FALSE(ActivableDuration(true, 5) == ActivableDuration(true, 6));
}

// The static_asserts fail the build if any enumeration stops being four bytes or if Objects leaves
// int32_t. Values outside the named ones, negative ones included, print as "Unknown".
TEST(NameTables, KnownAndUnknownValues) {
    static_assert(sizeof(AOILocation) == 4 && sizeof(ExclusionLocation) == 4 && sizeof(EntranceLocation) == 4 &&
                      sizeof(AOIDuration) == 4 && sizeof(Objects) == 4,
                  "four-byte enumerations");
    static_assert(std::is_same<std::underlying_type<Objects>::type, int32_t>::value, "fixed underlying type");

    struct Case { std::string text, expected; };
    const Case cases[] = {
        {toString(AOILocation::AOI0), "AOI0"},
        {toString(AOILocation::AOI2), "AOI2"},
        {toString(AOILocation::Exterior), "Exterior"},
        {toString(AOILocation::Unknown), "Unknown"},
        {toString(static_cast<AOILocation>(7)), "Unknown"},
        {toString(static_cast<AOILocation>(-1)), "Unknown"},
        {toString(ExclusionLocation::Exclusion1), "Exclusion1"},
        {toString(ExclusionLocation::Exterior), "Exterior"},
        {toString(static_cast<ExclusionLocation>(4)), "Unknown"},
        {toString(EntranceLocation::Entrance0), "Entrance0"},
        {toString(EntranceLocation::Entrance2), "Entrance2"},
        {toString(EntranceLocation::Exterior), "Exterior"},
        {toString(EntranceLocation::Unknown), "Unknown"},
        {toString(Objects::Person), "Person"},
        {toString(Objects::Motorcycle), "Motorcycle"},
        {toString(Objects::Airplane), "Airplane"},
        {toString(Objects::Boat), "Boat"},
        {toString(static_cast<Objects>(9)), "Unknown"},
        {toString(Objects::Unknown), "Unknown"},
        {getHaldenVersion(), "1.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);

    // Names are listed in enum order from 0, so the loop relies on NOBJECTCLASSES not exceeding
    // these nine entries.
    const char* const objectNames[] = {"Person", "Bicycle", "Car", "Motorcycle", "Airplane",
                                       "Bus",    "Train",   "Truck", "Boat"};
    for (int i = 0; i < NOBJECTCLASSES; ++i) EXPECT_EQ(toString(static_cast<Objects>(i)), objectNames[i]);
    EXPECT_EQ(ValidExclusions.size(), static_cast<size_t>(NEXCLUSIONS));
    EXPECT_EQ(ValidExclusions[2], ExclusionLocation::Exclusion2);
}
