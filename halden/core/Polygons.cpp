/*
 * Converts polygons and areas of interest between pixel coordinates and coordinates scaled by a
 * resolution. One direction divides by width and height; the other multiplies and rounds. The
 * plain polygon overloads do the point arithmetic. The overloads for active polygons and AOIs wrap
 * them, carrying over the active flag and, for AOIs, the alert seconds. The AOI and FAOI
 * converting constructors delegate to these functions.
 */
#include "Polygons.h"

#include <cmath>
#include <limits>

#include "Logger.h"
#include "SaturatingCast.h"

namespace Velmor {

// For example, value 0.5 with size 640 gives 320.0 + 0.5 = 320.5, which the int cast truncates to
// 320.
int denormalizeCoordinate(float value, uint32_t size) {
    // The product stays in single precision; the half is added in double, where it is exact, so a
    // product just below 0.5 gives 0 and odd pixels above 2^23 do not round to the next even one.
    const double pixel = static_cast<double>(value * static_cast<float>(size)) + 0.5;
    // Zone texts come from outside: a value the int cannot hold is clamped instead of converted blindly.
    int clamped = 0;
    if (fitsInt(pixel)) return static_cast<int>(pixel);
    // NaN fails both sign comparisons, so it is tested first and mapped to 0.
    if (std::isnan(pixel)) {
        clamped = 0;
    } else if (pixel > 0) {
        clamped = std::numeric_limits<int>::max();
    } else {
        clamped = std::numeric_limits<int>::min();
    }
    g_haldenLogger.error("denormalize: Coordinate " + std::to_string(value) + " of size " + std::to_string(size) +
                         " is out of range, using " + std::to_string(clamped));
    return clamped;
}

FPolygon normalize(const IPolygon& polygon, const Resolution& resolution) {
    FPolygon result;
    const float width = static_cast<float>(resolution.width);
    const float height = static_cast<float>(resolution.height);
    // Points keep their order. At 640x480, the point (320,240) becomes (0.5,0.5).
    for (unsigned i = 0; i < polygon.getNPoints(); ++i) {
        const IPoint& point = polygon.getPoint(static_cast<int>(i));
        result.addPoint(static_cast<float>(point.x) / width, static_cast<float>(point.y) / height);
    }
    return result;
}

IPolygon denormalize(const FPolygon& polygon, const Resolution& resolution) {
    IPolygon result;
    for (unsigned i = 0; i < polygon.getNPoints(); ++i) {
        const FPoint& point = polygon.getPoint(static_cast<int>(i));
        result.addPoint(denormalizeCoordinate(point.x, resolution.width),
                        denormalizeCoordinate(point.y, resolution.height));
    }
    return result;
}

NormalizedPolygon normalize(const DenormalizedPolygon& polygon, const Resolution& resolution) {
    // Casting to the base reference selects the plain IPolygon overload, not this one again.
    return NormalizedPolygon(polygon.isActive(), normalize(static_cast<const IPolygon&>(polygon), resolution));
}

DenormalizedPolygon denormalize(const NormalizedPolygon& polygon, const Resolution& resolution) {
    return DenormalizedPolygon(polygon.isActive(), denormalize(static_cast<const FPolygon&>(polygon), resolution));
}

NormalizedAOI normalize(const DenormalizedAOI& aoi, const Resolution& resolution) {
    // The alert seconds are copied with the setter after the result is built.
    NormalizedAOI result(aoi.isActive(), normalize(static_cast<const IPolygon&>(aoi), resolution), 0);
    result.setAlertSeconds(aoi.getAlertSeconds());
    return result;
}

DenormalizedAOI denormalize(const NormalizedAOI& aoi, const Resolution& resolution) {
    DenormalizedAOI result(aoi.isActive(), denormalize(static_cast<const FPolygon&>(aoi), resolution), 0);
    result.setAlertSeconds(aoi.getAlertSeconds());
    return result;
}

// The normalized AOI is scaled to pixels, and this object is built from the resulting AOI.
AOI::AOI(const FAOI& normalized, const Resolution& resolution) : AOI(denormalize(normalized, resolution)) {}

FAOI::FAOI(const AOI& denormalized, const Resolution& resolution) : FAOI(normalize(denormalized, resolution)) {}

}  // namespace Velmor
