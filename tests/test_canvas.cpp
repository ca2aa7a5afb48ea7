// Drawing canvas: how shapes reduce to primitives, where texts go, and the cairo back end's pixels.
#include "Canvas.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "RecordingCanvas.h"
#include "StreamMapper.h"

using namespace Velmor;

namespace {

using Ops = std::vector<std::string>;

TEST(Canvas, ShapesReduceToLinesCirclesAndTruncatedCoordinates) {
    RecordingCanvas canvas(800, 450);
    // Coordinates are truncated toward zero: 1.9 gives 1, 30.99 gives 30 and -4.7 gives -4.
    canvas.draw(FPoint(1.9f, 2.5f), FPoint(30.99f, -4.7f), PaletteColors::Red, 2, 0.5f);
    // Sums formed in float, then truncated: 10.7 + 5.5 = 16.2 -> 16, 20.2 + 5.5 = 25.7 -> 25.
    canvas.draw(FRectangle(10.7f, 20.2f, 5.5f, 5.5f), PaletteColors::White, 1, true, 1.0f);
    // The expected ends 95..105 and 45..55 are the truncated centre 100,50 plus and minus 5;
    // truncating 100.6 - 5.9 instead would give 94.
    canvas.draw(Cross(100.6f, 50.2f, 5.9f), PaletteColors::Blue, 1, 1.0f);
    // A filled circle stays one primitive, with centre and radius truncated to 7 8 3.
    canvas.draw(Circle(7.9f, 8.1f, 3.99f), PaletteColors::Green, 3, true, 0.25f);
    IPolygon triangle;
    triangle.addPoint(0, 0);
    triangle.addPoint(10, 0);
    triangle.addPoint(5, 8);
    // The outline is closed by a line from the last point back to the first.
    canvas.draw(triangle, PaletteColors::Yellow, 1, false, 1.0f);
    // An empty polygon records nothing.
    canvas.draw(IPolygon(), PaletteColors::Yellow, 1, false, 1.0f);

    EXPECT_EQ(canvas.ops, (Ops{
                              "line 1 2 30 -4 Red 2 0.5",
                              "line 10 20 16 20 White 1 1",
                              "line 16 20 16 25 White 1 1",
                              "line 16 25 10 25 White 1 1",
                              "line 10 25 10 20 White 1 1",
                              "line 95 50 105 50 Blue 1 1",
                              "line 100 45 100 55 Blue 1 1",
                              "circle 7 8 3 Green 3 fill 0.25",
                              "line 0 0 10 0 Yellow 1 1",
                              "line 10 0 5 8 Yellow 1 1",
                              "line 5 8 0 0 Yellow 1 1",
                          }));
}

TEST(Canvas, SkeletonDrawsOneLinePerVisibleEdgeInEdgeOrder) {
    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(10, 20), BodypixBodyPart::LeftShoulder, 0.9f));
    keypoints.add(Keypoint(IPoint(40, 20), BodypixBodyPart::RightShoulder, 0.9f));
    keypoints.add(Keypoint(IPoint(12, 50), BodypixBodyPart::LeftElbow, 0.9f));
    keypoints.add(Keypoint(IPoint(44, 55), BodypixBodyPart::RightElbow, 0.05f));  // too faint: no edge
    RecordingCanvas canvas(800, 450);
    // Only edges with both ends confident enough are drawn, in the skeleton's edge order: shoulder
    // to shoulder, then left shoulder to left elbow. The right elbow's 0.05 drops the right arm.
    canvas.draw(Skeleton<BodypixBodyPart>(keypoints), PaletteColors::Yellow, 4, 1.0f);
    EXPECT_EQ(canvas.ops, (Ops{"line 10 20 40 20 Yellow 4 1", "line 10 20 12 50 Yellow 4 1"}));
}

TEST(Canvas, TextPositionsUseTheTextSizeAndAThreePixelMargin) {
    struct Case {
        TextPosition position;
        int x;
        int y;
    };
    // Text extents 300 x 23 on an 800 x 450 input.
    const Case cases[] = {
        {TextPosition::TopLeft, 3, 26},       {TextPosition::TopRight, 497, 26},
        {TextPosition::TopCentre, 250, 26},   {TextPosition::BottomLeft, 3, 424},
        {TextPosition::BottomRight, 497, 424}, {TextPosition::BottomCentre, 250, 424},
        {static_cast<TextPosition>(6), 0, 0},
    };
    // Ten characters of width 30 give a 300 x 23 text. x is 3, 800 - 3 - 300 = 497 or (800 - 300)
    // / 2 = 250, and y is the baseline: 3 + 23 = 26 at the top or 450 - 3 - 23 = 424 at the
    // bottom. Value 6 is no named position and lands at 0,0.
    for (const Case& c : cases) {
        RecordingCanvas canvas(800, 450);
        canvas.charWidth = 30;
        canvas.textHeight = 23;
        canvas.draw("0123456789", c.position, PaletteColors::Yellow, 1.0f);
        ASSERT_EQ(canvas.ops.size(), 1u);
        EXPECT_EQ(canvas.ops[0], "text '0123456789' " + std::to_string(c.x) + " " + std::to_string(c.y) + " Yellow 1")
            << static_cast<int>(c.position);
    }
    // Wider than the canvas: starts left of it.
    RecordingCanvas narrow(100, 100);
    // With the defaults these 13 characters measure 130 x 20, so x is 100 - 3 - 130 = -33 and y is
    // 3 + 20 = 23.
    narrow.draw("0123456789012", TextPosition::TopRight, PaletteColors::White, 1.0f);
    EXPECT_EQ(narrow.ops, (Ops{"text '0123456789012' -33 23 White 1"}));
}

