#pragma once

// The FastCGI protocol's framing on bytes alone: records cut from a byte stream as it arrives, the
// name-value pairs, and the records the server writes itself. Nothing here knows about sockets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Velmor {
namespace fcgi {

constexpr size_t kHeaderLength = 8;
constexpr size_t kMaxContentLength = 0xffff;

struct RecordHeader {
    unsigned char type = 0;
    unsigned requestId = 0;
    size_t contentLength = 0;
    size_t paddingLength = 0;
};

// Cuts records out of a byte stream as its bytes come, holding nothing but one header: content is handed
// on in the pieces in which it arrives.
class RecordReader {
public:
    enum class Event {
        NeedMore,    // every byte given was taken; the record goes on in later bytes
        Content,     // a piece of the current record's content
        End,         // the current record (header()) is over, padding included
        NotARecord,  // the bytes are not a FastCGI record; nothing after them can be read
    };
    struct Piece {
        Event event = Event::NeedMore;
        const char* data = nullptr;
        size_t size = 0;
    };

    // Takes bytes from `at` on, up to `end`, and moves `at` past what it took. Call it again until it needs
    // more: a record's end is told on the call after its last byte, even when no bytes are left.
    Piece next(const char*& at, const char* end);
    // The record being read, once its header is whole.
    const RecordHeader& header() const { return _header; }
    // Between two records: no byte of a record has been taken that its end has not followed.
    bool atRecordBoundary() const { return !_inRecord && _headerHave == 0; }

private:
    unsigned char _headerBytes[kHeaderLength] = {};
    size_t _headerHave = 0;
    bool _inRecord = false;
    RecordHeader _header;
    size_t _contentLeft = 0;
    size_t _paddingLeft = 0;
};

// What a BEGIN_REQUEST record asks for.
struct BeginRequest {
    unsigned role = 0;  // 0 when the record is too short to say
    bool keepConnection = false;
};
BeginRequest readBeginRequest(const std::string& content);

// A record's header; the content (at most kMaxContentLength bytes) is for the caller to append.
void appendRecordHeader(std::string& out, unsigned char type, unsigned requestId, size_t contentLength);
void appendRecord(std::string& out, unsigned char type, unsigned requestId, const char* content, size_t size);
void appendEndRequest(std::string& out, unsigned requestId, unsigned char protocolStatus, uint32_t appStatus = 0);
void appendUnknownType(std::string& out, unsigned char type);
// The answer to a GET_VALUES record: the asked names that are known, with their values.
void appendGetValuesResult(std::string& out, const std::string& asked, const std::map<std::string, std::string>& known);

// The protocol's name-value pairs; false when they are cut off or malformed (the pairs before stay). The
// first of two equal names is kept.
bool parsePairs(const std::string& bytes, std::map<std::string, std::string>& pairs);
void appendPair(std::string& out, const std::string& name, const std::string& value);

}  // namespace fcgi
}  // namespace Velmor
