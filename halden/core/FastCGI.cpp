#include "FastCGI.h"

#include <fastcgi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "FastCGIConnection.h"
#include "FastCGIRecords.h"
#include "InstanceLock.h"
#include "Logger.h"

namespace Velmor {

using Clock = std::chrono::steady_clock;

namespace {

const char* const kReplyHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// How long accepting or waiting pauses after the system ran out of descriptors or memory.
constexpr std::chrono::milliseconds kTroublePause{100};
// A repeated condition's episode is over after this long without it.
constexpr std::chrono::seconds kQuietSpell{5};
// Connections accepted in one round of the loop: a flood of them never keeps it from its other work.
constexpr size_t kAcceptsPerRound = 32;

// Servers of this process, by socket path: a second one for the same path would take the first one's socket.
std::mutex g_livePathsMutex;
std::set<std::string> g_livePaths;

// A web server opens many connections at once; the system's own limit keeps it from being refused.
int listenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (file >> value && value > 0) return value;
    return SOMAXCONN;
}

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    // Rounded up, so a wake-up never comes before the deadline it is for.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

}  // namespace

std::string FastCGIServer::socketPath(const std::string& appName) {
    return "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket";
}

FastCGIServer::FastCGIServer(const std::string& appName) : FastCGIServer(appName, kClientDeadline) {}

FastCGIServer::FastCGIServer(const std::string& appName, std::chrono::milliseconds clientDeadline)
    : _appName(appName), _path(socketPath(appName)), _clientDeadline(clientDeadline) {
    g_haldenLogger.info("FastCGIServer: Starting FastCGI server for appName " + appName);
    g_haldenLogger.info("FastCGIServer: Opening Socket: " + _path);
    const auto fail = [&](const std::string& problem) {
        g_haldenLogger.error("FastCGIServer: FCGX_OpenSocket failed: " + problem);
        throw std::runtime_error("FCGX_OpenSocket failed: " + problem);
    };
    // The lock, not the socket file, says whether another process serves the application: a socket file
    // stays behind when a process is killed, and a busy server may not answer a probe in time.
    std::string problem;
    const InstanceLock lock = lockInstance(appName, problem);
    if (lock == InstanceLock::Failed) fail(problem);
    bool inUse = lock == InstanceLock::HeldElsewhere;
    if (!inUse) {
        std::lock_guard<std::mutex> live(g_livePathsMutex);
        inUse = !g_livePaths.insert(_path).second;
    }
    if (inUse) {
        g_haldenLogger.error("FastCGIServer: Another server answers on " + _path);
        throw std::runtime_error("FastCGI socket in use: " + _path);
    }
    const auto forgetPath = [&] {
        std::lock_guard<std::mutex> live(g_livePathsMutex);
        g_livePaths.erase(_path);
    };
    _backlog = listenBacklog();
    _socket = takeClaimedSocket(_path);
    if (_socket < 0) _socket = openListeningSocket(_path, _backlog, problem);
    if (_socket < 0) {
        forgetPath();
        fail(problem);
    }
    rememberSocketFile();
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0) {
        problem = std::string("eventfd: ") + std::strerror(errno);
        ::close(_socket);
        forgetPath();
        fail(problem);
    }
}

FastCGIServer::~FastCGIServer() {
    stop();
    ::close(_wake);
    std::lock_guard<std::mutex> live(g_livePathsMutex);
    g_livePaths.erase(_path);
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
    const uint64_t one = 1;
    if (::write(_wake, &one, sizeof(one)) < 0) {
        // The counter is full only when it was written before: the thread wakes all the same.
    }
    if (_started) pthread_join(_thread, nullptr);
    // Closing the socket resets connections still waiting in its backlog, so their clients do not wait.
    if (_socket >= 0) ::close(_socket);
    _socket = -1;
    if (_retiring >= 0) ::close(_retiring);
    _retiring = -1;
    // A file nobody listens on would only make clients wait for a refusal; one made by another server stays.
    struct stat atPath {};
    if (_socketInode != 0 && ::lstat(_path.c_str(), &atPath) == 0 && atPath.st_dev == _socketDevice &&
        atPath.st_ino == _socketInode) {
        ::unlink(_path.c_str());
    }
    _socketInode = 0;
}

