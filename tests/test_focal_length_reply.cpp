#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "distance_controller.h"

using namespace Velmor;

namespace {

void ignoreTick(int) {}

// Interrupts blocking reads every few milliseconds while it lives, as a timer signal of the process
// would: the handler is installed without SA_RESTART.
class TickingTimer {
public:
    TickingTimer() {
        struct sigaction action {};
        action.sa_handler = ignoreTick;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &_previous);
        const itimerval every5ms{{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &every5ms, nullptr);
    }
    ~TickingTimer() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &_previous, nullptr);
    }

private:
    struct sigaction _previous {};
};

}  // namespace

// The optics service may take its time to answer; a signal meanwhile must not cut the reply short.
TEST(FocalLengthReply, SurvivesSignalsWhileTheReplyIsOnItsWay) {
    TempDir dir;
    const std::string tool = dir.file("busctl");
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nsleep 0.3\nprintf 'UINT32 4300;\\n'\n";
    }
    chmod(tool.c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "/usr/bin:/bin";
    setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);

    int micrometres = 0;
    {
        TickingTimer timer;
        Distance_Controller controller;
        EXPECT_NO_THROW(micrometres = controller.getFocalLength());
    }
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(micrometres, 4300);
}
