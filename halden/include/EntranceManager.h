#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "CommonStructs.h"
#include "Polygons.h"

namespace Velmor {

using Entrance = IActivablePolygon;
using Entrances = std::array<Entrance, NENTRANCES>;
using FEntrances = std::array<FActivablePolygon, NENTRANCES>;

enum class EntranceActivity : int32_t {
    EnterEntrance0 = 0,
    ExitEntrance0 = 1,
    EnterEntrance1 = 2,
    ExitEntrance1 = 3,
    EnterEntrance2 = 4,
    ExitEntrance2 = 5,
    None = 6,
    Unknown = 7
};

struct EntranceInfo {
    EntranceLocation location;
    EntranceActivity activity;
};

// Three entrances and where each person was last seen among them, turning moves between the outside
// and an entrance into enter and exit events. Not locked: one owner thread uses it.
class EntranceManager {
public:
    static constexpr int MAX_ENTRANCES = 3;
    using LocationMap = std::map<int, EntranceLocation>;

    bool setEntrance(int index, bool active, const IPolygon& polygon);
    bool setEntrance(int index, const Entrance& entrance);
    // A camera inside the guarded space sees entering as moving from an entrance to the outside.
    void setCameraInside(bool cameraInside) { _bCameraInside = cameraInside; }

    EntranceInfo add(int findingID, const FPoint& point);
    void remove(int findingID) { _locationMap.erase(findingID); }

    // False, with nothing changed, when a corner cannot be turned into pixels.
    bool loadFromNormalized(const FEntrances& entrances, const Resolution& resolution);

private:
    EntranceLocation getLocation(const FPoint& point) const;
    EntranceActivity getEntranceActivity(EntranceLocation prior, EntranceLocation current) const;
    EntranceInfo updateLocationMap(int findingID, EntranceLocation current);

    Entrances _entrances;
    bool _bCameraInside = false;
    LocationMap _locationMap;
};

}  // namespace Velmor