void* FastCGIServer::threadFunction(void* server) {
    static_cast<FastCGIServer*>(server)->run();
    return nullptr;
}

void FastCGIServer::logError(const char* line) noexcept {
    try {
        g_haldenLogger.error(line);
    } catch (...) {
    }
}

// The first time a condition comes, its line is written; later ones are counted until it stays away for
// a quiet spell (endQuietEpisodes).
void FastCGIServer::reportEpisode(Episode& episode, const std::string& firstLine) {
    if (!episode.open) {
        g_haldenLogger.error("run: " + firstLine);
        episode.open = true;
        episode.times = 0;
    }
    ++episode.times;
    episode.last = Clock::now();
}

void FastCGIServer::endQuietEpisodes(Clock::time_point now) {
    for (Episode* episode : {&_acceptTrouble, &_pollTrouble, &_memoryTrouble, &_capWait, &_capIdleClosed, &_requestCut,
                             &_replyCut}) {
        if (!episode->open || now < episode->last + kQuietSpell) continue;
        episode->open = false;
        if (episode->times > 1) {
            g_haldenLogger.error("run: " + episode->name + ": " + std::to_string(episode->times) + " times in all");
        }
    }
}

Clock::time_point FastCGIServer::nextEpisodeEnd() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Episode* episode : {&_acceptTrouble, &_pollTrouble, &_memoryTrouble, &_capWait, &_capIdleClosed,
                                   &_requestCut, &_replyCut}) {
        if (episode->open) next = std::min(next, episode->last + kQuietSpell);
    }
    return next;
}

std::string FastCGIServer::deadlineText() const { return std::to_string(_clientDeadline.count()) + " ms"; }

int FastCGIServer::run() {
    try {
        g_haldenLogger.info("run: Starting FastCGI server run loop");
    } catch (...) {
    }
    std::vector<pollfd> polled;
    std::vector<Connections::iterator> polledConnections;
    for (bool ready = false; !ready && !_stopping;) {
        try {
            _readBuffer.resize(64 * 1024);
            polled.reserve(kMaxConnections + 2);
            polledConnections.reserve(kMaxConnections);
            const std::string cap = "Connections at their limit of " + std::to_string(kMaxConnections);
            _capWait.name = cap + "; new ones wait in the listen queue";
            _capIdleClosed.name = cap + "; the longest idle kept connection was closed";
            _requestCut.name = "Request not received within " + deadlineText() + "; connection closed";
            _replyCut.name = "Reply not taken within " + deadlineText() + "; connection closed";
            ready = true;
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(kTroublePause);
        }
    }
    _nextClaimCheck = Clock::now() + kClaimCheckInterval;
    while (!_stopping) {
        try {
            serveRound(polled, polledConnections);
        } catch (const std::bad_alloc&) {
            // Outside a connection's own steps there is no connection to blame: serving goes on.
            try {
                reportEpisode(_memoryTrouble, "Out of memory in the serving loop; trying again every " +
                                                  std::to_string(kTroublePause.count()) + " ms");
            } catch (...) {
            }
            std::this_thread::sleep_for(kTroublePause);
        }
    }
    // The answers being built end with the actions run so far, and go out as far as their clients take them
    // at once.
    for (Connection& connection : _connections) {
        try {
            const FastCGIAnswer& answer = connection.answer();
            if (connection.isOpen() && connection.state() == Connection::State::Answering && answer.begun &&
                !answer.waitingForRoom) {
                finishAnswer(connection);
            }
        } catch (...) {
        }
    }
    _connections.clear();
    try {
        g_haldenLogger.info("run: Exiting FastCGI server run loop");
    } catch (...) {
    }
    return 0;
}

