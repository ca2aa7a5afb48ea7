#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>

namespace Velmor {

// Image size in pixels.
struct Resolution {
    Resolution() = default;
    Resolution(uint32_t width, uint32_t height) : width(width), height(height) {}

    Resolution transpose() const { return Resolution(height, width); }
    uint32_t area() const { return width * height; }
    // Logs an error and returns 0 for a zero height.
    float aspectRatio() const;
    std::string toString() const;

    uint32_t width = 0;
    uint32_t height = 0;
};

bool operator==(const Resolution& a, const Resolution& b);
bool operator!=(const Resolution& a, const Resolution& b);
// Smaller width first, equal widths by smaller height.
bool operator<(const Resolution& a, const Resolution& b);
std::ostream& operator<<(std::ostream& os, const Resolution& resolution);
// Width, any one separator character, height: "1920 1080" and "1920x1080" both read.
std::istream& operator>>(std::istream& is, Resolution& resolution);

using ResolutionSet = std::set<Resolution>;

std::ostream& operator<<(std::ostream& os, const ResolutionSet& resolutionSet);
void logResolutionSet(const ResolutionSet& resolutionSet, const std::string& prefix);

// A stream size that can be switched off (overlay and anonymised streams).
class ActivableResolution : public Resolution {
public:
    ActivableResolution() = default;
    ActivableResolution(uint32_t width, uint32_t height, bool active)
        : Resolution(width, height), _isActive(active) {}

    bool isActive() const { return _isActive; }
    void setActive(bool active) { _isActive = active; }

    std::string toString() const;
    // "flag width height", e.g. "1 1280 720".
    std::string serialize() const;
    // False (with an error line) when the stream could not deliver the three numbers; the flag then
    // keeps its value.
    bool deserialize(std::istream& is);

protected:
    bool _isActive = false;
};

bool operator==(const ActivableResolution& a, const ActivableResolution& b);
bool operator!=(const ActivableResolution& a, const ActivableResolution& b);
// An inactive resolution equals no plain resolution.
bool operator==(const ActivableResolution& a, const Resolution& b);
std::ostream& operator<<(std::ostream& os, const ActivableResolution& resolution);
std::istream& operator>>(std::istream& is, ActivableResolution& resolution);

// A duration in seconds that can be switched off (alert rules).
class ActivableDuration {
public:
    ActivableDuration() = default;
    ActivableDuration(bool active, uint32_t duration) : _isActive(active), _duration(duration) {}

    uint32_t getDuration() const { return _duration; }
    void setDuration(uint32_t duration) { _duration = duration; }
    bool isActive() const { return _isActive; }
    void setActive(bool active) { _isActive = active; }

protected:
    bool _isActive = false;
    uint32_t _duration = 0;
};

bool operator==(const ActivableDuration& a, const ActivableDuration& b);
bool operator!=(const ActivableDuration& a, const ActivableDuration& b);
// "flag duration", e.g. "1 30".
std::ostream& operator<<(std::ostream& os, const ActivableDuration& duration);
// Only the flag 1 means active; one separator character between the numbers.
std::istream& operator>>(std::istream& is, ActivableDuration& duration);

// The enumerations below are read from numbers in texts and files, so each has a fixed 4-byte
// underlying type: any number read is a valid (if unnamed) value.
enum class AOILocation : int32_t { AOI0 = 0, AOI1 = 1, AOI2 = 2, Exterior = 3, Unknown = 4 };
enum class ExclusionLocation : int32_t { Exclusion0 = 0, Exclusion1 = 1, Exclusion2 = 2, Exterior = 3 };
enum class EntranceLocation : int32_t { Entrance0 = 0, Entrance1 = 1, Entrance2 = 2, Exterior = 3, Unknown = 4 };
enum class AOIDuration : int32_t { Briefly = 0, Lengthily = 1, Unknown = 2 };
enum class Objects : int32_t {
    Person = 0,
    Bicycle = 1,
    Car = 2,
    Motorcycle = 3,
    Airplane = 4,
    Bus = 5,
    Train = 6,
    Truck = 7,
    Boat = 8,
    Unknown = 100
};

std::string toString(AOILocation location);
std::string toString(ExclusionLocation location);
std::string toString(EntranceLocation location);
std::string toString(Objects object);

constexpr int NAOI = 3;
constexpr int NEXCLUSIONS = 3;
constexpr int NENTRANCES = 3;
constexpr int NOBJECTCLASSES = 9;

constexpr std::array<ExclusionLocation, NEXCLUSIONS> ValidExclusions = {
    ExclusionLocation::Exclusion0, ExclusionLocation::Exclusion1, ExclusionLocation::Exclusion2};

std::string getHaldenVersion();

}  // namespace Velmor
