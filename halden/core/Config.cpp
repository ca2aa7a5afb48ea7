#include "Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Logger.h"

namespace Velmor {

namespace {

bool fileExists(const std::string& filename) { return std::ifstream(filename).good(); }

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A temporary file beside the target, synced and then renamed over it: after a power cut the file holds
// either the old or the new text, never a truncated one.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& path) : _path(path), _tmpPath(path + ".tmp") {
        _fd = ::open(_tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    ~AtomicFileWriter() {
        if (_fd >= 0) ::close(_fd);
        if (!_committed) std::remove(_tmpPath.c_str());
    }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool isOpen() const { return _fd >= 0; }

    bool commit(const std::string& text) {
        if (_fd < 0) return false;
        const bool written = writeAll(_fd, text) && ::fsync(_fd) == 0;
        const bool closed = ::close(_fd) == 0;
        _fd = -1;
        if (!written || !closed || std::rename(_tmpPath.c_str(), _path.c_str()) != 0) return false;
        _committed = true;
        const int folder = ::open(folderOf(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    }

private:
    std::string _path;
    std::string _tmpPath;
    int _fd = -1;
    bool _committed = false;
};

}  // namespace

Config::Config(const std::string& configFilename, int versionNumber)
    : _configFilename(configFilename), _versionNumber(versionNumber) {}

Config::~Config() = default;

void Config::initialize() {
    if (fileExists(_configFilename)) {
        loadValues();
    } else {
        saveValues();
    }
}

std::string Config::serialize() const { return std::to_string(_versionNumber) + "\n"; }

bool Config::deserialize(const std::string& text) {
    std::istringstream stream(text);
    return deserializeStream(stream);
}

bool Config::update(const std::string& serializedConfig) {
    // The file is prepared before the text is applied, so a file that cannot be written leaves the live
    // settings untouched as well.
    AtomicFileWriter writer(_configFilename);
    if (!writer.isOpen()) {
        g_haldenLogger.error("update: Failed to open config file for writing: " + _configFilename);
        return false;
    }
    if (!deserialize(serializedConfig)) {
        g_haldenLogger.error("update: Failed to deserialize config string: " + textForLog(serializedConfig, 1024));
        return false;
    }
    if (!writer.commit(serializedConfig)) {
        g_haldenLogger.error("update: Failed to write config file: " + _configFilename);
        return false;
    }
    return true;
}

bool Config::saveValues() {
    AtomicFileWriter writer(_configFilename);
    if (!writer.isOpen()) return false;
    return writer.commit(serialize());
}

bool Config::loadValues() {
    std::ifstream file(_configFilename);
    if (!file) return false;
    std::stringstream contents;
    contents << file.rdbuf();
    return deserializeStream(contents);
}

bool Config::deserializeStream(std::istream& stream) {
    int fileVersion = 0;
    if (!(stream >> fileVersion)) {
        g_haldenLogger.error("deserializeStream: Failed to read version number from config stream.");
        return false;
    }
    if (fileVersion > _versionNumber) {
        g_haldenLogger.error("deserializeStream: Config version mismatch. Expected: " +
                             std::to_string(_versionNumber) + ", got: " + std::to_string(fileVersion));
        return false;
    }
    return deserializeStream(stream, fileVersion);
}

bool Config::deserializeStream(std::istream&, int) { return false; }

}  // namespace Velmor
