#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <string>

namespace Velmor {

// A persistent settings file: the schema version on the first line, then a body only the subclass knows.
// Not locked: callers serialise initialize, update and serialize against readers of the settings.
class Config {
public:
    Config(const std::string& configFilename, int versionNumber);
    virtual ~Config();

    // The largest file read at start-up: as much as a client may send in one request.
    static constexpr size_t kMaxFileSize = 64 * 1024;

    // Loads the file, or writes the current (default) settings when there is none. A file that exists
    // but cannot be read, is over kMaxFileSize or is refused is logged and left as it is; the defaults stay.
    virtual void initialize();
    virtual std::string serialize() const;
    virtual bool deserialize(const std::string& text);

    // Applies a complete configuration text and stores the settings it leaves (serializeForFile). false when the
    // text is refused or its file cannot be written; either way the settings and the file are as before.
    bool update(const std::string& serializedConfig);
    bool saveValues();

    // A text applied by update whose file could not be written is taken back through this: made before
    // the text is read, restore() puts the settings back exactly, stored() runs once the file is in place.
    class PendingChange {
    public:
        virtual ~PendingChange() = default;
        virtual void restore() = 0;
        virtual void stored() {}
    };

protected:
    // The base's change reads the current text back in; a subclass whose reader adds to what it holds,
    // or sets more than its text shows, keeps a copy instead.
    virtual std::unique_ptr<PendingChange> beginChange();
    // What update and saveValues store: serialize, unless the settings hold more than that text can say,
    // and a restart must bring them all back.
    virtual std::string serializeForFile() const;
    bool loadValues();
    // Reads and checks the version number, then hands the rest to the versioned reader.
    virtual bool deserializeStream(std::istream& stream);
    // The stream stands just after the version number.
    virtual bool deserializeStream(std::istream& stream, int fileVersion);

    std::string _configFilename;
    int _versionNumber;

private:
    // The defaults of a start without a file; an error line (and stderr, when the log fails too) when
    // they cannot be stored.
    void storeDefaults();
};

using PackageConfigMap = std::map<std::string, std::string>;

// The package description the platform's packaging writes: KEY="value" lines.
class PackageConfig {
public:
    explicit PackageConfig(const std::string& configFilename);
    virtual ~PackageConfig() = default;

    void loadPackageConfig();
    // The empty text for a key the file does not hold.
    std::string getPackageConfigValue(const std::string& key) const;
    // "major.minor.micro"
    std::string getVersion() const;
    std::string getAppName() const;
    // 0 when the value is missing or not a number.
    int getMajorVersion() const;
    int getMinorVersion() const;
    int getAppID() const;

protected:
    std::string _configFilename;
    PackageConfigMap m_packageConfigMap;
};

// Read-only information an application shows about itself.
class ReadOnlyConfig {
public:
    virtual ~ReadOnlyConfig() = default;
    virtual std::string serialize() const = 0;
};

}  // namespace Velmor
