#include "Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "FastCGI.h"
#include "Logger.h"

namespace Velmor {

static_assert(Config::kMaxFileSize == FastCGIServer::kMaxPostBodySize,
              "a configuration file holds no more than a client may send");

namespace {

const char* const kTemporaryTag = ".new-";

enum class FileRead { Ok, Missing, Failed };

// Reads at most limit bytes of the file; a longer file, or a device that never ends, is refused unread
// past the limit.
FileRead readWholeFile(const std::string& path, size_t limit, std::string& text, std::string& problem) {
    // Non-blocking: a FIFO in the file's place must not stall the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileRead::Missing;
        problem = "Failed to read config file " + path + ": " + std::strerror(errno);
        return FileRead::Failed;
    }
    text.assign(limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = "Failed to read config file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return FileRead::Failed;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > limit) {
        problem = "Config file " + path + " is larger than " + std::to_string(limit) + " bytes";
        return FileRead::Failed;
    }
    text.resize(got);
    return FileRead::Ok;
}

// The base's way back: the current text, read in again. Exact for a reader that replaces everything
// the text names.
class RereadChange : public Config::PendingChange {
public:
    RereadChange(Config& config, std::string text) : _config(config), _text(std::move(text)) {}
    void restore() override { _config.deserialize(_text); }

private:
    Config& _config;
    std::string _text;
};

}  // namespace

Config::Config(const std::string& configFilename, int versionNumber)
    : _configFilename(configFilename), _versionNumber(versionNumber) {}

Config::~Config() = default;

void Config::initialize() {
    removeTemporaryLeftovers(followLinks(_configFilename), kTemporaryTag);
    std::string text;
    std::string problem;
    switch (readWholeFile(_configFilename, kMaxFileSize, text, problem)) {
        case FileRead::Missing:
            storeDefaults();
            return;
        case FileRead::Failed:
            // Never replaced with the defaults: a mistake in its permissions must not erase the settings.
            g_haldenLogger.error("initialize: " + problem +
                                 ". Running on the default settings; the file is left as it is.");
            return;
        case FileRead::Ok: {
            std::istringstream stream(text);
            if (!deserializeStream(stream)) {
                g_haldenLogger.error("initialize: Config file " + _configFilename +
                                     " is not a valid configuration. Running on the default settings; the file "
                                     "is left as it is.");
            }
            return;
        }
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
    FileReplacement writer(_configFilename, kTemporaryTag);
    if (!writer.isOpen()) {
        g_haldenLogger.error("update: Failed to open config file for writing: " + _configFilename + " (" +
                             writer.problem() + ")");
        return false;
    }
    const std::unique_ptr<PendingChange> change = beginChange();
    if (!deserialize(serializedConfig)) {
        g_haldenLogger.error("update: Failed to deserialize config string: " + textForLog(serializedConfig, 1024));
        return false;
    }
    // The file holds the settings as they now are, not the text: a text that changed only some rules, or
    // wrote a value in another form, then reads back at the next start to exactly the settings now in force.
    if (!writer.commit(serializeForFile())) {
        change->restore();
        g_haldenLogger.error("update: Failed to write config file: " + _configFilename +
                             ". The settings stay as they were.");
        return false;
    }
    change->stored();
    return true;
}

void Config::storeDefaults() {
    FileReplacement writer(_configFilename, kTemporaryTag);
    if (writer.isOpen() && writer.commit(serializeForFile())) return;
    const std::string text = "initialize: Failed to store the default settings in " + _configFilename + " (" +
                             writer.problem() + "). Running on them unstored.";
    // The log may lie on the same full or read-only volume: then stderr is where it can still be seen.
    if (!g_haldenLogger.confirmedError(text)) std::fprintf(stderr, "%s\n", text.c_str());
}

bool Config::saveValues() {
    FileReplacement writer(_configFilename, kTemporaryTag);
    if (!writer.isOpen()) return false;
    return writer.commit(serializeForFile());
}

std::string Config::serializeForFile() const { return serialize(); }

bool Config::loadValues() {
    std::string text;
    std::string problem;
    if (readWholeFile(_configFilename, kMaxFileSize, text, problem) != FileRead::Ok) return false;
    std::istringstream stream(text);
    return deserializeStream(stream);
}

std::unique_ptr<Config::PendingChange> Config::beginChange() {
    return std::make_unique<RereadChange>(*this, serialize());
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
