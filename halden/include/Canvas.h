#pragma once

#include <cairo.h>

#include <memory>
#include <string>

#include "CommonStructs.h"
#include "Points.h"
#include "Polygons.h"
#include "PoseBase.h"
#include "StreamMapper.h"

namespace Velmor {

enum class PaletteColors : int {
    Black = 0,
    Red = 1,
    Green = 2,
    Blue = 3,
    Yellow = 4,
    White = 5,
    Orange = 6,
    CornflowerBlue = 7,
    Gray = 8
};

enum class TextPosition : int {
    TopLeft = 0,
    TopRight = 1,
    TopCentre = 2,
    BottomLeft = 3,
    BottomRight = 4,
    BottomCentre = 5
};

struct Cross {
    Cross(float x, float y, float radius) : x(x), y(y), radius(radius) {}
    float x;
    float y;
    float radius;
};

struct Circle {
    Circle(float x, float y, float radius) : x(x), y(y), radius(radius) {}
    float x;
    float y;
    float radius;
};

// A drawing surface. Callers draw in input-resolution pixels; a back end maps them onto its output.
// Every shape is reduced to lines, circles and texts. Line widths are output pixels.
class Canvas {
public:
    Canvas(int inputWidth, int inputHeight);
    Canvas(int inputWidth, int inputHeight, int outputWidth, int outputHeight);
    virtual ~Canvas() = default;

    Resolution getInputResolution() const;
    Resolution getOutputResolution() const;

    virtual void draw(const FPoint& p1, const FPoint& p2, PaletteColors color, int lineWidth, float alpha);
    virtual void draw(const FRectangle& rectangle, PaletteColors color, int lineWidth, bool fill, float alpha);
    virtual void draw(const Cross& cross, PaletteColors color, int lineWidth, float alpha);
    virtual void draw(const Circle& circle, PaletteColors color, int lineWidth, bool fill, float alpha);
    virtual void draw(const IPolygon& polygon, PaletteColors color, int lineWidth, bool fill, float alpha);
    // (x, y) is the baseline origin of the text.
    virtual void draw(const std::string& text, int x, int y, PaletteColors color, float alpha);
    virtual void draw(const std::string& text, TextPosition position, PaletteColors color, float alpha);
    virtual void draw(const Skeleton<BodypixBodyPart>& skeleton, PaletteColors color, int lineWidth, float alpha);

protected:
    // In output pixels.
    virtual Resolution getTextSize(const std::string& text) = 0;
    virtual void drawLine(int x0, int y0, int x1, int y1, PaletteColors color, int lineWidth, float alpha);
    virtual void drawCross(int cx, int cy, int radius, PaletteColors color, int lineWidth, float alpha);
    virtual void drawCircle(int cx, int cy, int radius, PaletteColors color, int lineWidth, bool fill, float alpha);
    virtual void drawLineImpl(int x0, int y0, int x1, int y1, PaletteColors color, int lineWidth, float alpha) = 0;
    virtual void drawCircleImpl(int cx, int cy, int radius, PaletteColors color, int lineWidth, bool fill,
                                float alpha) = 0;
    virtual void drawTextImpl(const std::string& text, int x, int y, PaletteColors color, float alpha) = 0;
    // Text extents are output pixels, but texts are placed in input pixels. This base knows no
    // mapping and keeps the size as it is.
    virtual Resolution toInputSize(const Resolution& outputSize);

    int WI;
    int HI;
    int WO;
    int HO;
};

// Cairo back end. The context stays the caller's and must outlive the canvas.
class CairoCanvas : public Canvas {
public:
    CairoCanvas(cairo_t* pContext, int inputWidth, int inputHeight);
    CairoCanvas(cairo_t* pContext, int inputWidth, int inputHeight, int outputWidth, int outputHeight);

    using Canvas::draw;
    void draw(const IPolygon& polygon, PaletteColors color, int lineWidth, bool fill, float alpha) override;
    void draw(const Skeleton<BodypixBodyPart>& skeleton, PaletteColors color, int lineWidth, float alpha) override;

protected:
    Resolution getTextSize(const std::string& text) override;
    void drawLineImpl(int x0, int y0, int x1, int y1, PaletteColors color, int lineWidth, float alpha) override;
    void drawCircleImpl(int cx, int cy, int radius, PaletteColors color, int lineWidth, bool fill,
                        float alpha) override;
    void drawTextImpl(const std::string& text, int x, int y, PaletteColors color, float alpha) override;
    virtual void drawTextNoOutlineImpl(const std::string& text, int x, int y, PaletteColors color, float alpha);
    // Through the mapper's scale: an extent covers this many input pixels once mapped.
    Resolution toInputSize(const Resolution& outputSize) override;

    void usePaletteColor(PaletteColors color, double alpha);
    // Shapes replace the overlay's pixels (colour and alpha) rather than blend over them.
    void initializeOperation(PaletteColors color, double alpha, int lineWidth);
    void moveTo(IPoint point);
    void lineTo(IPoint point);

    cairo_t* m_pContext;
    std::unique_ptr<StreamMapper> m_pStreamMapper;
};

}  // namespace Velmor
