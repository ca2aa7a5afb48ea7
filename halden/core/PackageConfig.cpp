/*
 * Reads a key=value package configuration file once, at construction, into a map and answers
 * lookups from it. Empty lines and lines starting with '#' are skipped; lines without '=' are
 * logged and skipped. A later duplicate key overwrites an earlier one. A missing or unreadable
 * file leaves the map empty, so the string getters return "" and the numeric ones return 0.
 */
#include <cstdlib>
#include <fstream>

#include "Config.h"
#include "Logger.h"

namespace Velmor {

namespace {

// Only spaces and tabs are removed, and an all-blank string gives "".
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Text that does not start with a number, or a value outside int range, gives 0, the same as a
// real 0. Trailing text is ignored, so "12a" gives 12.
int toInt(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || value > 2147483647L || value < -2147483647L - 1) return 0;
    return static_cast<int>(value);
}

}  // namespace

PackageConfig::PackageConfig(const std::string& configFilename) : _configFilename(configFilename) {
    loadPackageConfig();
}

void PackageConfig::loadPackageConfig() {
    std::ifstream file(_configFilename);
    if (!file) return;
    std::string line;
    while (std::getline(file, line)) {
        // A comment must start in the first column to be skipped.
        if (line.empty() || line[0] == '#') continue;
        // The split is at the first '=', so a value may itself contain '='.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            g_haldenLogger.error("loadPackageConfig: Invalid line in package configuration file: " + textForLog(line));
            continue;
        }
        const std::string key = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        // The value's first and last characters are its quotes.
        value = value.size() < 2 ? std::string() : value.substr(1, value.size() - 2);
        m_packageConfigMap[key] = value;
    }
}

std::string PackageConfig::getPackageConfigValue(const std::string& key) const {
    const auto found = m_packageConfigMap.find(key);
    return found == m_packageConfigMap.end() ? std::string() : found->second;
}

std::string PackageConfig::getVersion() const {
    // A missing part leaves its place empty; for example, a missing minor version gives "1..3".
    return getPackageConfigValue("APPMAJORVERSION") + "." + getPackageConfigValue("APPMINORVERSION") + "." +
           getPackageConfigValue("APPMICROVERSION");
}

std::string PackageConfig::getAppName() const { return getPackageConfigValue("APPNAME"); }
int PackageConfig::getMajorVersion() const { return toInt(getPackageConfigValue("APPMAJORVERSION")); }
int PackageConfig::getMinorVersion() const { return toInt(getPackageConfigValue("APPMINORVERSION")); }
int PackageConfig::getAppID() const { return toInt(getPackageConfigValue("APPID")); }

}  // namespace Velmor
