#pragma once

#include <fcgiapp.h>
#include <pthread.h>

#include <atomic>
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
    // Ends serving: the one request in flight is answered, the thread is joined and the socket closed.
    // Safe to call more than once.
    void stop();

    static std::string socketPath(const std::string& appName);

    // The largest request body handed to a handler; the rest of a longer body is dropped.
    static constexpr size_t kMaxPostBodySize = 64 * 1024;

protected:
    virtual std::string processGetRequest(const std::string& action) = 0;
    virtual std::string processPostRequest(const std::string& action, const std::string& body) = 0;

    std::string getPostBody();
    static void* threadFunction(void* server);
    int run();
    static KeyValueMap parseQueryString(const std::string& query);
    // The reply body to the current request, for its URI; method and body come from the request.
    std::string answer(const std::string& requestUri);

    FCGX_Request _request;
    int _socket = -1;
    pthread_t _thread{};

private:
    std::string dispatch(const std::string& method, const std::string& action);

    std::mutex _stopMutex;
    bool _started = false;
    bool _stopped = false;
    std::atomic<bool> _stopping{false};
};

}  // namespace Velmor
