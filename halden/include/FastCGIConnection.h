#pragma once

// One client connection of the FastCGI server: the records it sends, the request they make, the answer
// being built and the reply going back. What happens when (budget, cap, deadlines, turns) is the server's
// policy; a connection only moves itself on as far as it can without waiting.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "FastCGI.h"
#include "FastCGIRecords.h"

namespace Velmor {

// The answer being built, one action at a time.
struct FastCGIAnswer {
    bool begun = false;
    bool done = false;
    std::string method;
    std::vector<std::string> actions;
    size_t next = 0;
    size_t answered = 0;
    bool full = false;  // an answer did not fit in the reply's own limit: the rest are left out
    std::vector<std::string> parts;
    size_t size = 0;
    // A GET's reply that found no room is let go of; the request is answered again once this fits.
    bool waitingForRoom = false;
    size_t roomNeeded = 0;
};

class FastCGIConnection {
public:
    using Clock = std::chrono::steady_clock;
    using Request = FastCGIServer::Request;

    enum class State {
        Reading,    // a request is arriving; on a kept connection also the time between requests
        Answering,  // the request is whole: its actions run, or its reply waits for room to be held
        Writing,    // its reply (or an end-request record of the server's own) goes out; input waits
        Draining,   // reply sent: the rest of the request's input is read and dropped
    };

    FastCGIConnection(int socket, std::chrono::milliseconds clientDeadline);
    ~FastCGIConnection() { close(); }
    FastCGIConnection(const FastCGIConnection&) = delete;
    FastCGIConnection& operator=(const FastCGIConnection&) = delete;

    bool isOpen() const { return _fd >= 0; }
    int fd() const { return _fd; }
    State state() const { return _state; }
    const Request& request() const { return _request; }
    FastCGIAnswer& answer() { return _answer; }

    // Reads once what has arrived (at most the buffer's size) and moves on. Returns false when nothing came.
    bool receive(std::vector<char>& buffer);
    // Sends what the socket takes, finishes a request whose reply is out, and parses what was read and kept.
    void advance();
    // Holds the reply and starts sending it; the answer is over.
    void startReply(std::vector<std::string>&& parts, size_t size);
    // Closes the socket and lets go of everything at once.
    void close();
    // Lets go of everything it holds; the socket stays until close.
    void release();

    // Bytes still to send.
    size_t unsent() const { return _out.size() - _outAt + _replySize - _replyFramed; }
    // Memory that output holds: the answer being built, and a reply's parts until the last of each is framed.
    size_t held() const { return _out.size() + _replyHeld + _answer.size; }
    bool hasOutput() const { return _outAt < _out.size() || _replyOpen; }
    bool inputEnded() const { return _inputEnded; }
    // Reading is wanted by the connection itself; `paused` says the server takes no new work just now.
    bool wantsInput(bool paused) const;
    // Kept, its last request answered and nothing pending in or out: it may wait for ever, or make room.
    bool idle() const;
    // When the client's time for its request, or for the current window of its reply, runs out.
    Clock::time_point deadline() const { return _state == State::Writing ? _replyDeadline : _requestDeadline; }
    bool hasDeadline() const { return _state != State::Answering && !idle(); }
    // The reply's client took at least the floor since its window began (or since the reply began).
    size_t takenInWindow() const { return _takenInWindow; }
    void startReplyWindow();
    Clock::time_point lastActive() const { return _lastActive; }

private:
    size_t parse(const char* data, size_t size);
    void handleRecord(const std::string& content);
    void takeRequestBytes(unsigned char type, const char* bytes, size_t size);
    void markWholeIfReady();
    bool flush();
    void startWriting();
    void finishRequest();
    void nextRequest();
    void inputOfAnsweredRequestEnded();

    int _fd;
    const std::chrono::milliseconds _clientDeadline;
    State _state = State::Reading;
    Clock::time_point _requestDeadline;
    Clock::time_point _replyDeadline;
    Clock::time_point _lastActive;
    size_t _takenInWindow = 0;
    bool _inputEnded = false;  // the client sends nothing more
    bool _served = false;      // a request was answered, so waiting for the next one is no fault

    fcgi::RecordReader _reader;
    std::string _smallContent;  // of the record being read, when it is one that is read whole
    std::string _inbox;         // read but not yet parsed: parsing waits while a reply or much else goes out

    // The request.
    bool _begun = false;
    unsigned _requestId = 0;
    bool _keep = false;
    bool _paramsDone = false;
    bool _inputDone = false;  // its empty STDIN record or its abort came
    std::string _paramBytes;
    Request _request;
    size_t _contentLength = 0;
    FastCGIAnswer _answer;

    // Whole records to send, and the reply's parts still to be framed into them, one record at a time.
    std::string _out;
    size_t _outAt = 0;
    std::vector<std::string> _reply;
    size_t _replyIndex = 0;
    size_t _replyAt = 0;
    size_t _replySize = 0;
    size_t _replyFramed = 0;
    size_t _replyHeld = 0;
    bool _replyOpen = false;  // records of the reply are still to be framed: output, then the end record
};

}  // namespace Velmor
