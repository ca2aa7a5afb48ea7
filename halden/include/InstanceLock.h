// One process per application: an exclusive lock on a file beside the application's FastCGI socket.
#pragma once

#include <string>

namespace Velmor {

enum class InstanceLock { Taken, HeldElsewhere, Failed };

// The lock file that keeps one process per application: FastCGIServer::socketPath(appName) + ".lock".
std::string instanceLockPath(const std::string& appName);

// Takes this process's exclusive lock for the application (flock LOCK_EX|LOCK_NB on instanceLockPath,
// the socket's folders made 0755 when missing, file opened O_CLOEXEC|O_NOFOLLOW, mode 0644) and keeps it
// until the process ends. A later call in the same process answers Taken at once while the path still
// names the file it locked (one removed or replaced since is made and locked anew). HeldElsewhere: another
// process holds it. Failed: the file cannot be made or locked; `problem` names the path and the reason.
// Thread-safe.
InstanceLock lockInstance(const std::string& appName, std::string& problem);

}  // namespace Velmor
