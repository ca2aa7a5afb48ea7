#include "FastCGI.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "Logger.h"

namespace Velmor {

namespace {

const char* const kReplyHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";


// The socket's folder exists on the camera; on a development host it may have to be made first.
void makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

// A missing, non-numeric or negative length reads as 0.
size_t parseContentLength(const char* text) {
    if (text == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || value <= 0) return 0;
    if (errno == ERANGE) return SIZE_MAX;
    return static_cast<size_t>(value);
}

}  // namespace

std::string FastCGIServer::socketPath(const std::string& appName) {
    return "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket";
}

FastCGIServer::FastCGIServer(const std::string& appName) {
    g_haldenLogger.info("FastCGIServer: Starting FastCGI server for appName " + appName);
    std::memset(&_request, 0, sizeof(_request));
    if (FCGX_Init() != 0) throw std::runtime_error("FCGX_Init failed");
    g_haldenLogger.info("FastCGIServer: FCGX_Init succeeded");

    const std::string path = socketPath(appName);
    g_haldenLogger.info("FastCGIServer: Opening Socket: " + path);
    makeFolders(path);
    _socket = FCGX_OpenSocket(path.c_str(), 5);
    if (_socket < 0) {
        g_haldenLogger.error("FastCGIServer: FCGX_OpenSocket failed");
        throw std::runtime_error("FCGX_OpenSocket failed");
    }
    // The camera's web server runs as another user and must be able to connect.
    ::chmod(path.c_str(), 0777);
    // A program this process starts (the lens query, say) must not keep the socket open: its clients
    // would queue where nobody accepts.
    ::fcntl(_socket, F_SETFD, FD_CLOEXEC);

    if (FCGX_InitRequest(&_request, _socket, 0) != 0) {
        FCGX_Free(&_request, 1);
        ::close(_socket);
        g_haldenLogger.error("FastCGIServer: FCGX_InitRequest failed");
        throw std::runtime_error("FCGX_InitRequest failed");
    }
}

FastCGIServer::~FastCGIServer() {
    stop();
    FCGX_Free(&_request, 1);
}

int FastCGIServer::start() {
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_started || _stopped) return _started ? 0 : -1;
    if (pthread_create(&_thread, nullptr, &FastCGIServer::threadFunction, this) != 0) return -1;
    _started = true;
    return 0;
}

void FastCGIServer::stop() {
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_stopped) return;
    _stopped = true;
    _stopping = true;
    // A shut-down listening socket makes the blocked accept fail; a request in flight is still answered.
    if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
    if (_started) pthread_join(_thread, nullptr);
    // Closing the socket resets connections still waiting in its backlog, so their clients do not wait.
    if (_socket >= 0) ::close(_socket);
    _socket = -1;
}

void* FastCGIServer::threadFunction(void* server) {
    static_cast<FastCGIServer*>(server)->run();
    return nullptr;
}

int FastCGIServer::run() {
    g_haldenLogger.info("run: Starting FastCGI server run loop");
    while (!_stopping && FCGX_Accept_r(&_request) == 0) {
        if (_request.ipcFd >= 0) ::fcntl(_request.ipcFd, F_SETFD, FD_CLOEXEC);
        const char* uriParam = FCGX_GetParam("REQUEST_URI", _request.envp);
        std::string body;
        try {
            body = answer(uriParam != nullptr ? uriParam : "");
        } catch (const std::exception& e) {
            g_haldenLogger.error("run: Request handler failed: " + textForLog(e.what()));
            body = "Request failed.";
        } catch (...) {
            g_haldenLogger.error("run: Request handler failed");
            body = "Request failed.";
        }
        FCGX_PutS(kReplyHeader, _request.out);
        FCGX_PutStr(body.data(), static_cast<int>(body.size()), _request.out);
        FCGX_Finish_r(&_request);
    }
    g_haldenLogger.info("run: Exiting FastCGI server run loop");
    return 0;
}

std::string FastCGIServer::answer(const std::string& requestUri) {
    UriUriA uri;
    const char* errorPos = nullptr;
    if (requestUri.empty() || uriParseSingleUriA(&uri, requestUri.c_str(), &errorPos) != URI_SUCCESS) {
        g_haldenLogger.error("run: Failed to parse URI " + textForLog(requestUri));
        return "Failed to parse URI";
    }
    struct UriGuard {
        UriUriA* uri;
        UriQueryListA* items = nullptr;
        ~UriGuard() {
            if (items != nullptr) uriFreeQueryListA(items);
            uriFreeUriMembersA(uri);
        }
    } guard{&uri};

    if (uri.query.first == nullptr) return "";
    int itemCount = 0;
    if (uriDissectQueryMallocA(&guard.items, &itemCount, uri.query.first, uri.query.afterLast) != URI_SUCCESS) {
        return "Failed to parse query";
    }
    const char* methodParam = FCGX_GetParam("REQUEST_METHOD", _request.envp);
    const std::string method = methodParam != nullptr ? methodParam : "";
    std::string reply;
    for (const UriQueryListA* item = guard.items; item != nullptr; item = item->next) {
        if (item->key == nullptr || std::strcmp(item->key, "action") != 0) continue;
        reply += dispatch(method, item->value != nullptr ? item->value : "");
    }
    return reply;
}

std::string FastCGIServer::dispatch(const std::string& method, const std::string& action) {
    if (method == "GET") return processGetRequest(action);
    if (method == "POST") return processPostRequest(action, getPostBody());
    return "Only GET and POST supported. Method " + method + " not supported";
}

std::string FastCGIServer::getPostBody() {
    size_t left = parseContentLength(FCGX_GetParam("CONTENT_LENGTH", _request.envp));
    if (left > kMaxPostBodySize) left = kMaxPostBodySize;
    std::string body;
    char chunk[4096];
    while (left > 0) {
        const int wanted = static_cast<int>(left < sizeof(chunk) ? left : sizeof(chunk));
        const int got = FCGX_GetStr(chunk, wanted, _request.in);
        if (got <= 0) break;
        body.append(chunk, static_cast<size_t>(got));
        left -= static_cast<size_t>(got);
    }
    return body;
}

KeyValueMap FastCGIServer::parseQueryString(const std::string& query) {
    KeyValueMap result;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) result[piece.substr(0, equals)] = piece.substr(equals + 1);
        start = end + 1;
    }
    return result;
}

}  // namespace Velmor
