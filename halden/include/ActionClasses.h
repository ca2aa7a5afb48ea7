#pragma once

#include <array>
#include <string>

namespace Velmor {

// The behaviours the application recognises. 0 to 7 are contiguous and give the order of the
// recogniser's output and of every per-class table; Unknown marks the absence of a class.
enum class Kinetra : int {
    Aggression = 0,
    Running = 1,
    Sitting = 2,
    Standing = 3,
    Walking = 4,
    LyingDown = 5,
    Loitering = 6,
    ArmsPosition = 7,
    Unknown = 100
};

std::string toString(Kinetra action);

// The list of the iterated classes of an enumeration.
template <typename EnumT>
struct EnumIterator;

template <>
struct EnumIterator<Kinetra> {
    static const std::array<Kinetra, 8>& getValues()
    {
        static const std::array<Kinetra, 8> values = {Kinetra::Aggression, Kinetra::Running,  Kinetra::Sitting,
                                                      Kinetra::Standing,   Kinetra::Walking,  Kinetra::LyingDown,
                                                      Kinetra::Loitering,  Kinetra::ArmsPosition};
        return values;
    }
};

}  // namespace Velmor
