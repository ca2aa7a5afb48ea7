// Start-up, main loop, shut-down and the analysis pass of velmor_kinetra.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Logger.h"
#include "MemoryUsage.h"
#include "Timer.h"
#include "appMain.h"

using namespace Velmor;

// ---- Plain values -------------------------------------------------------------------------------
GMainLoop* gp_Loop = nullptr;
guint g_ThreadID = 0;
int g_main_loop_time = 200;
const std::string g_app_name = "velmor_kinetra";
// Written by the pass on the main thread, read by the overlay's render callback.
std::atomic<int> g_ExecutionTime{0};
float g_aiThreshold = 0.5f;
bool g_allowSingleAggressor = false;
int g_AnalysisIndex = 0;

// Serialises the configuration-held settings between the analysis pass and the web handlers.
std::recursive_mutex g_settingsMutex;

// ---- Long-lived objects, in construction order ----------------------------------------------------
SysloggingLogger g_Logger(g_app_name, "./localdata/KinetraLog.txt");

void runAnalysisPipeline();

namespace {

// SIGTERM is carried out on the main loop: the handler writes one byte to this pipe.
int g_sigtermPipe[2] = {-1, -1};
volatile sig_atomic_t g_loopExists = 0;

gboolean onSigtermRequest(gint fd, GIOCondition, gpointer) {
    char drained[16];
    while (read(fd, drained, sizeof(drained)) > 0) {
    }
    if (g_ThreadID != 0) {
        g_source_remove(g_ThreadID);
        g_ThreadID = 0;
    }
    if (gp_Loop != nullptr) g_main_loop_quit(gp_Loop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void handle_sigterm(int signum) {
    if (signum != SIGTERM) return;
    if (!g_loopExists) _exit(1);
    const char request = 1;
    const ssize_t ignored = write(g_sigtermPipe[1], &request, 1);
    (void)ignored;
}

void init_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaddset(&ignore.sa_mask, SIGPIPE);
    ignore.sa_flags = 0;
    sigaction(SIGPIPE, &ignore, nullptr);

    if (g_sigtermPipe[0] < 0 && pipe2(g_sigtermPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_unix_fd_add(g_sigtermPipe[0], G_IO_IN, onSigtermRequest, nullptr);
    }
    struct sigaction term {};
    term.sa_handler = handle_sigterm;
    sigemptyset(&term.sa_mask);
    term.sa_flags = 0;
    sigaction(SIGTERM, &term, nullptr);
}

void init_ai() {}

bool init_3D() { return true; }

gboolean thread_function(gpointer) {
    const auto start = std::chrono::system_clock::now();
    runAnalysisPipeline();
    const auto end = std::chrono::system_clock::now();
    g_ExecutionTime = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    return TRUE;
}

void runAnalysisPipeline() {
    std::lock_guard<std::recursive_mutex> settingsLock(g_settingsMutex);
    Timer timer("runAnalysisPipeline g_AnalysisIndex=" + std::to_string(g_AnalysisIndex));

    timer.tick("Fallen People Detection");
    timer.tick("Tracking and Findings Management");
    timer.tick("Action Recognition");
    timer.tick("Overlay Drawing");
    ++g_AnalysisIndex;
}

#ifndef KINETRA_NO_MAIN
int main() {
    openlog(g_app_name.c_str(), LOG_PID | LOG_CONS, LOG_USER);
    logMemoryUsage("Starting VELMOR Halden Test App", g_Logger);
    useLogger(g_Logger);
    g_Logger.info(std::string(__func__) + ":  **** Starting VELMOR Kinetra");
    init_ai();
    init_signals();
    if (!init_3D()) {
        g_Logger.error(std::string(__func__) + ": Failed init_3D");
        return -1;
    }
    gp_Loop = g_main_loop_new(nullptr, FALSE);
    g_loopExists = 1;
    g_ThreadID = g_timeout_add(static_cast<guint>(g_main_loop_time), thread_function, nullptr);
    g_main_loop_run(gp_Loop);
    logMemoryUsage("Ending VELMOR Halden Test App", g_Logger);
    closelog();
    return 0;
}
#endif
