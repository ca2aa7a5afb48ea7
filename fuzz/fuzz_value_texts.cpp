// Sizes and durations as configuration texts hold them: what reads without error writes back to a
// text that reads to the same value.
#include <sstream>

#include "CommonStructs.h"
#include "FuzzSupport.h"

using namespace Velmor;

namespace {

template <typename Value>
void checkRoundTrip(const std::string& text) {
    Value value;
    std::istringstream input(text);
    input >> value;
    if (input.fail()) return;
    std::ostringstream written;
    written << value;
    Value again;
    std::istringstream reread(written.str());
    reread >> again;
    FUZZ_CHECK(!reread.fail());
    FUZZ_CHECK(again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzzText(data, size);
    checkRoundTrip<Resolution>(text);
    checkRoundTrip<ActivableResolution>(text);
    checkRoundTrip<ActivableDuration>(text);
    ResolutionSet set;
    std::istringstream input(text);
    Resolution resolution;
    while (set.size() < 16 && input >> resolution) set.insert(resolution);
    std::ostringstream written;
    written << set;
    return 0;
}
