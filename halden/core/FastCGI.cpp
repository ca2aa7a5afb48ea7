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

#include "FastCGIRecords.h"
#include "InstanceLock.h"
#include "Logger.h"

namespace Velmor {

using Clock = std::chrono::steady_clock;

namespace {

const char* const kReplyHeader = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// How long accepting or waiting pauses after the system ran out of descriptors or memory.
constexpr std::chrono::milliseconds kTroublePause{100};
// Content of a record the server reads whole (begin request, management records); more is dropped.
constexpr size_t kMaxSmallRecord = 1024;

// Servers of this process, by socket path: a second one for the same path would take the first one's socket.
std::mutex g_livePathsMutex;
std::set<std::string> g_livePaths;

// CONTENT_LENGTH as plain decimal digits; anything else reads as 0, a number beyond any body as SIZE_MAX.
size_t parseContentLength(const std::string* text) {
    if (text == nullptr || text->empty()) return 0;
    size_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return 0;
        const size_t digit = static_cast<size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) return SIZE_MAX;
        value = value * 10 + digit;
    }
    return value;
}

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

// One client connection: the records it sends, the request they make, and the reply going back.
struct FastCGIServer::Connection {
    enum class State {
        Reading,   // a request is arriving; on a kept connection also the wait for the next one
        Writing,   // its reply (or an end-request record of the server's own) goes out; input waits
        Draining,  // kept connection, reply sent: the rest of the request's input is read and dropped
    };

    Connection(int socket, Clock::time_point deadline) : fd(socket), requestDeadline(deadline) {}

    int fd;
    State state = State::Reading;
    // Each set once, when its request or its reply begins; no record moves either.
    Clock::time_point requestDeadline;
    Clock::time_point replyDeadline;
    bool inputEnded = false;  // the client sends nothing more
    bool served = false;      // a request was answered, so waiting for the next one is no fault

    fcgi::RecordReader reader;
    std::string smallContent;  // of the record being read, when it is one that is read whole
    std::string inbox;         // read but not yet parsed: parsing waits while a reply or much else goes out

    // The request.
    bool begun = false;
    unsigned requestId = 0;
    bool keep = false;
    bool paramsDone = false;
    bool inputDone = false;  // its empty STDIN record or its abort came
    std::string paramBytes;
    Request request;
    size_t contentLength = 0;

    // Whole records to send, and the reply's parts still to be framed into them, one record at a time.
    std::string out;
    size_t outAt = 0;
    std::vector<std::string> reply;
    size_t replyIndex = 0;
    size_t replyAt = 0;
    size_t replySize = 0;
    size_t replyFramed = 0;
    size_t replyHeld = 0;    // of its parts not yet let go of
    bool replyOpen = false;  // records of the reply are still to be framed: output, then the end record

    size_t unsent() const { return out.size() - outAt + replySize - replyFramed; }
    // Memory that output holds: a part stays whole until the last of it is framed.
    size_t held() const { return out.size() + replyHeld; }
    bool hasOutput() const { return outAt < out.size() || replyOpen; }
    bool wantsInput() const {
        return fd >= 0 && state != State::Writing && !inputEnded && inbox.empty() &&
               unsent() <= kMaxUnsentPerConnection;
    }
};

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

void FastCGIServer::reportEpisode(bool& inEpisode, const std::string& what) {
    if (!inEpisode) {
        g_haldenLogger.error("run: " + what + "; trying again every " + std::to_string(kTroublePause.count()) + " ms");
    }
    inEpisode = true;
}

std::string FastCGIServer::deadlineText() const { return std::to_string(_clientDeadline.count()) + " ms"; }

