/*
 * Holds up to MAX_EXCLUSIONS exclusion polygons and reports which one contains a rectangle,
 * checking them in index order. Free functions convert the whole exclusion array between pixel and
 * normalized form for a resolution, element by element. serialize writes the count and then one
 * normalized polygon per line. deserialize and loadFromNormalized check their input before
 * replacing anything.
 */
#include "ExclusionManager.h"

#include <sstream>

namespace Velmor {

FExclusions normalize(const Exclusions& exclusions, const Resolution& resolution) {
    FExclusions result;
    for (size_t i = 0; i < exclusions.size(); ++i) result[i] = normalize(exclusions[i], resolution);
    return result;
}

Exclusions denormalize(const FExclusions& exclusions, const Resolution& resolution) {
    Exclusions result;
    for (size_t i = 0; i < exclusions.size(); ++i) result[i] = denormalize(exclusions[i], resolution);
    return result;
}

bool ExclusionManager::setExclusion(int index, bool active, const IPolygon& polygon) {
    return setExclusion(index, Exclusion(active, polygon));
}

bool ExclusionManager::setExclusion(int index, const Exclusion& exclusion) {
    if (index < 0 || index >= MAX_EXCLUSIONS) return false;
    _exclusions[index] = exclusion;
    return true;
}

// A matching index is turned into a location through ValidExclusions, not by a cast, and the first
// match in index order wins.
ExclusionLocation ExclusionManager::getLocation(const FRectangle& rectangle) const {
    for (int i = 0; i < MAX_EXCLUSIONS; ++i) {
        if (_exclusions[i].isInside(rectangle)) return ValidExclusions[i];
    }
    return ExclusionLocation::Exterior;
}

std::string ExclusionManager::serialize(const Resolution& resolution) const {
    std::ostringstream os;
    // The full MAX_EXCLUSIONS count is always written, so deserialize reads back every slot.
    os << MAX_EXCLUSIONS << "\n";
    for (const FActivablePolygon& exclusion : normalize(_exclusions, resolution)) os << exclusion << "\n";
    return os.str();
}

bool ExclusionManager::deserialize(std::istream& stream, const Resolution& resolution) {
    int count = 0;
    // A missing or out-of-range count returns false before anything is read.
    if (!(stream >> count) || count < 0 || count > MAX_EXCLUSIONS) return false;
    // Changes go into a copy, so a bad polygon partway through leaves the manager as it was. Slots
    // at or beyond count keep their current values.
    Exclusions exclusions = _exclusions;
    for (int i = 0; i < count; ++i) {
        FActivablePolygon normalized;
        if (!(stream >> normalized) || !isUsableNormalizedPolygon(normalized)) return false;
        exclusions[i] = denormalize(normalized, resolution);
    }
    _exclusions = exclusions;
    return true;
}

// Every polygon is validated first; the whole array is replaced only if all of them pass.
bool ExclusionManager::loadFromNormalized(const FExclusions& exclusions, const Resolution& resolution) {
    for (const FActivablePolygon& exclusion : exclusions) {
        if (!isUsableNormalizedPolygon(exclusion)) return false;
    }
    _exclusions = denormalize(exclusions, resolution);
    return true;
}

FExclusions ExclusionManager::getNormalizedExclusions(const Resolution& resolution) const {
    return normalize(_exclusions, resolution);
}

}  // namespace Velmor
