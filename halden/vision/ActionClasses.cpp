/*
 * Maps each Kinetra action to a readable name; any value outside the listed cases gets "Unknown
 * other" instead of a name.
 */
#include "ActionClasses.h"

namespace Velmor {

std::string toString(Kinetra action)
{
    switch (action) {
    case Kinetra::Aggression:
        return "Aggression";
    case Kinetra::Running:
        return "Running";
    case Kinetra::Sitting:
        return "Sitting";
    case Kinetra::Standing:
        return "Standing";
    case Kinetra::Walking:
        return "Walking";
    case Kinetra::LyingDown:
        return "Lying Down";
    case Kinetra::Unknown:
        return "Unknown";
    // Reached only by values cast into the enum that match no named case, which keeps them apart
    // from Kinetra::Unknown.
    default:
        return "Unknown other";
    }
}

}  // namespace Velmor
