#pragma once

// Runs part of a test in a forked child, for what must not touch the test runner itself: a mount
// namespace, another user, a call that may block for ever.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs the body in a child process, stopped after the time limit; returns its exit code, or -1 when it
// did not exit by itself (a signal, or the limit).
inline int exitCodeInChild(const std::function<int()>& body, unsigned seconds = 20) {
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
