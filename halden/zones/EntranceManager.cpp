/*
 * Finds which of up to MAX_ENTRANCES entrance polygons a point lies in and remembers the last
 * location of each finding ID. When a finding moves between the exterior and an entrance, it
 * reports an enter or exit for that entrance. If the camera is inside, the direction is reversed.
 * Polygons can be set one at a time or loaded from normalized form for a resolution.
 */
#include "EntranceManager.h"

#include "AOIManager.h"

namespace Velmor {

bool EntranceManager::setEntrance(int index, bool active, const IPolygon& polygon) {
    return setEntrance(index, Entrance(active, polygon));
}

bool EntranceManager::setEntrance(int index, const Entrance& entrance) {
    if (index < 0 || index >= MAX_ENTRANCES) return false;
    _entrances[index] = entrance;
    return true;
}

EntranceInfo EntranceManager::add(int findingID, const FPoint& point) {
    return updateLocationMap(findingID, getLocation(point));
}

// Every polygon is checked before any slot is written, so one unusable polygon leaves all
// entrances unchanged.
bool EntranceManager::loadFromNormalized(const FEntrances& entrances, const Resolution& resolution) {
    for (const FActivablePolygon& entrance : entrances) {
        if (!isUsableNormalizedPolygon(entrance)) return false;
    }
    for (size_t i = 0; i < entrances.size(); ++i) _entrances[i] = denormalize(entrances[i], resolution);
    return true;
}

// When entrances overlap, the lowest index wins.
EntranceLocation EntranceManager::getLocation(const FPoint& point) const {
    for (int i = 0; i < MAX_ENTRANCES; ++i) {
        if (_entrances[i].isInside(point)) return static_cast<EntranceLocation>(i);
    }
    return EntranceLocation::Exterior;
}

// Only Exterior-to-entrance and entrance-to-Exterior moves count; a move straight from one
// entrance to another gives None. k is the entrance's own numeric value. For example, Exterior to
// Entrance1 gives k = 1 and entering, which is activity 2; with the camera inside, it becomes 3.
EntranceActivity EntranceManager::getEntranceActivity(EntranceLocation prior, EntranceLocation current) const {
    const auto isEntrance = [](EntranceLocation location) {
        return location == EntranceLocation::Entrance0 || location == EntranceLocation::Entrance1 ||
               location == EntranceLocation::Entrance2;
    };
    // Enter k is 2k, exit k is 2k + 1.
    int k = 0;
    bool entering = false;
    if (prior == EntranceLocation::Exterior && isEntrance(current)) {
        k = static_cast<int>(current);
        entering = true;
    } else if (isEntrance(prior) && current == EntranceLocation::Exterior) {
        k = static_cast<int>(prior);
        entering = false;
    } else {
        return EntranceActivity::None;
    }
    // With the camera inside, stepping into an entrance from the exterior means leaving, so the
    // direction is swapped.
    if (_bCameraInside) entering = !entering;
    return static_cast<EntranceActivity>(2 * k + (entering ? 0 : 1));
}

EntranceInfo EntranceManager::updateLocationMap(int findingID, EntranceLocation current) {
    auto it = _locationMap.find(findingID);
    if (it == _locationMap.end()) {
        // A first sighting inside an entrance counts as coming from outside.
        _locationMap.emplace(findingID, current);
        return {current, getEntranceActivity(EntranceLocation::Exterior, current)};
    }
    // A new location is stored before returning. A sighting in the same location as before reports
    // None.
    if (it->second != current) {
        const EntranceLocation prior = it->second;
        it->second = current;
        return {current, getEntranceActivity(prior, current)};
    }
    return {current, EntranceActivity::None};
}

}  // namespace Velmor
