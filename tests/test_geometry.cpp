/*
 * Unit tests for the geometry helpers: point distance and printing, rectangle measures, closed
 * containment, symmetric intersection and clamped expansion, then polygon text forms, copying,
 * winding-number containment, activation flags and zones with alert seconds, and finally the
 * mapping between pixel and normalized coordinates. Most tests keep their inputs in a local Case
 * table and stream the inputs on failure, so a failing row names itself. The last test routes the
 * logger into a temporary file to check that unrepresentable coordinates are clamped and reported
 * once each.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "Points.h"
#include "Polygons.h"
#include "TempDir.h"

using namespace Velmor;

namespace {

// The corners come out as (0,0), (10,0), (10,10), (0,10); ConstructionOrders checks this order,
// and the winding and rectangle tests depend on it.
IPolygon square10() { return IPolygon(IRectangle(0, 0, 10, 10)); }

}  // namespace

TEST(Points, DistanceIntegerAndFloat) {
    EXPECT_FLOAT_EQ(IPoint(0, 0).distance(IPoint(3, 4)), 5.0f);
    EXPECT_FLOAT_EQ(FPoint(1.0f, 1.0f).distance(FPoint(4.0f, 5.0f)), 5.0f);
    // Far-apart pixels must not overflow the sum of squares.
    EXPECT_FLOAT_EQ(IPoint(-2000000000, 0).distance(IPoint(2000000000, 0)), 4.0e9f);
}

TEST(Points, StreamOutput) {
    std::ostringstream os;
    // The two points are streamed with no separator, so the expected text shows the exact "(x, y)"
    // form with nothing added around it.
    os << IPoint(3, 4) << IPoint(-1, 0);
    EXPECT_EQ(os.str(), "(3, 4)(-1, 0)");
}

TEST(Rectangles, CentroidAreaAndAspect) {
    // r spans x 10..15 and y 20..28, so the centroid is (10+5/2, 20+8/2) = (12.5, 24), the area is
    // 5*8 = 40 and width/height gives 5/8 = 0.625.
    const IRectangle r(10, 20, 5, 8);
    EXPECT_FLOAT_EQ(r.getCentroid().x, 12.5f);
    EXPECT_FLOAT_EQ(r.getCentroid().y, 24.0f);
    EXPECT_FLOAT_EQ(r.area(), 40.0f);
    EXPECT_FLOAT_EQ(r.aspectRatio(), 0.625f);
    EXPECT_EQ(r.toString(), "Rectangle: x=10, y=20, width=5, height=8");
    EXPECT_EQ(IRectangle(10, 20, 30, 40).toString(), "Rectangle: x=10, y=20, width=30, height=40");
}

TEST(Rectangles, ContainsIsClosed) {
    const FRectangle r(0, 0, 10, 10);
    struct Case { float x, y; bool inside; };
    // Points exactly on the far edges, such as (10,10), count as inside, so the test is closed on
    // every side, while 0.01 past any edge is outside.
    const Case cases[] = {{0, 0, true}, {10, 10, true}, {5, 5, true}, {10.01f, 5, false}, {-0.01f, 5, false},
                          {5, 10.01f, false}};
    for (const Case& c : cases) EXPECT_EQ(r.contains(FPoint(c.x, c.y)), c.inside) << c.x << "," << c.y;
}

TEST(Rectangles, IntersectionArea) {
    struct Case { FRectangle a, b; float area; };
    // Overlapping (0,0,10,10) and (5,5,10,10) leaves a 5x5 square of area 25; a shared edge at
    // x=10 has zero width and so zero area.
    const Case cases[] = {
        {FRectangle(0, 0, 10, 10), FRectangle(5, 5, 10, 10), 25.0f},
        {FRectangle(0, 0, 10, 10), FRectangle(10, 0, 5, 5), 0.0f},    // touching
        {FRectangle(0, 0, 10, 10), FRectangle(20, 20, 5, 5), 0.0f},   // disjoint
        {FRectangle(0, 0, 10, 10), FRectangle(2, 3, 4, 5), 20.0f},    // contained
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(c.a.intersectionArea(c.b), c.area);
        // Each case runs with the operands swapped, which requires the result to be independent of
        // order.
        EXPECT_FLOAT_EQ(c.b.intersectionArea(c.a), c.area);
    }
}

TEST(Rectangles, ExpandedRectangleIsClampedToTheImage) {
    struct Case { IRectangle in; int margin; Resolution res; IRectangle out; };
    // Row one: 5-10 = -5 clamps to 0 and the far edge 5+20+10 = 35 stays, so 35x35. Row two: the
    // far edges 640 and 470 clamp to 639 and 479, giving 639-590 = 49 and 479-440 = 39. Row four
    // shows the far edge stops at resolution minus one, so even the full frame becomes 799x449.
    const Case cases[] = {
        {IRectangle(5, 5, 20, 20), 10, Resolution(640, 480), IRectangle(0, 0, 35, 35)},
        {IRectangle(600, 450, 30, 20), 10, Resolution(640, 480), IRectangle(590, 440, 49, 39)},
        {IRectangle(100, 100, 50, 60), 15, Resolution(800, 450), IRectangle(85, 85, 80, 90)},
        {IRectangle(0, 0, 800, 450), 15, Resolution(800, 450), IRectangle(0, 0, 799, 449)},
    };
    for (const Case& c : cases) {
        const IRectangle e = c.in.getExpandedRectangle(c.margin, c.res);
        EXPECT_EQ(e.toString(), c.out.toString()) << c.in.toString();
    }
}

TEST(Polygons, TextForms) {
    IPolygon two;
    two.addPoint(1, 2);
    two.addPoint(3, 4);
    FPolygon floats;
    floats.addPoint(0.25f, 0.5f);
    IPolygon triangle;
    triangle.addPoint(0, 0);
    triangle.addPoint(10, 0);
    triangle.addPoint(10, 10);

    struct Case { std::string text, expected; };
    // Every point is followed by a space, floats print with six decimals, and the activable form
    // appends "  Active:  " and then "Active" or " NOT Active". The AOI row shows that its alert
    // seconds do not appear in the text.
    const Case cases[] = {
        {two.toString(), "Polygon: (1, 2) (3, 4) "},
        {IPolygon().toString(), "Polygon: "},
        {floats.toString(), "Polygon: (0.250000, 0.500000) "},
        {IActivablePolygon(false, triangle).toString(),
         "ActivablePolygon: Polygon: (0, 0) (10, 0) (10, 10)  Active:  NOT Active"},
        {IActivablePolygon(true, triangle).toString(),
         "ActivablePolygon: Polygon: (0, 0) (10, 0) (10, 10)  Active:  Active"},
        {AOI(true, triangle, 5).toString(), "ActivablePolygon: Polygon: (0, 0) (10, 0) (10, 10)  Active:  Active"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Polygons, ConstructionOrders) {
    const IPolygon fromRect = square10();
    ASSERT_EQ(fromRect.getNPoints(), 4u);
    EXPECT_EQ(fromRect.toString(), "Polygon: (0, 0) (10, 0) (10, 10) (0, 10) ");
    EXPECT_EQ(IPolygon(1, 2, 3, 4, 5, 6, 7, 8).toString(), "Polygon: (1, 2) (3, 4) (5, 6) (7, 8) ");
    // The copy owns its points: changing point 0 of the copy leaves the original at 0.
    IPolygon copy = fromRect;
    copy.getPoint(0).x = 7;
    EXPECT_EQ(fromRect.getPoint(0).x, 0);
}

TEST(Polygons, WindingNumberBoundaries) {
    // Left and top borders count as inside, right and bottom borders as outside.
    const IPolygon square = square10();
    struct Case { float x, y; int winding; };
    // (0,5) on the left border and (5,0) on the top border wind once; (10,5) on the right and
    // (5,10) on the bottom wind zero; corners follow both rules, so only (0,0) counts. (9.99,9.99)
    // is just inside.
    const Case cases[] = {
        {5, 5, 1},  {0, 5, 1},  {5, 0, 1},  {0, 0, 1},   {10, 5, 0}, {5, 10, 0},
        {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {-1, 5, 0}, {5, 11, 0}, {9.99f, 9.99f, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(square.getWindingNumber(FPoint(c.x, c.y)), c.winding) << c.x << "," << c.y;
        EXPECT_EQ(square.isInside(FPoint(c.x, c.y)), c.winding != 0) << c.x << "," << c.y;
    }
}

TEST(Polygons, ReversedAndSelfCrossing) {
    // Listing the square's corners in the opposite order gives winding -1, and isInside still
    // holds because any nonzero winding counts as inside.
    const IPolygon reversed(0, 10, 10, 10, 10, 0, 0, 0);
    EXPECT_EQ(reversed.getWindingNumber(FPoint(5, 5)), -1);
    EXPECT_TRUE(reversed.isInside(FPoint(5, 5)));
    EXPECT_FALSE(reversed.isInside(FPoint(15, 5)));

    // The diagonals cross at (5,5), splitting the shape into a left lobe winding +1 and a right
    // lobe winding -1; (5,2) and (5,8) lie above and below the crossing, outside both lobes.
    const FPolygon bowTie(0, 0, 10, 10, 10, 0, 0, 10);
    struct Case { float x, y; int winding; };
    const Case cases[] = {{2, 5, 1}, {8, 5, -1}, {5, 2, 0}, {5, 8, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(bowTie.getWindingNumber(FPoint(c.x, c.y)), c.winding) << c.x << "," << c.y;
        EXPECT_EQ(bowTie.isInside(FPoint(c.x, c.y)), c.winding != 0);
    }
}

// With no edge to cross, an empty or one-point polygon reports winding 0 even at its own vertex.
TEST(Polygons, DegeneratePolygonsContainNothing) {
    IPolygon one;
    one.addPoint(5, 5);
    for (const IPolygon& polygon : {IPolygon(), one}) {
        EXPECT_EQ(polygon.getWindingNumber(FPoint(5, 5)), 0);
        EXPECT_FALSE(polygon.isInside(FPoint(5, 5)));
    }
}

TEST(Polygons, RectangleTestNeedsAllFourCorners) {
    const IPolygon square = square10();
    // The rectangle equal to the square fails because its corner (10,0) lies on the right border,
    // which the winding rule counts as outside; (5,5,8,2) reaches x=13.
    EXPECT_FALSE(square.isInside(FRectangle(0, 0, 10, 10)));  // corner (10, 0) is outside
    EXPECT_TRUE(square.isInside(FRectangle(1, 1, 8, 8)));
    EXPECT_FALSE(square.isInside(FRectangle(5, 5, 8, 2)));
}

TEST(Polygons, InactivePolygonsContainNothing) {
    const IActivablePolygon inactive(false, IRectangle(0, 0, 10, 10));
    const IActivablePolygon active(true, IRectangle(0, 0, 10, 10));
    const AOI inactiveZone(false, IRectangle(0, 0, 10, 10), 3);
    const FAOI activeZone(true, FRectangle(0, 0, 1, 1), 3);

    EXPECT_FALSE(inactive.isInside(FPoint(5, 5)));
    EXPECT_FALSE(inactive.isInside(FRectangle(1, 1, 8, 8)));
    EXPECT_FALSE(inactiveZone.isInside(FPoint(5, 5)));
    EXPECT_FALSE(inactiveZone.isInside(FRectangle(1, 1, 8, 8)));
    EXPECT_TRUE(active.isInside(FPoint(5, 5)));
    EXPECT_TRUE(active.isInside(FRectangle(1, 1, 8, 8)));
    EXPECT_TRUE(activeZone.isInside(FPoint(0.5f, 0.5f)));

    // Through the base class the corner tests still see the flag.
    const IPolygon& base = inactive;
    EXPECT_FALSE(base.isInside(FPoint(5, 5)));
    EXPECT_FALSE(base.isInside(FRectangle(1, 1, 8, 8)));

    // The copy starts inactive, and setActive on it alone turns containment on.
    IActivablePolygon toggled = inactive;
    toggled.setActive(true);
    EXPECT_TRUE(toggled.isInside(FPoint(5, 5)));
}

TEST(Polygons, ZoneCopiesKeepFlagAndSeconds) {
    AOI zone(true, IRectangle(0, 0, 10, 10), 30);
    AOI copy = zone;
    AOI moved = std::move(zone);
    AOI assigned;
    assigned = std::move(moved);
    // Moving copies: the source keeps its zone.
    for (const AOI& z : {copy, zone, moved, assigned}) {
        EXPECT_TRUE(z.isActive());
        EXPECT_EQ(z.getAlertSeconds(), 30u);
        EXPECT_EQ(z.getNPoints(), 4u);
    }
    // A default AOI is inactive, has zero alert seconds and no points.
    EXPECT_EQ(AOI().getAlertSeconds(), 0u);
    EXPECT_FALSE(AOI().isActive());
    EXPECT_EQ(AOI().getNPoints(), 0u);
}

TEST(Normalization, DenormalizeRoundsHalvesUp) {
    struct Case { float v; uint32_t size; int pixel; };
    // Rounding adds a half and then truncates toward zero: 0.5*641 = 320.5 gives 321, 0.2*641 =
    // 128.2 gives 128, -0.002*641+0.5 = -0.782 gives 0, and -0.01*1000+0.5 = -9.5 gives -9.
    // 1.5*100 = 150 shows that values outside 0..1 are not clamped to the size.
    const Case cases[] = {
        {0.5f, 640, 320}, {0.5f, 641, 321}, {0.2f, 641, 128}, {0.0f, 640, 0},  {1.0f, 640, 640},
        {0.5f, 480, 240}, {0.5f, 481, 241}, {-0.002f, 641, 0}, {-0.0014f, 1000, 0}, {-0.01f, 1000, -9},
        {1.5f, 100, 150},
    };
    for (const Case& c : cases) EXPECT_EQ(denormalizeCoordinate(c.v, c.size), c.pixel) << c.v << " of " << c.size;

    FPolygon centre;
    centre.addPoint(0.5f, 0.5f);
    EXPECT_EQ(denormalize(centre, Resolution(640, 480)).toString(), "Polygon: (320, 240) ");
    EXPECT_EQ(denormalize(centre, Resolution(641, 481)).toString(), "Polygon: (321, 241) ");
}

// The half is added in double: a product just below 0.5 must not round up, and odd pixels of very
// large sizes must not move to the next even one.
TEST(Normalization, DenormalizeRoundsOnTheExactProduct) {
    struct Case { float v; uint32_t size; int pixel; };
    // 0.49999997 + 0.5 stays below 1 in double and truncates to 0, and -1.4999999 + 0.5 =
    // -0.9999999 truncates to 0 while -1.5 + 0.5 gives -1.
    const Case cases[] = {
        {0.49999997f, 1, 0}, {1.0f, 8388609, 8388609}, {1.0f, 16777215, 16777215}, {0.5f, 16777214, 8388607},
        {-1.4999999f, 1, 0}, {-1.5f, 1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(denormalizeCoordinate(c.v, c.size), c.pixel) << c.v << " of " << c.size;
}

TEST(Normalization, NormalizeDividesBySize) {
    IPolygon polygon;
    polygon.addPoint(320, 240);
    polygon.addPoint(0, 480);
    // Each x is divided by the width and each y by the height: 320/640 = 0.5, 240/480 = 0.5, and
    // 480/480 = 1.0.
    const FPolygon normalized = normalize(polygon, Resolution(640, 480));
    ASSERT_EQ(normalized.getNPoints(), 2u);
    EXPECT_FLOAT_EQ(normalized.getPoint(0).x, 0.5f);
    EXPECT_FLOAT_EQ(normalized.getPoint(0).y, 0.5f);
    EXPECT_FLOAT_EQ(normalized.getPoint(1).x, 0.0f);
    EXPECT_FLOAT_EQ(normalized.getPoint(1).y, 1.0f);
}

TEST(Normalization, ZonesKeepFlagSecondsAndOrder) {
    const Resolution res(800, 450);
    const AOI zone(true, IPolygon(0, 0, 400, 0, 400, 225, 0, 225), 12);
    // Converting with the resolution maps 400/800 and 225/450 to 0.5 and keeps the flag and the 12
    // seconds.
    const FAOI normalized(zone, res);
    EXPECT_TRUE(normalized.isActive());
    EXPECT_EQ(normalized.getAlertSeconds(), 12u);
    EXPECT_EQ(normalized.toString(),
              "ActivablePolygon: Polygon: (0.000000, 0.000000) (0.500000, 0.000000) (0.500000, 0.500000) "
              "(0.000000, 0.500000)  Active:  Active");
    // Going back, 0.5*800 + 0.5 = 400.5 truncates to 400, so each point and the text match the
    // original zone.
    const AOI back(normalized, res);
    EXPECT_EQ(back.toString(), zone.toString());
    EXPECT_EQ(back.getAlertSeconds(), 12u);

    const DenormalizedPolygon inactive(false, IRectangle(80, 45, 80, 45));
    // The inactive flag survives both conversions, and the round trip reproduces the original
    // points.
    const NormalizedPolygon n = normalize(inactive, res);
    EXPECT_FALSE(n.isActive());
    EXPECT_EQ(denormalize(n, res).toString(), inactive.toString());

    const NormalizedAOI nz = normalize(zone, res);
    EXPECT_EQ(denormalize(nz, res).getAlertSeconds(), 12u);
}

TEST(Normalization, UnrepresentableCoordinatesAreClampedAndLogged) {
    TempDir dir;
    CapturingLogger logger(dir.file("log.txt"));
    struct Case { float v; int pixel; };
    // NaN gives 0, positive infinity and 1e10 give INT_MAX, and their negatives give INT_MIN.
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), INT_MAX},
        {-std::numeric_limits<float>::infinity(), INT_MIN},
        {1.0e10f, INT_MAX},
        {-1.0e10f, INT_MIN},
    };
    for (const Case& c : cases) {
        // Clearing before each call makes the line count that call's own.
        logger.clear();
        EXPECT_EQ(denormalizeCoordinate(c.v, 640), c.pixel) << c.v;
        ASSERT_EQ(logger.lines().size(), 1u) << c.v;
        // rfind with position 0 only matches at the start, so this checks that the line begins
        // with the prefix.
        EXPECT_EQ(logger.lines()[0].rfind("error|HALDEN::denormalize: ", 0), 0u) << logger.lines()[0];
    }

    logger.clear();
    FPolygon polygon;
    polygon.addPoint(std::numeric_limits<float>::quiet_NaN(), 0.5f);
    // The NaN x becomes 0 while y maps to 0.5*480 = 240, and the polygon conversion logs exactly
    // one line.
    EXPECT_EQ(denormalize(polygon, Resolution(640, 480)).toString(), "Polygon: (0, 240) ");
    EXPECT_EQ(logger.lines().size(), 1u);
}