int FastCGIServer::run() {
    g_haldenLogger.info("run: Starting FastCGI server run loop");
    _readBuffer.resize(64 * 1024);
    std::vector<pollfd> polled;
    std::vector<Connections::iterator> polledConnections;
    _nextClaimCheck = Clock::now() + kClaimCheckInterval;
    while (!_stopping) {
        keepClaims();
        const auto now = Clock::now();
        polled.clear();
        polledConnections.clear();
        polled.push_back({_wake, POLLIN, 0});
        const bool accepting = now >= _acceptPausedUntil;
        polled.push_back({accepting ? _socket : -1, POLLIN, 0});
        int timeout = accepting ? -1 : millisecondsUntil(_acceptPausedUntil, now);
        for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            const short events = static_cast<short>((it->wantsInput() ? POLLIN : 0) | (it->hasOutput() ? POLLOUT : 0));
            polled.push_back({it->fd, events, 0});
            polledConnections.push_back(it);
            const auto deadline = it->state == Connection::State::Writing ? it->replyDeadline : it->requestDeadline;
            const int left = millisecondsUntil(deadline, now);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        const int untilCheck = millisecondsUntil(_nextClaimCheck, now);
        if (timeout < 0 || untilCheck < timeout) timeout = untilCheck;
        const int ready = ::poll(polled.data(), polled.size(), timeout);
        if (_stopping) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            reportEpisode(_pollTrouble, std::string("poll failed: ") + std::strerror(errno));
            std::this_thread::sleep_for(kTroublePause);
            continue;
        }
        _pollTrouble = false;
        for (size_t i = 0; i < polledConnections.size(); ++i) {
            Connection& connection = *polledConnections[i];
            const short revents = polled[i + 2].revents;
            if (connection.fd < 0 || revents == 0) continue;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) && connection.wantsInput()) {
                guarded(connection, &FastCGIServer::readFrom);
            } else if (revents & (POLLOUT | POLLHUP | POLLERR)) {
                guarded(connection, &FastCGIServer::serve);
            }
            // Neither readable nor writable any more: the client is gone.
            if (connection.fd >= 0 && (revents & (POLLHUP | POLLERR)) && !connection.wantsInput() &&
                !connection.hasOutput()) {
                drop(connection);
            }
        }
        forgetClosedConnections();
        if (polled[1].revents & POLLIN) acceptConnections();
        cutLateConnections();
    }
    for (auto it = _connections.begin(); it != _connections.end(); it = _connections.begin()) close(it, "");
    g_haldenLogger.info("run: Exiting FastCGI server run loop");
    return 0;
}

void FastCGIServer::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
                return;
            }
            // Out of descriptors or memory: the clients wait in the queue until some are free again.
            reportEpisode(_acceptTrouble, std::string("Failed to accept a connection: ") + std::strerror(error));
            _acceptPausedUntil = Clock::now() + kTroublePause;
            return;
        }
        _acceptTrouble = false;
        if (_connections.size() >= kMaxConnections) makeRoom();
        try {
            _connections.emplace_back(fd, Clock::now() + _clientDeadline);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            reportEpisode(_acceptTrouble, "Failed to accept a connection: out of memory");
            _acceptPausedUntil = Clock::now() + kTroublePause;
            return;
        }
    }
}

// New clients are always heard. Requests that have arrived meanwhile are served first, so a crowd of quick
// clients cuts none of its own; then the oldest connection goes, whatever it waits for: an unfinished
// request, a reply nobody takes, the end of an answered request's input, or the next request.
void FastCGIServer::makeRoom() {
    for (Connection& connection : _connections) {
        if (connection.wantsInput()) guarded(connection, &FastCGIServer::readFrom);
    }
    forgetClosedConnections();
    if (_connections.size() < kMaxConnections) return;
    g_haldenLogger.error("run: Connections at their limit of " + std::to_string(kMaxConnections) +
                         "; the oldest was closed");
    close(_connections.begin(), "");
}

void FastCGIServer::close(Connections::iterator connection, const std::string& why) {
    if (!why.empty()) g_haldenLogger.error("run: " + why);
    drop(*connection);
    _connections.erase(connection);
}

// A failed allocation costs the connection it served, not the serving thread.
void FastCGIServer::guarded(Connection& connection, void (FastCGIServer::*step)(Connection&)) {
    try {
        (this->*step)(connection);
    } catch (const std::bad_alloc&) {
        _handling = nullptr;
        // What it holds goes first, so that the line can be written; the connection is closed after it.
        std::vector<std::string>().swap(connection.reply);
        std::string().swap(connection.out);
        std::string().swap(connection.inbox);
        try {
            g_haldenLogger.error("run: Out of memory while serving a connection; connection closed");
        } catch (...) {
        }
        drop(connection);
    }
}

