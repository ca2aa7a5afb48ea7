#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct pollfd;

namespace Velmor {

class FastCGIConnection;
struct FastCGIAnswer;
using KeyValueMap = std::map<std::string, std::string>;

// Opens a listening socket at the path, mode 0777; -1 with the reason when it cannot. The socket is bound
// and given its mode in a private folder and then moved to the path, so no path is ever followed to another
// file. Only a socket file that nobody answers on is replaced; anything else at the path stays. Programs
// that must not take a real path (benchmarks, fuzz targets) define their own.
int openListeningSocket(const std::string& path, int backlog, std::string& problem);

// The listening socket that claimInstance opened for the path, handed over once; -1 when there is none.
int takeClaimedSocket(const std::string& path);

// True when a socket at the path takes connections (or has its backlog full): a server listens there.
// Never waits: the connection attempt does not block.
bool serverAnswersAt(const std::string& path);

// Serves the application's FastCGI socket on a thread of its own and hands the "action" query value (and a
// POST body) to the application's handlers. The thread waits on every connection at once, so a slow or
// silent client holds up nobody; the handlers run one at a time, on that thread, one action per connection
// in turn, so a request with many actions holds up nobody either. A connection whose client asked to keep
// it is served request after request and stays open between them.
class FastCGIServer {
public:
    // Opens /usr/local/packages/<appName>/html/<appName>_fcgi.socket; throws std::runtime_error on failure,
    // also when another process serves the application.
    explicit FastCGIServer(const std::string& appName);
    virtual ~FastCGIServer();
    FastCGIServer(const FastCGIServer&) = delete;
    FastCGIServer& operator=(const FastCGIServer&) = delete;

    int start();
    // Ends serving without waiting on any client: a handler that runs is let finish, the request's later
    // actions are not run, its reply goes out as far as the connection takes it at once, and every
    // connection is closed. The socket file goes too while the path still names it. Safe to call more
    // than once.
    void stop();

    static std::string socketPath(const std::string& appName);

    // A POST announcing a longer body is refused whole; its handler is not called.
    static constexpr size_t kMaxPostBodySize = 64 * 1024;
    // A longer request URI is refused before it is parsed.
    static constexpr size_t kMaxRequestUriSize = 8 * 1024;
    // All of a request's parameters, the URI among them; more is refused without being kept.
    static constexpr size_t kMaxParamsSize = 16 * 1024;
    // Open connections. Near the cap the system's descriptors and memory still suffice; at it, idle kept
    // connections make room, the longest idle first, and otherwise new ones wait in the listen queue. A
    // request in progress is never closed to make room.
    static constexpr size_t kMaxConnections = 256;
    // Bytes held for sending, in all, the answers being built among them. A reply that is being taken is
    // never cut to get under it: once it is reached, no request is read and no connection accepted until
    // output drains. Its top kReplyReserve is kept for small replies. One reply stops growing at this size:
    // the answers of later actions are left out.
    static constexpr size_t kMaxPendingReplies = 16 << 20;
    static constexpr size_t kReplyReserve = 1 << 20;
    // A connection with more than this waiting to be sent is not read until it drains; a reply at most
    // this long may be held in the reserve.
    static constexpr size_t kMaxUnsentPerConnection = 64 * 1024;
    // How long a client has to send its whole request: from the accept on a fresh connection, from the
    // first byte of the next request on a kept one (an idle kept connection has no limit). A reply's client
    // must take at least kReplyFloor (or the rest) of it in each such span.
    static constexpr std::chrono::milliseconds kClientDeadline{3000};
    static constexpr size_t kReplyFloor = 64 * 1024;
    // How often the serving thread makes sure that the instance lock and the socket path are still its own.
    static constexpr std::chrono::milliseconds kClaimCheckInterval{1000};

    // Why a POST body is not handed to its handler.
    enum class BodyProblem { TooLarge, Incomplete };

    // A request that has arrived whole.
    struct Request {
        KeyValueMap params;
        std::string body;
        BodyProblem bodyProblem = BodyProblem::TooLarge;
        bool bodyRefused = false;
        bool paramsTooLong = false;
        size_t paramsSize = 0;
    };

protected:
    // As the public constructor, with another client deadline.
    FastCGIServer(const std::string& appName, std::chrono::milliseconds clientDeadline);

