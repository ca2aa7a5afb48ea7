/*
 * Gives the resolution, activable-resolution and activable-duration types their text forms,
 * comparisons and stream operators, and maps the location and object enums to names. Resolution's
 * stream form is width then height separated by a space. ActivableResolution's serialized form
 * puts an active flag first, and ActivableDuration writes a flag and then seconds. The
 * ActivableResolution stream operators reuse serialize and deserialize, so both stay one format,
 * and its comparisons reuse Resolution's after casting to the base.
 */
#include "CommonStructs.h"

#include <sstream>

#include "Logger.h"

namespace Velmor {

// Gives width over height as a float, so 1920 x 1080 yields about 1.778. A zero height is logged
// and answered with 0 rather than divided by.
float Resolution::aspectRatio() const {
    if (height == 0) {
        g_haldenLogger.error("aspectRatio: Resolution::aspectRatio called with height = 0, returning 0");
        return 0.0f;
    }
    return static_cast<float>(width) / static_cast<float>(height);
}

std::string Resolution::toString() const { return std::to_string(width) + " " + std::to_string(height); }

bool operator==(const Resolution& a, const Resolution& b) { return a.width == b.width && a.height == b.height; }

bool operator!=(const Resolution& a, const Resolution& b) { return !(a == b); }

// Orders by width first and uses height only to break ties, so 1280 x 720 sorts before 1920 x 480
// despite its greater height.
bool operator<(const Resolution& a, const Resolution& b) {
    if (a.width != b.width) return a.width < b.width;
    return a.height < b.height;
}

std::ostream& operator<<(std::ostream& os, const Resolution& resolution) {
    return os << resolution.width << " " << resolution.height;
}

// Reads the form operator<< writes. ignore(1) throws away exactly one character after the width,
// such as the separating space.
std::istream& operator>>(std::istream& is, Resolution& resolution) {
    is >> resolution.width;
    is.ignore(1);
    is >> resolution.height;
    return is;
}

// Writes the count first and a trailing space after every entry, so two entries give "2 640 480
// 1280 720 ".
std::ostream& operator<<(std::ostream& os, const ResolutionSet& resolutionSet) {
    os << resolutionSet.size() << " ";
    for (const Resolution& resolution : resolutionSet) os << resolution << " ";
    return os;
}

void logResolutionSet(const ResolutionSet& resolutionSet, const std::string& prefix) {
    g_haldenLogger.info("logResolutionSet: " + prefix + "ResolutionSet: <" + std::to_string(resolutionSet.size()) +
                        ">: ");
    for (const Resolution& resolution : resolutionSet) {
        g_haldenLogger.info("logResolutionSet:    " + resolution.toString());
    }
}

std::string ActivableResolution::toString() const {
    return Resolution::toString() + " " + (_isActive ? "Active" : "Inactive");
}

// Writes the flag first, then width and height: an active 640 x 480 gives "1 640 480", the order
// deserialize reads back.
std::string ActivableResolution::serialize() const {
    return std::string(_isActive ? "1" : "0") + " " + std::to_string(width) + " " + std::to_string(height);
}

// Any nonzero flag counts as active. On a failed read false is returned and _isActive keeps its
// previous value.
bool ActivableResolution::deserialize(std::istream& is) {
    int flag = 0;
    is >> flag >> width >> height;
    if (is.fail()) {
        g_haldenLogger.error("deserialize: ActivableResolution::deserialize failed to read values from stream");
        return false;
    }
    _isActive = flag != 0;
    return true;
}

bool operator==(const ActivableResolution& a, const ActivableResolution& b) {
    return static_cast<const Resolution&>(a) == static_cast<const Resolution&>(b) && a.isActive() == b.isActive();
}

bool operator!=(const ActivableResolution& a, const ActivableResolution& b) { return !(a == b); }

// An inactive resolution never equals a plain Resolution, whatever its size.
bool operator==(const ActivableResolution& a, const Resolution& b) {
    return a.isActive() && static_cast<const Resolution&>(a) == b;
}

std::ostream& operator<<(std::ostream& os, const ActivableResolution& resolution) {
    return os << resolution.serialize();
}

// The result of deserialize is dropped, so callers learn of a failure only from the stream's
// state.
std::istream& operator>>(std::istream& is, ActivableResolution& resolution) {
    resolution.deserialize(is);
    return is;
}

bool operator==(const ActivableDuration& a, const ActivableDuration& b) {
    return a.isActive() == b.isActive() && a.getDuration() == b.getDuration();
}

bool operator!=(const ActivableDuration& a, const ActivableDuration& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const ActivableDuration& duration) {
    return os << (duration.isActive() ? 1 : 0) << " " << duration.getDuration();
}

// Only a flag of exactly 1 marks the duration active, whereas ActivableResolution accepts any
// nonzero flag. One character after the flag is skipped. If reading fails, flag and seconds stay
// 0, so the duration becomes inactive with zero seconds.
std::istream& operator>>(std::istream& is, ActivableDuration& duration) {
    int flag = 0;
    uint32_t seconds = 0;
    is >> flag;
    is.ignore(1);
    is >> seconds;
    duration.setActive(flag == 1);
    duration.setDuration(seconds);
    return is;
}

// Values outside the listed cases fall to "Unknown", and the other three toString overloads do the
// same.
std::string toString(AOILocation location) {
    switch (location) {
        case AOILocation::AOI0: return "AOI0";
        case AOILocation::AOI1: return "AOI1";
        case AOILocation::AOI2: return "AOI2";
        case AOILocation::Exterior: return "Exterior";
        default: return "Unknown";
    }
}

std::string toString(ExclusionLocation location) {
    switch (location) {
        case ExclusionLocation::Exclusion0: return "Exclusion0";
        case ExclusionLocation::Exclusion1: return "Exclusion1";
        case ExclusionLocation::Exclusion2: return "Exclusion2";
        case ExclusionLocation::Exterior: return "Exterior";
        default: return "Unknown";
    }
}

std::string toString(EntranceLocation location) {
    switch (location) {
        case EntranceLocation::Entrance0: return "Entrance0";
        case EntranceLocation::Entrance1: return "Entrance1";
        case EntranceLocation::Entrance2: return "Entrance2";
        case EntranceLocation::Exterior: return "Exterior";
        default: return "Unknown";
    }
}

std::string toString(Objects object) {
    switch (object) {
        case Objects::Person: return "Person";
        case Objects::Bicycle: return "Bicycle";
        case Objects::Car: return "Car";
        case Objects::Motorcycle: return "Motorcycle";
        case Objects::Airplane: return "Airplane";
        case Objects::Bus: return "Bus";
        case Objects::Train: return "Train";
        case Objects::Truck: return "Truck";
        case Objects::Boat: return "Boat";
        default: return "Unknown";
    }
}

std::string getHaldenVersion() { return "1.0.0"; }

}  // namespace Velmor
