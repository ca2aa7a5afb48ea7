#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>

#include "FastCGI.h"

namespace Velmor {

namespace {

// Makes the folders above the file; false with `problem` set when one cannot be made.
bool makeFoldersAbove(const std::string& path, std::string& problem) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            problem = "cannot make the folder " + folder + " for the lock file " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string instanceLockPath(const std::string& appName) { return FastCGIServer::socketPath(appName) + ".lock"; }

InstanceLock lockInstance(const std::string& appName, std::string& problem) {
    // Never destroyed: the locks are the process's until it ends, whatever static destruction does.
    static std::mutex* const mutex = new std::mutex;
    static std::map<std::string, int>* const taken = new std::map<std::string, int>;
    std::lock_guard<std::mutex> guard(*mutex);

    const std::string path = instanceLockPath(appName);
    const auto held = taken->find(path);
    if (held != taken->end()) {
        // Still ours only while the path names the file we locked: a lock file removed or replaced since
        // would let another process take a new one.
        struct stat atPath {}, locked {};
        if (::stat(path.c_str(), &atPath) == 0 && ::fstat(held->second, &locked) == 0 &&
            atPath.st_dev == locked.st_dev && atPath.st_ino == locked.st_ino) {
            return InstanceLock::Taken;
        }
        ::close(held->second);
        taken->erase(held);
    }
    if (!makeFoldersAbove(path, problem)) return InstanceLock::Failed;
    // Non-blocking, so a FIFO at the path cannot hold the start up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        problem = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return InstanceLock::Failed;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
        problem = "cannot lock the lock file " + path + ": " + std::strerror(error);
        return InstanceLock::Failed;
    }
    // The descriptor stays open: the lock goes with the process.
    taken->emplace(path, fd);
    return InstanceLock::Taken;
}

}  // namespace Velmor
