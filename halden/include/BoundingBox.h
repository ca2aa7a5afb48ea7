#pragma once

#include <limits>

#include "Points.h"

namespace Velmor {

// Integer box grown point by point. x, y is the top-left corner; width and height are spans (largest
// minus smallest coordinate). Until the first point it is undefined: all fields hold the smallest int.
template <typename T>
class BoundingBoxT : public RectangleT<T> {
public:
    static constexpr T UNDEFINED = std::numeric_limits<T>::min();

    BoundingBoxT() : RectangleT<T>(UNDEFINED, UNDEFINED, UNDEFINED, UNDEFINED) {}
    BoundingBoxT(T x, T y, T width, T height) : RectangleT<T>(x, y, width, height) {}
    BoundingBoxT(const BoundingBoxT&) = default;
    BoundingBoxT(BoundingBoxT&&) = default;
    BoundingBoxT& operator=(const BoundingBoxT&) = default;
    BoundingBoxT& operator=(BoundingBoxT&&) = default;
    ~BoundingBoxT() override = default;

    // Only the width marks the undefined box.
    bool isUndefined() const { return this->width == UNDEFINED; }

    void expand(const PointT<T>& p) {
        if (isUndefined()) {
            this->x = p.x;
            this->y = p.y;
            this->width = 0;
            this->height = 0;
        }
        if (p.x < this->x) {
            this->width += this->x - p.x;
            this->x = p.x;
        } else if (p.x > this->x + this->width) {
            this->width = p.x - this->x;
        }
        if (p.y < this->y) {
            this->height += this->y - p.y;
            this->y = p.y;
        } else if (p.y > this->y + this->height) {
            this->height = p.y - this->y;
        }
    }
};

using IBoundingBox = BoundingBoxT<int>;

}  // namespace Velmor
