#pragma once

#include <array>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

#include "CommonStructs.h"
#include "Polygons.h"
#include "Timer.h"

namespace Velmor {

// Text forms of the normalised zone types, shared by every zone text. Readers stop at the first failed
// read: a polygon then keeps the corners read so far.
std::ostream& operator<<(std::ostream& os, const PolygonT<float>& polygon);
std::istream& operator>>(std::istream& is, PolygonT<float>& polygon);
std::ostream& operator<<(std::ostream& os, const ActivablePolygonT<float>& polygon);
// The flag must be 0 or 1.
std::istream& operator>>(std::istream& is, ActivablePolygonT<float>& polygon);
std::ostream& operator<<(std::ostream& os, const AOIT<float>& aoi);
std::istream& operator>>(std::istream& is, AOIT<float>& aoi);
std::ostream& operator<<(std::ostream& os, const FAOI& aoi);
std::istream& operator>>(std::istream& is, FAOI& aoi);

bool operator==(const IPoint& a, const IPoint& b);
bool operator!=(const IPoint& a, const IPoint& b);
bool operator==(const IPolygon& a, const IPolygon& b);
bool operator!=(const IPolygon& a, const IPolygon& b);
bool operator==(const IActivablePolygon& a, const IActivablePolygon& b);
bool operator!=(const IActivablePolygon& a, const IActivablePolygon& b);
bool operator==(const AOIT<int>& a, const AOIT<int>& b);
bool operator!=(const AOIT<int>& a, const AOIT<int>& b);

// True when every corner is finite and lies within one frame's size of the frame, so that it can be
// turned into pixels. Zone texts and normalised zones from outside are checked with it before use.
bool isUsableNormalizedPolygon(const FPolygon& polygon);

struct AOIInfo {
    AOILocation location;
    AOIDuration duration;
};

// The three areas of interest of one view; times each person's stay against the zone's alert seconds.
// Not locked: one owner thread uses it.
class AOIManager {
public:
    static constexpr int MAX_AOIS = 3;

    struct TimeEntry {
        TimePoint startTime;
        AOILocation aoiLocation;
    };
    using TimeEntries = std::map<int, TimeEntry>;
    using AOIS = std::array<AOI, MAX_AOIS>;
    using Clock = std::function<TimePoint()>;

    AOIManager();
    // Stays are timed with the given clock instead of the steady clock.
    explicit AOIManager(Clock clock);

    int getNControlPoints() const { return _nControlPoints; }
    // Only 4, 6 or 8.
    bool setNControlPoints(int n);

    bool setAOI(int aoiIndex, const AOI& aoi);
    bool setAOI(int aoiIndex, bool bActive, const IPolygon& aoiPolygon, int timeThresholdInSeconds);
    bool setAOI(int aoiIndex, bool bActive, const IRectangle& aoiRectangle, int timeThresholdInSeconds);
    bool setAOITimeThreshold(int aoiIndex, int timeThresholdInSeconds);
    // The index must be 0..2.
    const AOI& getAOI(int index) const { return _aois[index]; }

    AOIInfo add(int findingID, const FPoint& point);
    void remove(int findingID);

    // Corners normalised by the resolution, so the text does not depend on the stream size.
    std::string serialize(const Resolution& resolution) const;
    // All or nothing: on a truncated or invalid text the zones stay as they were and the result is false.
    bool deserialize(std::istream& stream, const Resolution& resolution);

    friend bool operator==(const AOIManager& a, const AOIManager& b);

private:
    AOILocation getLocation(const FPoint& point) const;
    AOIInfo updateTimeMap(int findingID, AOILocation location);

    TimeEntries _timeEntries;
    AOIS _aois;
    int _nControlPoints = 4;
    Clock _clock;
};

bool operator==(const AOIManager& a, const AOIManager& b);
bool operator!=(const AOIManager& a, const AOIManager& b);

}  // namespace Velmor