// One round: wait for what is ready, move each connection on, give each whole request one action, accept
// a bounded number of newcomers, and cut the clients that ran out of time.
void FastCGIServer::serveRound(std::vector<pollfd>& polled, std::vector<Connections::iterator>& polledConnections) {
    keepClaims();
    auto now = Clock::now();
    endQuietEpisodes(now);
    polled.clear();
    polledConnections.clear();
    polled.push_back({_wake, POLLIN, 0});
    const bool accepting = mayAccept(now);
    if (accepting || _connections.size() < kMaxConnections) {
        _capHolding = false;
    } else if (takingWork() && pendingConnection()) {
        noteCapHolding();
    }
    polled.push_back({accepting ? _socket : -1, POLLIN, 0});
    int timeout = -1;
    const auto wakeBy = [&](Clock::time_point when) {
        if (when == Clock::time_point::max()) return;
        const int left = millisecondsUntil(when, now);
        if (timeout < 0 || left < timeout) timeout = left;
    };
    if (now < _acceptPausedUntil) wakeBy(_acceptPausedUntil);
    wakeBy(_nextClaimCheck);
    wakeBy(nextEpisodeEnd());
    const size_t pending = pendingBytes();
    const bool paused = pending >= kMaxPendingReplies;
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        if (!it->isOpen()) continue;
        const short events =
            static_cast<short>((it->wantsInput(paused) ? POLLIN : 0) | (it->hasOutput() ? POLLOUT : 0));
        polled.push_back({it->fd(), events, 0});
        polledConnections.push_back(it);
        if (it->hasDeadline()) wakeBy(it->deadline());
        if (hasTurnReady(*it, pending)) timeout = 0;
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (_stopping) return;
    if (ready < 0) {
        if (errno == EINTR) return;
        reportEpisode(_pollTrouble, std::string("poll failed: ") + std::strerror(errno) + "; trying again every " +
                                        std::to_string(kTroublePause.count()) + " ms");
        std::this_thread::sleep_for(kTroublePause);
        return;
    }
    for (size_t i = 0; i < polledConnections.size(); ++i) {
        Connection& connection = *polledConnections[i];
        const short revents = polled[i + 2].revents;
        if (!connection.isOpen() || revents == 0) continue;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && connection.wantsInput(paused)) {
            guarded(connection, &FastCGIServer::readFrom);
        } else if (revents & (POLLOUT | POLLHUP | POLLERR)) {
            guarded(connection, &FastCGIServer::advance);
        }
        // Neither readable nor writable any more: the client is gone.
        if (connection.isOpen() && (revents & (POLLHUP | POLLERR)) && !connection.wantsInput(paused) &&
            !connection.hasOutput()) {
            connection.close();
        }
    }
    for (Connection& connection : _connections) {
        if (_stopping) return;
        if (connection.isOpen() && connection.state() == Connection::State::Answering) {
            guarded(connection, &FastCGIServer::takeTurn);
        }
    }
    forgetClosedConnections();
    if (accepting && (polled[1].revents & POLLIN)) acceptConnections();
    cutLateConnections();
}

size_t FastCGIServer::pendingBytes() const {
    size_t total = 0;
    for (const Connection& connection : _connections) {
        if (connection.isOpen()) total += connection.held();
    }
    return total;
}

// At the budget nothing new is taken on: no request is read and no connection accepted until output drains.
bool FastCGIServer::takingWork() const { return pendingBytes() < kMaxPendingReplies; }

// Newcomers wait in the listen queue while the budget is full, or at the cap with no idle connection to
// make room; the listening socket then leaves the poll set, so the loop does not spin on it.
bool FastCGIServer::mayAccept(Clock::time_point now) const {
    if (now < _acceptPausedUntil || !takingWork()) return false;
    if (_connections.size() < kMaxConnections) return true;
    return std::any_of(_connections.begin(), _connections.end(), [](const Connection& c) { return c.idle(); });
}

bool FastCGIServer::pendingConnection() const {
    pollfd listening{_socket, POLLIN, 0};
    return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN);
}

