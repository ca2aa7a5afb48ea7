#pragma once

#include <fcgiapp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace Velmor {

using KeyValueMap = std::map<std::string, std::string>;

// Serves the application's FastCGI socket on a thread of its own, one request at a time, and hands the
// "action" query value (and a POST body) to the application's handlers.
class FastCGIServer {
public:
    // Opens /usr/local/packages/<appName>/html/<appName>_fcgi.socket; throws std::runtime_error on failure.
    explicit FastCGIServer(const std::string& appName);
    virtual ~FastCGIServer();
    FastCGIServer(const FastCGIServer&) = delete;
    FastCGIServer& operator=(const FastCGIServer&) = delete;

    int start();
    // Ends serving without waiting on any client: a connection being read or written is cut, a handler
    // that runs is let finish and its reply goes out only as far as the connection takes it at once.
    // The threads are joined and the socket closed. Safe to call more than once.
    void stop();

    static std::string socketPath(const std::string& appName);

    // A POST announcing a longer body is refused whole; its handler is not called.
    static constexpr size_t kMaxPostBodySize = 64 * 1024;
    // A longer request URI is refused before it is parsed.
    static constexpr size_t kMaxRequestUriSize = 8 * 1024;
    // How long a client has to send its whole request, and again to take its whole reply; a connection
    // that misses it is cut, so one slow or silent client holds the others up no longer than this.
    static constexpr std::chrono::milliseconds kClientDeadline{3000};

protected:
    virtual std::string processGetRequest(const std::string& action) = 0;
    virtual std::string processPostRequest(const std::string& action, const std::string& body) = 0;

    std::string getPostBody();
    // The reply to a POST whose body is over kMaxPostBodySize.
    virtual std::string refusePostRequest(const std::string& action);
    static void* threadFunction(void* server);
    int run();
    static KeyValueMap parseQueryString(const std::string& query);
    // The reply body to the current request, for its URI; method and body come from the request.
    std::string answer(const std::string& requestUri);

    FCGX_Request _request;
    int _socket = -1;
    pthread_t _thread{};

private:
    // What the serving thread does with the connection in hand; reading and writing run against a deadline.
    enum class Phase { Idle, Reading, Handling, Writing };

    std::string dispatch(const std::string& method, const std::string& action);
    std::string readPostBody(bool& tooLarge);
    void serveConnection(int fd);
    // True when the connection has been cut.
    bool enterPhase(Phase phase, std::chrono::steady_clock::time_point deadline = {});
    void cutConnectionLocked();
    static void* watchdogFunction(void* server);
    void watch();

    std::mutex _stopMutex;
    bool _started = false;
    bool _stopped = false;
    std::atomic<bool> _stopping{false};
    pthread_t _watchdog{};

    // The connection in hand, shared with the watchdog and with stop.
    std::mutex _connectionMutex;
    std::condition_variable _connectionChanged;
    int _connection = -1;
    Phase _phase = Phase::Idle;
    std::chrono::steady_clock::time_point _deadline;
    bool _cut = false;
    Phase _cutPhase = Phase::Idle;
    // Serving thread only: when the request in hand must have arrived whole.
    std::chrono::steady_clock::time_point _requestDeadline;
};

}  // namespace Velmor
