// The server's hold on its socket path and on the application's instance lock while it serves.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "FastCGI.h"
#include "InstanceLock.h"
#include "Logger.h"

namespace Velmor {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct SocketFile {
    dev_t device;
    ino_t inode;
};

// Never destroyed: a server may be stopped during static destruction.
std::mutex& registryMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
// The file each listening socket was bound to, by descriptor, until its server takes note of it.
std::map<int, SocketFile>& boundFiles() {
    static auto* const files = new std::map<int, SocketFile>;
    return *files;
}
// Sockets opened by claimInstance, by path, until the server takes them.
std::map<std::string, int>& claimedSockets() {
    static auto* const sockets = new std::map<std::string, int>;
    return *sockets;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Moves the socket file `bound` (in the private folder) to `name` in the folder. Only a socket file that
// nobody answers on is replaced: the two are exchanged, and whatever came back that is not that file is put
// back in place. False with `problem` set.
bool moveIntoPlace(int privateFolder, int folder, const std::string& name, const std::string& path,
                   std::string& problem) {
    for (int round = 0; round < 16; ++round) {
        int moved = ::renameat2(privateFolder, "s", folder, name.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without that flag: a link is made only where nothing is, too.
            moved = ::linkat(privateFolder, "s", folder, name.c_str(), 0);
            if (moved == 0) ::unlinkat(privateFolder, "s", 0);
        }
        if (moved == 0) return true;
        if (errno != EEXIST) {
            problem = failure(path, errno);
            return false;
        }
        struct stat found {};
        if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (!S_ISSOCK(found.st_mode)) {
            // Someone's file, folder or link: it stays.
            problem = failure(path, EADDRINUSE);
            return false;
        }
        if (serverAnswersAt(path)) {
            problem = path + ": another server answers on it";
            return false;
        }
        if (::renameat2(privateFolder, "s", folder, name.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            if (errno == EINVAL) {
                // No exchange on this file system: the dead socket is removed, and ours goes where nothing is.
                ::unlinkat(folder, name.c_str(), 0);
                continue;
            }
            problem = failure(path, errno);
            return false;
        }
        struct stat back {};
        if (::fstatat(privateFolder, "s", &back, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(back, found)) {
            ::unlinkat(privateFolder, "s", 0);  // the socket file nobody answered on
            return true;
        }
        // Changed since we looked: it goes back, and ours with it.
        if (::renameat2(privateFolder, "s", folder, name.c_str(), RENAME_EXCHANGE) != 0) {
            problem = failure(path, errno);
            return false;
        }
    }
    problem = path + ": it keeps being replaced";
    return false;
}

}  // namespace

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

int openListeningSocket(const std::string& path, int backlog, std::string& problem) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        problem = failure(path, EINVAL);
        return -1;
    }
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string privatePath = folderPath + "/.fcgi-XXXXXX";
    if (path.size() >= sizeof(address.sun_path) || privatePath.size() + 2 >= sizeof(address.sun_path)) {
        problem = path + ": the path is too long for a socket";
        return -1;
    }
    Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        problem = failure(path, errno);
        return -1;
    }
    // Made 0700 by us: nobody else can put a link where the socket is given its mode.
    std::vector<char> pattern(privatePath.begin(), privatePath.end());
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr) {
        problem = failure(path, errno);
        return -1;
    }
    privatePath = pattern.data();
    const std::string privateName = privatePath.substr(folderPath.size() + 1);
    Descriptor privateFolder(::open(privatePath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat privateStatus {};
    const auto removePrivateFolder = [&] {
        if (privateFolder.get() >= 0) ::unlinkat(privateFolder.get(), "s", 0);
        struct stat atName {};
        if (::fstatat(folder.get(), privateName.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(atName, privateStatus)) {
            ::unlinkat(folder.get(), privateName.c_str(), AT_REMOVEDIR);
        }
    };
    if (privateFolder.get() < 0 || ::fstat(privateFolder.get(), &privateStatus) != 0 ||
        privateStatus.st_uid != ::geteuid() || (privateStatus.st_mode & 077) != 0) {
        problem = path + ": the folder made for binding was replaced";
        ::unlinkat(folder.get(), privateName.c_str(), AT_REMOVEDIR);
        return -1;
    }

    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        problem = failure(path, errno);
        removePrivateFolder();
        return -1;
    }
    const std::string bindPath = privatePath + "/s";
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
    struct stat bound {};
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket.get(), backlog) != 0) {
        problem = failure(path, errno);
        removePrivateFolder();
        return -1;
    }
    // The name is looked up in the folder we hold open: were the path's folder swapped, the socket would not
    // be found here and nothing would be changed.
    if (::fstatat(privateFolder.get(), "s", &bound, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(bound.st_mode) ||
        ::fchmodat(privateFolder.get(), "s", 0777, 0) != 0) {
        problem = path + ": the folder made for binding was replaced";
        removePrivateFolder();
        return -1;
    }
    if (!moveIntoPlace(privateFolder.get(), folder.get(), name, path, problem)) {
        removePrivateFolder();
        return -1;
    }
    removePrivateFolder();
    std::lock_guard<std::mutex> guard(registryMutex());
    boundFiles()[socket.get()] = SocketFile{bound.st_dev, bound.st_ino};
    return socket.release();
}

