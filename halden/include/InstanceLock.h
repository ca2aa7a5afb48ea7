// One process per application: an exclusive lock on a file beside the application's FastCGI socket.
#pragma once

#include <string>

namespace Velmor {

enum class InstanceLock { Taken, HeldElsewhere, Failed };

// The lock file that keeps one process per application: FastCGIServer::socketPath(appName) + ".lock".
std::string instanceLockPath(const std::string& appName);

// Takes this process's exclusive lock for the application (flock LOCK_EX|LOCK_NB on instanceLockPath,
// the socket's folders made 0755 when missing) and keeps it until the process ends or releaseInstance.
// The socket's folder must belong to this user or root and be writable by nobody else: otherwise Failed,
// and nothing is changed. Only a regular file of this user that nobody else may open (mode 0600) is
// locked: anything else at the path (another user's file, one left readable by others, a link, a FIFO) is
// replaced by a new private file, so no other user can take or hold the lock. Such a replacement is made
// under a private guard file (instanceLockPath + ".guard"), so that processes replacing the same file at
// the same moment never both end up with a lock. Before the first lock a process takes, a server that
// answers on the application's socket counts as another instance (HeldElsewhere; the lock is left alone).
// A later call in the same process answers Taken at once while the path still names the file it locked;
// one removed or replaced since is made and locked anew. HeldElsewhere: another process holds it or
// serves the socket. Failed: the file cannot be made or locked; `problem` names the path and the reason.
// Thread-safe.
InstanceLock lockInstance(const std::string& appName, std::string& problem);

// For a program at its start, before anything else it does: takes the lock (lockInstance), then opens the
// application's socket, which the program's FastCGIServer takes over (takeClaimedSocket). HeldElsewhere
// also when another server answers on the socket path, and the lock is given up again. A socket that cannot
// be opened for another reason is left to the server, which reports it.
InstanceLock claimInstance(const std::string& appName, std::string& problem);

// Gives the lock up and removes its file when the path still names it, so that another process can start
// at once. For processes that hold the application's globals without being it (test binaries).
void releaseInstance(const std::string& appName);

}  // namespace Velmor
