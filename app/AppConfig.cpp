/*
 * Reads, checks and writes the application's settings text, and keeps the two detectors'
 * thresholds in step with it. deserializeStream picks the schema and calls readAndApply.
 * readAndApply has readSettings stage every item and, only when all of them pass, copies them into
 * this config, the global AI threshold, the overlay manager and the single-aggressor flag. text
 * writes the same items back: in schema 2 for serialize, and in the settings' own schema with an
 * exact threshold for the file. A SettingsChange from beginChange snapshots the settings and parks
 * detector thresholds until stored applies them, while restore puts the snapshot back.
 */
#include "AppConfig.h"

#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "AppOverlay.h"
#include "AxisVideoStreamSource.h"
#include "CameraManager.h"
#include "LarodObjectDetector.h"
#include "LarodPoseDetector.h"
#include "appMain.h"

extern Velmor::AxisCameraManager g_CameraManager;
// Each of these pointers is checked for null before every use in this file.
extern std::unique_ptr<Velmor::LarodObjectDetector> g_pFallenPeopleDetector;
extern std::unique_ptr<Velmor::PosenetPoseDetector> g_pValidator;
extern std::unique_ptr<Velmor::AxisVideoStreamSource> g_videoStreamSource;

namespace Kinetra {

namespace {

// The schema that serialize writes; deserializeStream accepts only this one and schema 1.
const int kSchemaVersion = 2;
// The fallen-person detector keeps this threshold whatever the AI threshold is (schema 2).
const float kFallenPeopleThreshold = 0.3f;
// The overlay item: two resolutions of flag, width and height, then the three display switches.
const size_t kOverlayItemNumbers = 9;

// The values of one configuration text, read before any of them is applied.
struct StagedSettings {
    // Stays 0 when a schema 1 text is read, so applying such a text resets the config's reserved
    // flag to 0.
    int reservedFlag = 0;
    float aiThreshold = 0.0f;
    // Starts as a copy of the current rules, so the rules reader works on the copy and the live
    // rules change only when the whole text passes.
    Velmor::ActionManager rules;
    std::string overlayText;
    bool allowSingleAggressor = false;
};

// The whole token must be the number: a byte after its digits, even a NUL, would stop the overlay's own
// reader there and leave the overlay half read after the text was accepted.
bool parseInteger(const std::string& token, long long& value) {
    char* end = nullptr;
    // A token from >> has no leading blanks, so the end-pointer test covers the whole token: "12x"
    // stops at 'x', and "3000000000" parses but fails the 32-bit range, so both are refused.
    value = std::strtoll(token.c_str(), &end, 10);
    return !token.empty() && end == token.c_str() + token.size() && value >= -2147483648LL &&
           value <= 2147483647LL;
}

// One blank-separated item, read whole: a number followed by anything else is not that item's value,
// and must not be left for the next item to be blamed for.
template <typename T>
bool readWholeToken(std::istream& stream, T& value) {
    std::string token;
    if (!(stream >> token)) return false;
    std::istringstream in(token);
    // The leftover test rejects "0.5abc" even though 0.5 reads; for bool without boolalpha only
    // "0" and "1" read, so "2" or "true" fails.
    return in >> value && in.peek() == std::char_traits<char>::eof();
}

// Six significant digits, as served; the stored form adds digits where six would give another float, so
// a restart brings back the very threshold in force.
std::string thresholdText(float threshold, bool exact) {
    std::ostringstream os;
    os << threshold;
    float readBack = 0.0f;
    // With exact set, a value the six-digit text does not round-trip is rewritten with
    // max_digits10: 0.5f prints "0.5" and reads back equal, while 0.1234567f prints "0.123457",
    // which reads back as another float, so nine digits are written.
    if (exact && !(std::istringstream(os.str()) >> readBack && readBack == threshold)) {
        os.str("");
        os << std::setprecision(std::numeric_limits<float>::max_digits10) << threshold;
    }
    return os.str();
}

// Checked before the rules' reader sees it: that reader takes a negative count as none and would then read
// the first rules as the arms rule, so a later item would be blamed.
bool checkRuleCount(std::istream& stream, std::string& problem) {
    // The count is read only to check it; the stream then goes back to start so the rules reader
    // sees the count again.
    const std::streampos start = stream.tellg();
    std::string token;
    long long count = 0;
    if (!(stream >> token) || !parseInteger(token, count) || count < 0) {
        // The token stays empty only when nothing could be read, which tells a missing item from a
        // bad one.
        problem = token.empty() ? "the action rules are missing" : "the rule count is not valid: " + Velmor::textForLog(token, 64);
        return false;
    }
    stream.seekg(start);
    return true;
}

// Reads the nine numbers of the overlay item and checks them; the overlay itself reads them only once
// the whole text has been accepted.
bool readOverlayItem(std::istream& stream, std::string& text, std::string& problem) {
    std::vector<std::string> tokens(kOverlayItemNumbers);
    for (std::string& token : tokens) {
        if (!(stream >> token)) {
            problem = "the overlay settings are incomplete";
            return false;
        }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        long long value = 0;
        // Positions 0 and 3 are the flags, accepted as any 32-bit integer; 1, 2, 4 and 5 are sizes
        // that must not be negative; 6 to 8 are switches that must be 0 or 1. For i = 4, i % 3 is
        // 1 and i is below 6, so it is a size.
        const bool isSwitch = i >= 6;
        const bool isSize = i % 3 != 0 && !isSwitch;
        if (!parseInteger(tokens[i], value) || (isSwitch && value != 0 && value != 1) || (isSize && value < 0)) {
            problem = "overlay setting " + std::to_string(i + 1) + " is not valid: " + tokens[i];
            return false;
        }
        // Each number is followed by one blank, the same layout text writes when there is no
        // overlay manager.
        text += tokens[i] + " ";
    }
    return true;
}

// Items are read in schema order, with the reserved flag only for schema 2. The first failure sets
// problem and stops, leaving staged partly filled and unused.
bool readSettings(std::istream& stream, bool withReservedFlag, StagedSettings& staged, std::string& problem) {
    if (withReservedFlag && !readWholeToken(stream, staged.reservedFlag)) {
        problem = "the reserved flag is not an integer";
        return false;
    }
    if (!readWholeToken(stream, staged.aiThreshold)) {
        problem = "the AI threshold is not a number";
        return false;
    }
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too;
    // 0 and 1 themselves pass.
    if (!(staged.aiThreshold >= 0.0f && staged.aiThreshold <= 1.0f)) {
        problem = "the AI threshold is not within 0 to 1";
        return false;
    }
    if (!checkRuleCount(stream, problem)) return false;
    // A failed stream, or a non-blank character right where the rules reader stopped, refuses the
    // text, so rules that run into the following characters are not taken as whole.
    if (!staged.rules.deserialize(stream) || stream.fail() ||
        (!stream.eof() && !std::isspace(stream.peek()))) {
        problem = "the action rules are not valid";
        return false;
    }
    if (!readOverlayItem(stream, staged.overlayText, problem)) return false;
    if (!readWholeToken(stream, staged.allowSingleAggressor)) {
        problem = "the single-aggressor flag is not 0 or 1";
        return false;
    }
    // Trailing blanks and newlines are allowed; anything else after the flag refuses the whole
    // text.
    if ((stream >> std::ws).peek() != std::char_traits<char>::eof()) {
        problem = "text follows the last item";
        return false;
    }
    return true;
}

}  // namespace

// Only a reference to the action manager is kept, so that object must outlive this config.
Config::Config(const std::string& fileName, Velmor::ActionManager& actionManager)
    : Velmor::Config(fileName, kSchemaVersion), _actionManager(actionManager) {
    g_Logger.info("Config: Kinetra Config constructor called fileName=" + fileName);
}

std::string Config::serialize() const { return text(kSchemaVersion, false); }

std::string Config::serializeForFile() const { return text(_settingsSchema, true); }

std::string Config::text(int schema, bool exactThreshold) const {
    std::ostringstream os;
    // For schema 2 the base class's text leads; for schema 1 just the number and a newline lead,
    // and the reserved-flag line is left out, so each form carries the body readSettings expects
    // for its schema.
    os << (schema == kSchemaVersion ? Velmor::Config::serialize() : std::to_string(schema) + "\n");
    if (schema != 1) os << _reservedFlag << "\n";
    os << thresholdText(g_aiThreshold, exactThreshold) << "\n";
    os << _actionManager.serialize() << "\n";
    // Without an overlay manager, nine zeros keep the item's shape, and they pass
    // readOverlayItem's checks when read back.
    os << (g_pAppOverlayManager ? g_pAppOverlayManager->serialize() : std::string("0 0 0 0 0 0 0 0 0 ")) << "\n";
    os << (g_allowSingleAggressor ? 1 : 0) << "\n";
    return os.str();
}

bool Config::deserializeStream(std::istream& stream, int fileVersion) {
    const std::string fn = "deserializeStream: ";
    if (fileVersion != kSchemaVersion) {
        g_Logger.warning(fn + "Kinetra Config deserialize converting config schema version number: " +
                         std::to_string(fileVersion) + " to current version : " + std::to_string(kSchemaVersion));
    }
    if (fileVersion == 1) {
        g_Logger.info(fn + "Kinetra Config deserialize called with version number 1, converting to current version.");
        return deserializeStreamVersion1(stream);
    }
    if (fileVersion == 2) {
        g_Logger.info(fn + "Kinetra Config deserialize called with version number 2, which is the current version.");
        return deserializeStreamVersion2(stream);
    }
    // Any version other than 1 or 2 ends here and returns false with nothing changed.
    g_Logger.error(fn + "Kinetra Config deserialize called with unknown version number: " + std::to_string(fileVersion));
    return false;
}

bool Config::deserializeStreamVersion1(std::istream& stream) {
    // Schema 1 has no reserved flag and sets both detectors to the AI threshold.
    return readAndApply(stream, 1);
}

bool Config::deserializeStreamVersion2(std::istream& stream) { return readAndApply(stream, 2); }

bool Config::readAndApply(std::istream& stream, int schema) {
    StagedSettings staged;
    staged.rules = _actionManager;
    std::string problem;
    if (!readSettings(stream, schema == 2, staged, problem)) {
        g_Logger.error("deserializeStream: Kinetra Config text refused, the settings stay unchanged: " + problem);
        return false;
    }

    // Reached only after readSettings passed, so a refused text leaves every setting as it was.
    _reservedFlag = staged.reservedFlag;
    g_aiThreshold = staged.aiThreshold;
    _actionManager = staged.rules;
    if (g_pAppOverlayManager) {
        // The overlay gets only the nine numbers that readOverlayItem already checked.
        std::istringstream overlay(staged.overlayText);
        g_pAppOverlayManager->deserialize(overlay);
    }
    g_allowSingleAggressor = staged.allowSingleAggressor;
    // Recorded so serializeForFile writes the settings back in the schema they came from.
    _settingsSchema = schema;

    // Schema 2 fixes the fallen-person detector at 0.3, and schema 1 ties it to the AI threshold.
    // With a threshold of 0.6, schema 2 sets 0.3 and 0.6, and schema 1 sets 0.6 and 0.6.
    const float fallenThreshold = schema == 2 ? kFallenPeopleThreshold : g_aiThreshold;
    // While a SettingsChange is open the pair is parked instead; a second text applied in that
    // time overwrites the first pair.
    if (_holdDetectorThresholds) {
        _hasHeldThresholds = true;
        _heldFallenThreshold = fallenThreshold;
        _heldPoseThreshold = g_aiThreshold;
    } else {
        setDetectorThresholds(fallenThreshold, g_aiThreshold);
    }
    return true;
}

void Config::setDetectorThresholds(float fallenThreshold, float poseThreshold) {
    if (g_pFallenPeopleDetector) g_pFallenPeopleDetector->setConfidenceThreshold(fallenThreshold);
    if (g_pValidator) g_pValidator->setConfidenceThreshold(poseThreshold);
}

class Config::SettingsChange : public Velmor::Config::PendingChange {
public:
    // Snapshots every setting a text can change, the overlay as its own serialized text.
    explicit SettingsChange(Config& config)
        : _config(config),
          _reservedFlag(config._reservedFlag),
          _aiThreshold(g_aiThreshold),
          _rules(config._actionManager),
          _overlay(g_pAppOverlayManager ? g_pAppOverlayManager->serialize() : std::string()),
          _allowSingleAggressor(g_allowSingleAggressor),
          _settingsSchema(config._settingsSchema) {
        // From here on readAndApply parks detector thresholds, and any pair parked earlier is
        // dropped.
        _config._holdDetectorThresholds = true;
        _config._hasHeldThresholds = false;
    }
    // Ending the change without stored drops a parked pair, so the detectors keep the thresholds
    // they had before it.
    ~SettingsChange() override {
        _config._holdDetectorThresholds = false;
        _config._hasHeldThresholds = false;
    }

