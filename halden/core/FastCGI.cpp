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
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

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

void appendRecord(std::string& out, unsigned char type, unsigned requestId, const char* content, size_t size) {
    const unsigned char header[FCGI_HEADER_LEN] = {FCGI_VERSION_1,
                                                   type,
                                                   static_cast<unsigned char>(requestId >> 8),
                                                   static_cast<unsigned char>(requestId),
                                                   static_cast<unsigned char>(size >> 8),
                                                   static_cast<unsigned char>(size),
                                                   0,
                                                   0};
    out.append(reinterpret_cast<const char*>(header), sizeof(header));
    out.append(content, size);
}

void appendEndRequest(std::string& out, unsigned requestId, unsigned char protocolStatus) {
    const char body[8] = {0, 0, 0, 0, static_cast<char>(protocolStatus), 0, 0, 0};
    appendRecord(out, FCGI_END_REQUEST, requestId, body, sizeof(body));
}

// Reads one length of a name-value pair: one byte below 128, else four with the top bit set.
bool readPairLength(const std::string& bytes, size_t& at, size_t& length) {
    if (at >= bytes.size()) return false;
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])); };
    if ((byte(at) & 0x80) == 0) {
        length = byte(at++);
        return true;
    }
    if (at + 4 > bytes.size()) return false;
    length = ((byte(at) & 0x7f) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    at += 4;
    return true;
}

// The protocol's name-value pairs; false when they are cut off or malformed. The first of two equal
// names is kept.
bool parsePairs(const std::string& bytes, KeyValueMap& pairs) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t nameLength = 0, valueLength = 0;
        if (!readPairLength(bytes, at, nameLength) || !readPairLength(bytes, at, valueLength)) return false;
        if (nameLength > bytes.size() - at || valueLength > bytes.size() - at - nameLength) return false;
        pairs.emplace(bytes.substr(at, nameLength), bytes.substr(at + nameLength, valueLength));
        at += nameLength + valueLength;
    }
    return true;
}

std::string pairBytes(const std::string& name, const std::string& value) {
    return std::string(1, static_cast<char>(name.size())) + static_cast<char>(value.size()) + name + value;
}

std::string deadlineText() { return std::to_string(FastCGIServer::kClientDeadline.count()) + " ms"; }

int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    // Rounded up, so a wake-up never comes before the deadline it is for.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

}  // namespace

int openListeningSocket(const std::string& path, int backlog, std::string& problem) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        problem = path + ": the path is too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = path + ": " + std::strerror(errno);
        return -1;
    }
    // Only a socket file is replaced: whatever else stands at the path is someone's and stays.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, backlog) != 0) {
        problem = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client connection: the records it sends, the request they make, and the reply going back.
struct FastCGIServer::Connection {
    enum class State { Reading, Writing, Draining };

    explicit Connection(int socket) : fd(socket), requestDeadline(Clock::now() + kClientDeadline) {}

    int fd;
    State state = State::Reading;
    Clock::time_point requestDeadline;
    Clock::time_point replyDeadline;

    // The record being read.
    unsigned char header[FCGI_HEADER_LEN] = {};
    size_t headerHave = 0;
    size_t contentLeft = 0;
    size_t paddingLeft = 0;
    std::string smallContent;

    // The request.
    bool begun = false;
    unsigned requestId = 0;
    bool paramsDone = false;
    bool stdinDone = false;
    bool inputEnded = false;
    bool closeWhenSent = false;
    std::string paramBytes;
    Request request;
    size_t contentLength = 0;

    // Records to send: whole records only, refilled from the reply in pieces of one record.
    std::string frame;
    size_t frameAt = 0;
    std::vector<std::string> reply;
    size_t replyIndex = 0;
    size_t replyAt = 0;
    size_t replySize = 0;
    size_t replyFramed = 0;
    bool replyEnded = true;

    bool hasOutput() const { return frameAt < frame.size() || !replyEnded; }
    bool holdsReply() const { return !reply.empty(); }
};

std::string FastCGIServer::socketPath(const std::string& appName) {
    return "/usr/local/packages/" + appName + "/html/" + appName + "_fcgi.socket";
}