// Counted once each time the cap begins to hold newcomers back, not once per round while it does.
void FastCGIServer::noteCapHolding() {
    if (_capHolding) return;
    _capHolding = true;
    reportEpisode(_capWait, _capWait.name);
}

// A reply may be held when it fits below the reserve; a small one also in the reserve; one alone in any
// case, so that each reply's own limit holds whatever the others do.
bool FastCGIServer::fits(size_t others, size_t size) const {
    if (others + size <= kMaxPendingReplies - kReplyReserve) return true;
    if (size <= kMaxUnsentPerConnection && others + size <= kMaxPendingReplies) return true;
    return others == 0;
}

bool FastCGIServer::hasTurnReady(Connection& connection, size_t pending) const {
    if (!connection.isOpen() || connection.state() != Connection::State::Answering) return false;
    const FastCGIAnswer& answer = connection.answer();
    return !answer.waitingForRoom || fits(pending - connection.held(), answer.roomNeeded);
}

void FastCGIServer::acceptConnections() {
    for (size_t accepted = 0; accepted < kAcceptsPerRound && !_stopping; ++accepted) {
        if (_connections.size() >= kMaxConnections && (!pendingConnection() || !makeRoom())) return;
        const int fd = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
                return;
            }
            // Out of descriptors or memory: the clients wait in the queue until some are free again.
            _acceptPausedUntil = Clock::now() + kTroublePause;
            reportEpisode(_acceptTrouble, std::string("Failed to accept a connection: ") + std::strerror(error) +
                                              "; trying again every " + std::to_string(kTroublePause.count()) +
                                              " ms");
            return;
        }
        try {
            _connections.emplace_back(fd, _clientDeadline);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            _acceptPausedUntil = Clock::now() + kTroublePause;
            reportEpisode(_acceptTrouble, "Failed to accept a connection: out of memory; trying again every " +
                                              std::to_string(kTroublePause.count()) + " ms");
            return;
        }
    }
}

// At the cap only an idle kept connection may go, the longest idle first: a front web server reuses the one
// it freed last. What has arrived is read first, since a connection with input waiting is not idle. A
// request in progress is never closed; without an idle connection the newcomer waits in the listen queue.
bool FastCGIServer::makeRoom() {
    for (Connection& connection : _connections) {
        if (connection.idle()) guarded(connection, &FastCGIServer::readFrom);
    }
    forgetClosedConnections();
    if (_connections.size() < kMaxConnections) return true;
    Connection* longest = nullptr;
    for (Connection& connection : _connections) {
        if (connection.idle() && (longest == nullptr || connection.lastActive() < longest->lastActive())) {
            longest = &connection;
        }
    }
    if (longest == nullptr) {
        noteCapHolding();
        return false;
    }
    longest->close();
    forgetClosedConnections();
    reportEpisode(_capIdleClosed, _capIdleClosed.name);
    return true;
}

// One turn of a whole request: its first action, or the next one. A GET's answer that finds no room to be
// held is let go of, and the request answered again once the room it needed is free; a POST's is always
// kept, since a POST must never run twice.
void FastCGIServer::takeTurn(Connection& connection) {
    FastCGIAnswer& answer = connection.answer();
    const size_t others = pendingBytes() - connection.held();
    if (answer.waitingForRoom) {
        if (!fits(others, answer.roomNeeded)) return;
        answer = FastCGIAnswer();
    }
    const Request& request = connection.request();
    if (!answer.begun) beginAnswer(answer, request);
    if (!answer.done) answerNextAction(answer, request);
    const auto method = request.params.find("REQUEST_METHOD");
    const bool post = method != request.params.end() && method->second == "POST";
    if (!post && !fits(others, answer.size)) {
        const size_t needed = answer.size;
        answer = FastCGIAnswer();
        answer.waitingForRoom = true;
        answer.roomNeeded = needed;
        return;
    }
    if (answer.done) finishAnswer(connection);
}

