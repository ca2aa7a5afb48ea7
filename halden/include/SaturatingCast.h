#pragma once

#include <cmath>
#include <limits>

namespace Velmor {

// True when truncating value toward zero gives an int: strictly between INT_MIN - 1 and INT_MAX + 1.
// NaN and infinities never fit.
inline bool fitsInt(double value) {
    return value > -2147483649.0 && value < 2147483648.0;
}

// Truncation toward zero that stays defined for every input, such as a model's output: NaN gives 0,
// values beyond the int range give the nearest end of it.
inline int truncateToInt(double value) {
    if (fitsInt(value)) return static_cast<int>(value);
    if (std::isnan(value)) return 0;
    return value > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
}

}  // namespace Velmor
