/*
 * Reads device facts from the camera's parameter service and keeps per-index follower records.
 * CameraManager stores FollowerInfo entries in a map keyed by index. AxisCameraManager opens a
 * parameter handle in its constructor, releases it in its destructor, and routes every query
 * through getParameterAsString, which logs failures and returns an empty string. getCameraSOC and
 * getCameraRotation turn the raw strings into an enum and an int, and getCameraInfo gathers every
 * field with one read per parameter. free_error accepts null, so callers may pass an error pointer
 * that was never set.
 */
#include "CameraManager.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Logger.h"

namespace Velmor {

void free_error(GError* error) {
    if (error) g_error_free(error);
}

std::string toString(SystemOnChip systemOnChip) {
    switch (systemOnChip) {
        case SystemOnChip::Unknown: return "Unknown";
        case SystemOnChip::ARTPEC_5: return "ARTPEC-5";
        case SystemOnChip::ARTPEC_6: return "ARTPEC-6";
        case SystemOnChip::ARTPEC_7: return "ARTPEC-7";
        case SystemOnChip::ARTPEC_8: return "ARTPEC-8";
        case SystemOnChip::ARTPEC_9: return "ARTPEC-9";
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    return "Invalid SOC";
}

bool CameraManager::setFollowerInfo(int index, bool active, const std::string& cameraName,
                                    const std::string& ipAddress, const std::string& userName,
                                    const std::string& password) {
    // Inserts or overwrites the entry for index; the result is always true.
    m_followerInfoMap[index] = FollowerInfo(index, active, cameraName, ipAddress, userName, password);
    return true;
}

FollowerInfo CameraManager::getFollowerInfo(int index) const {
    auto it = m_followerInfoMap.find(index);
    // An unknown index yields a default-constructed FollowerInfo rather than an error.
    return it == m_followerInfoMap.end() ? FollowerInfo() : it->second;
}

AxisCameraManager::AxisCameraManager(const std::string& appName) : _appName(appName) {
    g_haldenLogger.info("AxisCameraManager: AxisCameraManager constructor called appName = " + appName);
    _axParameter = ax_parameter_new(_appName.c_str(), nullptr);
    // On failure the object still exists with a null handle, and every later read returns an empty
    // string.
    if (!_axParameter) g_haldenLogger.error("AxisCameraManager: Error initializing axParameter.");
}

AxisCameraManager::~AxisCameraManager() {
    g_haldenLogger.info("~AxisCameraManager: AxisCameraManager destructor called");
    if (_axParameter) ax_parameter_free(_axParameter);
}

std::string AxisCameraManager::getParameterAsString(const std::string& name) const {
    if (!_axParameter) {
        g_haldenLogger.error("getParameterAsString: Failed to get camera parameter " + name +
                             ". Error: parameter service not open");
        return "";
    }
    gchar* value = nullptr;
    GError* error = nullptr;
    // On failure, both the error and any value are released before returning; g_free ignores null.
    // A failed read and an empty parameter both give an empty string.
    if (!ax_parameter_get(_axParameter, name.c_str(), &value, &error)) {
        g_haldenLogger.error("getParameterAsString: Failed to get camera parameter " + name + ". Error: " +
                             (error && error->message ? error->message : "unknown error"));
        free_error(error);
        g_free(value);
        return "";
    }
    free_error(error);
    // A null value from a successful read becomes an empty string.
    std::string result = value ? value : "";
    g_free(value);
    return result;
}

std::string AxisCameraManager::getCameraName() const {
    return getParameterAsString("root.Brand.ProdFullName");
}

std::string AxisCameraManager::getCameraProductShortName() const {
    return getParameterAsString("root.Brand.ProdShortName");
}

std::string AxisCameraManager::getCameraSerialNumber() const {
    return getParameterAsString("root.Properties.System.SerialNumber");
}

std::string AxisCameraManager::getCameraArchitecture() const {
    return getParameterAsString("root.Properties.System.Architecture");
}

std::string AxisCameraManager::getCameraFirmwareVersion() const {
    return getParameterAsString("root.Properties.Firmware.Version");
}

std::string AxisCameraManager::getCameraSensorAspectRatio() const {
    return getParameterAsString("root.ImageSource.I0.Sensor.AspectRatio");
}

SystemOnChip AxisCameraManager::getCameraSOC() const {
    const std::string soc = getParameterAsString("root.Properties.System.Soc");
    if (soc == "Axis Artpec-6") return SystemOnChip::ARTPEC_6;
    if (soc == "Axis Artpec-7") return SystemOnChip::ARTPEC_7;
    if (soc == "Axis Artpec-8") return SystemOnChip::ARTPEC_8;
    if (soc == "Axis Artpec-9") return SystemOnChip::ARTPEC_9;
    // Any other text, including the empty result of a failed read, gives Unknown.
    return SystemOnChip::Unknown;
}

int AxisCameraManager::getCameraRotation() const {
    const std::string text = getParameterAsString("root.Image.I0.Appearance.Rotation");
    // Leading digits count ("90abc" is 90); no number or one out of range is 0.
    if (!text.empty()) {
        // errno is cleared first because strtol sets ERANGE on overflow but never resets it. The
        // int range check matters where long is wider than int. Signed text such as -90 is
        // accepted.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && errno != ERANGE && value >= INT_MIN && value <= INT_MAX)
            return static_cast<int>(value);
    }
    g_haldenLogger.error("getCameraRotation: Failed to get camera rotation. Assuming rotation = 0");
    return 0;
}

AxisCameraInfo AxisCameraManager::getCameraInfo() const {
    AxisCameraInfo info;
    info.productName = getCameraName();
    info.serialNumber = getCameraSerialNumber();
    info.systemOnChip = getCameraSOC();
    info.firmwareVersion = getCameraFirmwareVersion();
    info.architecture = getCameraArchitecture();
    info.sensorAspectRatio = getCameraSensorAspectRatio();
    info.rotation = getCameraRotation();
    // Only exactly 90 or 270 counts as portrait; 180 and -90 do not.
    info.isPortrait = info.rotation == 90 || info.rotation == 270;
    return info;
}

}  // namespace Velmor