void FastCGIServer::readFrom(Connection& connection) {
    const ssize_t got = ::recv(connection.fd, _readBuffer.data(), _readBuffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got < 0) {
        drop(connection);  // the client is gone
        return;
    }
    if (got == 0) {
        connection.inputEnded = true;
    } else {
        const size_t size = static_cast<size_t>(got);
        const size_t used = parse(connection, _readBuffer.data(), size);
        if (connection.fd >= 0 && used < size) connection.inbox.assign(_readBuffer.data() + used, size - used);
    }
    serve(connection);
}

// Moves the connection on as far as it goes without waiting: sends what it can, finishes a request whose
// reply is out, and parses what was read and kept.
void FastCGIServer::serve(Connection& connection) {
    for (;;) {
        if (connection.fd < 0 || !flush(connection)) return;
        if (connection.state == Connection::State::Writing) {
            if (connection.hasOutput()) return;
            finishRequest(connection);
            continue;
        }
        if (connection.unsent() > kMaxUnsentPerConnection) return;
        if (!connection.inbox.empty()) {
            const size_t used = parse(connection, connection.inbox.data(), connection.inbox.size());
            if (connection.fd < 0) return;
            if (used == connection.inbox.size()) {
                std::string().swap(connection.inbox);
            } else {
                connection.inbox.erase(0, used);
            }
            continue;
        }
        if (connection.inputEnded) {
            // A POST still waiting for its body is answered; anything else has nothing to answer.
            if (connection.state == Connection::State::Reading && connection.paramsDone) {
                serveIfWhole(connection);
                if (connection.state == Connection::State::Writing) continue;
            }
            drop(connection);
        }
        return;
    }
}

// Parses records until the bytes are used up, a request is whole, or the connection has too much to send;
// returns how many bytes it used.
size_t FastCGIServer::parse(Connection& connection, const char* data, size_t size) {
    const char* at = data;
    const char* const end = data + size;
    // A record ends after its last byte: the reader says so on the call after it, even with no bytes left.
    while (connection.fd >= 0 && connection.state != Connection::State::Writing &&
           connection.unsent() <= kMaxUnsentPerConnection) {
        const fcgi::RecordReader::Piece piece = connection.reader.next(at, end);
        if (piece.event == fcgi::RecordReader::Event::NeedMore) break;
        const fcgi::RecordHeader& header = connection.reader.header();
        const bool streamed = header.type == FCGI_PARAMS || header.type == FCGI_STDIN;
        switch (piece.event) {
            case fcgi::RecordReader::Event::NeedMore:
                break;
            case fcgi::RecordReader::Event::NotARecord:
                g_haldenLogger.error("run: Not a FastCGI record; connection closed");
                drop(connection);
                break;
            case fcgi::RecordReader::Event::Content:
                if (!streamed) {
                    const size_t room = kMaxSmallRecord - connection.smallContent.size();
                    connection.smallContent.append(piece.data, std::min(piece.size, room));
                } else if (connection.state == Connection::State::Reading && connection.begun &&
                           header.requestId == connection.requestId) {
                    takeRequestBytes(connection, header.type, piece.data, piece.size);
                }
                break;
            case fcgi::RecordReader::Event::End:
                if (!streamed || header.contentLength == 0) handleRecord(connection, connection.smallContent);
                connection.smallContent.clear();
                break;
        }
        if (connection.fd >= 0) serveIfWhole(connection);
    }
    return static_cast<size_t>(at - data);
}

void FastCGIServer::takeRequestBytes(Connection& connection, unsigned char type, const char* bytes, size_t size) {
    Request& request = connection.request;
    if (type == FCGI_PARAMS && !connection.paramsDone) {
        request.paramsSize += size;
        if (request.paramsSize > kMaxParamsSize) {
            // Counted, not kept: a request's parameters never hold more than the limit in memory.
            request.paramsTooLong = true;
            std::string().swap(connection.paramBytes);
        } else {
            connection.paramBytes.append(bytes, size);
        }
    } else if (type == FCGI_STDIN && connection.paramsDone && !connection.inputDone) {
        const size_t wanted = connection.contentLength <= kMaxPostBodySize ? connection.contentLength : 0;
        if (request.body.size() < wanted) request.body.append(bytes, std::min(size, wanted - request.body.size()));
    }
}

