/*
 * Tests the FastCGI record helpers. It covers RecordReader's incremental parsing of a byte stream
 * and the encoding and parsing of name-value pairs. It also covers the records the server writes
 * (end request, unknown type, plain records, get-values results) and readBeginRequest.
 * readInPieces feeds one stream to a single reader in slices and turns its events into strings, so
 * one expected list is checked against every slicing. bytes spells out raw header bytes so each
 * field stays visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FastCGIRecords.h"

namespace {

using namespace Velmor::fcgi;
using Pairs = std::map<std::string, std::string>;

// Each int is narrowed to one char, so values from 0 to 255, such as 0x80 or 0xff, become single
// raw bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// What the reader makes of a stream handed over in pieces of the given size: one line per event.
std::vector<std::string> readInPieces(const std::string& stream, size_t pieceSize) {
    RecordReader reader;
    std::vector<std::string> events;
    std::string content;
    // Each slice goes out of scope after the inner loop, so whatever the reader needs across
    // slices, such as a header split over them, it has to keep itself.
    for (size_t from = 0; from < stream.size(); from += pieceSize) {
        const std::string piece = stream.substr(from, pieceSize);
        const char* at = piece.data();
        const char* const end = at + piece.size();
        for (;;) {
            // The inner loop drains the current slice and stops only when the reader reports
            // NeedMore.
            const RecordReader::Piece p = reader.next(at, end);
            if (p.event == RecordReader::Event::NeedMore) break;
            if (p.event == RecordReader::Event::NotARecord) {
                events.push_back("not a record");
                // Returns at once: nothing after bytes that are not a record is read, and no
                // unfinished marker is added.
                return events;
            }
            // One record's content may arrive in several pieces; they are joined until its End
            // event.
            if (p.event == RecordReader::Event::Content) content.append(p.data, p.size);
            if (p.event == RecordReader::Event::End) {
                const RecordHeader& h = reader.header();
                // Formats type/requestId:content. For example, header bytes 1,5,0,1 with content
                // abc give 5/1:abc.
                events.push_back(std::to_string(h.type) + "/" + std::to_string(h.requestId) + ":" + content);
                content.clear();
            }
        }
    }
    // Added when the stream stops inside a record, for example after half a header.
    if (!reader.atRecordBoundary()) events.push_back("unfinished");
    return events;
}

TEST(FastCGIRecords, ReaderFindsTheSameRecordsHoweverTheBytesAreCut) {
    // Content with padding, an empty record, a record of request id 0x0102, then half a header.
    const std::string stream = bytes({1, 5, 0, 1, 0, 3, 2, 0}) + "abc" + bytes({9, 9}) + bytes({1, 4, 0, 1, 0, 0, 0, 0}) +
                               bytes({1, 9, 1, 2, 0, 1, 0, 0}) + "z" + bytes({1, 6, 0});
    // Header bytes are version, type, request id high and low, content length high and low,
    // padding length and one reserved byte. So 1,9,1,2 gives type 9 and id 258, and length 3 with
    // padding 2 means abc is followed by two padding bytes that the reader skips.
    const std::vector<std::string> expected = {"5/1:abc", "4/1:", "9/258:z", "unfinished"};
    // Slicings include the whole stream, single bytes, and 7, 8 and 9, which cut just before, at
    // and just after the first 8-byte header.
    for (size_t pieceSize : {stream.size(), size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{9}}) {
        EXPECT_EQ(readInPieces(stream, pieceSize), expected) << "pieces of " << pieceSize;
    }
    // A lone empty record cut into pieces of 3 ends on a boundary, so no unfinished marker
    // follows.
    EXPECT_EQ(readInPieces(bytes({1, 4, 0, 1, 0, 0, 0, 0}), 3), (std::vector<std::string>{"4/1:"}));
}

TEST(FastCGIRecords, BytesThatAreNotARecordStopTheReaderAfterTheRecordsBefore) {
    const std::string record = bytes({1, 5, 0, 1, 0, 0, 0, 0});
    // An HTTP request line after a valid record yields the record's event first, then not a
    // record.
    EXPECT_EQ(readInPieces(record + "GET / HTTP/1.1\r\n", 64), (std::vector<std::string>{"5/1:", "not a record"}));
    // A header whose version byte is 0 is refused even when fed one byte at a time.
    EXPECT_EQ(readInPieces(bytes({0, 1, 0, 1, 0, 8, 0, 0}), 1), (std::vector<std::string>{"not a record"}));
}

TEST(FastCGIRecords, NameValuePairsWithShortAndLongLengths) {
    const std::string longValue(300, 'v');
    std::string encoded;
    appendPair(encoded, "A", "1");
    appendPair(encoded, "LONG", longValue);
    appendPair(encoded, "A", "2");
    appendPair(encoded, "EMPTY", "");
    // Lengths below 128 take one byte each: name length 1, value length 1, then the name and the
    // value.
    EXPECT_EQ(encoded.substr(0, 4), bytes({1, 1, 'A', '1'}));
    // 300 is 0x12C, so the value length is written big-endian as 0x80,0,1,44. The name length 4
    // still takes a single byte.
    EXPECT_EQ(encoded.substr(4, 5), bytes({4, 0x80, 0, 1, 44})) << "300 takes four bytes with the top bit set";
    Pairs pairs;
    EXPECT_TRUE(parsePairs(encoded, pairs));
    EXPECT_EQ(pairs, (Pairs{{"A", "1"}, {"LONG", longValue}, {"EMPTY", ""}})) << "the first of two equal names is kept";

    struct Case {
        const char* name;
        std::string bytes;
    } broken[] = {
        {"value cut off", bytes({1, 5, 'A', '1', '2'})},
        {"long length cut off", bytes({1, 0x80, 0})},
        {"length past the end", bytes({0x80, 0, 0, 9, 0, 'x'})},
        {"a length beyond any size", bytes({0xff, 0xff, 0xff, 0xff, 0})},
    };
    // Each broken tail follows a valid pair. Parsing fails, but K=v, read before the break, stays
    // in the output.
    for (const Case& c : broken) {
        Pairs kept;
        EXPECT_FALSE(parsePairs(bytes({1, 1, 'K', 'v'}) + c.bytes, kept)) << c.name;
        EXPECT_EQ(kept, (Pairs{{"K", "v"}})) << c.name;
    }
}

TEST(FastCGIRecords, RecordsTheServerWritesItself) {
    std::string out;
    // The 3 lands in the first four content bytes, big-endian, after a header of type 3 and
    // request id 0x0102 with content length 8.
    appendEndRequest(out, 0x0102, 3);
    EXPECT_EQ(out, bytes({1, 3, 1, 2, 0, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
    out.clear();
    // Type 11 goes out with request id 0 and eight content bytes, the first being the type asked
    // about, 42.
    appendUnknownType(out, 42);
    EXPECT_EQ(out, bytes({1, 11, 0, 0, 0, 8, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}));
    out.clear();
    // Two content bytes give length bytes 0,2 and no padding.
    appendRecord(out, 6, 1, "hi", 2);
    EXPECT_EQ(out, bytes({1, 6, 0, 1, 0, 2, 0, 0, 'h', 'i'}));

    // Only known names are answered, each with its value; what was asked is read as pairs with empty values.
    std::string asked;
    appendPair(asked, "FCGI_MPXS_CONNS", "");
    appendPair(asked, "UNKNOWN", "");
    out.clear();
    // FCGI_MAX_CONNS is in the table but was not asked for, and UNKNOWN was asked for but is not
    // in the table, so only FCGI_MPXS_CONNS appears. The result is a type 10 record with request
    // id 0.
    appendGetValuesResult(out, asked, {{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_CONNS", "64"}});
    std::string values;
    appendPair(values, "FCGI_MPXS_CONNS", "0");
    EXPECT_EQ(out, bytes({1, 10, 0, 0, 0, static_cast<int>(values.size()), 0, 0}) + values);

    struct Case {
        std::string content;
        unsigned role;
        bool keep;
    } begins[] = {
        {bytes({0, 1, 0, 0, 0, 0, 0, 0}), 1, false},
        {bytes({0, 1, 1, 0, 0, 0, 0, 0}), 1, true},
        {bytes({1, 2, 0xff, 0, 0, 0, 0, 0}), 0x102, true},
        {bytes({0}), 0, false},
    };
    // Content is role high byte, role low byte, then flags. Any set flag bit, including 0xff,
    // keeps the connection. A one-byte content yields role 0 and no keep.
    for (const Case& c : begins) {
        const BeginRequest begin = readBeginRequest(c.content);
        EXPECT_EQ(begin.role, c.role);
        EXPECT_EQ(begin.keepConnection, c.keep);
    }
}

}  // namespace
