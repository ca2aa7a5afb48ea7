#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>

#include <axsdk/axparameter.h>
#include <glib.h>

#include "CommonStructs.h"

namespace Velmor {

enum class SystemOnChip : int32_t { Unknown = 0, ARTPEC_5 = 1, ARTPEC_6 = 2, ARTPEC_7 = 3, ARTPEC_8 = 4, ARTPEC_9 = 5 };

std::string toString(SystemOnChip systemOnChip);

// The camera's description, read from its parameters.
struct AxisCameraInfo {
    std::string productName;
    std::string serialNumber;
    SystemOnChip systemOnChip = SystemOnChip::Unknown;
    std::string firmwareVersion;
    std::string architecture;
    std::string sensorAspectRatio;  // as the camera writes it, e.g. "16:9"
    int rotation = 0;               // degrees
    bool isPortrait = false;        // rotation 90 or 270
};

class FollowerInfo {
public:
    FollowerInfo() = default;
    FollowerInfo(int index, bool active, const std::string& cameraName, const std::string& ipAddress,
                 const std::string& userName, const std::string& password)
        : index(index), active(active), cameraName(cameraName), ipAddress(ipAddress), userName(userName),
          password(password) {}
    FollowerInfo(const FollowerInfo&) = default;
    FollowerInfo& operator=(const FollowerInfo&) = default;
    virtual ~FollowerInfo() = default;

    int index = 0;
    bool active = false;
    std::string cameraName;
    std::string ipAddress;
    std::string userName;
    std::string password;
    int status = 0;
};

using FollowerInfoMap = std::map<int, FollowerInfo>;

// Walks the values of a map iterator.
template <typename MapIterator, typename Value>
class MapValueIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    MapValueIterator() = default;
    explicit MapValueIterator(MapIterator it) : _it(it) {}
    reference operator*() const { return _it->second; }
    pointer operator->() const { return &_it->second; }
    MapValueIterator& operator++() { ++_it; return *this; }
    MapValueIterator operator++(int) { MapValueIterator old = *this; ++_it; return old; }
    MapValueIterator& operator--() { --_it; return *this; }
    MapValueIterator operator--(int) { MapValueIterator old = *this; --_it; return old; }
    bool operator==(const MapValueIterator& other) const { return _it == other._it; }
    bool operator!=(const MapValueIterator& other) const { return _it != other._it; }

private:
    MapIterator _it;
};

// Base of camera managers: a table of follower cameras by index.
class CameraManager {
public:
    using ValueIterator = MapValueIterator<FollowerInfoMap::iterator, FollowerInfo>;
    using ConstValueIterator = MapValueIterator<FollowerInfoMap::const_iterator, const FollowerInfo>;

    virtual ~CameraManager() = default;

    bool setFollowerInfo(int index, bool active, const std::string& cameraName, const std::string& ipAddress,
                         const std::string& userName, const std::string& password);
    // The default record when index was never set.
    FollowerInfo getFollowerInfo(int index) const;

    ValueIterator begin() { return ValueIterator(m_followerInfoMap.begin()); }
    ValueIterator end() { return ValueIterator(m_followerInfoMap.end()); }
    ConstValueIterator begin() const { return ConstValueIterator(m_followerInfoMap.cbegin()); }
    ConstValueIterator end() const { return ConstValueIterator(m_followerInfoMap.cend()); }

protected:
    FollowerInfoMap m_followerInfoMap;
};

// Reads the camera's description from the parameter service. Nothing is cached: every getter asks the
// service again. A missing or unreadable parameter reads as the empty text.
class AxisCameraManager : public CameraManager {
public:
    explicit AxisCameraManager(const std::string& appName);
    ~AxisCameraManager() override;
    AxisCameraManager(const AxisCameraManager&) = delete;
    AxisCameraManager& operator=(const AxisCameraManager&) = delete;

    std::string getCameraName() const;
    std::string getCameraProductShortName() const;
    std::string getCameraSerialNumber() const;
    std::string getCameraArchitecture() const;
    std::string getCameraFirmwareVersion() const;
    std::string getCameraSensorAspectRatio() const;
    SystemOnChip getCameraSOC() const;
    // 0 (with an error line) when the parameter is missing or not a number.
    int getCameraRotation() const;
    AxisCameraInfo getCameraInfo() const;

private:
    std::string getParameterAsString(const std::string& name) const;

    std::string _appName;
    AXParameter* _axParameter = nullptr;
};

// Every resolution of every video channel of the camera.
ResolutionSet getCameraResolutions();
// "WxH," for each camera resolution in set order.
std::string getCamerasResolutionsAsCsv();
// The widest camera resolution with the target's aspect ratio, in the target's orientation; (0, 0)
// when the camera has none.
Resolution getHighestCompatibleResolution(Resolution target);

// Releases a platform error record when one is set.
void free_error(GError* error);

}  // namespace Velmor