void FastCGIServer::handleRecord(Connection& connection, const std::string& content) {
    const fcgi::RecordHeader& header = connection.reader.header();
    if (header.requestId == FCGI_NULL_REQUEST_ID) {
        // Management records: what the server can do, or that it does not know the type.
        if (header.type == FCGI_GET_VALUES) {
            const KeyValueMap known = {{FCGI_MAX_CONNS, std::to_string(kMaxConnections)},
                                       {FCGI_MAX_REQS, std::to_string(kMaxConnections)},
                                       {FCGI_MPXS_CONNS, "0"}};
            fcgi::appendGetValuesResult(connection.out, content, known);
        } else {
            fcgi::appendUnknownType(connection.out, header.type);
        }
        return;
    }
    if (header.type == FCGI_BEGIN_REQUEST) {
        // On a kept connection the next request may begin before the answered one's input has ended.
        if (connection.state == Connection::State::Draining) nextRequest(connection);
        if (connection.begun) {
            if (header.requestId != connection.requestId) {
                fcgi::appendEndRequest(connection.out, header.requestId, FCGI_CANT_MPX_CONN);
            }
            return;
        }
        const fcgi::BeginRequest begin = fcgi::readBeginRequest(content);
        connection.keep = begin.keepConnection;
        if (begin.role != FCGI_RESPONDER) {
            fcgi::appendEndRequest(connection.out, header.requestId, FCGI_UNKNOWN_ROLE);
            startWriting(connection);
            return;
        }
        connection.begun = true;
        connection.requestId = header.requestId;
        return;
    }
    if (!connection.begun || header.requestId != connection.requestId) return;
    if (header.type == FCGI_ABORT_REQUEST) {
        connection.inputDone = true;
        if (connection.state == Connection::State::Reading) {
            fcgi::appendEndRequest(connection.out, connection.requestId, FCGI_REQUEST_COMPLETE);
            startWriting(connection);
            return;
        }
    } else if (header.type == FCGI_PARAMS && !connection.paramsDone) {
        connection.paramsDone = true;
        Request& request = connection.request;
        if (!request.paramsTooLong) {
            if (!fcgi::parsePairs(connection.paramBytes, request.params)) {
                g_haldenLogger.error("run: Malformed request parameters; connection closed");
                drop(connection);
                return;
            }
            const auto length = request.params.find("CONTENT_LENGTH");
            connection.contentLength = parseContentLength(length != request.params.end() ? &length->second : nullptr);
        }
        std::string().swap(connection.paramBytes);
    } else if (header.type == FCGI_STDIN && connection.paramsDone) {
        connection.inputDone = true;
    }
    if (connection.state == Connection::State::Draining && connection.inputDone) nextRequest(connection);
}

// Hands a request that has arrived whole to its handler and queues the reply.
void FastCGIServer::serveIfWhole(Connection& connection) {
    if (connection.state != Connection::State::Reading || !connection.paramsDone) return;
    Request& request = connection.request;
    const auto method = request.params.find("REQUEST_METHOD");
    const bool post = method != request.params.end() && method->second == "POST";
    const bool inputOver = connection.inputDone || connection.inputEnded;
    if (!request.paramsTooLong && post) {
        if (connection.contentLength > kMaxPostBodySize) {
            request.bodyRefused = true;
            request.bodyProblem = BodyProblem::TooLarge;
        } else if (request.body.size() < connection.contentLength) {
            if (!inputOver) return;
            request.bodyRefused = true;
            request.bodyProblem = BodyProblem::Incomplete;
        }
    }
    std::vector<std::string> parts;
    const size_t size = answerInParts(request, parts);
    queueReply(connection, std::move(parts), size);
}

void FastCGIServer::queueReply(Connection& connection, std::vector<std::string>&& parts, size_t size) {
    connection.reply = std::move(parts);
    connection.replyIndex = 0;
    connection.replyAt = 0;
    connection.replySize = size;
    connection.replyFramed = 0;
    connection.replyHeld = size;
    connection.replyOpen = true;
    connection.request = Request();
    startWriting(connection);
    // What the client takes at once never waits, so it is not counted against the others.
    flush(connection);
    limitPendingReplies();
}

void FastCGIServer::startWriting(Connection& connection) {
    connection.state = Connection::State::Writing;
    connection.replyDeadline = Clock::now() + _clientDeadline;
}