// ---- cairo back end ----

class Surface {
public:
    // A new ARGB32 image surface is fully transparent, every pixel 0, which the tests rely on for
    // untouched pixels.
    Surface(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr(cairo_create(surface)) {}
    ~Surface() {
        // The context holds a reference to the surface, so the context is destroyed first.
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    void fill(double r, double g, double b) {
        cairo_set_source_rgba(cr, r, g, b, 1.0);
        cairo_paint(cr);
    }
    uint32_t pixel(int x, int y) {
        // Flushes pending drawing before raw memory is read. Each ARGB32 pixel is one native
        // 32-bit word, read as 0xAARRGGBB with premultiplied colour.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    }
    cairo_surface_t* surface;
    cairo_t* cr;
};

// Exposes the colour set-up for inspection.
class OpenCairoCanvas : public CairoCanvas {
public:
    using CairoCanvas::CairoCanvas;
    using CairoCanvas::usePaletteColor;
};

TEST(CairoCanvas, FontSizeFollowsTheSmallerOutputSide) {
    struct Case {
        int wi, hi, wo, ho;
        double fontSize;
    };
    const Case cases[] = {
        {800, 450, 1920, 1080, 32}, {450, 800, 1080, 1920, 32}, {1280, 720, 1280, 720, 21}, {640, 360, 640, 360, 16}};
    for (const Case& c : cases) {
        Surface s(8, 8);
        // The canvas sets the font size on the context when built; with no rotation, xx of the
        // font matrix is that size. The first two cases swap every side yet get the same size, as
        // the smaller output side is 1080 in both.
        CairoCanvas canvas(s.cr, c.wi, c.hi, c.wo, c.ho);
        cairo_matrix_t font;
        cairo_get_font_matrix(s.cr, &font);
        EXPECT_EQ(font.xx, c.fontSize) << c.wo << "x" << c.ho;
        EXPECT_EQ(cairo_get_antialias(s.cr), CAIRO_ANTIALIAS_BEST);
    }
}

TEST(CairoCanvas, ShapesReplaceOverlayPixelsAtTheMappedPlace) {
    // 800x450 analysis pixels on a 1920x1080 overlay.
    Surface s(1920, 1080);
    s.fill(0, 0, 1);
    CairoCanvas canvas(s.cr, 800, 450, 1920, 1080);
    // The mapper takes heights before widths. The 800 x 450 centre 400,225 lands at 961,541 on
    // 1920 x 1080.
    const IPoint mapped = getStreamMapper(450, 800, 1080, 1920, false, false)->map(400, 225);
    ASSERT_EQ(mapped.x, 961);
    ASSERT_EQ(mapped.y, 541);

    canvas.draw(FRectangle(400, 225, 10, 10), PaletteColors::Red, 1, true, 0.5f);
    // Half-transparent red replaces the opaque blue instead of blending over it (premultiplied ARGB).
    EXPECT_EQ(s.pixel(mapped.x + 2, mapped.y + 2), 0x80800000u);
    // Pixels above and left of the mapped corner keep the background, so the rectangle starts at
    // the mapped point and grows right and down.
    EXPECT_EQ(s.pixel(mapped.x - 2, mapped.y - 2), 0xff0000ffu);
    EXPECT_EQ(s.pixel(mapped.x + 2, mapped.y - 2), 0xff0000ffu);

    // Equal sizes: a point stays where it is.
    Surface same(100, 100);
    // With only the input size given, drawing stays at input scale.
    CairoCanvas identity(same.cr, 100, 100);
    identity.draw(FRectangle(20, 30, 5, 5), PaletteColors::Green, 1, true, 1.0f);
    EXPECT_EQ(same.pixel(20, 30), 0xff00ff00u);
    // The pixels just left of and above the rectangle stay transparent, as this surface was never
    // filled.
    EXPECT_EQ(same.pixel(19, 30), 0u);
    EXPECT_EQ(same.pixel(20, 29), 0u);
}

// Bounding box of every pixel drawn on a transparent surface.
struct Ink {
    // -1 in every field means no ink was found.
    int left = -1, top = -1, right = -1, bottom = -1;
};

Ink inkOf(Surface& s) {
    cairo_surface_flush(s.surface);
    const int width = cairo_image_surface_get_width(s.surface);
    const int height = cairo_image_surface_get_height(s.surface);
    Ink ink;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (s.pixel(x, y) == 0) continue;
            if (ink.left < 0 || x < ink.left) ink.left = x;
            // Rows are scanned from the top, so the first inked row sets top and the last one
            // found sets bottom; left and right take the extremes over all rows.
            if (ink.top < 0) ink.top = y;
            ink.right = std::max(ink.right, x);
            ink.bottom = y;
        }
    }
    return ink;
}

TEST(CairoCanvas, PlacedTextsSitAtTheirPositionOnEveryOutputSize) {
    struct Case {
        int wo, ho;
        TextPosition position;
        const char* text;
    };
    const Case cases[] = {
        {1920, 1080, TextPosition::BottomRight, "AI Threshold: 0.50"},
        {1280, 720, TextPosition::BottomRight, "AI Threshold: 0.50"},
        {800, 450, TextPosition::BottomRight, "AI Threshold: 0.50"},
        {1920, 1080, TextPosition::TopCentre, "Calibrating 3D..."},
        {1280, 720, TextPosition::TopCentre, "Calibrating 3D..."},
        {800, 450, TextPosition::TopCentre, "Calibrating 3D..."},
    };
    // Ink may differ from the measured extents by the outline, rounding and one input pixel mapped.
    constexpr int tolerance = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on " + std::to_string(c.wo) + "x" + std::to_string(c.ho));
        Surface s(c.wo, c.ho);
        CairoCanvas canvas(s.cr, 800, 450, c.wo, c.ho);
        cairo_text_extents_t extents;
        // Measured on the same context after the canvas set its font, so the extents are in output
        // pixels.
        cairo_text_extents(s.cr, c.text, &extents);
        ASSERT_GT(extents.width, 50.0) << "no usable font";
        const auto mapper = getStreamMapper(450, 800, c.ho, c.wo, false, false);

        canvas.draw(c.text, c.position, PaletteColors::Yellow, 1.0f);
        const Ink ink = inkOf(s);
        // The whole text is on the overlay.
        ASSERT_GE(ink.left, 0);
        EXPECT_GE(ink.right - ink.left + 1, static_cast<int>(extents.width));
        EXPECT_LT(ink.right, c.wo - 1);
        EXPECT_GT(ink.top, 0);
        // The baseline lies one text height inside the 3-pixel margin, at the top and at the bottom.
        const double inkTopBelowBaseline = extents.y_bearing;
        if (c.position == TextPosition::BottomRight) {
            // The ink's right edge should sit at the mapped input x of 797, inside the 3-pixel
            // margin.
            EXPECT_NEAR(ink.right, mapper->mapX(800 - 3), tolerance);
            // The ink's bottom is its top, baseline + y_bearing, plus the text height.
            const double baseline = mapper->mapY(450 - 3) - extents.height;
            EXPECT_NEAR(ink.bottom, baseline + inkTopBelowBaseline + extents.height, tolerance);
        } else {
            // Centred text leaves equal space on both sides, within twice the tolerance since both
            // edges may be off.
            EXPECT_NEAR(ink.left, c.wo - 1 - ink.right, 2 * tolerance);
            const double baseline = mapper->mapY(3) + extents.height;
            EXPECT_NEAR(ink.top, baseline + inkTopBelowBaseline, tolerance);
        }
    }
}

