#pragma once

#include <string>

namespace Velmor {

enum class InstanceLock { Taken, HeldElsewhere, Failed };

// The lock file that keeps one process per application: beside its FastCGI socket.
std::string instanceLockPath(const std::string& appName);
// Takes this process's exclusive lock for the application and keeps it until the process ends; a later
// call in the same process answers Taken at once. Failed: `problem` names the path and the reason.
InstanceLock lockInstance(const std::string& appName, std::string& problem);

}  // namespace Velmor
