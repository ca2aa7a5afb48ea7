// The program's web requests, on its own server object and without a connection. The first byte picks
// the way in, the rest up to the first line feed is the action or the URI, and what follows is the body:
//   G, P   the GET or POST handler with that action
//   g, p   a GET or POST request for that URI, through the library's URI and query parsing
//   u      a PUT request for that URI; any other byte: a request for that URI without a method
// Replies must say what happened, and only an accepted set_config changes the settings or their file, from
// which a restart serves the very same settings.
#include <sstream>
#include <vector>

#include "AppConfig.h"
#include "AppFastCGIServer.h"
#include "FuzzApp.h"
#include "FuzzSupport.h"
#include "Logger.h"
#include "appMain.h"

namespace {

const char* const kConfigFile = "localdata/Kinetra.conf";
const char* const kLogFile = "localdata/KinetraLog.txt";

// Reaches the protected request handling of the program's one server object.
class Requests : public Kinetra::FastCGIServer {
public:
    static std::string get(const std::string& action) {
        return (g_AppFastCGIServer.*&Requests::processGetRequest)(action);
    }
    static std::string post(const std::string& action, const std::string& body) {
        return (g_AppFastCGIServer.*&Requests::processPostRequest)(action, body);
    }
    // As the serving thread answers a whole request with these parameters and this body.
    static std::string throughUri(const std::string& uri, const char* method, std::string body) {
        Request request;
        request.params["CONTENT_LENGTH"] = std::to_string(body.size());
        request.params["REQUEST_URI"] = uri;
        if (method != nullptr) request.params["REQUEST_METHOD"] = method;
        request.bodyRefused = body.size() > kMaxPostBodySize;
        request.body = std::move(body);
        return (g_AppFastCGIServer.*&Requests::answer)(request);
    }
};

struct Snapshot {
    std::string settings;
    std::string file;
    bool operator==(const Snapshot& other) const { return settings == other.settings && file == other.file; }
};

Snapshot snapshot() { return {g_AppConfig.serialize(), fuzzReadFile(kConfigFile)}; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// date|velmor_kinetra|level|message: no caller's text can make a line that is not one whole record.
void checkRecord(const std::string& line) {
    const size_t app = line.find('|');
    const size_t level = line.find('|', app == std::string::npos ? app : app + 1);
    const size_t message = line.find('|', level == std::string::npos ? level : level + 1);
    FUZZ_CHECK(message != std::string::npos);
    FUZZ_CHECK(line.compare(app, level - app, "|velmor_kinetra") == 0);
    const std::string levelText = line.substr(level + 1, message - level - 1);
    FUZZ_CHECK(levelText == "info" || levelText == "warning" || levelText == "error");
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void checkGet(const std::string& action) {
    const Snapshot before = snapshot();
    const std::string reply = Requests::get(action);
    FUZZ_CHECK(snapshot() == before);
    if (action == "get_config") {
        FUZZ_CHECK(reply == before.settings);
    } else if (action == "get_read_only_config") {
        FUZZ_CHECK(reply == g_readOnlyConfig.serialize());
    } else if (action == "get_logfile_as_serialized_text") {
        const std::vector<std::string> records = linesOf(reply);
        for (const std::string& record : records) checkRecord(record);
        FUZZ_CHECK(!records.empty());
        FUZZ_CHECK(endsWith(records.back(), "|info|processGetRequest: processGetRequest: get_logfile_as_serialized_text"));
    } else if (action == "clear_logfile") {
        FUZZ_CHECK(reply == "Log file cleared.");
        FUZZ_CHECK(fuzzReadFile(kLogFile).empty());
    } else {
        FUZZ_CHECK(reply == "Unknown request: " + action);
    }
}

void checkManualLogEntry(const std::string& body, const std::string& reply) {
    const size_t bar = body.find('|');
    if (bar == std::string::npos) {
        FUZZ_CHECK(reply == "Failed to parse manual log entry payload.");
        return;
    }
    const std::string level = body.substr(0, bar);
    if (level != "info" && level != "warning" && level != "error") {
        FUZZ_CHECK(reply == "Unknown log level: " + level);
        return;
    }
    FUZZ_CHECK(reply == "Manual log entry added.");
    // The entry is the last record, followed at most by the notices of a purge it set off.
    g_Logger.flush();
    const std::vector<std::string> lines = linesOf(fuzzReadFile(kLogFile));
    const std::string entry = "|velmor_kinetra|" + level + "|" +
                              Velmor::textForLog(body.substr(bar + 1), Velmor::FastCGIServer::kMaxPostBodySize);
    for (size_t i = lines.size(); i-- > 0;) {
        checkRecord(lines[i]);
        if (endsWith(lines[i], entry)) return;
        FUZZ_CHECK(lines[i].find("|velmor_kinetra|info|Purging log file.") != std::string::npos);
    }
    FUZZ_CHECK(!"the entry is in the log");
}

void checkPost(const std::string& action, const std::string& body) {
    const Snapshot before = snapshot();
    const std::string reply = Requests::post(action, body);
    if (action == "set_config") {
        if (reply == "Config updated.") {
            // The text was accepted, and read again it changes nothing.
            const std::string settings = g_AppConfig.serialize();
            FUZZ_CHECK(g_AppConfig.deserialize(body));
            FUZZ_CHECK(g_AppConfig.serialize() == settings);
            // A restart reads the file over the defaults and serves the very same settings.
            FUZZ_CHECK(g_AppConfig.deserialize(kDefaultSettingsText));
            FUZZ_CHECK(g_AppConfig.deserialize(fuzzReadFile(kConfigFile)));
            FUZZ_CHECK(g_AppConfig.serialize() == settings);
        } else {
            FUZZ_CHECK(reply == "Config not updated.");
            FUZZ_CHECK(snapshot() == before);
            FUZZ_CHECK(!g_AppConfig.deserialize(body));
        }
        return;
    }
    FUZZ_CHECK(snapshot() == before);
    if (action == "add_manual_log_entry") {
        checkManualLogEntry(body, reply);
    } else if (action == "set_debug_values") {
        FUZZ_CHECK(reply.empty());
    } else {
        FUZZ_CHECK(reply == "Unknown request: " + action);
    }
}

void checkThroughUri(const std::string& uri, const char* method, const std::string& body) {
    const Snapshot before = snapshot();
    const std::string reply = Requests::throughUri(uri, method, body);
    const Snapshot after = snapshot();
    const bool post = method != nullptr && std::string(method) == "POST";
    if (!post || reply.find("Config updated.") == std::string::npos) FUZZ_CHECK(after == before);
    if (post || (method != nullptr && std::string(method) == "GET")) return;
    if (reply == "Failed to parse URI" || reply == "Failed to parse query" || reply == "Request URI too long.") return;
    // Every action item of another method gets the same refusal.
    const std::string refusal =
        std::string("Only GET and POST supported. Method ") + (method ? method : "") + " not supported";
    FUZZ_CHECK(reply.size() % refusal.size() == 0);
    for (size_t at = 0; at < reply.size(); at += refusal.size()) {
        FUZZ_CHECK(reply.compare(at, refusal.size(), refusal) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzAppInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    InScratchFolder scratch;
    // Settings start from the defaults each time, so a crash replays on its own.
    FUZZ_CHECK(g_AppConfig.deserialize(kDefaultSettingsText));

    const std::string input = fuzzText(data, size);
    const size_t lineEnd = input.find('\n', 1);
    const std::string head = input.substr(1, lineEnd == std::string::npos ? std::string::npos : lineEnd - 1);
    const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
    switch (input[0]) {
        case 'G': checkGet(head); break;
        case 'P': checkPost(head, body); break;
        case 'g': checkThroughUri(head, "GET", body); break;
        case 'p': checkThroughUri(head, "POST", body); break;
        case 'u': checkThroughUri(head, "PUT", body); break;
        default: checkThroughUri(head, nullptr, body); break;
    }
    return 0;
}