FastCGIServer::FastCGIServer(const std::string& appName) : _appName(appName), _path(socketPath(appName)) {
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
    _socket = openListeningSocket(_path, _backlog, problem);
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

int FastCGIServer::run() {
    g_haldenLogger.info("run: Starting FastCGI server run loop");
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
            // A connection whose input has ended waits only for its reply to be taken.
            const short events = static_cast<short>((it->inputEnded ? 0 : POLLIN) | (it->hasOutput() ? POLLOUT : 0));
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
            const auto it = polledConnections[i];
            const short revents = polled[i + 2].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) && !it->inputEnded) readFrom(*it);
            if (it->fd < 0) continue;
            if (it->hasOutput() && (revents & (POLLOUT | POLLHUP | POLLERR))) {
                writeTo(*it);
            } else if (revents & POLLERR) {
                drop(*it);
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
        if (_connections.size() >= kMaxConnections) {
            g_haldenLogger.error("run: Connections at their limit of " + std::to_string(kMaxConnections) +
                                 "; a new connection was refused");
            ::close(fd);
            continue;
        }
        _connections.emplace_back(fd);
    }
}

// New clients are always heard: the oldest connection still sending its request makes room. Requests that
// have arrived meanwhile are served first, so a crowd of quick clients cuts none of its own.
void FastCGIServer::makeRoom() {
    for (Connection& connection : _connections) {
        if (connection.fd >= 0 && connection.state == Connection::State::Reading) readFrom(connection);
    }
    forgetClosedConnections();
    if (_connections.size() < kMaxConnections) return;
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        if (it->state == Connection::State::Reading) {
            g_haldenLogger.error("run: Connections at their limit of " + std::to_string(kMaxConnections) +
                                 "; the oldest unfinished request was cut");
            close(it, "");
            return;
        }
    }
}

void FastCGIServer::close(Connections::iterator connection, const std::string& why) {
    if (!why.empty()) g_haldenLogger.error("run: " + why);
    drop(*connection);
    _connections.erase(connection);
}

void FastCGIServer::readFrom(Connection& connection) {
    char buffer[64 * 1024];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        connection.inputEnded = true;
        if (got < 0 || connection.state == Connection::State::Draining ||
            (connection.state == Connection::State::Reading && !connection.paramsDone)) {
            // The client is gone, or hung up before its request was whole: nothing to answer.
            drop(connection);
            return;
        }
        serveIfWhole(connection);
        return;
    }
    size_t at = 0;
    const size_t size = static_cast<size_t>(got);
    while (at < size && connection.fd >= 0) {
        if (connection.headerHave < FCGI_HEADER_LEN && connection.contentLeft == 0 && connection.paddingLeft == 0) {
            const size_t take = std::min(FCGI_HEADER_LEN - connection.headerHave, size - at);
            std::memcpy(connection.header + connection.headerHave, buffer + at, take);
            connection.headerHave += take;
            at += take;
            if (connection.headerHave < FCGI_HEADER_LEN) break;
            if (connection.header[0] != FCGI_VERSION_1) {
                g_haldenLogger.error("run: Not a FastCGI record; connection closed");
                drop(connection);
                return;
            }
            connection.contentLeft = (static_cast<size_t>(connection.header[4]) << 8) | connection.header[5];
            connection.paddingLeft = connection.header[6];
            connection.smallContent.clear();
        }
        const unsigned char type = connection.header[1];
        const unsigned requestId = (static_cast<unsigned>(connection.header[2]) << 8) | connection.header[3];
        const bool streamed = type == FCGI_PARAMS || type == FCGI_STDIN;
        const size_t take = std::min(connection.contentLeft, size - at);
        if (streamed && requestId == connection.requestId && connection.begun) {
            takeRequestBytes(connection, type, buffer + at, take);
        } else if (!streamed) {
            connection.smallContent.append(buffer + at, std::min(take, kMaxSmallRecord - connection.smallContent.size()));
        }
        const bool emptyRecord = (static_cast<size_t>(connection.header[4]) << 8 | connection.header[5]) == 0;
        connection.contentLeft -= take;
        at += take;
        const size_t pad = std::min(connection.paddingLeft, size - at);
        if (connection.contentLeft == 0) {
            connection.paddingLeft -= pad;
            at += pad;
        }
        if (connection.contentLeft == 0 && connection.paddingLeft == 0) {
            connection.headerHave = 0;
            if (!streamed || emptyRecord) handleRecord(connection, type, requestId, connection.smallContent);
        }
    }
    if (connection.fd >= 0) serveIfWhole(connection);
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
    } else if (type == FCGI_STDIN && connection.paramsDone && !connection.stdinDone) {
        const size_t wanted = connection.contentLength <= kMaxPostBodySize ? connection.contentLength : 0;
        if (request.body.size() < wanted) request.body.append(bytes, std::min(size, wanted - request.body.size()));
    }
}

