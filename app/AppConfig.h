// The application's settings file and the read-only information it shows about itself and the camera.
#pragma once

#include <istream>
#include <string>

#include "ActionManager.h"
#include "Config.h"

namespace Kinetra {

// Schema 2: reserved flag, AI threshold, action rules, overlay settings, single-aggressor flag.
// A text is applied all or nothing: it is read into a staging copy and applied only when every item
// reads and lies in its range.
class Config : public Velmor::Config {
public:
    Config(const std::string& fileName, Velmor::ActionManager& actionManager);

    std::string serialize() const override;

protected:
    using Velmor::Config::deserializeStream;
    bool deserializeStream(std::istream& stream, int fileVersion) override;
    bool deserializeStreamVersion1(std::istream& stream);
    bool deserializeStreamVersion2(std::istream& stream);

    Velmor::ActionManager& _actionManager;
    // Read, kept and written back; it has no effect.
    int _reservedFlag = 0;

private:
    // Reads a body of schema 1 or 2 into a staging copy; applies it only when all of it is valid.
    bool readAndApply(std::istream& stream, int schema);
};

class ReadOnlyConfig : public Velmor::ReadOnlyConfig {
public:
    ReadOnlyConfig();
    std::string serialize() const override;

private:
    Velmor::PackageConfig _packageConfig;
};

std::string getConfigSchemaVersion();

}  // namespace Kinetra

extern Kinetra::ReadOnlyConfig g_readOnlyConfig;
extern Kinetra::Config g_AppConfig;
