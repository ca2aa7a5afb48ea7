// Request query strings: any text parses, and every key and value came from the text.
#include "FastCGI.h"
#include "FuzzSupport.h"

using namespace Velmor;

namespace {

struct QueryParser : FastCGIServer {
    using FastCGIServer::parseQueryString;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string query = fuzzText(data, size);
    const KeyValueMap parsed = QueryParser::parseQueryString(query);
    FUZZ_CHECK(parsed.size() <= query.size() + 1);
    for (const auto& item : parsed) {
        FUZZ_CHECK(query.find(item.first + "=" + item.second) != std::string::npos);
    }
    return 0;
}
