/*
 * Value types for 2D geometry: a point template with a Euclidean distance, and an axis-aligned
 * rectangle template stored as its top-left corner plus width and height. The rectangle offers a
 * centroid, a containment test, area, overlap area and growth by a margin. Integer and float
 * versions are aliased as IPoint/FPoint and IRectangle/FRectangle. Rectangle tests take float
 * points, so an integer rectangle is compared after its values are converted to float.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "CommonStructs.h"

namespace Velmor {

template <typename T>
class PointT {
public:
    PointT() = default;
    PointT(T x, T y) : x(x), y(y) {}

    float distance(const PointT& other) const {
        if constexpr (std::is_integral<T>::value) {
            // Exact for every pixel distance that fits in 32 bits; far-apart points must not overflow.
            const double dx = static_cast<double>(static_cast<int64_t>(x) - other.x);
            const double dy = static_cast<double>(static_cast<int64_t>(y) - other.y);
            return static_cast<float>(std::sqrt(dx * dx + dy * dy));
        } else {
            // Float coordinates are subtracted in float, and only the square root is taken in
            // double.
            const float dx = static_cast<float>(x) - static_cast<float>(other.x);
            const float dy = static_cast<float>(y) - static_cast<float>(other.y);
            const float sum = dx * dx + dy * dy;
            return static_cast<float>(std::sqrt(static_cast<double>(sum)));
        }
    }

    T x = 0;
    T y = 0;
};

using IPoint = PointT<int>;
using FPoint = PointT<float>;

// Only the integer point has a stream operator here.
inline std::ostream& operator<<(std::ostream& os, const IPoint& point) {
    return os << "(" << point.x << ", " << point.y << ")";
}

template <typename T>
class RectangleT {
public:
    RectangleT() = default;
    RectangleT(T x, T y, T width, T height) : x(x), y(y), width(width), height(height) {}
    RectangleT(const RectangleT&) = default;
    RectangleT(RectangleT&&) = default;
    RectangleT& operator=(const RectangleT&) = default;
    RectangleT& operator=(RectangleT&&) = default;
    virtual ~RectangleT() = default;

    // Computed in float so that odd integer sizes keep the half: x=0 and width=5 give 2.5.
    FPoint getCentroid() const {
        return FPoint(static_cast<float>(x) + static_cast<float>(width) / 2.0f,
                      static_cast<float>(y) + static_cast<float>(height) / 2.0f);
    }

    // Closed test: points on the border are contained.
    bool contains(const FPoint& point) const {
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        return fx <= point.x && point.x <= fx + static_cast<float>(width) && fy <= point.y &&
               point.y <= fy + static_cast<float>(height);
    }

    // The multiplication happens in T before the conversion, so a 3 by 4 integer rectangle gives
    // exactly 12.0.
    float area() const { return static_cast<float>(width * height); }

    // A zero height gives an infinite result under float division, or NaN if the width is also
    // zero.
    float aspectRatio() const { return static_cast<float>(width) / static_cast<float>(height); }

    float intersectionArea(const RectangleT& other) const {
        // The overlap runs from the larger left edge to the smaller right edge: x=0,w=10 against
        // x=5,w=10 gives 10-5=5. Disjoint rectangles give a negative span, which is clamped to 0.
        const T overlapX =
            std::max<T>(0, std::min<T>(x + width, other.x + other.width) - std::max<T>(x, other.x));
        const T overlapY =
            std::max<T>(0, std::min<T>(y + height, other.y + other.height) - std::max<T>(y, other.y));
        return static_cast<float>(overlapX * overlapY);
    }

    // Grows the rectangle by margin on every side, kept inside the image (the right and bottom limits
    // are the last pixel column and row). Summed in 64 bits so that a large margin cannot overflow.
    template <typename U = T, typename std::enable_if<std::is_integral<U>::value, int>::type = 0>
    RectangleT<int> getExpandedRectangle(int margin, const Resolution& resolution) const {
        const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(x) - margin);
        const int64_t top = std::max<int64_t>(0, static_cast<int64_t>(y) - margin);
        // With width 640, x=600, width=30 and margin=20, right=min(639,650)=639 and left=580. The
        // new width is therefore right-left=59.
        const int64_t right = std::min<int64_t>(static_cast<int64_t>(static_cast<int>(resolution.width)) - 1,
                                                static_cast<int64_t>(x) + width + margin);
        const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(static_cast<int>(resolution.height)) - 1,
                                                 static_cast<int64_t>(y) + height + margin);
        return RectangleT<int>(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                               static_cast<int>(bottom - top));
    }

    std::string toString() const {
        return "Rectangle: x=" + std::to_string(x) + ", y=" + std::to_string(y) +
               ", width=" + std::to_string(width) + ", height=" + std::to_string(height);
    }

    T x = 0;
    T y = 0;
    T width = 0;
    T height = 0;
};

using IRectangle = RectangleT<int>;
using FRectangle = RectangleT<float>;

}  // namespace Velmor
