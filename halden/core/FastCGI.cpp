#include "FastCGI.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

#include "Logger.h"

namespace Velmor {

namespace {

const char* const kReplyHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// How long start-up waits for a server already on the socket path to answer.
constexpr int kProbeWaitMs = 1000;

// Thrown through the request handling when the connection was cut under it; nothing is answered then.
struct ConnectionCut {};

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

// A web server opens many connections at once; the system's own limit keeps it from being refused.
int listenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (file >> value && value > 0) return value;
    return SOMAXCONN;
}

// True when a server takes connections on the path and deals with them: a socket file left by a process
// that has gone refuses the connection, and one that nobody serves leaves it waiting.
bool serverAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // A request for a role no version defines: a FastCGI server drops the connection at once, without
        // running a handler.
        const unsigned char beginRequest[16] = {1, 1, 0, 1, 0, 8, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0};
        if (::send(fd, beginRequest, sizeof(beginRequest), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(beginRequest))) {
            pollfd reply{fd, POLLIN, 0};
            answered = ::poll(&reply, 1, kProbeWaitMs) == 1;
        }
    }
    ::close(fd);
    return answered;
}

bool isTransientAcceptError(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO;
}

std::string deadlineText() { return std::to_string(FastCGIServer::kClientDeadline.count()) + " ms"; }

}  // namespace

std::string FastCGIServer::socketPath(const std::string& appName) {
    return "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket";
}

