#pragma once

// Sends one request to a FastCGI socket with Debian's cgi-fcgi client and returns what the application
// wrote: the header block and the body, byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// Everything a pipe or socket gives until its end of file; the descriptor is closed.
inline std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

struct FastCGICall {
    std::string method = "GET";
    std::string uri;          // REQUEST_URI; left out of the environment when empty
    std::string body;         // written to the client's input
    std::string contentLength = "auto";  // "auto": the body's size; "": left out; else as given
};

inline std::string callFastCGI(const std::string& socketPath, const FastCGICall& call) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "REQUEST_METHOD=" + call.method,
                                    "SERVER_PROTOCOL=HTTP/1.1", "GATEWAY_INTERFACE=CGI/1.1"};
    if (!call.uri.empty()) env.push_back("REQUEST_URI=" + call.uri);
    if (call.contentLength == "auto") {
        env.push_back("CONTENT_LENGTH=" + std::to_string(call.body.size()));
    } else if (!call.contentLength.empty()) {
        env.push_back("CONTENT_LENGTH=" + call.contentLength);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    signal(SIGPIPE, SIG_IGN);  // the client may exit before it has read all of the body
    int in[2], out[2];
    // Close-on-exec: a client started by another thread at the same moment must not inherit these ends,
    // or neither client would see its end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        const char* argv[] = {"cgi-fcgi", "-bind", "-connect", socketPath.c_str(), nullptr};
        execve("/usr/bin/cgi-fcgi", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    size_t sent = 0;
    while (sent < call.body.size()) {
        const ssize_t n = write(in[1], call.body.data() + sent, call.body.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(in[1]);
    const std::string reply = readToEnd(out[0]);
    waitpid(pid, nullptr, 0);
    return reply;
}

inline const std::string& fastCGIHeader() {
    static const std::string header = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    return header;
}
