#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "AppFastCGIServer.h"
#include "FastCGI.h"
#include "InstanceLock.h"
#include "TempDir.h"
#include "appMain.h"

// Runs the packaged program in a scratch working directory laid out like its package folder.
class ProgramRun {
public:
    ProgramRun() {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator(PACKAGE_DIR)) {
            const std::string name = entry.path().filename().string();
            if (name == "velmor_kinetra" || name == "lib" || name == "localdata") continue;
            fs::copy(entry.path(), _dir.file(name), fs::copy_options::recursive);
        }
        fs::create_directories(_dir.file("localdata"));
        fs::remove_all(_dir.file("hostplatform/out"));  // output of an earlier run in the package folder
        fs::create_directories(_dir.file("hostplatform/out"));
    }
    ~ProgramRun() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

    const TempDir& dir() const { return _dir; }
    pid_t pid() const { return _pid; }
    std::string hostDir() const { return _dir.file("hostplatform"); }
    void writeFile(const std::string& relativePath, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(_dir.file(relativePath)).parent_path());
        std::ofstream(_dir.file(relativePath), std::ios::trunc) << contents;
    }

    // Its stderr goes to a file from the next start on (see stderrText) instead of the test's own.
    void captureStderr() { _captureStderr = true; }
    std::string stderrText() const {
        std::ifstream file(_dir.file("stderr.txt"));
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // From the next start on, the program runs as this user, in a scratch folder made theirs.
    void runAs(uid_t uid, gid_t gid) {
        _uid = uid;
        _gid = gid;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(_dir.path())) {
            if (lchown(entry.path().c_str(), uid, gid) != 0) {
            }
        }
        if (chown(_dir.path().c_str(), uid, gid) != 0) {
        }
    }
    // From the next start on, the started process waits for a byte on this descriptor (made close-on-exec)
    // before the program runs, so that several can be let go at one moment.
    void holdStartOn(int readEnd) { _gate = readEnd; }

    // Starts the program in its scratch folder, or in another working directory when one is given.
    // Everything the child needs is made before the fork: the test may have threads, and the child may
    // only do async-signal-safe work until the exec.
    void start(const std::string& workingDirectory = "") {
        releaseTestProcessClaims();
        const std::string stderrPath = _dir.file("stderr.txt");
        const std::string folder = workingDirectory.empty() ? _dir.path() : workingDirectory;
        const std::string program = std::string(PACKAGE_DIR) + "/velmor_kinetra";
        const std::string hostSetting = "HOST_PLATFORM_DIR=" + hostDir();
        std::vector<char*> environment;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOST_PLATFORM_DIR=", 18) != 0) environment.push_back(*e);
        environment.push_back(const_cast<char*>(hostSetting.c_str()));
        environment.push_back(nullptr);
        char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
        const bool captureStderr = _captureStderr;
        const uid_t uid = _uid;
        const gid_t gid = _gid;
        const int gate = _gate;
        _pid = fork();
        if (_pid == 0) {
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(124);
            if (gate >= 0) {
                char released;
                while (read(gate, &released, 1) < 0 && errno == EINTR) {
                }
            }
            if (chdir(folder.c_str()) != 0) _exit(126);
            if (captureStderr) {
                const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(125);
            }
            execve(program.c_str(), arguments, environment.data());
            _exit(127);
        }
    }

    // Sends the signal and waits (up to the limit) for the exit; returns the wait status or -1.
    // The default limit is for a program that hangs, far beyond a stop on a busy machine.
    int signalAndWait(int signum, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        kill(_pid, signum);
        return waitFor(limit);
    }

    int waitFor(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Waits (up to the limit) until the host inference service has run `count` jobs of the model, which
    // also means the main loop is running; false when it has not by then.
    bool waitForJobs(const std::string& model, size_t count,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const {
        const std::string job = "larodRunJob " + model + "\n";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(hostDir() + "/out/larod_calls.log");
            size_t seen = 0;
            for (std::string line; std::getline(file, line) && seen < count;) seen += (line + "\n") == job;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream file(_dir.file("localdata/KinetraLog.txt"));
        std::string line;
        while (std::getline(file, line)) lines.push_back(line);
        return lines;
    }

    // A test binary holds the program's globals, its web server among them: at static initialisation it
    // took the program's one-instance lock and socket, which it never serves. It gives both up, their files
    // with them, before the first program starts, so that program takes its own; later calls do nothing.
    static void releaseTestProcessClaims() {
        static bool released = false;
        if (released) return;
        released = true;
        g_AppFastCGIServer.stop();
        Velmor::releaseInstance(g_app_name);
    }

private:
    TempDir _dir;
    pid_t _pid = -1;
    bool _captureStderr = false;
    uid_t _uid = 0;
    gid_t _gid = 0;
    int _gate = -1;
};
