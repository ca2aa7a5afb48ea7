// Alert rule texts: refused with the rules untouched, or accepted and read back the same when written.
#include <sstream>

#include "ActionManager.h"
#include "FuzzSupport.h"

using namespace Velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ActionManager rules;
    const std::string before = rules.serialize();
    std::istringstream text(fuzzText(data, size));
    if (!rules.deserialize(text)) {
        FUZZ_CHECK(rules.serialize() == before);
        return 0;
    }
    const std::string written = rules.serialize();
    ActionManager again;
    std::istringstream input(written);
    FUZZ_CHECK(again.deserialize(input));
    FUZZ_CHECK(again.serialize() == written);
    return 0;
}
