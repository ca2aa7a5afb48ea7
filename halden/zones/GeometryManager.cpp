/*
 * Keeps fixed-size arrays of activable polygons for each zone kind, fills them through
 * index-checked setters, and classifies a point or a rectangle as a Location. A rectangle is first
 * tested against every exclusion polygon and is otherwise classified by its centroid. A point is
 * tested against the AOIs in slot order, then queue slot 0, then cashier slot 0, and falls back to
 * Exterior.
 */
#include "GeometryManager.h"

namespace Velmor {

namespace {

template <size_t N>
bool setPolygon(std::array<IActivablePolygon, N>& polygons, int index, bool active, const IPolygon& polygon) {
    // An index that is negative or not below N leaves the array unchanged and returns false, so
    // callers must check the result.
    if (index < 0 || index >= static_cast<int>(N)) return false;
    polygons[static_cast<size_t>(index)] = IActivablePolygon(active, polygon);
    return true;
}

}  // namespace

bool GeometryManager::setAOI(int index, bool active, const IPolygon& polygon) {
    return setPolygon(_aoi, index, active, polygon);
}

bool GeometryManager::setEntrance(int index, bool active, const IPolygon& polygon) {
    return setPolygon(_entrance, index, active, polygon);
}

bool GeometryManager::setExclusion(int index, bool active, const IPolygon& polygon) {
    return setPolygon(_exclusion, index, active, polygon);
}

bool GeometryManager::setQueue(int index, bool active, const IPolygon& polygon) {
    return setPolygon(_queue, index, active, polygon);
}

bool GeometryManager::setCashier(int index, bool active, const IPolygon& polygon) {
    return setPolygon(_cashier, index, active, polygon);
}

Location GeometryManager::getLocation(const FPoint& point) const {
    // Maps AOI slot i to its Location, so its size must match MAX_AOIS. The first AOI that
    // contains the point wins, which means overlapping AOIs resolve to the lowest index.
    static constexpr Location aoiLocations[MAX_AOIS] = {Location::AOI0, Location::AOI1, Location::AOI2};
    for (int i = 0; i < MAX_AOIS; ++i) {
        if (_aoi[i].isInside(point)) return aoiLocations[i];
    }
    // Only slot 0 of the queue and cashier arrays is consulted here, and any AOI hit takes
    // precedence over both.
    if (_queue[0].isInside(point)) return Location::Queue0;
    if (_cashier[0].isInside(point)) return Location::Cashier0;
    return Location::Exterior;
}

Location GeometryManager::getLocation(const FRectangle& rectangle) const {
    // Exclusion overrides everything: a rectangle inside any exclusion polygon is Exterior even
    // when its centroid lies in an AOI.
    for (const IActivablePolygon& exclusion : _exclusion) {
        if (exclusion.isInside(rectangle)) return Location::Exterior;
    }
    return getLocation(rectangle.getCentroid());
}

}  // namespace Velmor