TEST(CairoCanvas, PaletteUsesSinglePrecisionQuotientsAndFallsBackToBlack) {
    CapturingLogger logger("halden_test.log");
    Surface s(8, 8);
    OpenCairoCanvas canvas(s.cr, 8, 8);
    double r = -1, g = -1, b = -1, a = -1;

    canvas.usePaletteColor(PaletteColors::CornflowerBlue, 0.25);
    // The expected components are single-precision quotients widened to double, so they match
    // exactly only when the canvas divides in float.
    cairo_pattern_get_rgba(cairo_get_source(s.cr), &r, &g, &b, &a);
    EXPECT_EQ(r, 0.27450981736183167);
    EXPECT_EQ(g, 0.46666666865348816);
    EXPECT_EQ(b, 0.8117647171020508);
    EXPECT_EQ(a, 0.25);

    // 9 is outside the palette. The colour falls back to black, the given alpha is still used, and
    // one error line is logged.
    canvas.usePaletteColor(static_cast<PaletteColors>(9), 0.75);
    cairo_pattern_get_rgba(cairo_get_source(s.cr), &r, &g, &b, &a);
    EXPECT_EQ(r + g + b, 0.0);
    EXPECT_EQ(a, 0.75);
    EXPECT_EQ(logger.errors(), std::vector<std::string>{
                                   "usePaletteColor: Unknown color index passed to OverlayManager::usePaletteColor. "
                                   "Using Black."});
}

}  // namespace
