// Stands in for the system logger while one command runs: receives the datagrams that syslog() sends to
// a socket and appends each, one a line, to a file; ends with the command and exits with its status.
//   syslog_sink <socket> <file> <command> [arguments...]
// The command finds the file's path in TEST_SYSLOG_FILE. The sink is the command's parent, so it cannot
// outlive it; and the command is killed if the sink is.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;
int g_wake[2] = {-1, -1};

void forward(int signum) {
    if (g_child > 0) kill(g_child, signum);
}

void childEnded(int) {
    const int saved = errno;
    const char byte = 0;
    if (write(g_wake[1], &byte, 1) < 0) {
    }
    errno = saved;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Appends every datagram waiting on the socket; a datagram is one message, the newline is the sink's.
void drain(int sock, int out, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        size_t size = static_cast<size_t>(n);
        while (size > 0 && buffer[size - 1] == '\0') --size;
        buffer[size] = '\n';
        if (!writeAll(out, buffer.data(), size + 1)) fprintf(stderr, "syslog_sink: write: %s\n", strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: syslog_sink <socket> <file> <command> [arguments...]\n");
        return 2;
    }
    const char* socketPath = argv[1];
    const char* filePath = argv[2];

    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (sock < 0 || strlen(socketPath) >= sizeof(address.sun_path)) {
        fprintf(stderr, "syslog_sink: no socket for %s\n", socketPath);
        return 2;
    }
    strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    unlink(socketPath);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || chmod(socketPath, 0666) != 0) {
        fprintf(stderr, "syslog_sink: %s: %s\n", socketPath, strerror(errno));
        return 2;
    }
    // Big messages arrive whole and a burst waits for the sink instead of being refused.
    const int receiveBuffer = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    const int out = open(filePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "syslog_sink: %s: %s\n", filePath, strerror(errno));
        return 2;
    }
    setenv("TEST_SYSLOG_FILE", filePath, 1);

    struct sigaction onChild {};
    onChild.sa_handler = childEnded;
    onChild.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &onChild, nullptr);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signum : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signum);
    sigprocmask(SIG_BLOCK, &blocked, &previous);  // until the child's id is known

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "syslog_sink: fork: %s\n", strerror(errno));
        return 2;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        execvp(argv[3], argv + 3);
        const char* text = "syslog_sink: cannot run the command\n";
        if (write(STDERR_FILENO, text, strlen(text)) < 0) {
        }
        _exit(127);
    }
    g_child = child;
    struct sigaction onStop {};
    onStop.sa_handler = forward;
    onStop.sa_flags = SA_RESTART;
    for (int signum : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signum, &onStop, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    std::vector<char> buffer(1 << 20);
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            waitpid(child, &status, 0);
            break;
        }
        if (fds[0].revents & POLLIN) drain(sock, out, buffer);
        if (fds[1].revents & POLLIN) {
            char bytes[64];
            while (read(g_wake[0], bytes, sizeof(bytes)) > 0) {
            }
            if (waitpid(child, &status, WNOHANG) == child) break;
        }
    }
    drain(sock, out, buffer);
    close(out);
    close(sock);
    unlink(socketPath);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
