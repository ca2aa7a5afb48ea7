/*
 * Turns shapes, text and skeletons given in input-stream pixels into drawing calls, which
 * CairoCanvas carries out on a cairo context sized to the output stream. Canvas reduces
 * rectangles, crosses and polygons to lines, and forwards lines, circles and text to the
 * drawLineImpl, drawCircleImpl and drawTextImpl hooks. CairoCanvas implements those hooks, maps
 * each point through a stream mapper built from the input and output sizes, and picks colours from
 * a fixed palette. It also overrides the polygon and skeleton overloads to build whole cairo
 * paths. Anchored text is measured in output pixels and converted back to input pixels through
 * toInputSize.
 */
#include "Canvas.h"

#include <algorithm>
#include <cmath>

#include "Logger.h"

namespace Velmor {

// ---- Canvas ----

Canvas::Canvas(int inputWidth, int inputHeight) : Canvas(inputWidth, inputHeight, inputWidth, inputHeight) {}

// WI and HI take the input size, and WO and HO take the output size; the two-argument constructor
// makes them equal.
Canvas::Canvas(int inputWidth, int inputHeight, int outputWidth, int outputHeight)
    : WI(inputWidth), HI(inputHeight), WO(outputWidth), HO(outputHeight) {}

Resolution Canvas::getInputResolution() const {
    return Resolution(static_cast<uint32_t>(WI), static_cast<uint32_t>(HI));
}

Resolution Canvas::getOutputResolution() const {
    return Resolution(static_cast<uint32_t>(WO), static_cast<uint32_t>(HO));
}

void Canvas::draw(const FPoint& p1, const FPoint& p2, PaletteColors color, int lineWidth, float alpha) {
    // Float coordinates are truncated toward zero, so 10.9 becomes 10 and -0.5 becomes 0.
    drawLine(static_cast<int>(p1.x), static_cast<int>(p1.y), static_cast<int>(p2.x), static_cast<int>(p2.y), color,
             lineWidth, alpha);
}

void Canvas::draw(const FRectangle& r, PaletteColors color, int lineWidth, bool fill, float alpha) {
    const float right = r.x + r.width;
    const float bottom = r.y + r.height;
    // Corners go top-left, top-right, bottom-right, bottom-left, and fill is passed on to the
    // polygon overload.
    const IPolygon polygon(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(right),
                           static_cast<int>(r.y), static_cast<int>(right), static_cast<int>(bottom),
                           static_cast<int>(r.x), static_cast<int>(bottom));
    draw(polygon, color, lineWidth, fill, alpha);
}

void Canvas::draw(const Cross& cross, PaletteColors color, int lineWidth, float alpha) {
    drawCross(static_cast<int>(cross.x), static_cast<int>(cross.y), static_cast<int>(cross.radius), color, lineWidth,
              alpha);
}

void Canvas::draw(const Circle& circle, PaletteColors color, int lineWidth, bool fill, float alpha) {
    drawCircle(static_cast<int>(circle.x), static_cast<int>(circle.y), static_cast<int>(circle.radius), color,
               lineWidth, fill, alpha);
}

void Canvas::draw(const IPolygon& polygon, PaletteColors color, int lineWidth, bool /*fill*/, float alpha) {
    const int n = static_cast<int>(polygon.getNPoints());
    // Draws the outline only, whatever fill says. The modulo joins the last point to the first; an
    // empty polygon draws nothing, and a single point draws a line onto itself.
    for (int i = 0; i < n; ++i) {
        const IPoint& a = polygon.getPoint(i);
        const IPoint& b = polygon.getPoint((i + 1) % n);
        drawLine(a.x, a.y, b.x, b.y, color, lineWidth, alpha);
    }
}

void Canvas::draw(const std::string& text, int x, int y, PaletteColors color, float alpha) {
    drawTextImpl(text, x, y, color, alpha);
}

void Canvas::draw(const std::string& text, TextPosition position, PaletteColors color, float alpha) {
    constexpr int margin = 3;
    // Measured in output pixels, placed in input pixels; a text wider than the canvas starts left of it.
    const Resolution size = toInputSize(getTextSize(text));
    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    int x = 0;
    int y = 0;
    // For a 100x20 text on a 1920x1080 input, TopRight lands at (1817, 23) and BottomCentre at
    // (910, 1057).
    switch (position) {
        case TextPosition::TopLeft: x = margin; y = h + margin; break;
        case TextPosition::TopRight: x = WI - w - margin; y = h + margin; break;
        case TextPosition::TopCentre: x = (WI - w) / 2; y = h + margin; break;
        case TextPosition::BottomLeft: x = margin; y = HI - h - margin; break;
        case TextPosition::BottomRight: x = WI - w - margin; y = HI - h - margin; break;
        case TextPosition::BottomCentre: x = (WI - w) / 2; y = HI - h - margin; break;
    }
    draw(text, x, y, color, alpha);
}

void Canvas::draw(const Skeleton<BodypixBodyPart>& skeleton, PaletteColors color, int lineWidth, float alpha) {
    // Each edge is drawn as its own line between its two keypoints.
    for (const auto& edge : skeleton) {
        drawLine(edge.keypoint0.point.x, edge.keypoint0.point.y, edge.keypoint1.point.x, edge.keypoint1.point.y,
                 color, lineWidth, alpha);
    }
}

// Without a mapper, output and input pixels coincide.
Resolution Canvas::toInputSize(const Resolution& outputSize) { return outputSize; }

void Canvas::drawLine(int x0, int y0, int x1, int y1, PaletteColors color, int lineWidth, float alpha) {
    drawLineImpl(x0, y0, x1, y1, color, lineWidth, alpha);
}

void Canvas::drawCross(int cx, int cy, int radius, PaletteColors color, int lineWidth, float alpha) {
    // Two lines, each 2*radius long, cross at the centre.
    drawLine(cx - radius, cy, cx + radius, cy, color, lineWidth, alpha);
    drawLine(cx, cy - radius, cx, cy + radius, color, lineWidth, alpha);
}

void Canvas::drawCircle(int cx, int cy, int radius, PaletteColors color, int lineWidth, bool fill, float alpha) {
    drawCircleImpl(cx, cy, radius, color, lineWidth, fill, alpha);
}

// ---- CairoCanvas ----

namespace {

// Channel values lie in 0..1, as cairo expects.
struct Rgb {
    double red;
    double green;
    double blue;
};

// The two quotients are single-precision values, handed to cairo as such.
const Rgb kPalette[] = {
    {0, 0, 0},
    {1, 0, 0},
    {0, 1, 0},
    {0, 0, 1},
    {1, 1, 0},
    {1, 1, 1},
    {1, 0.6, 0},
    {70.0f / 255.0f, 119.0f / 255.0f, 207.0f / 255.0f},
    {150.0f / 255.0f, 150.0f / 255.0f, 150.0f / 255.0f},
};

// Input pixels that cover `length` output pixels, given that `inputSide` input pixels map onto
// `mappedSide`; rounded up so that a placed text stays inside its margin.
uint32_t toInputLength(uint32_t length, int inputSide, int mappedSide) {
    // A non-positive side leaves the length unscaled and keeps the division away from zero.
    if (inputSide <= 0 || mappedSide <= 0) return length;
    // Ceiling division: 101 output pixels, with 1920 input pixels mapped onto 1280, gives (193920
    // + 1279) / 1280 = 152 where the exact value is 151.5. The 64-bit product keeps the
    // multiplication from overflowing.
    const uint64_t scaled = (static_cast<uint64_t>(length) * static_cast<uint64_t>(inputSide) +
                             static_cast<uint64_t>(mappedSide) - 1) /
                            static_cast<uint64_t>(mappedSide);
    return static_cast<uint32_t>(scaled);
}

}  // namespace

CairoCanvas::CairoCanvas(cairo_t* pContext, int inputWidth, int inputHeight)
    : CairoCanvas(pContext, inputWidth, inputHeight, inputWidth, inputHeight) {}

CairoCanvas::CairoCanvas(cairo_t* pContext, int inputWidth, int inputHeight, int outputWidth, int outputHeight)
    : Canvas(inputWidth, inputHeight, outputWidth, outputHeight),
      m_pContext(pContext),
      m_pStreamMapper(getStreamMapper(HI, WI, HO, WO, false, false)) {
    // The font size is 3% of the smaller output side, with a floor of 16: 1920x1080 gives 32 and
    // 640x360 gives 16. Settings made here stay on the context for every later text call.
    const int fontSize = std::max(16, static_cast<int>(static_cast<double>(std::min(WO, HO)) * 0.03));
    cairo_set_antialias(m_pContext, CAIRO_ANTIALIAS_BEST);
    cairo_select_font_face(m_pContext, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(m_pContext, fontSize);
}

void CairoCanvas::usePaletteColor(PaletteColors color, double alpha) {
    const int index = static_cast<int>(color);
    // The palette is indexed by the numeric value of PaletteColors, so its order must match that
    // enum. Any index outside its nine entries is logged and falls back to black with the
    // requested alpha.
    if (index < 0 || index >= static_cast<int>(sizeof(kPalette) / sizeof(kPalette[0]))) {
        g_haldenLogger.error("usePaletteColor: Unknown color index passed to OverlayManager::usePaletteColor. Using Black.");
        cairo_set_source_rgba(m_pContext, 0, 0, 0, alpha);
        return;
    }
    const Rgb& rgb = kPalette[index];
    cairo_set_source_rgba(m_pContext, rgb.red, rgb.green, rgb.blue, alpha);
}

void CairoCanvas::initializeOperation(PaletteColors color, double alpha, int lineWidth) {
    usePaletteColor(color, alpha);
    cairo_set_line_width(m_pContext, lineWidth);
    // The SOURCE operator replaces the destination pixels, alpha included, instead of blending
    // over them.
    cairo_set_operator(m_pContext, CAIRO_OPERATOR_SOURCE);
}

void CairoCanvas::moveTo(IPoint point) {
    // Every point goes through the mapper, so callers pass input-stream coordinates.
    const IPoint mapped = m_pStreamMapper->map(point);
    cairo_move_to(m_pContext, mapped.x, mapped.y);
}

void CairoCanvas::lineTo(IPoint point) {
    const IPoint mapped = m_pStreamMapper->map(point);
    cairo_line_to(m_pContext, mapped.x, mapped.y);
}

void CairoCanvas::drawLineImpl(int x0, int y0, int x1, int y1, PaletteColors color, int lineWidth, float alpha) {
    // Each line is a separate stroke with freshly set colour, width and operator.
    initializeOperation(color, alpha, lineWidth);
    moveTo(IPoint(x0, y0));
    lineTo(IPoint(x1, y1));
    cairo_stroke(m_pContext);
}

void CairoCanvas::draw(const IPolygon& polygon, PaletteColors color, int lineWidth, bool fill, float alpha) {
    const int n = static_cast<int>(polygon.getNPoints());
    // An empty polygon returns before touching the context. new_path discards any leftover path,
    // so only this polygon is filled or stroked.
    if (n == 0) return;
    cairo_new_path(m_pContext);
    initializeOperation(color, alpha, lineWidth);
    moveTo(polygon.getPoint(0));
    for (int i = 1; i < n; ++i) lineTo(polygon.getPoint(i));
    // Closing the path joins the last point back to the first.
    cairo_close_path(m_pContext);
    if (fill) {
        cairo_fill(m_pContext);
    } else {
        cairo_stroke(m_pContext);
    }
}

void CairoCanvas::draw(const Skeleton<BodypixBodyPart>& skeleton, PaletteColors color, int lineWidth, float alpha) {
    // All edges share one path and one stroke, so a skeleton has a single colour and width; an
    // empty skeleton strokes an empty path.
    initializeOperation(color, alpha, lineWidth);
    for (const auto& edge : skeleton) {
        moveTo(edge.keypoint0.point);
        lineTo(edge.keypoint1.point);
    }
    cairo_stroke(m_pContext);
}

void CairoCanvas::drawCircleImpl(int cx, int cy, int radius, PaletteColors color, int lineWidth, bool fill,
                                 float alpha) {
    initializeOperation(color, alpha, lineWidth);
    const IPoint centre = m_pStreamMapper->map(cx, cy);
    // The radius is scaled by the horizontal mapping only. new_sub_path keeps the arc from being
    // joined to the current point by a line.
    const int mappedRadius = m_pStreamMapper->mapX(radius);
    cairo_new_sub_path(m_pContext);
    cairo_arc(m_pContext, centre.x, centre.y, mappedRadius, 0, 2 * M_PI);
    if (fill) {
        cairo_fill(m_pContext);
    } else {
        cairo_stroke(m_pContext);
    }
}

void CairoCanvas::drawTextImpl(const std::string& text, int x, int y, PaletteColors color, float alpha) {
    // Unlike lines, text does not call initializeOperation, so the operator left by the last shape
    // still applies.
    moveTo(IPoint(x, y));
    usePaletteColor(color, alpha);
    cairo_text_path(m_pContext, text.c_str());
    // fill_preserve keeps the glyph path so it can also be outlined in opaque black at width 1,
    // which leaves the context's line width at 1.
    cairo_fill_preserve(m_pContext);
    usePaletteColor(PaletteColors::Black, 1.0);
    cairo_set_line_width(m_pContext, 1);
    cairo_stroke(m_pContext);
}

void CairoCanvas::drawTextNoOutlineImpl(const std::string& text, int x, int y, PaletteColors color, float alpha) {
    cairo_move_to(m_pContext, m_pStreamMapper->mapX(x), m_pStreamMapper->mapY(y));
    usePaletteColor(color, alpha);
    cairo_text_path(m_pContext, text.c_str());
    cairo_fill_preserve(m_pContext);
    // The outline uses the text colour at full opacity instead of black.
    usePaletteColor(color, 1.0);
    cairo_set_line_width(m_pContext, 1);
    cairo_stroke(m_pContext);
}

Resolution CairoCanvas::getTextSize(const std::string& text) {
    cairo_text_extents_t extents;
    // Extents come from the font set in the constructor, in output pixels, and are truncated to
    // whole pixels.
    cairo_text_extents(m_pContext, text.c_str(), &extents);
    return Resolution(static_cast<uint32_t>(static_cast<int>(extents.width)),
                      static_cast<uint32_t>(static_cast<int>(extents.height)));
}

Resolution CairoCanvas::toInputSize(const Resolution& outputSize) {
    // mapWidth and mapHeight give the output length of a whole input side, so the ratio scales
    // text sizes back into input pixels.
    return Resolution(toInputLength(outputSize.width, WI, m_pStreamMapper->mapWidth(WI)),
                      toInputLength(outputSize.height, HI, m_pStreamMapper->mapHeight(HI)));
}

}  // namespace Velmor
