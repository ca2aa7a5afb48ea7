// The optics service's focal-length reply. A reply gives the number after its seven-character type tag,
// read as strtol would read it, or one of the two standard conversion errors; nothing else escapes.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "FuzzSupport.h"
#include "distance_controller.h"

using namespace Velmor;

namespace {

// What the reply should give, worked out with the C library's reader instead of the one under test.
bool expectedNumber(const std::string& reply, long& value) {
    if (reply.size() < 8) return false;
    const std::string number = reply.substr(7, reply.size() - 8);
    char* end = nullptr;
    errno = 0;
    value = std::strtol(number.c_str(), &end, 10);
    return end != number.c_str() && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply = fuzzText(data, size);
    long expected = 0;
    const bool valid = expectedNumber(reply, expected);
    try {
        const int micrometres = Distance_Controller::parseFocalLengthReply(reply);
        FUZZ_CHECK(valid && micrometres == expected);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!valid);
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(!valid);
    }
    return 0;
}
