// Zone and exclusion texts: a text is either refused with the zones untouched, or accepted; what was
// accepted is written back and must read again to the same zones.
#include <sstream>

#include "AOIManager.h"
#include "ExclusionManager.h"
#include "FuzzSupport.h"

using namespace Velmor;

namespace {

// Pixels go through the normalised text with rounding halves up, so a negative pixel comes back one
// nearer to zero; every other corner comes back exactly.
bool sameAfterRewrite(const IPolygon& first, const IPolygon& again) {
    if (first.getNPoints() != again.getNPoints()) return false;
    const auto expected = [](int v) { return v < 0 ? v + 1 : v; };
    for (unsigned i = 0; i < first.getNPoints(); ++i) {
        const IPoint& a = first.getPoint(static_cast<int>(i));
        const IPoint& b = again.getPoint(static_cast<int>(i));
        if (b.x != expected(a.x) || b.y != expected(a.y)) return false;
    }
    return true;
}

void checkAOIText(const std::string& text, const Resolution& resolution) {
    AOIManager manager;
    std::istringstream input(text);
    if (!manager.deserialize(input, resolution)) {
        FUZZ_CHECK(manager == AOIManager());
        return;
    }
    AOIManager again;
    std::istringstream written(manager.serialize(resolution));
    FUZZ_CHECK(again.deserialize(written, resolution));
    FUZZ_CHECK(again.getNControlPoints() == manager.getNControlPoints());
    for (int i = 0; i < AOIManager::MAX_AOIS; ++i) {
        const AOI& a = manager.getAOI(i);
        const AOI& b = again.getAOI(i);
        FUZZ_CHECK(a.isActive() == b.isActive());
        FUZZ_CHECK(a.getAlertSeconds() == b.getAlertSeconds());
        FUZZ_CHECK(sameAfterRewrite(a, b));
    }
}

void checkExclusionText(const std::string& text, const Resolution& resolution) {
    ExclusionManager manager;
    std::istringstream input(text);
    if (!manager.deserialize(input, resolution)) {
        for (int i = 0; i < ExclusionManager::MAX_EXCLUSIONS; ++i) FUZZ_CHECK(manager.getExclusion(i) == Exclusion());
        return;
    }
    ExclusionManager again;
    std::istringstream written(manager.serialize(resolution));
    FUZZ_CHECK(again.deserialize(written, resolution));
    for (int i = 0; i < ExclusionManager::MAX_EXCLUSIONS; ++i) {
        FUZZ_CHECK(manager.getExclusion(i).isActive() == again.getExclusion(i).isActive());
        FUZZ_CHECK(sameAfterRewrite(manager.getExclusion(i), again.getExclusion(i)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzzText(data, size);
    for (const Resolution& resolution : {Resolution(640, 480), Resolution(641, 481)}) {
        checkAOIText(text, resolution);
        checkExclusionText(text, resolution);
    }
    return 0;
}
