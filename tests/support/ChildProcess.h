#pragma once

// Runs part of a test in a forked child, for what must not touch the test runner itself: a mount
// namespace, another user, a call that may block for ever.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// Threads of this process, or 0 when they cannot be counted.
inline int threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// Exit code of a child that could not be run safely: the test process had threads.
constexpr int kForkedFromThreads = -2;

// Runs the body in a child process, stopped after the time limit; returns its exit code, or -1 when it
// did not exit by itself (a signal, or the limit). The body may do anything a process may (allocate,
// log, exit), so the child is only forked from a process without other threads: one of them could hold
// a lock (the allocator's, a logger's) that the child would then wait for forever. With threads about,
// it returns kForkedFromThreads without forking.
inline int exitCodeInChild(const std::function<int()>& body, unsigned seconds = 20) {
    if (threadCount() != 1) {
        std::fprintf(stderr, "exitCodeInChild: the test process has %d threads; not forking\n", threadCount());
        return kForkedFromThreads;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);  // never back into the test runner
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when another process could take the lock on the file at the path now (it gives it up again at
// once). The child only opens, locks and exits, so it is safe from a process with threads.
inline bool anotherProcessCouldLock(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