void FastCGIServer::finishAnswer(Connection& connection) {
    FastCGIAnswer& answer = connection.answer();
    reportLeftOut(answer);
    const size_t size = answer.size;
    connection.startReply(std::move(answer.parts), size);
}

// Before a connection is cut for its deadline, what its client did meanwhile counts: what has arrived is
// read (a request that came whole is served, however long the server itself was busy), and what was taken
// of a reply is sent on. A reply's client must take at least the floor in each window.
void FastCGIServer::cutIfLate(Connection& connection) {
    if (!connection.hasDeadline() || Clock::now() < connection.deadline()) return;
    if (connection.state() == Connection::State::Writing) {
        connection.advance();
        if (!connection.isOpen() || connection.state() != Connection::State::Writing) return;
        if (connection.takenInWindow() >= kReplyFloor) {
            connection.startReplyWindow();
            return;
        }
        connection.close();
        reportEpisode(_replyCut, _replyCut.name);
        return;
    }
    for (int reads = 0; reads < 8 && connection.isOpen() && connection.hasDeadline() && connection.receive(_readBuffer);
         ++reads) {
    }
    if (!connection.isOpen() || !connection.hasDeadline() || Clock::now() < connection.deadline()) return;
    const bool answered = connection.state() == Connection::State::Draining;
    connection.close();
    // The rest of an answered request's input that never came is no fault worth a line.
    if (!answered) reportEpisode(_requestCut, _requestCut.name);
}

void FastCGIServer::cutLateConnections() {
    for (Connection& connection : _connections) {
        if (connection.isOpen()) guarded(connection, &FastCGIServer::cutIfLate);
    }
    forgetClosedConnections();
}

void FastCGIServer::forgetClosedConnections() {
    _connections.remove_if([](const Connection& connection) { return !connection.isOpen(); });
}

// A failed allocation costs the connection it served, not the serving thread.
void FastCGIServer::guarded(Connection& connection, void (FastCGIServer::*step)(Connection&)) {
    try {
        (this->*step)(connection);
    } catch (const std::bad_alloc&) {
        _handling = nullptr;
        // What it holds goes first, so that the line can be written; the connection is closed after it.
        connection.release();
        logError("run: Out of memory while serving a connection; connection closed");
        connection.close();
    }
}

void FastCGIServer::readFrom(Connection& connection) { connection.receive(_readBuffer); }

void FastCGIServer::advance(Connection& connection) { connection.advance(); }

// The header block; then, one action at a time (answerNextAction), one part per action. Requests that need
// no handler are answered here at once.
void FastCGIServer::beginAnswer(FastCGIAnswer& answer, const Request& request) {
    answer.begun = true;
    answer.parts.clear();
    answer.parts.emplace_back(kReplyHeader);
    answer.size = answer.parts[0].size();
    answer.done = true;
    const auto reply = [&](const char* text) {
        answer.parts.emplace_back(text);
        answer.size += answer.parts.back().size();
    };
    if (request.paramsTooLong) {
        g_haldenLogger.error("run: Request parameters too long: " + std::to_string(request.paramsSize) + " bytes");
        reply("Request URI too long.");
        return;
    }
    const auto uriParam = request.params.find("REQUEST_URI");
    const std::string requestUri = uriParam != request.params.end() ? uriParam->second : "";
    if (requestUri.size() > kMaxRequestUriSize) {
        g_haldenLogger.error("run: Request URI too long: " + std::to_string(requestUri.size()) + " bytes");
        reply("Request URI too long.");
        return;
    }
    UriUriA uri;
    const char* errorPos = nullptr;
    if (requestUri.empty() || uriParseSingleUriA(&uri, requestUri.c_str(), &errorPos) != URI_SUCCESS) {
        g_haldenLogger.error("run: Failed to parse URI " + textForLog(requestUri));
        reply("Failed to parse URI");
        return;
    }
    struct UriGuard {
        UriUriA* uri;
        UriQueryListA* items = nullptr;
        ~UriGuard() {
            if (items != nullptr) uriFreeQueryListA(items);
            uriFreeUriMembersA(uri);
        }
    } guard{&uri};

    if (uri.query.first == nullptr) return;
    int itemCount = 0;
    if (uriDissectQueryMallocA(&guard.items, &itemCount, uri.query.first, uri.query.afterLast) != URI_SUCCESS) {
        reply("Failed to parse query");
        return;
    }
    const auto methodParam = request.params.find("REQUEST_METHOD");
    answer.method = methodParam != request.params.end() ? methodParam->second : "";
    for (const UriQueryListA* item = guard.items; item != nullptr; item = item->next) {
        if (item->key == nullptr || std::strcmp(item->key, "action") != 0) continue;
        answer.actions.emplace_back(item->value != nullptr ? item->value : "");
    }
    answer.done = answer.actions.empty();
}