    virtual std::string processGetRequest(const std::string& action) = 0;
    virtual std::string processPostRequest(const std::string& action, const std::string& body) = 0;

    // The body of the request being handled.
    std::string getPostBody();
    // The reply to a POST whose body is refused.
    virtual std::string refusePostRequest(const std::string& action, BodyProblem problem);
    static void* threadFunction(void* server);
    int run();
    static KeyValueMap parseQueryString(const std::string& query);
    // The reply body to a whole request; handler failures are answered, not thrown.
    std::string answer(const Request& request);
    // True once stop was called, or serving ended because the application's claims went to another process.
    bool stopping() const { return _stopping; }
    // Called on the serving thread when another process holds the instance lock or serves the socket path;
    // serving ends right after. A program ends itself here, through its normal stop.
    virtual void claimLost(const std::string& why);

    int _socket = -1;
    pthread_t _thread{};

private:
    using Connection = FastCGIConnection;
    using Connections = std::list<Connection>;

    // A condition that may repeat (the cap, cut clients, accept trouble): logged when it begins and, after
    // a quiet spell, once more with how often it came.
    struct Episode {
        std::string name;  // for the closing line
        bool open = false;
        size_t times = 0;
        std::chrono::steady_clock::time_point last;
    };

    // Reply building, one action at a time.
    void beginAnswer(FastCGIAnswer& answer, const Request& request);
    void answerNextAction(FastCGIAnswer& answer, const Request& request);
    void answerFailed(FastCGIAnswer& answer, const std::string& line);
    void reportLeftOut(const FastCGIAnswer& answer);
    void finishAnswer(Connection& connection);
    std::string dispatch(const Request& request, const std::string& method, const std::string& action);

    // The loop's policy.
    void serveRound(std::vector<pollfd>& polled, std::vector<Connections::iterator>& polledConnections);
    bool takingWork() const;
    bool mayAccept(std::chrono::steady_clock::time_point now) const;
    bool hasTurnReady(Connection& connection, size_t pending) const;
    bool fits(size_t others, size_t size) const;
    void acceptConnections();
    bool makeRoom();
    void noteCapHolding();
    void takeTurn(Connection& connection);
    void cutLateConnections();
    void cutIfLate(Connection& connection);
    bool pendingConnection() const;
    void guarded(Connection& connection, void (FastCGIServer::*step)(Connection&));
    void readFrom(Connection& connection);
    void advance(Connection& connection);
    void forgetClosedConnections();
    size_t pendingBytes() const;
    std::string deadlineText() const;
    void reportEpisode(Episode& episode, const std::string& firstLine);
    void endQuietEpisodes(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point nextEpisodeEnd() const;
    static void logError(const char* line) noexcept;
    // Re-takes a lock file and re-makes a socket file removed since; ends serving (claimLost) when another
    // instance holds the lock or answers on the path. Checks at most once per kClaimCheckInterval; a
    // replaced listening socket's queue is served on every call until it is empty.
    void keepClaims();
    void serveRetiringListener();
    void rememberSocketFile();

    std::string _appName;
    std::string _path;
    const std::chrono::milliseconds _clientDeadline;
    int _backlog = 0;
    dev_t _socketDevice = 0;  // the socket file this server bound, 0 when unknown
    ino_t _socketInode = 0;
    int _retiring = -1;  // the listening socket replaced by a new one, until its queue is served
    int _wake = -1;  // eventfd that wakes the serving thread for stop
    std::mutex _stopMutex;
    bool _started = false;
    bool _stopped = false;
    std::atomic<bool> _stopping{false};

    // Serving thread only.
    Connections _connections;
    std::vector<char> _readBuffer;
    const Request* _handling = nullptr;
    std::chrono::steady_clock::time_point _acceptPausedUntil;
    Episode _acceptTrouble{"Failed to accept a connection", false, 0, {}};
    Episode _pollTrouble{"poll failed", false, 0, {}};
    Episode _memoryTrouble{"Out of memory in the serving loop", false, 0, {}};
    Episode _capWait;
    bool _capHolding = false;  // newcomers wait in the listen queue for a place
    Episode _capIdleClosed;
    Episode _requestCut;
    Episode _replyCut;
    std::chrono::steady_clock::time_point _nextClaimCheck;
    bool _lockTrouble = false;
    bool _socketTrouble = false;
};

}  // namespace Velmor
