// Soak run: the program's analysis pass back to back (no 200 ms timer) over the host scene, with its
// resident memory and heap in use reported as it goes. Usage: soak_pass [passes] [report every].
// The heap in use after warm-up must stay flat; the exit status is 1 when it grew.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "AppConfig.h"
#include "AppOverlay.h"
#include "ProgramRun.h"
#include "appMain.h"
#include "host/axoverlay_host.h"
#include "host/vdostream_host.h"

namespace {

// The sample scene is about 32 s long; the soak plays it over and over.
constexpr double kSceneSeconds = 32.0;
constexpr double kPassSeconds = 0.2;

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Small blocks from the arenas plus the large ones the allocator maps on their own.
long heapInUseKiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

void report(const char* what, long pass) {
    std::printf("%-8s pass %8ld  resident %8ld KiB  heap in use %8ld KiB\n", what, pass, residentKiB(),
                heapInUseKiB());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    const long every = argc > 2 ? std::strtol(argv[2], nullptr, 10) : std::max(1L, passes / 10);
    if (passes <= 0 || every <= 0) {
        std::fprintf(stderr, "usage: soak_pass [passes > 0] [report every > 0]\n");
        return 2;
    }

    // A scratch package folder with the sample scene; the host output folder is left out, so that the
    // host services' call logs do not grow with the run.
    ProgramRun folder;
    std::filesystem::remove_all(folder.dir().file("hostplatform/out"));
    // The host overlay service draws only the analysis stream and keeps a picture every 1000 passes:
    // encoding pictures is its own work, and would make a long soak take many hours.
    folder.writeFile("hostplatform/overlay.conf", "max_resolution = 1920x1080\nstream = 800x450\nkeep = 1\nevery = 1000\n");
    if (chdir(folder.dir().path().c_str()) != 0) return 2;
    setenv("HOST_PLATFORM_DIR", folder.hostDir().c_str(), 1);
    axoverlayHostReloadConfig();

    // The program's start-up, without its loop and web thread.
    Velmor::useLogger(g_Logger);
    init_ai();
    g_AppConfig.initialize();
    g_pAppOverlayManager->initialize();
    init_3D();

    const long warmUp = std::max(1L, std::min(passes / 10, 2000L));
    long warmHeap = 0;
    report("start", 0);
    for (long k = 0; k < passes; ++k) {
        vdoHostSetSceneTime(std::fmod(static_cast<double>(k) * kPassSeconds, kSceneSeconds));
        runAnalysisPipeline();
        if (k + 1 == warmUp) {
            warmHeap = heapInUseKiB();
            report("warm", k + 1);
        } else if ((k + 1) % every == 0) {
            report("running", k + 1);
        }
    }
    report("end", passes);
    // Tracks, histories and the logger's buffer come and go with the scene: allow them a little room.
    const long growth = heapInUseKiB() - warmHeap;
    const bool flat = passes < 2 * warmUp || growth <= 1024 + warmHeap / 20;
    std::printf("heap growth after warm-up: %ld KiB (%s)\n", growth, flat ? "flat" : "GROWING");
    return flat ? 0 : 1;
}