// A handler that throws is answered, not passed on: the whole answer becomes "Request failed.".
void FastCGIServer::answerFailed(FastCGIAnswer& answer, const std::string& line) {
    _handling = nullptr;
    g_haldenLogger.error(line);
    answer.parts.resize(1);
    answer.size = answer.parts[0].size();
    answer.parts.emplace_back("Request failed.");
    answer.size += answer.parts.back().size();
    answer.done = true;
}

// Runs the next action's handler. Only whole answers go in, in order, while they fit in the reply's own
// limit: the client gets a clean beginning of the list. A stop is heeded between actions.
void FastCGIServer::answerNextAction(FastCGIAnswer& answer, const Request& request) {
    if (stopping() || answer.full || answer.next >= answer.actions.size()) {
        answer.done = true;
        return;
    }
    _handling = &request;
    try {
        std::string part = dispatch(request, answer.method, answer.actions[answer.next++]);
        if (part.size() > kMaxPendingReplies - answer.size) {
            answer.full = true;
        } else {
            answer.size += part.size();
            answer.parts.push_back(std::move(part));
            ++answer.answered;
        }
    } catch (const std::exception& e) {
        answerFailed(answer, "run: Request handler failed: " + textForLog(e.what()));
        return;
    } catch (...) {
        answerFailed(answer, "run: Request handler failed");
        return;
    }
    _handling = nullptr;
    answer.done = answer.full || answer.next >= answer.actions.size();
}

void FastCGIServer::reportLeftOut(const FastCGIAnswer& answer) {
    if (!answer.full) return;
    g_haldenLogger.error("run: Reply over " + std::to_string(kMaxPendingReplies) + " bytes; answered " +
                         std::to_string(answer.answered) + " of " + std::to_string(answer.actions.size()) +
                         " actions, the rest left out");
}

std::string FastCGIServer::answer(const Request& request) {
    FastCGIAnswer built;
    beginAnswer(built, request);
    while (!built.done) answerNextAction(built, request);
    reportLeftOut(built);
    std::string body;
    for (size_t i = 1; i < built.parts.size(); ++i) body += built.parts[i];
    return body;
}

std::string FastCGIServer::dispatch(const Request& request, const std::string& method, const std::string& action) {
    if (method == "GET") return processGetRequest(action);
    if (method == "POST") {
        if (!request.bodyRefused) return processPostRequest(action, request.body);
        if (request.bodyProblem == BodyProblem::TooLarge) {
            g_haldenLogger.error("run: Request body over " + std::to_string(kMaxPostBodySize) + " bytes refused");
        } else {
            g_haldenLogger.error("run: Request body ended after " + std::to_string(request.body.size()) + " of " +
                                 textForLog(request.params.at("CONTENT_LENGTH")) + " bytes; refused");
        }
        return refusePostRequest(action, request.bodyProblem);
    }
    return "Only GET and POST supported. Method " + method + " not supported";
}

std::string FastCGIServer::refusePostRequest(const std::string&, BodyProblem problem) {
    return problem == BodyProblem::TooLarge ? "Request body too large." : "Request body incomplete.";
}

std::string FastCGIServer::getPostBody() {
    if (_handling == nullptr || _handling->bodyRefused) return "";
    return _handling->body;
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