    // Parked detector thresholds are dropped rather than undone: while held they were never sent
    // to the detectors.
    void restore() override {
        _config._reservedFlag = _reservedFlag;
        g_aiThreshold = _aiThreshold;
        _config._actionManager = _rules;
        if (g_pAppOverlayManager) {
            std::istringstream overlay(_overlay);
            g_pAppOverlayManager->deserialize(overlay);
        }
        g_allowSingleAggressor = _allowSingleAggressor;
        _config._settingsSchema = _settingsSchema;
        _config._hasHeldThresholds = false;
    }

    // Holding is cleared first, then a parked pair goes to the detectors, so from here a new text
    // sets them at once.
    void stored() override {
        _config._holdDetectorThresholds = false;
        if (_config._hasHeldThresholds) {
            _config.setDetectorThresholds(_config._heldFallenThreshold, _config._heldPoseThreshold);
        }
        _config._hasHeldThresholds = false;
    }

private:
    Config& _config;
    int _reservedFlag;
    float _aiThreshold;
    Velmor::ActionManager _rules;
    std::string _overlay;
    bool _allowSingleAggressor;
    int _settingsSchema;
};

std::unique_ptr<Velmor::Config::PendingChange> Config::beginChange() {
    return std::make_unique<SettingsChange>(*this);
}

ReadOnlyConfig::ReadOnlyConfig() : _packageConfig("./package.conf") {}

std::string ReadOnlyConfig::serialize() const {
    const Velmor::AxisCameraInfo info = g_CameraManager.getCameraInfo();
    // Without a stream source the resolution is default-constructed.
    const Velmor::Resolution streamResolution = g_videoStreamSource ? g_videoStreamSource->getResolution() : Velmor::Resolution();
    std::ostringstream os;
    os << _packageConfig.getPackageConfigValue("PACKAGENAME") << " (BETA)\n";
    os << _packageConfig.getVersion() << "\n";
    os << streamResolution.toString() << "\n";
    os << Velmor::getCameraResolutions() << "\n";
    os << Velmor::getHaldenVersion() << "\n";
    os << getConfigSchemaVersion() << "\n";
    os << info.productName << "\n";
    os << info.serialNumber << "\n";
    os << Velmor::toString(info.systemOnChip) << "\n";
    os << info.firmwareVersion << "\n";
    os << info.architecture << "\n";
    os << info.sensorAspectRatio << "\n";
    os << info.rotation << "\n";
    return os.str();
}

// A fixed text, separate from kSchemaVersion, which numbers the settings text schema.
std::string getConfigSchemaVersion() { return "1.0.0"; }

}  // namespace Kinetra