// Sends what the connection takes; the reply is framed one record at a time as the last one has gone.
// False when the connection was closed.
bool FastCGIServer::flush(Connection& connection) {
    for (;;) {
        if (connection.outAt == connection.out.size()) {
            std::string().swap(connection.out);
            connection.outAt = 0;
            if (!connection.replyOpen) return true;
            const size_t take = std::min(fcgi::kMaxContentLength, connection.replySize - connection.replyFramed);
            if (take > 0) {
                connection.out.reserve(fcgi::kHeaderLength + take);
                fcgi::appendRecordHeader(connection.out, FCGI_STDOUT, connection.requestId, take);
                for (size_t left = take; left > 0;) {
                    std::string& part = connection.reply[connection.replyIndex];
                    const size_t piece = std::min(left, part.size() - connection.replyAt);
                    connection.out.append(part, connection.replyAt, piece);
                    connection.replyAt += piece;
                    left -= piece;
                    if (connection.replyAt == part.size()) {
                        connection.replyHeld -= part.size();
                        std::string().swap(part);  // framed: let go of it now
                        ++connection.replyIndex;
                        connection.replyAt = 0;
                    }
                }
                connection.replyFramed += take;
            } else {
                fcgi::appendRecord(connection.out, FCGI_STDOUT, connection.requestId, "", 0);
                fcgi::appendEndRequest(connection.out, connection.requestId, FCGI_REQUEST_COMPLETE);
                connection.replyOpen = false;
                std::vector<std::string>().swap(connection.reply);
                connection.replySize = 0;
                connection.replyFramed = 0;
                connection.replyHeld = 0;
            }
        }
        const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.outAt,
                                    connection.out.size() - connection.outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (sent <= 0) {
            drop(connection);  // the client is gone
            return false;
        }
        connection.outAt += static_cast<size_t>(sent);
    }
}

// The reply is out. Without FCGI_KEEP_CONN that ends the connection, whatever its client still sends.
void FastCGIServer::finishRequest(Connection& connection) {
    connection.served = true;
    if (!connection.keep || connection.inputEnded) {
        drop(connection);
    } else if (connection.inputDone || !connection.begun) {
        nextRequest(connection);
    } else {
        connection.state = Connection::State::Draining;
    }
}

void FastCGIServer::nextRequest(Connection& connection) {
    connection.state = Connection::State::Reading;
    connection.requestDeadline = Clock::now() + _clientDeadline;
    connection.begun = false;
    connection.requestId = 0;
    connection.keep = false;
    connection.paramsDone = false;
    connection.inputDone = false;
    std::string().swap(connection.paramBytes);
    connection.request = Request();
    connection.contentLength = 0;
}

size_t FastCGIServer::pendingBytes() const {
    size_t total = 0;
    for (const Connection& connection : _connections) {
        if (connection.fd >= 0) total += connection.held();
    }
    return total;
}

// Everything held for sending counts: past the limit, the connection that has taken the smallest part of
// its reply goes first (one that waits with records of its own and no reply has taken none).
void FastCGIServer::limitPendingReplies() {
    while (pendingBytes() > kMaxPendingReplies) {
        Connection* least = nullptr;
        double leastTaken = 2.0;
        for (Connection& connection : _connections) {
            if (connection.fd < 0 || connection.held() == 0) continue;
            const double taken = connection.replySize == 0 ? 0.0
                                                           : static_cast<double>(connection.replyFramed) /
                                                                 static_cast<double>(connection.replySize);
            if (taken < leastTaken) {
                leastTaken = taken;
                least = &connection;
            }
        }
        drop(*least);
        g_haldenLogger.error("run: Replies waiting for their clients over " + std::to_string(kMaxPendingReplies) +
                             " bytes; the connection that had taken the least of its reply was closed");
    }
}

// Closes the connection and lets go of what it holds at once: a burst of requests may be served and cut
// within one round, and their replies must not wait for the round's end to be freed.
void FastCGIServer::drop(Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
    connection.replyOpen = false;
    connection.replySize = 0;
    connection.replyFramed = 0;
    connection.replyHeld = 0;
    connection.outAt = 0;
    std::vector<std::string>().swap(connection.reply);
    std::string().swap(connection.out);
    std::string().swap(connection.inbox);
    std::string().swap(connection.smallContent);
    std::string().swap(connection.paramBytes);
    connection.request = Request();
}

