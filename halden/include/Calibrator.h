#pragma once

namespace Velmor {

// The calibration rectangle on the floor and the image position of an upright stake one floor unit tall
// at any of its corners, through the program's chessboard calibration.
class Calibrator {
public:
    enum Corner { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

    Calibrator() = default;

    void setSize(float width, float height);
    void getSize(float& width, float& height) const;
    bool isInitialized() const { return _isInitialized; }
    bool shouldRender() const { return _render; }
    void setRender(bool render) { _render = render; }

    // False, the outputs untouched, while the projection is not calibrated.
    bool getStakeScreenCoordinates(Corner corner, int& x0, int& y0, int& x1, int& y1) const;
    bool getStakeScreenCoordinates(float sx, float sy, int& x0, int& y0, int& x1, int& y1) const;

private:
    float _width = 2.016f;
    float _height = 1.26f;
    bool _isInitialized = true;
    bool _render = true;
};

}  // namespace Velmor
