// The server's hold on its socket path and on the application's instance lock while it serves.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "FastCGI.h"
#include "InstanceLock.h"
#include "Logger.h"

namespace Velmor {

bool serverAnswersAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    // A full backlog still means a listener; a file left by a killed process refuses.
    const bool answers = result == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

void FastCGIServer::rememberSocketFile() {
    // Only a socket bound to the path owns the file there: an unbound stand-in (benchmarks, fuzz targets)
    // must never take a serving program's file away when it stops.
    sockaddr_un bound{};
    socklen_t length = sizeof(bound);
    struct stat atPath {};
    if (::getsockname(_socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sun_family == AF_UNIX &&
        length > offsetof(sockaddr_un, sun_path) &&
        std::strncmp(bound.sun_path, _path.c_str(), sizeof(bound.sun_path)) == 0 &&
        ::lstat(_path.c_str(), &atPath) == 0) {
        _socketDevice = atPath.st_dev;
        _socketInode = atPath.st_ino;
    } else {
        _socketDevice = 0;
        _socketInode = 0;
    }
}

void FastCGIServer::keepClaims() {
    const auto now = std::chrono::steady_clock::now();
    if (now < _nextClaimCheck) return;
    _nextClaimCheck = now + kClaimCheckInterval;

    std::string problem;
    switch (lockInstance(_appName, problem)) {
        case InstanceLock::Taken:
            _lockTrouble = false;
            break;
        case InstanceLock::HeldElsewhere:
            // Its lock file was removed and another instance started on a new one: two must never run.
            g_haldenLogger.error("run: Another instance holds the lock " + instanceLockPath(_appName) +
                                 "; this one ends.");
            std::_Exit(1);
        case InstanceLock::Failed:
            if (!_lockTrouble) g_haldenLogger.error("run: " + problem + "; trying again every second");
            _lockTrouble = true;
            break;
    }

    struct stat atPath {};
    if (::lstat(_path.c_str(), &atPath) == 0 && atPath.st_dev == _socketDevice && atPath.st_ino == _socketInode) {
        _socketTrouble = false;
        return;
    }
    // Clients reach the path, not our socket: a socket file removed by hand is made anew. One that
    // another server answers on is left to it.
    if (serverAnswersAt(_path)) {
        if (!_socketTrouble) g_haldenLogger.error("run: Another server answers on " + _path + "; trying again every second");
        _socketTrouble = true;
        return;
    }
    const int fresh = openListeningSocket(_path, _backlog, problem);
    if (fresh < 0) {
        if (!_socketTrouble) g_haldenLogger.error("run: Cannot listen on " + _path + " again: " + problem);
        _socketTrouble = true;
        return;
    }
    // Clients already waiting on the old socket are still served.
    if (now >= _acceptPausedUntil) acceptConnections();
    ::close(_socket);
    _socket = fresh;
    rememberSocketFile();
    _socketTrouble = false;
    g_haldenLogger.warning("run: The socket " + _path + " was gone; listening on a new one");
}

}  // namespace Velmor