void FastCGIServer::handleRecord(Connection& connection, unsigned char type, unsigned requestId,
                                 const std::string& content) {
    if (requestId == FCGI_NULL_REQUEST_ID) {
        // Management records: what the server can do, or that it does not know the type.
        if (type == FCGI_GET_VALUES) {
            KeyValueMap asked;
            parsePairs(content, asked);
            const KeyValueMap known = {{FCGI_MAX_CONNS, std::to_string(kMaxConnections)},
                                       {FCGI_MAX_REQS, std::to_string(kMaxConnections)},
                                       {FCGI_MPXS_CONNS, "0"}};
            std::string values;
            for (const auto& entry : asked) {
                const auto value = known.find(entry.first);
                if (value != known.end()) values += pairBytes(value->first, value->second);
            }
            appendRecord(connection.frame, FCGI_GET_VALUES_RESULT, 0, values.data(), values.size());
        } else {
            const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
            appendRecord(connection.frame, FCGI_UNKNOWN_TYPE, 0, body, sizeof(body));
        }
        return;
    }
    if (type == FCGI_BEGIN_REQUEST) {
        if (connection.begun) {
            if (requestId != connection.requestId) appendEndRequest(connection.frame, requestId, FCGI_CANT_MPX_CONN);
            return;
        }
        const unsigned role = content.size() >= 2 ? (static_cast<unsigned>(static_cast<unsigned char>(content[0])) << 8 |
                                                     static_cast<unsigned char>(content[1]))
                                                  : 0;
        if (role != FCGI_RESPONDER) {
            appendEndRequest(connection.frame, requestId, FCGI_UNKNOWN_ROLE);
            connection.closeWhenSent = true;
            connection.state = Connection::State::Writing;
            connection.replyDeadline = Clock::now() + kClientDeadline;
            return;
        }
        connection.begun = true;
        connection.requestId = requestId;
        return;
    }
    if (!connection.begun || requestId != connection.requestId) return;
    if (type == FCGI_ABORT_REQUEST && connection.state == Connection::State::Reading) {
        drop(connection);
    } else if (type == FCGI_PARAMS && !connection.paramsDone) {
        connection.paramsDone = true;
        Request& request = connection.request;
        if (!request.paramsTooLong) {
            if (!parsePairs(connection.paramBytes, request.params)) {
                g_haldenLogger.error("run: Malformed request parameters; connection closed");
                drop(connection);
                return;
            }
            const auto length = request.params.find("CONTENT_LENGTH");
            connection.contentLength = parseContentLength(length != request.params.end() ? &length->second : nullptr);
        }
        std::string().swap(connection.paramBytes);
    } else if (type == FCGI_STDIN && connection.paramsDone) {
        connection.stdinDone = true;
    }
}

// Hands a request that has arrived whole to its handler and queues the reply.
void FastCGIServer::serveIfWhole(Connection& connection) {
    if (connection.state != Connection::State::Reading || !connection.paramsDone) return;
    Request& request = connection.request;
    const auto method = request.params.find("REQUEST_METHOD");
    const bool post = method != request.params.end() && method->second == "POST";
    const bool inputOver = connection.stdinDone || connection.inputEnded;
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
    queueReply(connection, answer(request));
}

std::string FastCGIServer::answer(const Request& request) {
    if (request.paramsTooLong) {
        g_haldenLogger.error("run: Request parameters too long: " + std::to_string(request.paramsSize) + " bytes");
        return "Request URI too long.";
    }
    const auto uri = request.params.find("REQUEST_URI");
    _handling = &request;
    std::string body;
    try {
        body = answerUri(request, uri != request.params.end() ? uri->second : "");
    } catch (const std::exception& e) {
        g_haldenLogger.error("run: Request handler failed: " + textForLog(e.what()));
        body = "Request failed.";
    } catch (...) {
        g_haldenLogger.error("run: Request handler failed");
        body = "Request failed.";
    }
    _handling = nullptr;
    return body;
}

