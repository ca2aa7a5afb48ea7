#include "FuzzApp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzSupport.h"
#include "FastCGI.h"
#include "InstanceLock.h"
#include "appMain.h"

const char* const kDefaultSettingsText =
    "2\n0\n0.5\n"
    "8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n"
    "0 0 0 0 0 0 0 0 0 \n"
    "0\n";

const char* const kChangedSettingsText =
    "2\n7\n0.25\n"
    "8\n1 0 3\n0 1 1\n1 2 9\n1 3 5\n0 4 1\n1 5 60\n0 6 1\n0 7 1\n1 0 1 2 3 \n"
    "1 1920 1080 0 640 360 1 0 1 \n"
    "1\n";

// The program's web server opens the program's fixed socket path while the globals are built. These
// targets call its handlers in-process, so it gets an unbound socket that no client can reach instead,
// and the path stays with whoever serves it on this machine.
int Velmor::openListeningSocket(const std::string&, int, std::string&) {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
// Nor is the program's one-instance lock theirs to take.
Velmor::InstanceLock Velmor::lockInstance(const std::string&, std::string&) { return Velmor::InstanceLock::Taken; }

// The program's logger copies every line to the system log: millions of fuzzed lines stay out of it.
extern "C" void syslog(int, const char*, ...) {}

namespace {

const char* const kCameraParameters =
    "root.Brand.ProdFullName=Velmor Host Camera\n"
    "root.Brand.ProdShortName=Host Camera\n"
    "root.Properties.System.SerialNumber=00408C000000\n"
    "root.Properties.System.Architecture=aarch64\n"
    "root.Properties.System.Soc=Axis Artpec-8\n"
    "root.Properties.Firmware.Version=11.11.0\n"
    "root.ImageSource.I0.Sensor.AspectRatio=16:9\n"
    "root.Image.I0.Appearance.Rotation=0\n";

std::string g_scratchFolder;
int g_scratchFd = -1;
int g_startFd = -1;

void removeScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratchFolder, ignored);
}

}  // namespace

void fuzzAppInitialize(int* argc, char*** argv) {
    g_scratchFolder = fuzzScratchFile("work");
    std::filesystem::create_directories(g_scratchFolder + "/localdata");
    // The host layer reads the camera from the working folder: the read-only information is a camera's,
    // not a list of parameters that could not be read.
    std::filesystem::create_directories(g_scratchFolder + "/hostplatform");
    std::ofstream(g_scratchFolder + "/hostplatform/parameters.conf") << kCameraParameters;
    std::ofstream(g_scratchFolder + "/hostplatform/channels.conf") << "1: 1920x1080 1280x720 800x450\n2: 640x360\n";
    std::atexit(removeScratchFolder);
    g_scratchFd = ::open(g_scratchFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_startFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(g_scratchFd >= 0 && g_startFd >= 0);

    Velmor::useLogger(g_Logger);
    // Purged often, so reading the whole log back stays cheap.
    g_Logger.setSizeLimits(16 * 1024, 64 * 1024);

    // A crash is written while the scratch folder is the working folder: without a prefix of its own
    // the crash file would land there.
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        if (std::strncmp(arg, "-artifact_prefix=", 17) == 0 || std::strncmp(arg, "-exact_artifact_path=", 21) == 0)
            return;
    }
    static std::string prefix = "-artifact_prefix=" + std::filesystem::current_path().string() + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, &prefix[0]);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

InScratchFolder::InScratchFolder() { FUZZ_CHECK(::fchdir(g_scratchFd) == 0); }

InScratchFolder::~InScratchFolder() {
    // Nothing an input logged stays buffered: the leak check after each input sees every allocation freed.
    g_Logger.flush();
    FUZZ_CHECK(::fchdir(g_startFd) == 0);
}

std::string fuzzReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
