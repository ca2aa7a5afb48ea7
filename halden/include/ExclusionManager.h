#pragma once

#include <array>
#include <istream>
#include <string>

#include "AOIManager.h"
#include "CommonStructs.h"
#include "Polygons.h"

namespace Velmor {

using Exclusion = IActivablePolygon;
using Exclusions = std::array<Exclusion, NEXCLUSIONS>;
using FExclusions = std::array<FActivablePolygon, NEXCLUSIONS>;

FExclusions normalize(const Exclusions& exclusions, const Resolution& resolution);
Exclusions denormalize(const FExclusions& exclusions, const Resolution& resolution);

// Three areas whose detections are to be ignored. Not locked: one owner thread uses it.
class ExclusionManager {
public:
    static constexpr int MAX_EXCLUSIONS = 3;

    bool setExclusion(int index, bool active, const IPolygon& polygon);
    bool setExclusion(int index, const Exclusion& exclusion);
    // The index must be 0..2.
    const Exclusion& getExclusion(int index) const { return _exclusions[index]; }
    Exclusions getExclusions() const { return _exclusions; }

    // The first exclusion, in index order, holding all four corners of the rectangle.
    ExclusionLocation getLocation(const FRectangle& rectangle) const;

    std::string serialize(const Resolution& resolution) const;
    // All or nothing: on a truncated or invalid text the exclusions stay as they were and the result is false.
    bool deserialize(std::istream& stream, const Resolution& resolution);
    // False, with nothing changed, when a corner cannot be turned into pixels.
    bool loadFromNormalized(const FExclusions& exclusions, const Resolution& resolution);
    FExclusions getNormalizedExclusions(const Resolution& resolution) const;

private:
    Exclusions _exclusions;
};

}  // namespace Velmor