FastCGIServer::FastCGIServer(const std::string& appName) {
    g_haldenLogger.info("FastCGIServer: Starting FastCGI server for appName " + appName);
    std::memset(&_request, 0, sizeof(_request));
    {
        // The kit puts handlers of its own on these signals when they are at their defaults, and would
        // swallow a SIGTERM or SIGUSR1 meant for the process: the process's dispositions are put back, with
        // the signals held meanwhile so none arrives while the kit's handlers are in place.
        const int kitSignals[] = {SIGPIPE, SIGUSR1, SIGTERM};
        sigset_t held, previousMask;
        sigemptyset(&held);
        for (int signum : kitSignals) sigaddset(&held, signum);
        pthread_sigmask(SIG_BLOCK, &held, &previousMask);
        struct sigaction saved[3];
        for (size_t i = 0; i < 3; ++i) sigaction(kitSignals[i], nullptr, &saved[i]);
        const int initResult = FCGX_Init();
        for (size_t i = 0; i < 3; ++i) sigaction(kitSignals[i], &saved[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        if (initResult != 0) throw std::runtime_error("FCGX_Init failed");
    }
    g_haldenLogger.info("FastCGIServer: FCGX_Init succeeded");

    const std::string path = socketPath(appName);
    g_haldenLogger.info("FastCGIServer: Opening Socket: " + path);
    makeFolders(path);
    // Opening unlinks whatever is at the path: a server still answering there keeps its socket.
    if (serverAnswers(path)) {
        g_haldenLogger.error("FastCGIServer: Another server answers on " + path);
        throw std::runtime_error("FastCGI socket in use: " + path);
    }
    _socket = FCGX_OpenSocket(path.c_str(), listenBacklog());
    if (_socket < 0) {
        g_haldenLogger.error("FastCGIServer: FCGX_OpenSocket failed");
        throw std::runtime_error("FCGX_OpenSocket failed");
    }
    // The camera's web server runs as another user and must be able to connect.
    ::chmod(path.c_str(), 0777);
    // A program this process starts (the lens query, say) must not keep the socket open: its clients
    // would queue where nobody accepts. Non-blocking, so a client gone between poll and accept costs no wait.
    ::fcntl(_socket, F_SETFD, FD_CLOEXEC);
    ::fcntl(_socket, F_SETFL, ::fcntl(_socket, F_GETFL) | O_NONBLOCK);

    if (FCGX_InitRequest(&_request, _socket, 0) != 0) {
        FCGX_Free(&_request, 1);
        ::close(_socket);
        g_haldenLogger.error("FastCGIServer: FCGX_InitRequest failed");
        throw std::runtime_error("FCGX_InitRequest failed");
    }
    // The serving thread accepts the connections itself and hands each to the kit; the kit must never
    // block in an accept of its own, where no deadline and no stop reaches it.
    _request.listen_sock = -1;
}

FastCGIServer::~FastCGIServer() {
    stop();
    FCGX_Free(&_request, 1);
}

int FastCGIServer::start() {
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_started || _stopped) return _started ? 0 : -1;
    if (pthread_create(&_watchdog, nullptr, &FastCGIServer::watchdogFunction, this) != 0) return -1;
    if (pthread_create(&_thread, nullptr, &FastCGIServer::threadFunction, this) != 0) {
        {
            std::lock_guard<std::mutex> connectionLock(_connectionMutex);
            _stopping = true;
        }
        _connectionChanged.notify_all();
        pthread_join(_watchdog, nullptr);
        _stopping = false;
        return -1;
    }
    _started = true;
    return 0;
}

void FastCGIServer::stop() {
    std::lock_guard<std::mutex> lock(_stopMutex);
    if (_stopped) return;
    _stopped = true;
    {
        std::lock_guard<std::mutex> connectionLock(_connectionMutex);
        _stopping = true;
        // A client being read from or written to is not waited for; a running handler is.
        if (_connection >= 0 && (_phase == Phase::Reading || _phase == Phase::Writing)) cutConnectionLocked();
    }
    _connectionChanged.notify_all();
    // A shut-down listening socket wakes the serving thread's poll.
    if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
    if (_started) {
        pthread_join(_thread, nullptr);
        pthread_join(_watchdog, nullptr);
    }
    // Closing the socket resets connections still waiting in its backlog, so their clients do not wait.
    if (_socket >= 0) ::close(_socket);
    _socket = -1;
}

void* FastCGIServer::threadFunction(void* server) {
    static_cast<FastCGIServer*>(server)->run();
    return nullptr;
}

void* FastCGIServer::watchdogFunction(void* server) {
    static_cast<FastCGIServer*>(server)->watch();
    return nullptr;
}

// Cuts the connection in hand once its deadline has passed.
void FastCGIServer::watch() {
    std::unique_lock<std::mutex> lock(_connectionMutex);
    while (!_stopping) {
        const bool timed = _connection >= 0 && !_cut && (_phase == Phase::Reading || _phase == Phase::Writing);
        if (!timed) {
            _connectionChanged.wait(lock);
        } else if (std::chrono::steady_clock::now() >= _deadline) {
            cutConnectionLocked();
        } else {
            _connectionChanged.wait_until(lock, _deadline);
        }
    }
}

// Shutting the socket down (never closing it here) wakes a read or write blocked on it with an error, and
// the descriptor stays the serving thread's to close.
void FastCGIServer::cutConnectionLocked() {
    ::shutdown(_connection, SHUT_RDWR);
    _cut = true;
    _cutPhase = _phase;
}

bool FastCGIServer::enterPhase(Phase phase, std::chrono::steady_clock::time_point deadline) {
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(_connectionMutex);
        _phase = phase;
        _deadline = deadline;
        if (_connection >= 0 && !_cut && _stopping) {
            if (phase == Phase::Reading) {
                cutConnectionLocked();
            } else if (phase == Phase::Writing) {
                // Stopping: the reply goes out as far as the connection takes it without waiting.
                ::fcntl(_connection, F_SETFL, ::fcntl(_connection, F_GETFL) | O_NONBLOCK);
            }
        }
        cut = _cut;
    }
    _connectionChanged.notify_all();
    return cut;
}

int FastCGIServer::run() {
    g_haldenLogger.info("run: Starting FastCGI server run loop");
    // A write to a connection that was cut or closed by its client must fail, not raise SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    while (!_stopping) {
        pollfd listening{_socket, POLLIN, 0};
        const int ready = ::poll(&listening, 1, -1);
        if (_stopping) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const int fd = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (isTransientAcceptError(errno)) continue;
            break;
        }
        serveConnection(fd);
    }
    g_haldenLogger.info("run: Exiting FastCGI server run loop");
    return 0;
}

