/*
 * Provides text stream operators and equality for the zone polygon types, plus a range check for
 * normalized polygons. Each layered type writes its base first and its own field after it. A
 * polygon is its corner count followed by x y pairs, an activable polygon puts a 0 or 1 flag in
 * front, and an AOI appends its alert seconds. The readers consume fields in that same order.
 */
#include <cmath>

#include "AOIManager.h"

namespace Velmor {

std::ostream& operator<<(std::ostream& os, const PolygonT<float>& polygon) {
    os << polygon.getNPoints() << " ";
    for (unsigned i = 0; i < polygon.getNPoints(); ++i) {
        const FPoint& point = polygon.getPoint(static_cast<int>(i));
        os << point.x << " " << point.y << " ";
    }
    return os;
}

std::istream& operator>>(std::istream& is, PolygonT<float>& polygon) {
    unsigned count = 0;
    is >> count;
    // The polygon is reset before reading, so a short or failed read leaves only the corners read
    // so far and never mixes them with old points.
    polygon = PolygonT<float>();
    // The count comes from the text: corners are appended as they are read, nothing is reserved up front.
    for (unsigned i = 0; i < count && is; ++i) {
        float x = 0.0f;
        float y = 0.0f;
        // A missing coordinate ends the loop with the stream failed. For example, a count of 3
        // followed by only two pairs yields a two-corner polygon.
        if (!(is >> x >> y)) break;
        polygon.addPoint(x, y);
    }
    return is;
}

std::ostream& operator<<(std::ostream& os, const ActivablePolygonT<float>& polygon) {
    os << (polygon.isActive() ? 1 : 0) << " ";
    return os << static_cast<const PolygonT<float>&>(polygon);
}

std::istream& operator>>(std::istream& is, ActivablePolygonT<float>& polygon) {
    bool active = false;
    // The flag changes only if it parsed. The polygon read still runs afterwards, and on a failed
    // stream it leaves the polygon empty.
    if (is >> active) polygon.setActive(active);
    return is >> static_cast<PolygonT<float>&>(polygon);
}

std::ostream& operator<<(std::ostream& os, const AOIT<float>& aoi) {
    os << static_cast<const ActivablePolygonT<float>&>(aoi);
    return os << aoi.getAlertSeconds() << " ";
}

std::istream& operator>>(std::istream& is, AOIT<float>& aoi) {
    is >> static_cast<ActivablePolygonT<float>&>(aoi);
    unsigned seconds = 0;
    // If the number is missing or unreadable, the alert seconds keep their previous value.
    if (is >> seconds) aoi.setAlertSeconds(seconds);
    return is;
}

std::ostream& operator<<(std::ostream& os, const FAOI& aoi) { return os << static_cast<const AOIT<float>&>(aoi); }

std::istream& operator>>(std::istream& is, FAOI& aoi) { return is >> static_cast<AOIT<float>&>(aoi); }

bool operator==(const IPoint& a, const IPoint& b) { return a.x == b.x && a.y == b.y; }
bool operator!=(const IPoint& a, const IPoint& b) { return !(a == b); }

// Polygons are equal only when they have the same corners in the same order, so a rotated or
// reversed corner list compares unequal.
bool operator==(const IPolygon& a, const IPolygon& b) {
    if (a.getNPoints() != b.getNPoints()) return false;
    for (unsigned i = 0; i < a.getNPoints(); ++i) {
        if (a.getPoint(static_cast<int>(i)) != b.getPoint(static_cast<int>(i))) return false;
    }
    return true;
}
bool operator!=(const IPolygon& a, const IPolygon& b) { return !(a == b); }

bool operator==(const IActivablePolygon& a, const IActivablePolygon& b) {
    return a.isActive() == b.isActive() && static_cast<const IPolygon&>(a) == static_cast<const IPolygon&>(b);
}
bool operator!=(const IActivablePolygon& a, const IActivablePolygon& b) { return !(a == b); }

bool operator==(const AOIT<int>& a, const AOIT<int>& b) {
    return static_cast<const IActivablePolygon&>(a) == static_cast<const IActivablePolygon&>(b) &&
           a.getAlertSeconds() == b.getAlertSeconds();
}
bool operator!=(const AOIT<int>& a, const AOIT<int>& b) { return !(a == b); }

bool isUsableNormalizedPolygon(const FPolygon& polygon) {
    // A zone may reach a little beyond the frame; one frame's size on either side is plenty.
    const auto usable = [](float v) { return std::isfinite(v) && v >= -1.0f && v <= 2.0f; };
    for (unsigned i = 0; i < polygon.getNPoints(); ++i) {
        const FPoint& point = polygon.getPoint(static_cast<int>(i));
        if (!usable(point.x) || !usable(point.y)) return false;
    }
    return true;
}

}  // namespace Velmor
