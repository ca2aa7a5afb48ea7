#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CommonStructs.h"
#include "Points.h"
#include "BoundingBox.h"  // BoundingBoxT belongs with the value types offered here

namespace Velmor {

// Closed polygon (the last corner joins the first) with a winding-number inside test.
template <typename T>
class PolygonT {
public:
    using PointVector = std::vector<PointT<T>>;

    PolygonT() = default;
    explicit PolygonT(const RectangleT<T>& r)
        : _pointVector{PointT<T>(r.x, r.y), PointT<T>(r.x + r.width, r.y),
                       PointT<T>(r.x + r.width, r.y + r.height), PointT<T>(r.x, r.y + r.height)} {}
    PolygonT(T x0, T y0, T x1, T y1, T x2, T y2, T x3, T y3)
        : _pointVector{PointT<T>(x0, y0), PointT<T>(x1, y1), PointT<T>(x2, y2), PointT<T>(x3, y3)} {}
    PolygonT(const PolygonT&) = default;
    PolygonT(PolygonT&&) = default;
    PolygonT& operator=(const PolygonT&) = default;
    PolygonT& operator=(PolygonT&&) = default;
    virtual ~PolygonT() = default;

    virtual std::string toString() const {
        std::string text = "Polygon: ";
        for (const PointT<T>& point : _pointVector) {
            text += "(" + std::to_string(point.x) + ", " + std::to_string(point.y) + ") ";
        }
        return text;
    }

    virtual bool isInside(const FPoint& p) const { return getWindingNumber(p) != 0; }

    // All four corners must be inside; the corner tests go through the virtual point test.
    bool isInside(const FRectangle& r) const {
        const FPoint corners[] = {FPoint(r.x, r.y), FPoint(r.x + r.width, r.y), FPoint(r.x, r.y + r.height),
                                  FPoint(r.x + r.width, r.y + r.height)};
        for (const FPoint& corner : corners) {
            if (!isInside(corner)) return false;
        }
        return true;
    }

    void addPoint(T x, T y) { _pointVector.emplace_back(x, y); }
    unsigned getNPoints() const { return static_cast<unsigned>(_pointVector.size()); }
    // The index is not range-checked.
    const PointT<T>& getPoint(int index) const { return _pointVector[index]; }
    PointT<T>& getPoint(int index) { return _pointVector[index]; }

    // Non-zero for points inside: edges crossing upwards count +1, downwards -1, so either corner
    // order works and self-crossing polygons keep regions of non-zero winding. Left and top borders
    // count as inside, right and bottom borders as outside.
    int getWindingNumber(const FPoint& p) const {
        const size_t n = _pointVector.size();
        if (n == 0) return 0;
        int w = 0;
        for (size_t i = 0; i < n; ++i) {
            const PointT<T>& cur = _pointVector[i];
            const PointT<T>& prev = _pointVector[i == 0 ? n - 1 : i - 1];
            const float prevX = static_cast<float>(prev.x);
            const float prevY = static_cast<float>(prev.y);
            const float curX = static_cast<float>(cur.x);
            const float curY = static_cast<float>(cur.y);
            const float a = (prevX - p.x) * (curY - p.y);
            const float b = (prevY - p.y) * (curX - p.x);
            const float cross = a - b;
            if (prevY <= p.y) {
                if (curY > p.y && cross > 0) ++w;
            } else {
                if (curY <= p.y && cross < 0) --w;
            }
        }
        return w;
    }

protected:
    PointVector _pointVector;
};

using IPolygon = PolygonT<int>;
using FPolygon = PolygonT<float>;

// A polygon that can be switched off; an inactive one contains nothing.
template <typename T>
class ActivablePolygonT : public PolygonT<T> {
public:
    ActivablePolygonT() = default;
    ActivablePolygonT(bool active, const PolygonT<T>& polygon) : PolygonT<T>(polygon), _isActive(active) {}
    ActivablePolygonT(bool active, const RectangleT<T>& rectangle)
        : PolygonT<T>(rectangle), _isActive(active) {}
    ActivablePolygonT(const ActivablePolygonT&) = default;
    ActivablePolygonT(ActivablePolygonT&&) = default;
    ActivablePolygonT& operator=(const ActivablePolygonT&) = default;
    ActivablePolygonT& operator=(ActivablePolygonT&&) = default;
    ~ActivablePolygonT() override = default;