InstanceLock claimInstance(const std::string& appName, std::string& problem) {
    const InstanceLock lock = lockInstance(appName, problem);
    if (lock != InstanceLock::Taken) return lock;
    const std::string path = FastCGIServer::socketPath(appName);
    // The system caps the queue at its own limit.
    std::string bindProblem;
    const int socket = openListeningSocket(path, INT_MAX, bindProblem);
    if (socket >= 0) {
        std::lock_guard<std::mutex> guard(registryMutex());
        auto& claimed = claimedSockets();
        const auto earlier = claimed.find(path);
        if (earlier != claimed.end()) {
            boundFiles().erase(earlier->second);
            ::close(earlier->second);
        }
        claimed[path] = socket;
    } else if (serverAnswersAt(path)) {
        // Its lock file was removed by hand, and we took a new one: the one serving stays.
        releaseInstance(appName);
        return InstanceLock::HeldElsewhere;
    }
    return InstanceLock::Taken;
}

int takeClaimedSocket(const std::string& path) {
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& claimed = claimedSockets();
    const auto found = claimed.find(path);
    if (found == claimed.end()) return -1;
    const int socket = found->second;
    claimed.erase(found);
    return socket;
}

void FastCGIServer::rememberSocketFile() {
    // Only a socket bound to the path owns the file there: an unbound stand-in (benchmarks, fuzz targets)
    // must never take a serving program's file away when it stops.
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& files = boundFiles();
    const auto found = files.find(_socket);
    if (found != files.end()) {
        _socketDevice = found->second.device;
        _socketInode = found->second.inode;
        files.erase(found);
    } else {
        _socketDevice = 0;
        _socketInode = 0;
    }
}

void FastCGIServer::claimLost(const std::string&) {}

// Once the path names another socket, nobody new reaches the old one: its queue only shrinks, and it is
// served to the end before the old socket is closed, so none of those clients is reset.
void FastCGIServer::serveRetiringListener() {
    if (_retiring < 0 || std::chrono::steady_clock::now() < _acceptPausedUntil) return;
    std::swap(_socket, _retiring);
    for (;;) {
        pollfd waiting{_socket, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) {
            ::close(_socket);
            _socket = -1;
            break;
        }
        const size_t before = _connections.size();
        acceptConnections();
        // Out of descriptors or memory, or no room at the cap: the rest waits for a later round.
        if (std::chrono::steady_clock::now() < _acceptPausedUntil || _connections.size() == before) break;
    }
    std::swap(_socket, _retiring);
}

void FastCGIServer::keepClaims() {
    serveRetiringListener();
    const auto now = std::chrono::steady_clock::now();
    if (now < _nextClaimCheck) return;
    _nextClaimCheck = now + kClaimCheckInterval;

    const auto lose = [&](const std::string& why) {
        g_haldenLogger.error("run: " + why + "; this one ends.");
        claimLost(why);
        _stopping = true;
        const uint64_t one = 1;
        if (::write(_wake, &one, sizeof(one)) < 0) {
            // Full only when written before: the loop wakes all the same.
        }
    };
    std::string problem;
    switch (lockInstance(_appName, problem)) {
        case InstanceLock::Taken:
            _lockTrouble = false;
            break;
        case InstanceLock::HeldElsewhere:
            // Its lock file was removed and another instance started on a new one: two must never run.
            lose("Another instance holds the lock " + instanceLockPath(_appName));
            return;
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
    // Clients reach the path, not our socket: a socket file removed by hand is made anew. Another server
    // there is another instance, unreachable for us: this one gives way.
    if (serverAnswersAt(_path)) {
        lose("Another server answers on " + _path);
        return;
    }
    const int fresh = openListeningSocket(_path, _backlog, problem);
    if (fresh < 0) {
        if (!_socketTrouble) g_haldenLogger.error("run: Cannot listen on " + _path + " again: " + problem);
        _socketTrouble = true;
        return;
    }
    if (_retiring >= 0) ::close(_retiring);  // a queue no client could reach for a round or more
    _retiring = _socket;
    _socket = fresh;
    rememberSocketFile();
    serveRetiringListener();
    _socketTrouble = false;
    g_haldenLogger.warning("run: The socket " + _path + " was gone; listening on a new one");
}

}  // namespace Velmor
