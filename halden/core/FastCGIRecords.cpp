/*
 * Reads and writes FastCGI records and their name-value pairs. RecordReader::next is fed
 * successive slices of input and keeps a partial header, the content left and the padding left
 * between calls, so one record may arrive split over any number of reads. It hands back content as
 * pointers into the caller's bytes, then End once the padding is skipped. The append functions
 * build outgoing records at the end of a string. parsePairs and appendPair decode and encode the
 * length-prefixed pairs that carry parameters and management values.
 */
#include "FastCGIRecords.h"

#include <fastcgi.h>

#include <algorithm>

namespace Velmor {
namespace fcgi {

static_assert(kHeaderLength == FCGI_HEADER_LEN && kMaxContentLength == FCGI_MAX_LENGTH, "the protocol's sizes");

namespace {

size_t byteAt(const std::string& bytes, size_t i) { return static_cast<unsigned char>(bytes[i]); }

// One length of a name-value pair: one byte below 128, else four with the top bit set.
bool readPairLength(const std::string& bytes, size_t& at, size_t& length) {
    if (at >= bytes.size()) return false;
    if ((byteAt(bytes, at) & 0x80) == 0) {
        length = byteAt(bytes, at++);
        return true;
    }
    if (bytes.size() - at < 4) return false;
    // The top bit only marks the long form and is masked off, so lengths reach 2^31-1; bytes 0x80
    // 0x00 0x01 0x00 give 256.
    length = ((byteAt(bytes, at) & 0x7f) << 24) | (byteAt(bytes, at + 1) << 16) | (byteAt(bytes, at + 2) << 8) |
             byteAt(bytes, at + 3);
    at += 4;
    return true;
}

void appendPairLength(std::string& out, size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    // Mirrors readPairLength: 200 is written as 0x80 0x00 0x00 0xC8, while 127 stays the single
    // byte 0x7F.
    out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
}

}  // namespace

RecordReader::Piece RecordReader::next(const char*& at, const char* end) {
    Piece piece;
    if (!_inRecord) {
        // A header may be split across reads: with 3 bytes held and 10 available, only the missing
        // 5 are taken.
        const size_t take = std::min(kHeaderLength - _headerHave, static_cast<size_t>(end - at));
        std::copy(at, at + take, _headerBytes + _headerHave);
        _headerHave += take;
        at += take;
        if (_headerHave < kHeaderLength) return piece;
        // Only the version byte is checked; every other header field is taken as sent.
        if (_headerBytes[0] != FCGI_VERSION_1) {
            piece.event = Event::NotARecord;
            return piece;
        }
        _header.type = _headerBytes[1];
        // Request id and content length are big-endian 16-bit fields: bytes 0x01 0x02 give 258.
        _header.requestId = (static_cast<unsigned>(_headerBytes[2]) << 8) | _headerBytes[3];
        _header.contentLength = (static_cast<size_t>(_headerBytes[4]) << 8) | _headerBytes[5];
        _header.paddingLength = _headerBytes[6];
        _contentLeft = _header.contentLength;
        _paddingLeft = _header.paddingLength;
        _inRecord = true;
    }
    if (_contentLeft > 0) {
        // Content is still owed but no bytes are left, so nothing is consumed and the piece's
        // event stays as constructed.
        if (at == end) return piece;
        piece.event = Event::Content;
        // The piece points into the caller's bytes without copying, so it is valid only while
        // those bytes are.
        piece.data = at;
        piece.size = std::min(_contentLeft, static_cast<size_t>(end - at));
        _contentLeft -= piece.size;
        at += piece.size;
        return piece;
    }
    // With no content left, padding is skipped. A record with no content and no padding therefore
    // ends on the same call that completes its header.
    const size_t skip = std::min(_paddingLeft, static_cast<size_t>(end - at));
    _paddingLeft -= skip;
    at += skip;
    if (_paddingLeft > 0) return piece;
    _inRecord = false;
    _headerHave = 0;
    piece.event = Event::End;
    return piece;
}

BeginRequest readBeginRequest(const std::string& content) {
    BeginRequest begin;
    // Role is big-endian in bytes 0 and 1; content shorter than that leaves the BeginRequest
    // defaults.
    if (content.size() >= 2) begin.role = static_cast<unsigned>(byteAt(content, 0) << 8 | byteAt(content, 1));
    if (content.size() >= 3) begin.keepConnection = (byteAt(content, 2) & FCGI_KEEP_CONN) != 0;
    return begin;
}

void appendRecordHeader(std::string& out, unsigned char type, unsigned requestId, size_t contentLength) {
    // Padding and reserved bytes are zero; only the low 16 bits of contentLength are written, so
    // callers keep it at or below kMaxContentLength.
    const char header[kHeaderLength] = {static_cast<char>(FCGI_VERSION_1),
                                        static_cast<char>(type),
                                        static_cast<char>(requestId >> 8),
                                        static_cast<char>(requestId),
                                        static_cast<char>(contentLength >> 8),
                                        static_cast<char>(contentLength),
                                        0,
                                        0};
    out.append(header, sizeof(header));
}

void appendRecord(std::string& out, unsigned char type, unsigned requestId, const char* content, size_t size) {
    appendRecordHeader(out, type, requestId, size);
    out.append(content, size);
}

void appendEndRequest(std::string& out, unsigned requestId, unsigned char protocolStatus, uint32_t appStatus) {
    // The application status goes out big-endian, followed by the protocol status and three
    // reserved zero bytes.
    const char body[8] = {static_cast<char>(appStatus >> 24),
                          static_cast<char>(appStatus >> 16),
                          static_cast<char>(appStatus >> 8),
                          static_cast<char>(appStatus),
                          static_cast<char>(protocolStatus),
                          0,
                          0,
                          0};
    appendRecord(out, FCGI_END_REQUEST, requestId, body, sizeof(body));
}

void appendUnknownType(std::string& out, unsigned char type) {
    const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    appendRecord(out, FCGI_UNKNOWN_TYPE, FCGI_NULL_REQUEST_ID, body, sizeof(body));
}

void appendGetValuesResult(std::string& out, const std::string& asked, const std::map<std::string, std::string>& known) {
    std::map<std::string, std::string> names;
    // The parse result is ignored: pairs read before a malformed one are still answered. Repeated
    // names collapse in the map, and the values sent with the names are not used.
    parsePairs(asked, names);
    std::string values;
    for (const auto& name : names) {
        const auto value = known.find(name.first);
        if (value != known.end()) appendPair(values, value->first, value->second);
    }
    // Each known name is answered once, whatever was asked: the few known values fit one record.
    appendRecord(out, FCGI_GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, values.data(), values.size());
}

bool parsePairs(const std::string& bytes, std::map<std::string, std::string>& pairs) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t nameLength = 0, valueLength = 0;
        if (!readPairLength(bytes, at, nameLength) || !readPairLength(bytes, at, valueLength)) return false;
        // Checks are written as subtractions from the bytes left, so a huge declared length cannot
        // overflow the sum.
        if (nameLength > bytes.size() - at || valueLength > bytes.size() - at - nameLength) return false;
        // emplace keeps the first value when a name repeats.
        pairs.emplace(bytes.substr(at, nameLength), bytes.substr(at + nameLength, valueLength));
        at += nameLength + valueLength;
    }
    return true;
}

void appendPair(std::string& out, const std::string& name, const std::string& value) {
    appendPairLength(out, name.size());
    appendPairLength(out, value.size());
    out += name;
    out += value;
}

}  // namespace fcgi
}  // namespace Velmor
