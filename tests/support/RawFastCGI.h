#pragma once

// A FastCGI client that writes the protocol's records itself, so tests can also send what no well-behaved
// web server would: odd parameters, wrong lengths, cut-off records, connections closed half-way.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace rawfcgi {

enum RecordType : uint8_t { BeginRequest = 1, EndRequest = 3, Params = 4, Stdin = 5, Stdout = 6, Stderr = 7 };

inline std::string record(RecordType type, const std::string& content, uint16_t requestId = 1) {
    std::string r;
    r += static_cast<char>(1);
    r += static_cast<char>(type);
    r += static_cast<char>(requestId >> 8);
    r += static_cast<char>(requestId & 0xff);
    r += static_cast<char>(content.size() >> 8);
    r += static_cast<char>(content.size() & 0xff);
    r += '\0';  // padding
    r += '\0';  // reserved
    return r + content;
}

// A stream of records of one type, cut into pieces of at most 65535 bytes and closed by an empty one.
inline std::string stream(RecordType type, const std::string& content) {
    std::string r;
    for (size_t at = 0; at < content.size(); at += 65535) r += record(type, content.substr(at, 65535));
    return r + record(type, "");
}

inline std::string nameValueLength(size_t n) {
    if (n < 128) return std::string(1, static_cast<char>(n));
    std::string s;
    s += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
    s += static_cast<char>((n >> 16) & 0xff);
    s += static_cast<char>((n >> 8) & 0xff);
    s += static_cast<char>(n & 0xff);
    return s;
}

inline std::string params(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string content;
    for (const auto& p : pairs) content += nameValueLength(p.first.size()) + nameValueLength(p.second.size()) + p.first + p.second;
    return content;
}

// The bytes of one whole request: begin (responder role; asking to keep the connection, if so), parameters,
// body.
inline std::string request(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& body,
                           bool keepConnection = false) {
    std::string begin = std::string("\0\1\0\0\0\0\0\0", 8);
    begin[2] = keepConnection ? 1 : 0;  // FCGI_KEEP_CONN
    return record(BeginRequest, begin) + stream(Params, params(pairs)) + stream(Stdin, body);
}

// A connected client socket the test writes to itself, or -1.
inline int connectTo(const std::string& socketPath, bool nonBlocking = false) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sends as much of the bytes as the connection takes.
inline void sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

struct Reply {
    bool connected = false;
    int connectError = 0;  // errno of a failed connect
    bool ended = false;   // an end-request record came
    std::string out;      // the standard-output records' content
};

// Sends the bytes, then (unless `hangUp`) reads until the application closes the connection.
inline Reply exchange(const std::string& socketPath, const std::string& bytes, bool hangUp = false) {
    Reply reply;
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        reply.connectError = errno;
        return reply;
    }
    reply.connected = true;
    // Only a server that never answers reaches this; a busy machine under the sanitizers can take seconds.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sendAll(fd, bytes);
    if (hangUp) {
        close(fd);
        return reply;
    }
    shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t at = 0;
    while (at + 8 <= raw.size()) {
        const uint8_t type = static_cast<uint8_t>(raw[at + 1]);
        const size_t length = (static_cast<uint8_t>(raw[at + 4]) << 8) | static_cast<uint8_t>(raw[at + 5]);
        const size_t padding = static_cast<uint8_t>(raw[at + 6]);
        if (at + 8 + length > raw.size()) break;
        if (type == Stdout) reply.out.append(raw, at + 8, length);
        if (type == EndRequest) reply.ended = true;
        at += 8 + length + padding;
    }
    return reply;
}

}  // namespace rawfcgi
