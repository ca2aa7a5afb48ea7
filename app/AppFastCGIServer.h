// The web API: read-only information, configuration, and the log, over the FastCGI socket.
#pragma once

#include <string>

#include "FastCGI.h"

namespace Kinetra {

class FastCGIServer : public Velmor::FastCGIServer {
public:
    explicit FastCGIServer(const std::string& appName);

protected:
    std::string processGetRequest(const std::string& action) override;
    std::string processPostRequest(const std::string& action, const std::string& body) override;
    std::string refusePostRequest(const std::string& action, BodyProblem problem) override;
    void claimLost(const std::string& why) override;
};

}  // namespace Kinetra

extern Kinetra::FastCGIServer g_AppFastCGIServer;
