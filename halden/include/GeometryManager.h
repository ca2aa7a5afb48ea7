#pragma once

#include <array>

#include "Location.h"
#include "Polygons.h"

namespace Velmor {

// One set of zones, queue, cashier, entrances and exclusions answering where a point or box lies.
// Not locked: one owner thread uses it.
class GeometryManager {
public:
    static constexpr int MAX_AOIS = 3;
    static constexpr int MAX_ENTRANCES = 3;
    static constexpr int MAX_EXCLUSIONS = 3;

    bool setAOI(int index, bool active, const IPolygon& polygon);
    // Entrances are kept for the owner; neither query uses them.
    bool setEntrance(int index, bool active, const IPolygon& polygon);
    bool setExclusion(int index, bool active, const IPolygon& polygon);
    // Only index 0.
    bool setQueue(int index, bool active, const IPolygon& polygon);
    bool setCashier(int index, bool active, const IPolygon& polygon);

    // Zones first, then the queue, then the cashier; Exterior when none holds the point.
    Location getLocation(const FPoint& point) const;
    // Exterior when an exclusion holds the whole rectangle, else the location of its centre.
    Location getLocation(const FRectangle& rectangle) const;

private:
    std::array<IActivablePolygon, MAX_AOIS> _aoi;
    std::array<IActivablePolygon, MAX_ENTRANCES> _entrance;
    std::array<IActivablePolygon, 1> _queue;
    std::array<IActivablePolygon, MAX_EXCLUSIONS> _exclusion;
    std::array<IActivablePolygon, 1> _cashier;
};

}  // namespace Velmor
