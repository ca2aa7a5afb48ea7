#pragma once

#include <string>
#include <vector>

#include "Canvas.h"

// A canvas that writes down what reaches it instead of drawing. Each primitive is one line:
//   "line x0 y0 x1 y1 colour width alpha", "circle cx cy r colour width fill alpha",
//   "text 'abc' x y colour alpha"
// With recordShapes, polygons and skeletons are recorded whole ("polygon (x,y)... colour width fill
// alpha", "skeleton <edges> colour width alpha") instead of being split into lines.
// Text size: charWidth per character by textHeight, in output pixels.
class RecordingCanvas : public Velmor::Canvas {
public:
    RecordingCanvas(int width, int height, bool recordShapes = false) : Canvas(width, height), recordShapes(recordShapes) {}

    using Velmor::Canvas::draw;

    void draw(const Velmor::IPolygon& polygon, Velmor::PaletteColors color, int lineWidth, bool fill,
              float alpha) override {
        if (!recordShapes) return Canvas::draw(polygon, color, lineWidth, fill, alpha);
        std::string text = "polygon";
        for (unsigned i = 0; i < polygon.getNPoints(); ++i) {
            text += " (" + std::to_string(polygon.getPoint(static_cast<int>(i)).x) + "," +
                    std::to_string(polygon.getPoint(static_cast<int>(i)).y) + ")";
        }
        ops.push_back(text + " " + style(color, lineWidth) + (fill ? " fill " : " outline ") + number(alpha));
    }

    void draw(const Velmor::Skeleton<Velmor::BodypixBodyPart>& skeleton, Velmor::PaletteColors color, int lineWidth,
              float alpha) override {
        if (!recordShapes) return Canvas::draw(skeleton, color, lineWidth, alpha);
        int edges = 0;
        for (const auto& edge : skeleton) {
            (void)edge;
            ++edges;
        }
        ops.push_back("skeleton " + std::to_string(edges) + " " + style(color, lineWidth) + " " + number(alpha));
    }

    // Texts only, in drawing order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const std::string& op : ops) {
            if (op.compare(0, 5, "text ") == 0) out.push_back(op);
        }
        return out;
    }

    std::vector<std::string> ops;
    bool recordShapes;
    int charWidth = 10;
    int textHeight = 20;

protected:
    Velmor::Resolution getTextSize(const std::string& text) override {
        return Velmor::Resolution(static_cast<uint32_t>(charWidth * static_cast<int>(text.size())),
                                  static_cast<uint32_t>(textHeight));
    }
    void drawLineImpl(int x0, int y0, int x1, int y1, Velmor::PaletteColors color, int lineWidth,
                      float alpha) override {
        ops.push_back("line " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1) + " " +
                      std::to_string(y1) + " " + style(color, lineWidth) + " " + number(alpha));
    }
    void drawCircleImpl(int cx, int cy, int radius, Velmor::PaletteColors color, int lineWidth, bool fill,
                        float alpha) override {
        ops.push_back("circle " + std::to_string(cx) + " " + std::to_string(cy) + " " + std::to_string(radius) + " " +
                      style(color, lineWidth) + (fill ? " fill " : " outline ") + number(alpha));
    }
    void drawTextImpl(const std::string& text, int x, int y, Velmor::PaletteColors color, float alpha) override {
        ops.push_back("text '" + text + "' " + std::to_string(x) + " " + std::to_string(y) + " " + colorName(color) +
                      " " + number(alpha));
    }

public:
    static std::string colorName(Velmor::PaletteColors color) {
        static const char* names[] = {"Black", "Red",   "Green",  "Blue", "Yellow",
                                      "White", "Orange", "CornflowerBlue", "Gray"};
        const int i = static_cast<int>(color);
        return i >= 0 && i < 9 ? names[i] : "Color" + std::to_string(i);
    }

private:
    static std::string style(Velmor::PaletteColors color, int lineWidth) {
        return colorName(color) + " " + std::to_string(lineWidth);
    }
    static std::string number(float value) {
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
};