void FastCGIServer::queueReply(Connection& connection, std::string&& body) {
    connection.state = Connection::State::Writing;
    connection.replyDeadline = Clock::now() + kClientDeadline;
    connection.reply.clear();
    connection.reply.emplace_back(kReplyHeader);
    connection.reply.push_back(std::move(body));
    connection.replySize = connection.reply[0].size() + connection.reply[1].size();
    connection.replyEnded = false;
    writeTo(connection);
    if (connection.fd >= 0) limitPendingReplies();
}

void FastCGIServer::writeTo(Connection& connection) {
    for (;;) {
        if (connection.frameAt == connection.frame.size()) {
            connection.frame.clear();
            connection.frameAt = 0;
            if (connection.replyEnded) break;
            // The next record of the reply: its standard output in pieces, then the end of the request.
            std::string piece;
            while (piece.size() < FCGI_MAX_LENGTH && connection.replyIndex < connection.reply.size()) {
                const std::string& part = connection.reply[connection.replyIndex];
                const size_t take = std::min(FCGI_MAX_LENGTH - piece.size(), part.size() - connection.replyAt);
                piece.append(part, connection.replyAt, take);
                connection.replyAt += take;
                if (connection.replyAt == part.size()) {
                    ++connection.replyIndex;
                    connection.replyAt = 0;
                }
            }
            connection.replyFramed += piece.size();
            if (!piece.empty()) {
                appendRecord(connection.frame, FCGI_STDOUT, connection.requestId, piece.data(), piece.size());
            } else {
                appendRecord(connection.frame, FCGI_STDOUT, connection.requestId, "", 0);
                appendEndRequest(connection.frame, connection.requestId, FCGI_REQUEST_COMPLETE);
                connection.replyEnded = true;
                std::vector<std::string>().swap(connection.reply);
            }
        }
        const ssize_t sent = ::send(connection.fd, connection.frame.data() + connection.frameAt,
                                    connection.frame.size() - connection.frameAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (sent <= 0) {
            drop(connection);  // the client is gone
            return;
        }
        connection.frameAt += static_cast<size_t>(sent);
    }
    if (connection.state != Connection::State::Writing) return;
    // One request per connection, even when the client asked to keep it: no idle connection holds a place.
    // The rest of a refused body is read and dropped first, so its client gets the reply, not a reset.
    if (connection.closeWhenSent || connection.stdinDone || connection.inputEnded) {
        drop(connection);
    } else {
        connection.state = Connection::State::Draining;
    }
}

size_t FastCGIServer::pendingReplyBytes() const {
    size_t total = 0;
    for (const Connection& connection : _connections) {
        if (connection.fd >= 0 && connection.holdsReply()) total += connection.replySize;
    }
    return total;
}

// A reply is held whole until it has been framed: past the limit, the connection that has taken the
// smallest part of its reply goes first.
void FastCGIServer::limitPendingReplies() {
    while (pendingReplyBytes() > kMaxPendingReplies) {
        auto least = _connections.end();
        double leastTaken = 2.0;
        for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            if (it->fd < 0 || !it->holdsReply()) continue;
            const double taken = static_cast<double>(it->replyFramed) / static_cast<double>(it->replySize);
            if (taken < leastTaken) {
                leastTaken = taken;
                least = it;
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
    ::close(connection.fd);
    connection.fd = -1;
    std::vector<std::string>().swap(connection.reply);
    std::string().swap(connection.frame);
    std::string().swap(connection.paramBytes);
    std::string().swap(connection.request.body);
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
        } else if (it->state == Connection::State::Reading && now >= it->requestDeadline) {
            close(it, "Request not received within " + deadlineText() + "; connection closed");
        } else if (it->state == Connection::State::Draining && now >= it->requestDeadline) {
            close(it, "");
        }
        it = next;
    }
}

std::string FastCGIServer::answerUri(const Request& request, const std::string& requestUri) {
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
    const auto methodParam = request.params.find("REQUEST_METHOD");
    const std::string method = methodParam != request.params.end() ? methodParam->second : "";
    std::string reply;
    for (const UriQueryListA* item = guard.items; item != nullptr; item = item->next) {
        if (item->key == nullptr || std::strcmp(item->key, "action") != 0) continue;
        reply += dispatch(request, method, item->value != nullptr ? item->value : "");
    }
    return reply;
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
