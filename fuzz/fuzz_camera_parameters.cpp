// Camera parameter values as the parameter service hands them over, one value per input line.
#include <climits>
#include <cstdlib>
#include <string>

#include "CameraManager.h"
#include "FuzzSupport.h"
#include "host/axparameter_host.h"

using namespace Velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const names[] = {
        "root.Brand.ProdFullName",        "root.Brand.ProdShortName",
        "root.Properties.System.SerialNumber", "root.Properties.System.Architecture",
        "root.Properties.Firmware.Version",    "root.ImageSource.I0.Sensor.AspectRatio",
        "root.Properties.System.Soc",          "root.Image.I0.Appearance.Rotation"};
    // Built once and reused for every input; only the host's parameters change between runs.
    static AxisCameraManager manager("halden_fuzz");

    axParameterHostReset();
    const std::string text = fuzzText(data, size);
    size_t start = 0;
    std::string rotation;  // what the service holds for the last name
    for (const char* name : names) {
        rotation.clear();
        // Once the input runs out of lines every later name is reported missing, and a text ending
        // in a newline first gives the next name an empty value. Example: "A\nB" sets two names
        // and leaves six missing.
        if (start > text.size()) {
            axParameterHostSetParameter(name, nullptr);  // missing
            continue;
        }
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string value = text.substr(start, end - start);
        axParameterHostSetParameter(name, value.c_str());
        // Taken through c_str, so like the value handed over it stops at the first NUL byte.
        rotation = value.c_str();
        start = end + 1;
    }

    const AxisCameraInfo info = manager.getCameraInfo();
    FUZZ_CHECK(info.isPortrait == (info.rotation == 90 || info.rotation == 270));
    // A missing or unreadable rotation gives 0 here; any rotation the manager reports must match
    // it or be 0.
    const long expected = std::strtol(rotation.c_str(), nullptr, 10);
    if (expected != info.rotation) FUZZ_CHECK(info.rotation == 0);
    manager.getCameraProductShortName();
    return 0;
}
