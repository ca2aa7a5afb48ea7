// The package description file: any bytes load, and every value read is one the file held.
#include <fstream>

#include "Config.h"
#include "FuzzSupport.h"

using namespace Velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created once; every input truncates and rewrites the same file before a fresh PackageConfig
    // reads it.
    static const std::string path = fuzzScratchFile("package.conf");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    PackageConfig config(path);
    config.loadPackageConfig();
    const std::string text = fuzzText(data, size);
    for (const char* key : {"APPNAME", "APPMAJORVERSION", "APPMINORVERSION", "APPMICROVERSION", "APPID"}) {
        const std::string value = config.getPackageConfigValue(key);
        // A value may only be absent or text that occurs somewhere in the input.
        FUZZ_CHECK(value.empty() || text.find(value) != std::string::npos);
    }
    // Called only to run them on whatever was loaded; their results are not checked.
    config.getVersion();
    config.getAppName();
    config.getMajorVersion();
    config.getMinorVersion();
    config.getAppID();
    return 0;
}
