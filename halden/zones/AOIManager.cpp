/*
 * Tracks which of up to MAX_AOIS zones each finding is in and how long it has stayed there. add
 * looks up the zone for a point (the lowest index wins when zones overlap) and passes it to
 * updateTimeMap. updateTimeMap keeps one start time per finding ID and restarts that time whenever
 * the zone changes. The clock is a constructor argument, so elapsed time comes from whatever
 * callable is supplied. serialize and deserialize write and read the zone setup as text, with the
 * zones held in normalized form for a given resolution.
 */
#include "AOIManager.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "Logger.h"

namespace Velmor {

// The default constructor delegates to the clock constructor with a Clock built from &now, so
// every time reading goes through _clock.
AOIManager::AOIManager() : AOIManager(Clock(&now)) {}

AOIManager::AOIManager(Clock clock) : _clock(std::move(clock)) {}

// Only 4, 6 or 8 are accepted; any other value returns false and leaves the current count in
// place.
bool AOIManager::setNControlPoints(int n) {
    if (n != 4 && n != 6 && n != 8) return false;
    _nControlPoints = n;
    return true;
}

// An index outside 0..MAX_AOIS-1 returns false without touching any zone; the other setAOI
// overloads and setAOITimeThreshold follow the same rule.
bool AOIManager::setAOI(int aoiIndex, const AOI& aoi) {
    if (aoiIndex < 0 || aoiIndex >= MAX_AOIS) return false;
    _aois[aoiIndex] = aoi;
    return true;
}

bool AOIManager::setAOI(int aoiIndex, bool bActive, const IPolygon& aoiPolygon, int timeThresholdInSeconds) {
    return setAOI(aoiIndex, AOI(bActive, aoiPolygon, timeThresholdInSeconds));
}

bool AOIManager::setAOI(int aoiIndex, bool bActive, const IRectangle& aoiRectangle, int timeThresholdInSeconds) {
    return setAOI(aoiIndex, AOI(bActive, aoiRectangle, timeThresholdInSeconds));
}

bool AOIManager::setAOITimeThreshold(int aoiIndex, int timeThresholdInSeconds) {
    if (aoiIndex < 0 || aoiIndex >= MAX_AOIS) return false;
    _aois[aoiIndex].setAlertSeconds(static_cast<unsigned>(timeThresholdInSeconds));
    return true;
}

// The first sighting of an ID, and every zone change, reports Briefly; only repeated sightings in
// the same zone can turn Lengthily.
AOIInfo AOIManager::add(int findingID, const FPoint& point) { return updateTimeMap(findingID, getLocation(point)); }

// Dropping the entry makes the next add for this ID a first sighting, so its timer starts again.
void AOIManager::remove(int findingID) { _timeEntries.erase(findingID); }

AOILocation AOIManager::getLocation(const FPoint& point) const {
    // Overlapping zones report the lowest index.
    for (int i = 0; i < MAX_AOIS; ++i) {
        if (_aois[i].isInside(point)) return static_cast<AOILocation>(i);
    }
    return AOILocation::Exterior;
}

AOIInfo AOIManager::updateTimeMap(int findingID, AOILocation location) {
    // The clock is read once, so a new entry and the elapsed-time check both use the same instant.
    const TimePoint current = _clock();
    auto it = _timeEntries.find(findingID);
    if (it == _timeEntries.end()) {
        _timeEntries.emplace(findingID, TimeEntry{current, location});
        return {location, AOIDuration::Briefly};
    }
    // A move to another zone, or out to Exterior, overwrites the entry and restarts the timer.
    if (it->second.aoiLocation != location) {
        it->second = TimeEntry{current, location};
        return {location, AOIDuration::Briefly};
    }
    const int index = static_cast<int>(location);
    // Outside every zone no alert time applies, so such a stay never becomes long.
    if (index < 0 || index >= MAX_AOIS) return {location, AOIDuration::Briefly};
    // duration_cast truncates to whole seconds: with a 10-second threshold, a stay of 9.9 s counts
    // as 9 and stays Briefly, and 10.0 s gives Lengthily.
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(current - it->second.startTime).count();
    const bool lengthily = seconds >= static_cast<int64_t>(_aois[index].getAlertSeconds());
    return {location, lengthily ? AOIDuration::Lengthily : AOIDuration::Briefly};
}

// The layout is the control-point count, then MAX_AOIS, then one normalized zone per line, which
// is the order deserialize reads back.
std::string AOIManager::serialize(const Resolution& resolution) const {
    std::ostringstream os;
    os << _nControlPoints << "\n" << MAX_AOIS << "\n";
    for (const AOI& aoi : _aois) os << FAOI(aoi, resolution) << "\n";
    return os.str();
}

bool AOIManager::deserialize(std::istream& stream, const Resolution& resolution) {
    int nControlPoints = 0;
    // A missing or unreadable count returns false with nothing changed.
    if (!(stream >> nControlPoints)) return false;
    // An invalid control-point count is logged and replaced with 4 instead of failing the whole
    // read.
    if (nControlPoints != 4 && nControlPoints != 6 && nControlPoints != 8) {
        g_haldenLogger.error("deserialize: Invalid number of control points: " + std::to_string(nControlPoints));
        nControlPoints = 4;
    }
    int nAOIs = 0;
    if (!(stream >> nAOIs)) return false;
    // A zone count outside 0..MAX_AOIS is rejected before any zone is read.
    if (nAOIs < 0 || nAOIs > MAX_AOIS) {
        g_haldenLogger.error("deserialize: Invalid number of AOIs: " + std::to_string(nAOIs));
        return false;
    }
    // Everything is read and checked before anything is replaced.
    AOIS aois = _aois;
    // Only the first nAOIs slots are replaced. For example, with nAOIs of 2, zones 0 and 1 come
    // from the stream and the rest keep their current values.
    for (int i = 0; i < nAOIs; ++i) {
        FAOI normalized;
        // An unreadable or unusable polygon returns false, and because only the local copy was
        // modified, the manager is left as it was.
        if (!(stream >> normalized) || !isUsableNormalizedPolygon(normalized)) return false;
        aois[i] = AOI(normalized, resolution);
    }
    _nControlPoints = nControlPoints;
    _aois = aois;
    return true;
}

// Equality compares only the control-point count and the zones, not the per-finding timers or the
// clock.
bool operator==(const AOIManager& a, const AOIManager& b) {
    if (a._nControlPoints != b._nControlPoints) return false;
    for (int i = 0; i < AOIManager::MAX_AOIS; ++i) {
        if (a._aois[i] != b._aois[i]) return false;
    }
    return true;
}

bool operator!=(const AOIManager& a, const AOIManager& b) { return !(a == b); }

}  // namespace Velmor
