/*
 * Checks the zone managers on a 640x480 frame. It covers ExclusionManager's text and normalised
 * round trips and how it locates rectangles, EntranceManager's enter and exit events for each
 * tracked person, and GeometryManager's priority among areas of interest, queues, cashiers and
 * exclusions. Zones are polygons set by slot index with an active flag; normalised forms are
 * fractions of the resolution. A bad set of zones must fail to load or read and leave every
 * earlier zone in place.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "EntranceManager.h"
#include "ExclusionManager.h"
#include "GeometryManager.h"

using namespace Velmor;

namespace {

// Shared frame size that turns normalised fractions into pixels, e.g. 0.1 * 640 = 64.
const Resolution kVga(640, 480);

// Axis-aligned square with its corner at x, y, used as a zone polygon.
IPolygon square(int x, int y, int size) { return IPolygon(IRectangle(x, y, size, size)); }

}  // namespace

TEST(ExclusionManager, WritesAndReadsTheExclusionText) {
    ExclusionManager manager;
    // The text is the slot count, then one line per slot: active flag, corner count, and each
    // corner as x and y fractions of the resolution; an empty slot is written 0 0. Exclusion 1, at
    // 64, 48 with size 320x240, spans 64 / 640 = 0.1 to 384 / 640 = 0.6.
    EXPECT_EQ(manager.serialize(kVga), "3\n0 0 \n0 0 \n0 0 \n");
    ASSERT_TRUE(manager.setExclusion(1, true, IPolygon(IRectangle(64, 48, 320, 240))));
    ASSERT_TRUE(manager.setExclusion(2, false, IPolygon(IRectangle(0, 0, 640, 480))));
    EXPECT_EQ(manager.serialize(kVga), "3\n0 0 \n1 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 \n0 4 0 0 1 0 1 1 0 1 \n");

    ExclusionManager read;
    std::istringstream text(manager.serialize(kVga));
    ASSERT_TRUE(read.deserialize(text, kVga));
    // Reading the text back must give every slot equal to the written one, the inactive slot
    // included.
    for (int i = 0; i < ExclusionManager::MAX_EXCLUSIONS; ++i) EXPECT_EQ(read.getExclusion(i), manager.getExclusion(i));
}

TEST(ExclusionManager, ReaderCommitsAllOrNothing) {
    // Starts from three distinct active squares, so any slot left untouched can be told apart from
    // one that was read.
    ExclusionManager before;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(before.setExclusion(i, true, square(10 * i, 0, 5)));
    const Exclusion read(true, IPolygon(IRectangle(64, 48, 320, 240)));
    const std::string line = "1 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 \n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        int replaced;  // exclusions 0 .. replaced-1 now hold the one read
    };
    // Counts 0 to 3 are accepted and replace only that many leading slots, keeping the rest. A
    // count above 3, a negative or missing count, too few lines, a short corner list, a flag of 2
    // or a corner far outside the frame makes the read fail with every slot as before.
    const Case cases[] = {
        {"count 3", "3\n" + line + line + line, true, 3},
        {"count 1", "1\n" + line, true, 1},
        {"count 0", "0\n", true, 0},
        {"count 4", "4\n" + line + line + line + line, false, 0},
        {"count -1", "-1\n", false, 0},
        {"no count", "x\n", false, 0},
        {"truncated", "3\n" + line + line + "1 4 0.1", false, 0},
        {"missing lines", "2\n" + line, false, 0},
        {"short corner list", "1\n1 4 0.1 0.1 0.6 0.1 0.6 \n", false, 0},
        {"flag 2", "1\n2 4 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6 \n", false, 0},
        {"corner far outside", "1\n1 4 0.1 0.1 0.6 -7 0.6 0.6 0.1 0.6 \n", false, 0},
    };
    for (const Case& c : cases) {
        // Each case works on a copy, so one failed read cannot affect the next case.
        ExclusionManager manager = before;
        std::istringstream text(c.text);
        EXPECT_EQ(manager.deserialize(text, kVga), c.ok) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(manager.getExclusion(i), i < c.replaced ? read : before.getExclusion(i)) << c.name << " " << i;
        }
    }
}

TEST(ExclusionManager, NormalisedExclusionsAreCheckedBeforeUse) {
    ExclusionManager manager;
    FExclusions normalized;
    // 0.1, 0.1, 0.5, 0.5 becomes 64, 48, 320, 240 on 640x480; slot 1 stays default.
    normalized[0] = FActivablePolygon(true, FPolygon(FRectangle(0.1f, 0.1f, 0.5f, 0.5f)));
    normalized[2] = FActivablePolygon(false, FPolygon(FRectangle(0.5f, 0.5f, 0.5f, 0.5f)));
    ASSERT_TRUE(manager.loadFromNormalized(normalized, kVga));
    EXPECT_EQ(manager.getExclusion(0), Exclusion(true, IPolygon(IRectangle(64, 48, 320, 240))));
    EXPECT_EQ(manager.getExclusion(2), Exclusion(false, IPolygon(IRectangle(320, 240, 320, 240))));
    const FExclusions back = manager.getNormalizedExclusions(kVga);
    EXPECT_EQ(denormalize(back, kVga)[0], manager.getExclusion(0));
    // The inactive slot keeps its inactive flag through the normalised form.
    EXPECT_FALSE(back[2].isActive());

    // A NaN, an infinity or a value far beyond the frame in one corner of slot 1 rejects the whole
    // set, leaving all three slots as they were before the call.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e9f}) {
        FExclusions wrong = normalized;
        wrong[1] = FActivablePolygon(true, FPolygon(FRectangle(0.1f, bad, 0.2f, 0.2f)));
        const Exclusions kept = manager.getExclusions();
        EXPECT_FALSE(manager.loadFromNormalized(wrong, kVga)) << bad;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.getExclusion(i), kept[i]) << bad;
    }
}

TEST(ExclusionManager, LocatesRectanglesHeldWholly) {
    ExclusionManager manager;
    // Exclusion 0 is inactive, so it is passed over although it covers the same square as
    // exclusion 1.
    ASSERT_TRUE(manager.setExclusion(0, false, square(0, 0, 100)));
    ASSERT_TRUE(manager.setExclusion(1, true, square(0, 0, 100)));
    ASSERT_TRUE(manager.setExclusion(2, true, square(0, 0, 200)));
    // Slot indices run 0 to 2; both setExclusion overloads refuse 3 and -1.
    EXPECT_FALSE(manager.setExclusion(3, true, square(0, 0, 10)));
    EXPECT_FALSE(manager.setExclusion(-1, Exclusion()));
    struct Case {
        FRectangle rectangle;
        ExclusionLocation expected;
    };
    // A rectangle belongs to an exclusion only if it lies wholly inside it; among the active ones,
    // the lowest index that holds it wins.
    const Case cases[] = {
        {{10, 10, 20, 20}, ExclusionLocation::Exclusion1},   // first active one in index order
        {{10, 10, 120, 20}, ExclusionLocation::Exclusion2},  // too wide for exclusion 1
        {{150, 150, 100, 10}, ExclusionLocation::Exterior},  // centre inside, a corner outside
        {{0, 0, 100, 100}, ExclusionLocation::Exclusion2},   // right and bottom borders are outside of 1
        {{300, 300, 1, 1}, ExclusionLocation::Exterior},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager.getLocation(c.rectangle), c.expected) << c.rectangle.x << "," << c.rectangle.width;
    }
}

TEST(EntranceManager, TurnsMovesIntoEnterAndExitEvents) {
    using L = EntranceLocation;
    using A = EntranceActivity;
    // Indexed by the enum's integer value, so the array order must match Entrance0, Entrance1,
    // Entrance2, Exterior. Each point lies in the square of that entrance, and 600, 400 lies in
    // none of them.
    const FPoint at[] = {{50, 50}, {250, 50}, {450, 50}, {600, 400}};  // Entrance0..2, Exterior
    const auto point = [&at](L location) { return at[static_cast<int>(location)]; };
    struct Case {
        L prior;
        L current;
        bool cameraInside;
        A expected;
    };
    // Moving into an entrance from outside is an enter event and leaving one is an exit; with the
    // camera inside, the two are swapped. A move straight from one entrance to another, or no
    // move, gives None.
    const Case cases[] = {
        {L::Exterior, L::Entrance0, false, A::EnterEntrance0}, {L::Exterior, L::Entrance1, false, A::EnterEntrance1},
        {L::Exterior, L::Entrance2, false, A::EnterEntrance2}, {L::Entrance0, L::Exterior, false, A::ExitEntrance0},
        {L::Entrance1, L::Exterior, false, A::ExitEntrance1},  {L::Entrance2, L::Exterior, false, A::ExitEntrance2},
        {L::Exterior, L::Entrance1, true, A::ExitEntrance1},   {L::Entrance1, L::Exterior, true, A::EnterEntrance1},
        {L::Exterior, L::Entrance2, true, A::ExitEntrance2},   {L::Entrance0, L::Exterior, true, A::EnterEntrance0},
        {L::Entrance0, L::Entrance2, false, A::None},          {L::Entrance2, L::Entrance0, true, A::None},
        {L::Exterior, L::Exterior, false, A::None},            {L::Entrance1, L::Entrance1, false, A::None},
        {L::Entrance1, L::Entrance1, true, A::None},
    };
    for (const Case& c : cases) {
        // A fresh manager per case, so the first add of person 1 only sets its prior location and
        // its own event is not checked.
        EntranceManager manager;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.setEntrance(i, true, square(200 * i, 0, 100)));
        manager.setCameraInside(c.cameraInside);
        manager.add(1, point(c.prior));
        const EntranceInfo info = manager.add(1, point(c.current));
        // location always reports where the point is now, whatever event the move gave.
        EXPECT_EQ(info.location, c.current) << static_cast<int>(c.prior) << "->" << static_cast<int>(c.current);
        EXPECT_EQ(info.activity, c.expected) << static_cast<int>(c.prior) << "->" << static_cast<int>(c.current)
                                             << " inside " << c.cameraInside;
    }
}

TEST(EntranceManager, FollowsEachPersonFromTheFirstSighting) {
    EntranceManager manager;
    ASSERT_TRUE(manager.setEntrance(0, true, square(0, 0, 100)));
    ASSERT_TRUE(manager.setEntrance(1, false, square(0, 0, 100)));  // inactive: never matches
    ASSERT_TRUE(manager.setEntrance(2, true, square(200, 0, 100)));
    EXPECT_FALSE(manager.setEntrance(3, true, square(0, 0, 1)));
    const FPoint door0(50, 50), door2(250, 50), outside(500, 400);
    using A = EntranceActivity;
    // A first sighting inside an entrance counts as coming from outside.
    EXPECT_EQ(manager.add(1, door0).activity, A::EnterEntrance0);
    EXPECT_EQ(manager.add(2, outside).activity, A::None);
    // Going straight from entrance 0 to entrance 2 gives no event, yet the later exit from
    // entrance 2 is still reported.
    EXPECT_EQ(manager.add(1, door2).activity, A::None);
    EXPECT_EQ(manager.add(1, outside).activity, A::ExitEntrance2);
    // Person 2's earlier sighting outside is tracked apart from person 1's moves.
    EXPECT_EQ(manager.add(2, door2).activity, A::EnterEntrance2);
    // After remove, person 1 is seen anew; with the camera inside, a first sighting at a door
    // reads as an exit.
    manager.remove(1);
    manager.setCameraInside(true);
    EXPECT_EQ(manager.add(1, door0).activity, A::ExitEntrance0);

    FEntrances normalized;
    // Slot 1 becomes 320, 240, 160, 120, which holds 400, 300; slots 0 and 2 stay default in the
    // set.
    normalized[1] = FActivablePolygon(true, FPolygon(FRectangle(0.5f, 0.5f, 0.25f, 0.25f)));
    ASSERT_TRUE(manager.loadFromNormalized(normalized, kVga));
    EXPECT_EQ(manager.add(3, FPoint(400, 300)).location, EntranceLocation::Entrance1);
    normalized[0] = FActivablePolygon(true, FPolygon(FRectangle(std::numeric_limits<float>::quiet_NaN(), 0, 1, 1)));
    // A NaN corner rejects the whole set, so the slots loaded just before stay in use.
    EXPECT_FALSE(manager.loadFromNormalized(normalized, kVga));
    EXPECT_EQ(manager.add(3, FPoint(400, 300)).location, EntranceLocation::Entrance1) << "entrances unchanged";
}

TEST(GeometryManager, LocatesByPriority) {
    GeometryManager manager;
    ASSERT_TRUE(manager.setAOI(0, true, square(0, 0, 100)));
    ASSERT_TRUE(manager.setAOI(1, true, square(200, 0, 100)));
    ASSERT_TRUE(manager.setAOI(2, false, square(400, 0, 100)));
    ASSERT_TRUE(manager.setQueue(0, true, square(250, 50, 200)));
    ASSERT_TRUE(manager.setCashier(0, true, square(400, 200, 100)));
    ASSERT_TRUE(manager.setExclusion(2, true, square(0, 0, 60)));
    ASSERT_TRUE(manager.setEntrance(0, true, square(500, 300, 100)));
    // Queues and cashiers have only slot 0, while areas of interest, entrances and exclusions take
    // slots 0 to 2.
    for (int index : {1, -1}) {
        EXPECT_FALSE(manager.setQueue(index, true, square(0, 0, 1)));
        EXPECT_FALSE(manager.setCashier(index, true, square(0, 0, 1)));
    }
    for (int index : {3, -1}) {
        EXPECT_FALSE(manager.setAOI(index, true, square(0, 0, 1)));
        EXPECT_FALSE(manager.setEntrance(index, true, square(0, 0, 1)));
        EXPECT_FALSE(manager.setExclusion(index, true, square(0, 0, 1)));
    }

    struct PointCase {
        FPoint point;
        Location expected;
    };
    // Points are matched against areas of interest first, then queues, then cashiers. Inactive
    // zones and entrances never match, and an exclusion does not hide a point in the area beneath
    // it.
    const PointCase points[] = {
        {{280, 80}, Location::AOI1},       // AOI1 and the queue
        {{350, 200}, Location::Queue0},    // queue only
        {{420, 220}, Location::Queue0},    // queue before cashier
        {{480, 280}, Location::Cashier0},  // cashier only
        {{450, 20}, Location::Exterior},   // inactive AOI2
        {{550, 350}, Location::Exterior},  // entrances are not consulted
        {{10, 10}, Location::AOI0},        // exclusions do not hide points
    };
    for (const PointCase& c : points) EXPECT_EQ(manager.getLocation(c.point), c.expected) << c.point.x << "," << c.point.y;

    struct RectangleCase {
        FRectangle rectangle;
        Location expected;
    };
    // A rectangle wholly inside an active exclusion is Exterior; any other rectangle is located by
    // its centre, e.g. 340, 190, 20, 20 has centre 350, 200, which lies in the queue only.
    const RectangleCase rectangles[] = {
        {{10, 10, 40, 40}, Location::Exterior},  // wholly inside exclusion 2, centre in AOI0
        {{10, 10, 80, 80}, Location::AOI0},      // partly outside the exclusion: its centre counts
        {{340, 190, 20, 20}, Location::Queue0},
        {{600, 460, 30, 10}, Location::Exterior},
    };
    for (const RectangleCase& c : rectangles) {
        EXPECT_EQ(manager.getLocation(c.rectangle), c.expected) << c.rectangle.x << "," << c.rectangle.width;
    }
}
