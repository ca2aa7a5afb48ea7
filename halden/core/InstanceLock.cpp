#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "FastCGI.h"

namespace Velmor {

std::string instanceLockPath(const std::string& appName) { return FastCGIServer::socketPath(appName) + ".lock"; }

InstanceLock lockInstance(const std::string& appName, std::string& problem) {
    static std::mutex mutex;
    static std::map<std::string, int> held;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string path = instanceLockPath(appName);
    const auto it = held.find(path);
    if (it != held.end()) {
        // Still ours only while the path names the file we locked: a lock file removed or replaced since
        // would let another process take a new one.
        struct stat atPath {}, locked {};
        if (::stat(path.c_str(), &atPath) == 0 && ::fstat(it->second, &locked) == 0 && atPath.st_dev == locked.st_dev &&
            atPath.st_ino == locked.st_ino) {
            return InstanceLock::Taken;
        }
        ::close(it->second);
        held.erase(it);
    }
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        problem = "Cannot open " + path + ": " + std::strerror(errno);
        return InstanceLock::Failed;
    }
    int result;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
        problem = "Cannot lock " + path + ": " + std::strerror(error);
        return InstanceLock::Failed;
    }
    held[path] = fd;
    return InstanceLock::Taken;
}

}  // namespace Velmor