void FastCGIServer::forgetClosedConnections() {
    _connections.remove_if([](const Connection& connection) { return connection.fd < 0; });
}

void FastCGIServer::cutLateConnections() {
    forgetClosedConnections();
    const auto now = Clock::now();
    for (auto it = _connections.begin(); it != _connections.end();) {
        auto next = std::next(it);
        if (it->state == Connection::State::Writing && now >= it->replyDeadline) {
            close(it, "Reply not taken within " + deadlineText() + "; connection closed");
        } else if (it->state != Connection::State::Writing && now >= it->requestDeadline) {
            // A kept connection that waits for a next request, or for the end of an answered one's input, is
            // closed without fault.
            const bool idle = it->served && !it->begun && it->reader.atRecordBoundary();
            const bool answered = it->state == Connection::State::Draining;
            close(it, idle || answered ? "" : "Request not received within " + deadlineText() + "; connection closed");
        }
        it = next;
    }
}

// The header block, then one part per action: the reply stops growing at the limit of what may wait to be
// sent, and a stop is heeded between actions. Returns the size of all parts.
size_t FastCGIServer::answerInParts(const Request& request, std::vector<std::string>& parts) {
    parts.clear();
    parts.emplace_back(kReplyHeader);
    if (request.paramsTooLong) {
        g_haldenLogger.error("run: Request parameters too long: " + std::to_string(request.paramsSize) + " bytes");
        parts.emplace_back("Request URI too long.");
    } else {
        const auto uri = request.params.find("REQUEST_URI");
        _handling = &request;
        try {
            answerUri(request, uri != request.params.end() ? uri->second : "", parts,
                      kMaxPendingReplies - parts[0].size());
        } catch (const std::exception& e) {
            g_haldenLogger.error("run: Request handler failed: " + textForLog(e.what()));
            parts.resize(1);
            parts.emplace_back("Request failed.");
        } catch (...) {
            g_haldenLogger.error("run: Request handler failed");
            parts.resize(1);
            parts.emplace_back("Request failed.");
        }
        _handling = nullptr;
    }
    size_t size = 0;
    for (const std::string& part : parts) size += part.size();
    return size;
}

std::string FastCGIServer::answer(const Request& request) {
    std::vector<std::string> parts;
    answerInParts(request, parts);
    std::string body;
    for (size_t i = 1; i < parts.size(); ++i) body += parts[i];
    return body;
}

void FastCGIServer::answerUri(const Request& request, const std::string& requestUri, std::vector<std::string>& parts,
                              size_t room) {
    if (requestUri.size() > kMaxRequestUriSize) {
        g_haldenLogger.error("run: Request URI too long: " + std::to_string(requestUri.size()) + " bytes");
        parts.emplace_back("Request URI too long.");
        return;
    }
    UriUriA uri;
    const char* errorPos = nullptr;
    if (requestUri.empty() || uriParseSingleUriA(&uri, requestUri.c_str(), &errorPos) != URI_SUCCESS) {
        g_haldenLogger.error("run: Failed to parse URI " + textForLog(requestUri));
        parts.emplace_back("Failed to parse URI");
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
        parts.emplace_back("Failed to parse query");
        return;
    }
    const auto methodParam = request.params.find("REQUEST_METHOD");
    const std::string method = methodParam != request.params.end() ? methodParam->second : "";
    size_t actions = 0;
    size_t answered = 0;
    bool full = false;
    for (const UriQueryListA* item = guard.items; item != nullptr; item = item->next) {
        if (item->key == nullptr || std::strcmp(item->key, "action") != 0) continue;
        ++actions;
        if (full || stopping()) continue;
        std::string part = dispatch(request, method, item->value != nullptr ? item->value : "");
        // Only whole answers, in order: the client gets a clean beginning of the list.
        if (part.size() > room) {
            full = true;
            continue;
        }
        room -= part.size();
        parts.push_back(std::move(part));
        ++answered;
    }
    if (full) {
        g_haldenLogger.error("run: Reply over " + std::to_string(kMaxPendingReplies) + " bytes; answered " +
                             std::to_string(answered) + " of " + std::to_string(actions) +
                             " actions, the rest left out");
    }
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
