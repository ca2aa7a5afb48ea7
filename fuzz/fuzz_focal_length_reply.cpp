// The optics service's focal-length reply, through the host stand-in of the message-bus tool (slow: a
// process per input). A reply gives the number after its seven-character type tag, or one of the two
// standard conversion errors.
#include <cstdlib>
#include <stdexcept>

#include "FuzzSupport.h"
#include "distance_controller.h"

using namespace Velmor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = std::getenv("PATH");
    const std::string withStandIn = std::string(FUZZ_SUPPORT_BIN) + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", withStandIn.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reply = fuzzText(data, size);
    reply = reply.c_str();  // the environment ends a value at the first zero byte
    setenv("BUSCTL_REPLY", reply.c_str(), 1);
    Distance_Controller controller;
    int expected = 0;
    bool valid = false;
    try {
        std::string number = reply.substr(7);
        if (!number.empty()) number.pop_back();
        expected = std::stoi(number);
        valid = true;
    } catch (const std::logic_error&) {
    }
    try {
        const int micrometres = controller.getFocalLength();
        FUZZ_CHECK(valid && micrometres == expected);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!valid);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(!valid);
    }
    return 0;
}
