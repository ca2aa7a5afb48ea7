#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "MemoryMappedFile.h"

namespace Velmor {

// Converts a model's 8-bit quantised output to float: (q - zeroPoint) * scale * extraScale. The extra
// scale is 1/16 for offset tensors, turning the model's pixel offsets into cells of the 16-pixel grid.
class Dequantizer {
public:
    constexpr Dequantizer(uint8_t zeroPoint, float scale, float extraScale)
        : _zeroPoint(zeroPoint), _scale(scale * extraScale) {}

    float operator()(uint8_t q) const {
        return static_cast<float>(static_cast<int>(q) - static_cast<int>(_zeroPoint)) * _scale;
    }

    // Through a table of all 256 values: a look-up is much cheaper per element than the conversion, and
    // the table holds exactly what the conversion gives.
    void dequantize(const uint8_t* source, float* destination, int count) const {
        float values[256];
        for (int q = 0; q < 256; ++q) values[q] = (*this)(static_cast<uint8_t>(q));
        for (int i = 0; i < count; ++i) destination[i] = values[source[i]];
    }

    // The file must hold at least N bytes.
    template <size_t N>
    void dequantize(std::unique_ptr<MemoryMappedFile>& file, float (&destination)[N]) const {
        dequantize(static_cast<const uint8_t*>(file->getBuffer()), destination, static_cast<int>(N));
    }

private:
    uint8_t _zeroPoint;
    float _scale;
};

}  // namespace Velmor
