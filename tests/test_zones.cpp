/*
 * Checks the zone manager's text form, its zone and stream operators, its range checks, the order
 * in which overlapping zones are tested for a point, and how long each tracked person's stay in a
 * zone is timed. The text form starts with the control-point count and the zone count. Each zone
 * then gives its active flag, its corner count, each corner divided by the image width and height,
 * and its alert seconds. Reading text is checked to change nothing unless it succeeds. Stay timing
 * is driven by a hand-moved clock passed in at construction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "AOIManager.h"
#include "CapturingLogger.h"
#include "TempDir.h"

using namespace Velmor;

namespace {

const Resolution kVga(640, 480);

// Default text for 4 control points and 3 zones, each zone inactive, with no corners and 0 alert
// seconds.
const char kDefaultText[] = "4\n3\n0 0 0 \n0 0 0 \n0 0 0 \n";

// AOI0 active over (64, 48, 320, 240) with 30 alert seconds, the others default.
const char kExampleText[] = "4\n3\n1 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 30 \n0 0 0 \n0 0 0 \n";

class ZoneTextTest : public ::testing::Test {
protected:
    TempDir _dir;
    // Logger lines are read back by the tests to check which errors a call wrote, or that it wrote
    // none.
    CapturingLogger _log{_dir.file("log.txt")};
};

// A steady-clock stand-in the test moves by hand.
class FakeClock {
public:
    TimePoint operator()() const { return _now; }
    void advance(std::chrono::milliseconds step) { _now += step; }

private:
    // Starts at a fixed point so only the advance steps decide the elapsed times the manager sees.
    TimePoint _now{std::chrono::seconds(1000)};
};

// Axis-aligned square whose top-left corner is at (x, y) and whose sides are size long.
IPolygon square(int x, int y, int size) { return IPolygon(IRectangle(x, y, size, size)); }

}  // namespace

TEST_F(ZoneTextTest, WritesTheDefaultAndTheExampleText) {
    AOIManager manager;
    EXPECT_EQ(manager.serialize(kVga), kDefaultText);
    ASSERT_TRUE(manager.setAOI(0, true, IRectangle(64, 48, 320, 240), 30));
    EXPECT_EQ(manager.serialize(kVga), kExampleText);

    AOIManager read;
    std::istringstream text(kExampleText);
    ASSERT_TRUE(read.deserialize(text, kVga));
    EXPECT_EQ(read, manager);
    EXPECT_EQ(read.getAOI(0), AOI(true, IRectangle(64, 48, 320, 240), 30));
    // A valid read and write must not log anything.
    EXPECT_TRUE(_log.lines().empty());
}

TEST_F(ZoneTextTest, RoundTripsIntegerCornersInsideTheImage) {
    // Odd sizes and a large image check that integer corners survive scaling to fractions and back
    // without rounding drift.
    for (const Resolution& resolution : {kVga, Resolution(641, 481), Resolution(3840, 2160)}) {
        AOIManager manager;
        ASSERT_TRUE(manager.setNControlPoints(6));
        IPolygon hexagon;
        // Corners lie on the left, top, right and bottom edges of the image, including x equal to
        // the width and y equal to the height.
        for (const IPoint& corner : std::vector<IPoint>{{0, 0}, {321, 1}, {static_cast<int>(resolution.width), 7},
                                                        {600, static_cast<int>(resolution.height)}, {5, 333}, {1, 2}}) {
            hexagon.addPoint(corner.x, corner.y);
        }
        ASSERT_TRUE(manager.setAOI(0, true, hexagon, 12));
        // Inactive zone with a large alert time, and below it an active zone with no corners, to
        // check that both extremes are written and read back.
        ASSERT_TRUE(manager.setAOI(1, false, square(17, 19, 101), 4000000));
        ASSERT_TRUE(manager.setAOI(2, true, IPolygon(), 0));

        AOIManager read;
        std::istringstream text(manager.serialize(resolution));
        ASSERT_TRUE(read.deserialize(text, resolution)) << resolution.toString();
        EXPECT_EQ(read, manager) << resolution.toString();
        // Writing the read copy again must give the same text, so a second round trip changes
        // nothing.
        EXPECT_EQ(read.serialize(resolution), manager.serialize(resolution));
    }
}

TEST_F(ZoneTextTest, ReaderCommitsAllOrNothing) {
    const std::string zone1 = "1 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 30 \n";
    const std::string zone0 = "0 0 0 \n";
    AOIManager before;
    ASSERT_TRUE(before.setNControlPoints(8));
    ASSERT_TRUE(before.setAOI(0, true, square(1, 1, 10), 5));
    ASSERT_TRUE(before.setAOI(1, true, square(20, 20, 10), 6));
    ASSERT_TRUE(before.setAOI(2, true, square(40, 40, 10), 7));
    const AOI example(true, IRectangle(64, 48, 320, 240), 30);

    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::vector<std::string> errors;
        int controlPoints;             // after reading
        std::vector<int> replaced;     // zones that now hold the example zone
    };
    // In every case where ok is false, the control-point count stays 8 and every zone keeps its
    // value from before. An unsupported control-point count of 5 is logged, replaced by 4, and the
    // read still goes on. A zone count below the number of zones reads only that many zones,
    // leaving the others as they were.
    const Case cases[] = {
        {"wrong first line", "four\n3\n" + zone1 + zone1 + zone1, false, {}, 8, {}},
        {"empty text", "", false, {}, 8, {}},
        {"control points 5", "5\n3\n" + zone1 + zone1 + zone1, true,
         {"deserialize: Invalid number of control points: 5"}, 4, {0, 1, 2}},
        {"count -1", "6\n-1\n", false, {"deserialize: Invalid number of AOIs: -1"}, 8, {}},
        {"count 0", "6\n0\n", true, {}, 6, {}},
        {"count 2", "6\n2\n" + zone1 + zone1, true, {}, 6, {0, 1}},
        {"count 4", "6\n4\n" + zone1 + zone1 + zone1 + zone1, false, {"deserialize: Invalid number of AOIs: 4"}, 8, {}},
        {"missing count", "6\n", false, {}, 8, {}},
        {"truncated in the last zone", "6\n3\n" + zone1 + zone1 + "1 4 0.1 0.1 0.6", false, {}, 8, {}},
        {"missing alert seconds", "6\n3\n" + zone1 + zone1 + "1 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6", false, {}, 8, {}},
        {"short corner list", "6\n1\n1 4 0.1 0.1 0.6 0.1 0.6 0.6 \n", false, {}, 8, {}},
        {"flag 2", "6\n1\n2 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 30 \n", false, {}, 8, {}},
        {"corner far outside", "6\n1\n1 4 0.1 0.1 1e30 0.1 0.6 0.6 0.1 0.6 30 \n", false, {}, 8, {}},
        {"corner beyond float", "6\n1\n1 4 0.1 0.1 1e39 0.1 0.6 0.6 0.1 0.6 30 \n", false, {}, 8, {}},
        {"huge corner count", "6\n1\n1 4294967295 0.1 0.1 \n", false, {}, 8, {}},
        {"zone count of one, rest untouched", "4\n1\n" + zone1 + zone0 + zone0, true, {}, 4, {0}},
    };
    for (const Case& c : cases) {
        _log.clear();
        // Each case starts from its own copy of the same state, so no case sees changes made by an
        // earlier one.
        AOIManager manager = before;
        std::istringstream text(c.text);
        EXPECT_EQ(manager.deserialize(text, kVga), c.ok) << c.name;
        EXPECT_EQ(_log.errors(), c.errors) << c.name;
        EXPECT_EQ(manager.getNControlPoints(), c.controlPoints) << c.name;
        // All zones are checked, not only the replaced ones, to prove a refused read left each
        // zone unchanged.
        for (int i = 0; i < AOIManager::MAX_AOIS; ++i) {
            const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), i) != c.replaced.end();
            EXPECT_EQ(manager.getAOI(i), replaced ? example : before.getAOI(i)) << c.name << " zone " << i;
        }
    }
}

TEST(ZoneStreams, ReadersStopAtTheFirstFailedRead) {
    FAOI zone;
    std::istringstream shortList("1 4 0.25 0.5 0.75");
    // The list promises 4 corners but holds one and a half, so the read fails partway through.
    shortList >> zone;
    EXPECT_TRUE(shortList.fail());
    EXPECT_TRUE(zone.isActive());
    // Only the corner read in full is kept, and the alert seconds are never reached, so they stay
    // 0.
    ASSERT_EQ(zone.getNPoints(), 1u);
    EXPECT_EQ(zone.getPoint(0).x, 0.25f);
    EXPECT_EQ(zone.getPoint(0).y, 0.5f);
    EXPECT_EQ(zone.getAlertSeconds(), 0u);

    // A fresh read replaces the corners instead of appending to them.
    std::istringstream again("0 1 0.5 0.5 9 ");
    again >> zone;
    EXPECT_FALSE(again.fail());
    EXPECT_FALSE(zone.isActive());
    EXPECT_EQ(zone.getNPoints(), 1u);
    EXPECT_EQ(zone.getAlertSeconds(), 9u);

    std::ostringstream written;
    written << zone;
    // Written form matches the read form: flag, corner count, each x and y, then the seconds, each
    // followed by a space.
    EXPECT_EQ(written.str(), "0 1 0.5 0.5 9 ");
}

TEST(ZoneEquality, ComparesFlagsCornersInOrderAndSeconds) {
    const AOI zone(true, IRectangle(0, 0, 10, 10), 5);
    EXPECT_EQ(zone, AOI(true, IRectangle(0, 0, 10, 10), 5));
    EXPECT_NE(zone, AOI(false, IRectangle(0, 0, 10, 10), 5));
    EXPECT_NE(zone, AOI(true, IRectangle(0, 0, 10, 10), 6));
    EXPECT_NE(zone, AOI(true, IPolygon(0, 0, 10, 0, 10, 10, 0, 11), 5));
    // The same four corners listed from another starting corner do not compare equal.
    EXPECT_NE(zone, AOI(true, IPolygon(10, 0, 10, 10, 0, 10, 0, 0), 5));  // same corners, other start
    IPolygon longer(IRectangle(0, 0, 10, 10));
    longer.addPoint(0, 0);
    // Repeating the first corner at the end also makes the zones unequal.
    EXPECT_NE(zone, AOI(true, longer, 5));
}

TEST(AOIManager, RefusesIndexesAndControlPointCountsOutOfRange) {
    AOIManager manager;
    // Only 4, 6 and 8 control points are accepted. Each refused value leaves the count at its
    // default of 4.
    for (int n : {5, 10, 0, -4}) {
        EXPECT_FALSE(manager.setNControlPoints(n)) << n;
        EXPECT_EQ(manager.getNControlPoints(), 4);
    }
    for (int n : {4, 6, 8}) EXPECT_TRUE(manager.setNControlPoints(n)) << n;
    // Zone indexes run from 0 to 2, so -1 and 3 are refused by each setter.
    for (int index : {-1, 3}) {
        EXPECT_FALSE(manager.setAOI(index, true, square(0, 0, 10), 1)) << index;
        EXPECT_FALSE(manager.setAOI(index, AOI())) << index;
        EXPECT_FALSE(manager.setAOITimeThreshold(index, 10)) << index;
    }
    ASSERT_TRUE(manager.setNControlPoints(4));
    // Comparing with a new manager proves that no refused call changed a zone.
    EXPECT_EQ(manager, AOIManager()) << "a refused call changed a zone";
}

TEST(AOIManager, OverlappingAndInactiveZones) {
    struct Case {
        bool aoi0Active;
        FPoint point;
        AOILocation expected;
    };
    // AOI0 (0..100) and AOI1 (50..150) overlap in 50..100; AOI2 is far away.
    const Case cases[] = {
        {true, {75, 75}, AOILocation::AOI0},       {false, {75, 75}, AOILocation::AOI1},
        {true, {120, 120}, AOILocation::AOI1},     {true, {10, 10}, AOILocation::AOI0},
        {false, {10, 10}, AOILocation::Exterior},  {true, {310, 310}, AOILocation::AOI2},
        {true, {150, 100}, AOILocation::Exterior},  // right border of AOI1 is outside
        {true, {50, 120}, AOILocation::AOI1},       // left border inside
    };
    for (const Case& c : cases) {
        AOIManager manager;
        // Rebuilt for each case so person 1 starts with no stay history.
        manager.setAOI(0, c.aoi0Active, square(0, 0, 100), 0);
        manager.setAOI(1, true, square(50, 50, 100), 0);
        manager.setAOI(2, true, square(300, 300, 20), 0);
        EXPECT_EQ(manager.add(1, c.point).location, c.expected) << c.point.x << "," << c.point.y;
    }
}

TEST(AOIManager, TimesEachStayAgainstItsZone) {
    FakeClock clock;
    // The manager reads the time from this lambda, so every stay is measured against the fake
    // clock.
    AOIManager manager([&clock] { return clock(); });
    manager.setAOI(0, true, square(0, 0, 100), 10);
    manager.setAOI(2, true, square(200, 0, 100), 30);
    const FPoint inAOI0(50, 50), inAOI2(250, 50), outside(500, 400);
    using D = AOIDuration;
    using L = AOILocation;
    struct Step {
        int ms;  // clock step before the sighting
        FPoint point;
        L location;
        D duration;
    };
    // Alert times are whole seconds and the elapsed time is cut down to whole seconds: 29 999 ms
    // counts as 29 s, which is below AOI2's 30, while 30 000 ms reaches it.
    const Step steps[] = {
        {0, inAOI2, L::AOI2, D::Briefly},         // first sighting
        {29999, inAOI2, L::AOI2, D::Briefly},     // 29.999 s truncates to 29
        {1, inAOI2, L::AOI2, D::Lengthily},       // exactly 30 s
        {1000, inAOI2, L::AOI2, D::Lengthily},    // the start is not reset
        {0, inAOI0, L::AOI0, D::Briefly},         // another zone restarts the stay
        {10000, inAOI0, L::AOI0, D::Lengthily},
        {0, inAOI2, L::AOI2, D::Briefly},         // back in AOI2: timer restarted
        {0, outside, L::Exterior, D::Briefly},
        {3600000, outside, L::Exterior, D::Briefly},  // no zone, no alert time
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        clock.advance(std::chrono::milliseconds(steps[i].ms));
        const AOIInfo info = manager.add(7, steps[i].point);
        EXPECT_EQ(info.location, steps[i].location) << "step " << i;
        EXPECT_EQ(info.duration, steps[i].duration) << "step " << i;
    }

    // Another person keeps a stay of their own; a forgotten one starts again.
    EXPECT_EQ(manager.add(8, inAOI2).duration, D::Briefly);
    clock.advance(std::chrono::seconds(31));
    // Person 7's last sighting before this was outside, so this AOI2 sighting starts a new stay.
    // Person 8 entered AOI2 31 s ago, which is past its 30 s alert time.
    EXPECT_EQ(manager.add(7, inAOI2).duration, D::Briefly);
    EXPECT_EQ(manager.add(8, inAOI2).duration, D::Lengthily);
    manager.remove(8);
    // Removing an id that was never seen has no effect on the other stays.
    manager.remove(99);
    // After removal, person 8's stay starts over.
    EXPECT_EQ(manager.add(8, inAOI2).duration, D::Briefly);

    // With no alert time the second sighting is already long.
    manager.setAOITimeThreshold(0, 0);
    EXPECT_EQ(manager.add(9, inAOI0).duration, D::Briefly);
    // The first sighting is short even with a zero alert time; the second, with no clock movement,
    // is already long.
    EXPECT_EQ(manager.add(9, inAOI0).duration, D::Lengthily);
}