    bool isActive() const { return _isActive; }
    void setActive(bool active) { _isActive = active; }

    std::string toString() const override {
        return "ActivablePolygon: " + PolygonT<T>::toString() + " Active: " +
               (_isActive ? " Active" : " NOT Active");
    }

    bool isInside(const FPoint& p) const override { return _isActive && PolygonT<T>::isInside(p); }

    virtual bool isInside(const FRectangle& r) const { return _isActive && PolygonT<T>::isInside(r); }

protected:
    bool _isActive = false;
};

using IActivablePolygon = ActivablePolygonT<int>;
using FActivablePolygon = ActivablePolygonT<float>;
using DenormalizedPolygon = IActivablePolygon;
using NormalizedPolygon = FActivablePolygon;

// A zone with the time a person may stay in it before the stay counts as long.
template <typename T>
class AOIT : public ActivablePolygonT<T> {
public:
    AOIT() = default;
    AOIT(bool active, const PolygonT<T>& polygon, int alertSeconds)
        : ActivablePolygonT<T>(active, polygon), _alertSeconds(static_cast<uint32_t>(alertSeconds)) {}
    AOIT(bool active, const RectangleT<T>& rectangle, int alertSeconds)
        : ActivablePolygonT<T>(active, rectangle), _alertSeconds(static_cast<uint32_t>(alertSeconds)) {}
    AOIT(const AOIT&) = default;
    // Moving copies, so a zone that was moved from still holds its corners, flag and seconds.
    AOIT(AOIT&& other) : AOIT(static_cast<const AOIT&>(other)) {}
    AOIT& operator=(const AOIT&) = default;
    AOIT& operator=(AOIT&& other) { return *this = static_cast<const AOIT&>(other); }
    ~AOIT() override = default;

    unsigned getAlertSeconds() const { return _alertSeconds; }
    void setAlertSeconds(unsigned seconds) { _alertSeconds = seconds; }

protected:
    uint32_t _alertSeconds = 0;
};

class FAOI;

// A zone in pixels.
class AOI : public AOIT<int> {
public:
    AOI() = default;
    AOI(bool active, const IRectangle& rectangle, int alertSeconds) : AOIT<int>(active, rectangle, alertSeconds) {}
    AOI(bool active, const IPolygon& polygon, int alertSeconds) : AOIT<int>(active, polygon, alertSeconds) {}
    AOI(const FAOI& normalized, const Resolution& resolution);
    AOI(const AOI&) = default;
    AOI(AOI&&) = default;
    AOI& operator=(const AOI&) = default;
    AOI& operator=(AOI&&) = default;
    ~AOI() override = default;
};

// A zone in normalised coordinates (0..1 of the stream's width and height).
class FAOI : public AOIT<float> {
public:
    FAOI() = default;
    FAOI(bool active, const FPolygon& polygon, int alertSeconds) : AOIT<float>(active, polygon, alertSeconds) {}
    FAOI(bool active, const FRectangle& rectangle, int alertSeconds)
        : AOIT<float>(active, rectangle, alertSeconds) {}
    FAOI(const AOI& denormalized, const Resolution& resolution);
    FAOI(const FAOI&) = default;
    FAOI(FAOI&&) = default;
    FAOI& operator=(const FAOI&) = default;
    FAOI& operator=(FAOI&&) = default;
    ~FAOI() override = default;
};

using DenormalizedAOI = AOI;
using NormalizedAOI = FAOI;

// Normalising divides by the size; denormalising rounds v * size to the nearest pixel, halves up.
// A value whose pixel position is not finite or lies beyond the int range is logged and clamped.
// Both sizes of the resolution must be non-zero.
FPolygon normalize(const IPolygon& polygon, const Resolution& resolution);
IPolygon denormalize(const FPolygon& polygon, const Resolution& resolution);
NormalizedPolygon normalize(const DenormalizedPolygon& polygon, const Resolution& resolution);
DenormalizedPolygon denormalize(const NormalizedPolygon& polygon, const Resolution& resolution);
NormalizedAOI normalize(const DenormalizedAOI& aoi, const Resolution& resolution);
DenormalizedAOI denormalize(const NormalizedAOI& aoi, const Resolution& resolution);

// One normalised coordinate to pixels: (int)(v * size + 0.5), clamped (with an error line) when the
// result cannot be represented.
int denormalizeCoordinate(float value, uint32_t size);

}  // namespace Velmor
