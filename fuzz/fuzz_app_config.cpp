// The program's configuration text: refused with every setting and the file untouched, or accepted, with
// the detector thresholds set from it, served as a text that reads back to itself, and stored by update
// so that a restart brings back every setting, the detectors' thresholds included.
#include <memory>
#include <sstream>

#include "AppConfig.h"
#include "FuzzApp.h"
#include "FuzzSupport.h"
#include "LarodObjectDetector.h"
#include "LarodPoseDetector.h"
#include "appMain.h"

extern std::unique_ptr<Velmor::LarodObjectDetector> g_pFallenPeopleDetector;
extern std::unique_ptr<Velmor::PosenetPoseDetector> g_pValidator;

namespace {

const char* const kConfigFile = "localdata/Kinetra.conf";

// The detectors' thresholds, which every accepted text sets; the models themselves are never loaded.
struct ObjectDetectorProbe : Velmor::LarodObjectDetector {
    ObjectDetectorProbe() : Velmor::LarodObjectDetector("none.tflite") {}
    float threshold() const { return _confidenceThreshold; }
};
struct PoseDetectorProbe : Velmor::PosenetPoseDetector {
    PoseDetectorProbe() : Velmor::PosenetPoseDetector("none.tflite", "") {}
    float threshold() const { return _confidenceThreshold; }
};

ObjectDetectorProbe* g_fallen = nullptr;
PoseDetectorProbe* g_pose = nullptr;

struct Settings {
    std::string text;
    float fallenThreshold;
    float poseThreshold;
    bool operator==(const Settings& other) const {
        return text == other.text && fallenThreshold == other.fallenThreshold && poseThreshold == other.poseThreshold;
    }
};

Settings settings() { return {g_AppConfig.serialize(), g_fallen->threshold(), g_pose->threshold()}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzAppInitialize(argc, argv);
    g_pFallenPeopleDetector = std::make_unique<ObjectDetectorProbe>();
    g_fallen = static_cast<ObjectDetectorProbe*>(g_pFallenPeopleDetector.get());
    g_pValidator = std::make_unique<PoseDetectorProbe>();
    g_pose = static_cast<PoseDetectorProbe*>(g_pValidator.get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InScratchFolder scratch;
    // Every input starts from known settings, the defaults or a text away from all of them, so whatever
    // a refused text touched shows, and a crash replays on its own.
    const std::string start = size % 2 == 0 ? kDefaultSettingsText : kChangedSettingsText;
    FUZZ_CHECK(g_AppConfig.deserialize(start));
    const Settings before = settings();
    FUZZ_CHECK(before.text == start);

    const std::string text = fuzzText(data, size);
    if (!g_AppConfig.deserialize(text)) {
        FUZZ_CHECK(settings() == before);
        FUZZ_CHECK(g_AppConfig.update(start));
        FUZZ_CHECK(!g_AppConfig.update(text));
        FUZZ_CHECK(settings() == before);
        FUZZ_CHECK(fuzzReadFile(kConfigFile) == start);
        return 0;
    }
    const Settings accepted = settings();
    int schema = 0;
    std::istringstream(text) >> schema;
    FUZZ_CHECK(schema == 1 || schema == 2);
    FUZZ_CHECK(accepted.poseThreshold == g_aiThreshold);
    FUZZ_CHECK(accepted.fallenThreshold == (schema == 1 ? g_aiThreshold : 0.3f));

    // What is served is schema 2 with six digits: read again, it serves the same text.
    FUZZ_CHECK(g_AppConfig.deserialize(accepted.text));
    FUZZ_CHECK(g_AppConfig.serialize() == accepted.text);

    // Through update, from the same start: the same settings as reading the text. A restart reads the
    // file over the defaults and has them all back, also what the served text cannot say.
    FUZZ_CHECK(g_AppConfig.deserialize(start));
    FUZZ_CHECK(g_AppConfig.update(start));
    FUZZ_CHECK(fuzzReadFile(kConfigFile) == start);
    FUZZ_CHECK(g_AppConfig.update(text));
    FUZZ_CHECK(settings() == accepted);
    FUZZ_CHECK(g_AppConfig.deserialize(kDefaultSettingsText));
    FUZZ_CHECK(g_AppConfig.deserialize(fuzzReadFile(kConfigFile)));
    FUZZ_CHECK(settings() == accepted);
    return 0;
}