void FastCGIServer::serveConnection(int fd) {
    // The kit gets a descriptor of its own, which it may close when it pleases; the watchdog only ever
    // shuts down `fd`, which stays open until this function closes it.
    const int kitFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    _requestDeadline = std::chrono::steady_clock::now() + kClientDeadline;
    {
        std::lock_guard<std::mutex> lock(_connectionMutex);
        if (kitFd < 0 || _stopping) {
            if (kitFd >= 0) ::close(kitFd);
            ::close(fd);
            return;
        }
        _connection = fd;
        _cut = false;
        _phase = Phase::Reading;
        _deadline = _requestDeadline;
    }
    _connectionChanged.notify_all();

    // The kit reads the request from the connection it is handed: it does not close it first (kept), does
    // not accept (it has no listening socket) and closes without lingering for the client (detached).
    _request.ipcFd = kitFd;
    _request.keepConnection = 1;
    _request.detached = 1;
    if (FCGX_Accept_r(&_request) == 0) {
        // A request cut at its deadline may come back from the kit as if whole, its parameters cut short:
        // it is not answered.
        if (!enterPhase(Phase::Handling)) {
            const char* uriParam = FCGX_GetParam("REQUEST_URI", _request.envp);
            std::string body;
            bool answered = true;
            try {
                body = answer(uriParam != nullptr ? uriParam : "");
            } catch (const ConnectionCut&) {
                answered = false;
            } catch (const std::exception& e) {
                g_haldenLogger.error("run: Request handler failed: " + textForLog(e.what()));
                body = "Request failed.";
            } catch (...) {
                g_haldenLogger.error("run: Request handler failed");
                body = "Request failed.";
            }
            if (answered) {
                enterPhase(Phase::Writing, std::chrono::steady_clock::now() + kClientDeadline);
                FCGX_PutS(kReplyHeader, _request.out);
                FCGX_PutStr(body.data(), static_cast<int>(body.size()), _request.out);
            }
        }
        FCGX_Finish_r(&_request);
    }
    // One request per connection: a connection the client asked to keep is closed all the same, so no
    // idle connection ever holds the serving thread.
    if (_request.ipcFd >= 0) ::close(_request.ipcFd);
    _request.ipcFd = -1;

    bool cutByDeadline = false;
    Phase cutPhase = Phase::Idle;
    {
        std::lock_guard<std::mutex> lock(_connectionMutex);
        cutByDeadline = _cut && !_stopping;
        cutPhase = _cutPhase;
        ::close(_connection);
        _connection = -1;
        _phase = Phase::Idle;
    }
    if (cutByDeadline) {
        g_haldenLogger.error(cutPhase == Phase::Writing
                                 ? "run: Reply not taken within " + deadlineText() + "; connection closed"
                                 : "run: Request not received within " + deadlineText() + "; connection closed");
    }
}

std::string FastCGIServer::answer(const std::string& requestUri) {
    if (requestUri.size() > kMaxRequestUriSize) {
        g_haldenLogger.error("run: Request URI too long: " + std::to_string(requestUri.size()) + " bytes");
        return "Request URI too long.";
    }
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
    if (method == "POST") {
        bool tooLarge = false;
        const std::string body = readPostBody(tooLarge);
        if (tooLarge) return refusePostRequest(action);
        return processPostRequest(action, body);
    }
    return "Only GET and POST supported. Method " + method + " not supported";
}

std::string FastCGIServer::refusePostRequest(const std::string&) { return "Request body too large."; }

std::string FastCGIServer::getPostBody() {
    bool tooLarge = false;
    return readPostBody(tooLarge);
}

// A body over the cap is read to its end and dropped, so the client gets its refusal rather than a reset;
// the request's deadline bounds the reading. A body cut by the deadline is never handed on.
std::string FastCGIServer::readPostBody(bool& tooLarge) {
    size_t left = parseContentLength(FCGX_GetParam("CONTENT_LENGTH", _request.envp));
    tooLarge = left > kMaxPostBodySize;
    if (tooLarge) {
        g_haldenLogger.error("run: Request body over " + std::to_string(kMaxPostBodySize) + " bytes refused");
    }
    // Once the input's end has arrived nothing more is waited for (a second action of the request, say).
    const bool waitsOnClient = left > 0 && FCGX_HasSeenEOF(_request.in) == 0;
    if (waitsOnClient) enterPhase(Phase::Reading, _requestDeadline);
    std::string body;
    char chunk[4096];
    while (left > 0) {
        const int wanted = static_cast<int>(left < sizeof(chunk) ? left : sizeof(chunk));
        const int got = FCGX_GetStr(chunk, wanted, _request.in);
        if (got <= 0) break;
        if (!tooLarge) body.append(chunk, static_cast<size_t>(got));
        left -= static_cast<size_t>(got);
    }
    if (waitsOnClient && enterPhase(Phase::Handling)) throw ConnectionCut();
    if (tooLarge) body.clear();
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
