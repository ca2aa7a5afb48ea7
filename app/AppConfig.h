// The application's settings file and the read-only information it shows about itself and the camera.
#pragma once

#include <istream>
#include <memory>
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

    // Schema 2, as get_config serves it.
    std::string serialize() const override;

protected:
    // In the schema of the text the settings came from, with the AI threshold exact: a restart reads
    // back every setting, the detectors' thresholds included.
    std::string serializeForFile() const override;
    using Velmor::Config::deserializeStream;
    bool deserializeStream(std::istream& stream, int fileVersion) override;
    bool deserializeStreamVersion1(std::istream& stream);
    bool deserializeStreamVersion2(std::istream& stream);
    // A copy of the settings, put back when the file of an applied text cannot be written.
    std::unique_ptr<Velmor::Config::PendingChange> beginChange() override;

    Velmor::ActionManager& _actionManager;
    // Read, kept and written back; it has no effect.
    int _reservedFlag = 0;
    // The schema of the text the settings were read from. Settings from schema 1 keep the fallen-person
    // detector at the AI threshold, which schema 2 cannot say (it fixes that detector at 0.3).
    int _settingsSchema = 2;

private:
    class SettingsChange;

    // Reads a body of schema 1 or 2 into a staging copy; applies it only when all of it is valid.
    bool readAndApply(std::istream& stream, int schema);
    std::string text(int schema, bool exactThreshold) const;
    void setDetectorThresholds(float fallenThreshold, float poseThreshold);

    // While update applies a text, the detectors' thresholds wait here until its file is in place: a
    // detector's threshold cannot be read back, so it is set only when the change stays.
    bool _holdDetectorThresholds = false;
    bool _hasHeldThresholds = false;
    float _heldFallenThreshold = 0.0f;
    float _heldPoseThreshold = 0.0f;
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
