#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Only such a file is locked: nobody but this user can have it open, so nobody else can hold its lock.
bool isPrivateFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Whether the path still names the file the descriptor has open.
bool pathNames(const std::string& path, int fd) {
    struct stat atPath {}, open {};
    return ::lstat(path.c_str(), &atPath) == 0 && ::fstat(fd, &open) == 0 && sameFile(atPath, open);
}

InstanceLock lockOpenFile(int fd, const std::string& path, std::string& problem) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return InstanceLock::Taken;
    const int error = errno;
    if (error == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
    problem = "cannot lock the lock file " + path + ": " + std::strerror(error);
    return InstanceLock::Failed;
}

// Others may change what is in a folder they may write, and another user could swap a folder of theirs
// at any time: the lock and the socket are only kept in a folder of this user or root that nobody else
// may write. Empty when it is such a folder, else why not.
std::string unsafeFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return "cannot look at the socket folder " + folder + ": " + std::strerror(errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "the socket folder " + folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the socket folder " + folder + " may be written by other users (mode " + mode + ")";
    }
    return "";
}

// Held while an untrusted lock file is replaced, by processes of this user only: a private file, which
// nobody else can open. Without it, two processes could each replace the file the other just put in place,
// and both hold a lock. -1 with `problem` set when it cannot be had.
int takeReplaceGuard(const std::string& path, std::string& problem) {
    const std::string guardPath = path + ".guard";
    for (int round = 0; round < 16; ++round) {
        int fd = ::open(guardPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) fd = ::open(guardPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            problem = "cannot open " + guardPath + ": " + std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !isPrivateFile(st)) {
            ::close(fd);
            problem = "cannot use " + guardPath + ": it is not a private file of this user";
            return -1;
        }
        int result;
        do {
            result = ::flock(fd, LOCK_EX);  // held only for the moment of a replacement
        } while (result != 0 && errno == EINTR);
        if (result == 0) return fd;
        problem = "cannot lock " + guardPath + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    problem = "cannot open " + guardPath + ": it keeps being replaced";
    return -1;
}

// A new private file, locked before it is renamed over `found`, which must still stand at the path: nobody
// else ever sees it unlocked, and a file that another process put in place meanwhile is never replaced.
// -1 with `problem` set when it cannot be made or put in place; -1 with `problem` empty when the path
// changed meanwhile and is to be looked at again.
int replaceWithPrivateFile(const std::string& path, const struct stat& found, std::string& problem) {
    problem.clear();
    const int guard = takeReplaceGuard(path, problem);
    if (guard < 0) return -1;
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, found) || isPrivateFile(now)) {
        ::close(guard);
        return -1;
    }
    std::string name = path + ".XXXXXX";
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot make a new lock file beside " + path + ": " + std::strerror(errno);
        ::close(guard);
        return -1;
    }
    name = pattern.data();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(name.c_str(), path.c_str()) != 0) {
        problem = "cannot replace the lock file " + path + ": " + std::strerror(errno);
        ::unlink(name.c_str());
        ::close(fd);
        ::close(guard);
        return -1;
    }
    ::close(guard);
    return fd;
}

// Opens and locks the lock file; `fd` is set when Taken.
InstanceLock takeLockFile(const std::string& path, int& fd, std::string& problem) {
    // A few rounds: another process may remove or replace the file between our steps.
    for (int round = 0; round < 16; ++round) {
        struct stat found {};
        if (::lstat(path.c_str(), &found) != 0) {
            if (errno != ENOENT) {
                problem = "cannot open the lock file " + path + ": " + std::strerror(errno);
                return InstanceLock::Failed;
            }
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                problem = "cannot open the lock file " + path + ": " + std::strerror(errno);
                return InstanceLock::Failed;
            }
        } else if (S_ISDIR(found.st_mode)) {
            // A folder holds someone's files: it stays.
            problem = "cannot open the lock file " + path + ": " + std::strerror(EISDIR);
            return InstanceLock::Failed;
        } else if (isPrivateFile(found)) {
            // Non-blocking and without following links, though lstat saw a file: it may change under us.
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT || errno == ELOOP) continue;
                problem = "cannot open the lock file " + path + ": " + std::strerror(errno);
                return InstanceLock::Failed;
            }
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || !sameFile(found, opened)) {
                ::close(fd);
                continue;
            }
        } else {
            // Another user's file, or one that others could open and lock: not a lock we can trust.
            fd = replaceWithPrivateFile(path, found, problem);
            if (fd < 0 && problem.empty()) continue;
            if (fd < 0) return InstanceLock::Failed;
        }
        const InstanceLock result = lockOpenFile(fd, path, problem);
        if (result == InstanceLock::Taken && pathNames(path, fd)) return result;
        ::close(fd);
        fd = -1;
        if (result != InstanceLock::Taken) return result;
    }
    problem = "cannot open the lock file " + path + ": it keeps being replaced";
    return InstanceLock::Failed;
}

std::mutex& takenMutex() {
    // Never destroyed: the locks are the process's until it ends, whatever static destruction does.
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, int>& takenLocks() {
    static std::map<std::string, int>* const taken = new std::map<std::string, int>;
    return *taken;
}

}  // namespace

std::string instanceLockPath(const std::string& appName) { return FastCGIServer::socketPath(appName) + ".lock"; }

InstanceLock lockInstance(const std::string& appName, std::string& problem) {
    std::lock_guard<std::mutex> guard(takenMutex());
    auto& taken = takenLocks();
    const std::string path = instanceLockPath(appName);
    const auto held = taken.find(path);
    if (held != taken.end()) {
        // Still ours only while the path names the file we locked: a lock file removed or replaced since
        // would let another process take a new one.
        if (pathNames(path, held->second)) return InstanceLock::Taken;
        ::close(held->second);
        taken.erase(held);
    } else if (serverAnswersAt(FastCGIServer::socketPath(appName))) {
        // Its lock file may have been removed by hand: the socket still says who serves.
        return InstanceLock::HeldElsewhere;
    }
    if (!makeFoldersAbove(path, problem)) return InstanceLock::Failed;
    problem = unsafeFolder(path.substr(0, path.rfind('/')));
    if (!problem.empty()) return InstanceLock::Failed;
    int fd = -1;
    const InstanceLock result = takeLockFile(path, fd, problem);
    // The descriptor stays open: the lock goes with the process.
    if (result == InstanceLock::Taken) taken.emplace(path, fd);
    return result;
}

void releaseInstance(const std::string& appName) {
    std::lock_guard<std::mutex> guard(takenMutex());
    auto& taken = takenLocks();
    const std::string path = instanceLockPath(appName);
    const auto held = taken.find(path);
    if (held == taken.end()) return;
    if (pathNames(path, held->second)) ::unlink(path.c_str());
    ::close(held->second);
    taken.erase(held);
}

}  // namespace Velmor
