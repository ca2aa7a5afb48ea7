#pragma once

#include <cstdint>

namespace Velmor {

// Where a point or box lies among all the zones the geometry manager holds.
enum class Location : int32_t { None = 0, Queue0 = 1, Cashier0 = 2, AOI0 = 3, AOI1 = 4, AOI2 = 5, Exterior = 6 };

}  // namespace Velmor
