#include "FastCGIConnection.h"

#include <fastcgi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Logger.h"

namespace Velmor {

namespace {

// Content of a record the server reads whole (begin request, management records); more is dropped.
constexpr size_t kMaxSmallRecord = 1024;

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

}  // namespace

FastCGIConnection::FastCGIConnection(int socket, std::chrono::milliseconds clientDeadline)
    : _fd(socket), _clientDeadline(clientDeadline) {
    _lastActive = Clock::now();
    _requestDeadline = _lastActive + _clientDeadline;
}

bool FastCGIConnection::wantsInput(bool paused) const {
    if (_fd < 0 || _inputEnded || !_inbox.empty()) return false;
    if (_state == State::Draining) return true;  // a body is read to its end whatever else waits
    return _state == State::Reading && !paused && unsent() <= FastCGIServer::kMaxUnsentPerConnection;
}

bool FastCGIConnection::idle() const {
    return _fd >= 0 && _state == State::Reading && _served && !_begun && !_inputEnded && _reader.atRecordBoundary() &&
           _inbox.empty() && !hasOutput();
}

bool FastCGIConnection::receive(std::vector<char>& buffer) {
    const bool wasIdle = idle();
    const ssize_t got = ::recv(_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (got < 0) {
        close();  // the client is gone
        return false;
    }
    _lastActive = Clock::now();
    if (got == 0) {
        _inputEnded = true;
    } else {
        // On a kept connection the next request's time runs from its first byte.
        if (wasIdle) _requestDeadline = _lastActive + _clientDeadline;
        const size_t size = static_cast<size_t>(got);
        if (!_inbox.empty()) {
            _inbox.append(buffer.data(), size);
        } else {
            const size_t used = parse(buffer.data(), size);
            if (_fd >= 0 && used < size) _inbox.assign(buffer.data() + used, size - used);
        }
    }
    advance();
    return true;
}

void FastCGIConnection::advance() {
    for (;;) {
        if (_fd < 0 || !flush()) return;
        if (_state == State::Writing) {
            if (hasOutput()) return;
            finishRequest();
            continue;
        }
        if (_state == State::Answering || unsent() > FastCGIServer::kMaxUnsentPerConnection) return;
        if (!_inbox.empty()) {
            const size_t used = parse(_inbox.data(), _inbox.size());
            if (_fd < 0) return;
            if (used == _inbox.size()) {
                std::string().swap(_inbox);
            } else {
                _inbox.erase(0, used);
            }
            continue;
        }
        if (_inputEnded) {
            // A POST still waiting for its body is answered; anything else has nothing to answer.
            if (_state == State::Reading && _paramsDone) {
                markWholeIfReady();
                if (_state == State::Answering) return;
            }
            close();
        }
        return;
    }
}

// Parses records until the bytes are used up, a request is whole, or the connection has too much to send;
// returns how many bytes it used.
size_t FastCGIConnection::parse(const char* data, size_t size) {
    const char* at = data;
    const char* const end = data + size;
    // A record ends after its last byte: the reader says so on the call after it, even with no bytes left.
    while (_fd >= 0 && (_state == State::Reading || _state == State::Draining) &&
           unsent() <= FastCGIServer::kMaxUnsentPerConnection) {
        const fcgi::RecordReader::Piece piece = _reader.next(at, end);
        if (piece.event == fcgi::RecordReader::Event::NeedMore) break;
        const fcgi::RecordHeader& header = _reader.header();
        const bool streamed = header.type == FCGI_PARAMS || header.type == FCGI_STDIN;
        switch (piece.event) {
            case fcgi::RecordReader::Event::NeedMore:
                break;
            case fcgi::RecordReader::Event::NotARecord:
                g_haldenLogger.error("run: Not a FastCGI record; connection closed");
                close();
                break;
            case fcgi::RecordReader::Event::Content:
                if (!streamed) {
                    const size_t room = kMaxSmallRecord - _smallContent.size();
                    _smallContent.append(piece.data, std::min(piece.size, room));
                } else if (_state == State::Reading && _begun && header.requestId == _requestId) {
                    takeRequestBytes(header.type, piece.data, piece.size);
                }
                break;
            case fcgi::RecordReader::Event::End:
                if (!streamed || header.contentLength == 0) handleRecord(_smallContent);
                _smallContent.clear();
                break;
        }
        if (_fd >= 0) markWholeIfReady();
    }
    return static_cast<size_t>(at - data);
}

void FastCGIConnection::takeRequestBytes(unsigned char type, const char* bytes, size_t size) {
    if (type == FCGI_PARAMS && !_paramsDone) {
        _request.paramsSize += size;
        if (_request.paramsSize > FastCGIServer::kMaxParamsSize) {
            // Counted, not kept: a request's parameters never hold more than the limit in memory.
            _request.paramsTooLong = true;
            std::string().swap(_paramBytes);
        } else {
            _paramBytes.append(bytes, size);
        }
    } else if (type == FCGI_STDIN && _paramsDone && !_inputDone) {
        const size_t wanted = _contentLength <= FastCGIServer::kMaxPostBodySize ? _contentLength : 0;
        if (_request.body.size() < wanted) _request.body.append(bytes, std::min(size, wanted - _request.body.size()));
    }
}

void FastCGIConnection::handleRecord(const std::string& content) {
    const fcgi::RecordHeader& header = _reader.header();
    if (header.requestId == FCGI_NULL_REQUEST_ID) {
        // Management records: what the server can do, or that it does not know the type.
        if (header.type == FCGI_GET_VALUES) {
            const KeyValueMap known = {{FCGI_MAX_CONNS, std::to_string(FastCGIServer::kMaxConnections)},
                                       {FCGI_MAX_REQS, std::to_string(FastCGIServer::kMaxConnections)},
                                       {FCGI_MPXS_CONNS, "0"}};
            fcgi::appendGetValuesResult(_out, content, known);
        } else {
            fcgi::appendUnknownType(_out, header.type);
        }
        return;
    }
    if (header.type == FCGI_BEGIN_REQUEST) {
        // On a kept connection the next request may begin before the answered one's input has ended.
        if (_state == State::Draining) nextRequest();
        if (_begun) {
            if (header.requestId != _requestId) fcgi::appendEndRequest(_out, header.requestId, FCGI_CANT_MPX_CONN);
            return;
        }
        const fcgi::BeginRequest begin = fcgi::readBeginRequest(content);
        _keep = begin.keepConnection;
        if (begin.role != FCGI_RESPONDER) {
            fcgi::appendEndRequest(_out, header.requestId, FCGI_UNKNOWN_ROLE);
            startWriting();
            return;
        }
        _begun = true;
        _requestId = header.requestId;
        return;
    }
    if (!_begun || header.requestId != _requestId) return;
    if (header.type == FCGI_ABORT_REQUEST) {
        _inputDone = true;
        if (_state == State::Reading) {
            fcgi::appendEndRequest(_out, _requestId, FCGI_REQUEST_COMPLETE);
            startWriting();
            return;
        }
    } else if (header.type == FCGI_PARAMS && !_paramsDone) {
        _paramsDone = true;
        if (!_request.paramsTooLong) {
            if (!fcgi::parsePairs(_paramBytes, _request.params)) {
                g_haldenLogger.error("run: Malformed request parameters; connection closed");
                close();
                return;
            }
            const auto length = _request.params.find("CONTENT_LENGTH");
            _contentLength = parseContentLength(length != _request.params.end() ? &length->second : nullptr);
        }
        std::string().swap(_paramBytes);
    } else if (header.type == FCGI_STDIN && _paramsDone) {
        _inputDone = true;
    }
    if (_state == State::Draining && _inputDone) inputOfAnsweredRequestEnded();
}

// A request is whole once its parameters are; a POST also needs its body, unless the body is refused.
void FastCGIConnection::markWholeIfReady() {
    if (_state != State::Reading || !_paramsDone) return;
    const auto method = _request.params.find("REQUEST_METHOD");
    const bool post = method != _request.params.end() && method->second == "POST";
    const bool inputOver = _inputDone || _inputEnded;
    if (!_request.paramsTooLong && post) {
        if (_contentLength > FastCGIServer::kMaxPostBodySize) {
            _request.bodyRefused = true;
            _request.bodyProblem = FastCGIServer::BodyProblem::TooLarge;
        } else if (_request.body.size() < _contentLength) {
            if (!inputOver) return;
            _request.bodyRefused = true;
            _request.bodyProblem = FastCGIServer::BodyProblem::Incomplete;
        }
    }
    _state = State::Answering;
    _answer = FastCGIAnswer();
}

void FastCGIConnection::startReply(std::vector<std::string>&& parts, size_t size) {
    _reply = std::move(parts);
    _replyIndex = 0;
    _replyAt = 0;
    _replySize = size;
    _replyFramed = 0;
    _replyHeld = size;
    _replyOpen = true;
    _request = Request();
    _answer = FastCGIAnswer();
    startWriting();
    // What the client takes at once does not count for its window: the socket takes it without the client.
    advance();
    _takenInWindow = 0;
}

void FastCGIConnection::startWriting() {
    _state = State::Writing;
    startReplyWindow();
}

void FastCGIConnection::startReplyWindow() {
    _replyDeadline = Clock::now() + _clientDeadline;
    _takenInWindow = 0;
}

// Sends what the connection takes; the reply is framed one record at a time as the last one has gone.
// False when the connection was closed.
bool FastCGIConnection::flush() {
    for (;;) {
        if (_outAt == _out.size()) {
            std::string().swap(_out);
            _outAt = 0;
            if (!_replyOpen) return true;
            const size_t take = std::min(fcgi::kMaxContentLength, _replySize - _replyFramed);
            if (take > 0) {
                _out.reserve(fcgi::kHeaderLength + take);
                fcgi::appendRecordHeader(_out, FCGI_STDOUT, _requestId, take);
                for (size_t left = take; left > 0;) {
                    std::string& part = _reply[_replyIndex];
                    const size_t piece = std::min(left, part.size() - _replyAt);
                    _out.append(part, _replyAt, piece);
                    _replyAt += piece;
                    left -= piece;
                    if (_replyAt == part.size()) {
                        _replyHeld -= part.size();
                        std::string().swap(part);  // framed: let go of it now
                        ++_replyIndex;
                        _replyAt = 0;
                    }
                }
                _replyFramed += take;
            } else {
                fcgi::appendRecord(_out, FCGI_STDOUT, _requestId, "", 0);
                fcgi::appendEndRequest(_out, _requestId, FCGI_REQUEST_COMPLETE);
                _replyOpen = false;
                std::vector<std::string>().swap(_reply);
                _replySize = 0;
                _replyFramed = 0;
                _replyHeld = 0;
            }
        }
        const ssize_t sent = ::send(_fd, _out.data() + _outAt, _out.size() - _outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (sent <= 0) {
            close();  // the client is gone
            return false;
        }
        _outAt += static_cast<size_t>(sent);
        _takenInWindow += static_cast<size_t>(sent);
        _lastActive = Clock::now();
    }
}

// The reply is out. The rest of the request's input is still read, so that its client never meets a
// closed connection while it sends; then the connection ends, or waits for the next request when kept.
void FastCGIConnection::finishRequest() {
    _served = true;
    if (_inputEnded) {
        close();
    } else if (_inputDone || !_begun) {
        inputOfAnsweredRequestEnded();
    } else {
        // The reply is whole: a front web server that keeps no connection waits for the end of ours before
        // it answers its client, and sends no more of the body once it has answered. Our side ends here;
        // the rest of the body is still read, so the client never meets a reset.
        if (!_keep) ::shutdown(_fd, SHUT_WR);
        _state = State::Draining;
    }
}

void FastCGIConnection::inputOfAnsweredRequestEnded() {
    if (_keep) {
        nextRequest();
    } else {
        close();
    }
}

void FastCGIConnection::nextRequest() {
    _state = State::Reading;
    _begun = false;
    _requestId = 0;
    _keep = false;
    _paramsDone = false;
    _inputDone = false;
    std::string().swap(_paramBytes);
    _request = Request();
    _answer = FastCGIAnswer();
    _contentLength = 0;
    // Bytes of the next request that came meanwhile: its time runs from now, since the server was busy.
    _requestDeadline = Clock::now() + _clientDeadline;
}

void FastCGIConnection::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    release();
}

void FastCGIConnection::release() {
    _replyOpen = false;
    _replySize = 0;
    _replyFramed = 0;
    _replyHeld = 0;
    _outAt = 0;
    std::vector<std::string>().swap(_reply);
    std::string().swap(_out);
    std::string().swap(_inbox);
    std::string().swap(_smallContent);
    std::string().swap(_paramBytes);
    _request = Request();
    _answer = FastCGIAnswer();
}

}  // namespace Velmor
