#include "AppFastCGIServer.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "AppConfig.h"
#include "Logger.h"
#include "appMain.h"

namespace Kinetra {

namespace {

std::string addManualLogEntry(const std::string& body) {
    const std::string fn = "processPostRequest: ";
    const size_t bar = body.find('|');
    if (bar == std::string::npos) {
        g_Logger.error(fn + "Failed to parse manual log entry payload: " + Velmor::textForLog(body));
        return "Failed to parse manual log entry payload.";
    }
    const std::string level = body.substr(0, bar);
    // The operator's whole message is kept (the server refuses a body over the cap, so nothing is cut);
    // the caller's text must not be able to forge further records.
    const std::string message = Velmor::textForLog(body.substr(bar + 1), Velmor::FastCGIServer::kMaxPostBodySize);
    Velmor::LogLevel logLevel = Velmor::LogLevel::Info;
    if (level == "warning") {
        logLevel = Velmor::LogLevel::Warning;
    } else if (level == "error") {
        logLevel = Velmor::LogLevel::Error;
    } else if (level != "info") {
        g_Logger.info(fn + "Unknown log level: " + Velmor::textForLog(level));
        return "Unknown log level: " + level;
    }
    // Written at once, whatever the level, so the reply can say whether it reached the file.
    if (!g_Logger.logConfirmed(logLevel, message)) return "Manual log entry not added.";
    return "Manual log entry added.";
}

}  // namespace

// Built during static initialisation: nothing outside could catch a failure, and an uncaught one would
// abort the start without a word.
FastCGIServer::FastCGIServer(const std::string& appName) try : Velmor::FastCGIServer(appName) {
    g_Logger.info("FastCGIServer: AppFastCGIServer constructor called.");
} catch (const std::exception& e) {
    reportFailedStart("FastCGIServer", e.what());
    std::exit(1);
}

std::string FastCGIServer::processGetRequest(const std::string& action) {
    const std::string fn = "processGetRequest: ";
    g_Logger.info(fn + "processGetRequest: " + Velmor::textForLog(action));
    if (action == "get_read_only_config") {
        std::lock_guard<std::recursive_mutex> lock(g_settingsMutex);
        return g_readOnlyConfig.serialize();
    }
    if (action == "get_config") {
        std::lock_guard<std::recursive_mutex> lock(g_settingsMutex);
        return g_AppConfig.serialize();
    }
    if (action == "get_logfile_as_serialized_text") return g_Logger.getSerializedLogContents();
    if (action == "clear_logfile") {
        std::string problem;
        if (!g_Logger.clear(&problem)) {
            g_Logger.error(fn + "Failed to clear log file: " + problem);
            return "Log file not cleared.";
        }
        return "Log file cleared.";
    }
    g_Logger.error(fn + "Unknown GET request: " + Velmor::textForLog(action));
    return "Unknown request: " + action;
}

std::string FastCGIServer::processPostRequest(const std::string& action, const std::string& body) {
    const std::string fn = "processPostRequest: ";
    g_Logger.info(fn + "processPostRequest: " + Velmor::textForLog(action));
    if (action == "set_config") {
        std::lock_guard<std::recursive_mutex> lock(g_settingsMutex);
        if (!g_AppConfig.update(body)) return "Config not updated.";
        g_Logger.info(fn + "Config updated from POST request payload.");
        return "Config updated.";
    }
    if (action == "add_manual_log_entry") return addManualLogEntry(body);
    if (action == "set_debug_values") {
        g_Logger.info("Received set_debug_values with " + Velmor::textForLog(body));
        return "";
    }
    g_Logger.error(fn + "Unknown POST request: " + Velmor::textForLog(action));
    return "Unknown request: " + action;
}

// A body over the size cap, or one that ended short, is refused whole: never cut and applied.
std::string FastCGIServer::refusePostRequest(const std::string& action, BodyProblem problem) {
    if (action == "set_config") return "Config not updated.";
    if (action == "add_manual_log_entry") return "Manual log entry not added.";
    return Velmor::FastCGIServer::refusePostRequest(action, problem);
}

// Another instance serves the application: this one stops as on SIGTERM, and its exit status says it gave way.
void FastCGIServer::claimLost(const std::string&) { endWithStatus(1); }

}  // namespace Kinetra
