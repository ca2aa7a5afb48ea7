/*
 * Maps pixel coordinates and sizes from an input stream into an output stream of another size. The
 * base mapper stretches each axis separately, so corner maps to corner. ExtractionMapper crops the
 * input to the output's aspect ratio and scales both axes by one factor. EmbeddingMapper scales by
 * one factor to fit and centers the picture between bars. getStreamMapper picks cropping when the
 * input is relatively wider, and bars otherwise. mapX mirrors the result of _mapX when the stream
 * is mirrored.
 */
#include "StreamMapper.h"

#include <utility>

namespace Velmor {

namespace {

float scale(int outputSize, int inputSize) {
    // This maps the last pixel onto the last pixel. Example: 640 to 1280 gives 1279/639, about
    // 2.0016. An input size of 1 divides by zero.
    return static_cast<float>(outputSize - 1) / static_cast<float>(inputSize - 1);
}

}  // namespace

// ---- StreamMapper ----

StreamMapper::StreamMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight,
                           int outputStreamWidth, bool isStreamMirrored)
    : HI(inputStreamHeight),
      WI(inputStreamWidth),
      HO(outputStreamHeight),
      WO(outputStreamWidth),
      isMirrored(isStreamMirrored) {}

int StreamMapper::_mapX(int x) const { return static_cast<int>(scale(WO, WI) * static_cast<float>(x)); }

int StreamMapper::mapY(int y) const { return static_cast<int>(scale(HO, HI) * static_cast<float>(y)); }

int StreamMapper::mapWidth(int w) const { return static_cast<int>(static_cast<float>(w) * scale(WO, WI)); }

int StreamMapper::mapHeight(int h) const { return static_cast<int>(static_cast<float>(h) * scale(HO, HI)); }

void StreamMapper::getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const {
    x0 = 0;
    y0 = 0;
    x1 = WI - 1;
    y1 = HI - 1;
}

void StreamMapper::getActiveOutputRectangle(int& x0, int& y0, int& x1, int& y1) const {
    x0 = 0;
    y0 = 0;
    x1 = WO - 1;
    y1 = HO - 1;
}

std::string StreamMapper::toString() const { return "StreamMapper"; }

int StreamMapper::mapX(int x) const {
    const int m = _mapX(x);
    // The mirror flip keeps the range. Example: m 0 becomes WO - 1.
    return isMirrored ? WO - m - 1 : m;
}

IPoint StreamMapper::map(int x, int y) const { return IPoint(mapX(x), mapY(y)); }

IPoint StreamMapper::map(IPoint p) const { return map(p.x, p.y); }

// ---- ExtractionMapper ----

ExtractionMapper::ExtractionMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight,
                                   int outputStreamWidth, bool isStreamMirrored)
    : StreamMapper(inputStreamHeight, inputStreamWidth, outputStreamHeight, outputStreamWidth, isStreamMirrored),
      alpha(1.0f),
      epsilonX(0.0f),
      epsilonY(0.0f) {
    const float rhoI = static_cast<float>(WI) / static_cast<float>(HI);
    const float rhoO = static_cast<float>(WO) / static_cast<float>(HO);
    if (rhoI >= rhoO) {
        // Input wider: columns are cut away on both sides.
        alpha = scale(HO, HI);
        // Example: input 1920x1080 into output 640x640: epsilonX = (1920 - 1080) / 2 = 420 columns
        // cut on each side, and alpha = 639/1079.
        epsilonX = (static_cast<float>(WI) - rhoO * static_cast<float>(HI)) / 2.0f;
    } else {
        alpha = scale(WO, WI);
        // The input is relatively taller, so rows are cut evenly at the top and bottom instead.
        epsilonY = (static_cast<float>(HI) - static_cast<float>(WI) / rhoO) / 2.0f;
    }
}

int ExtractionMapper::_mapX(int x) const {
    const float a = static_cast<float>(x);
    // Input columns inside a cut margin clamp to the first or last output column.
    if (a < epsilonX) return 0;
    if (a >= static_cast<float>(WI) - epsilonX) return WO - 1;
    return static_cast<int>(alpha * (a - epsilonX));
}

int ExtractionMapper::mapY(int y) const {
    const float a = static_cast<float>(y);
    if (a < epsilonY) return 0;
    if (a >= static_cast<float>(HI) - epsilonY) return HO - 1;
    return static_cast<int>(alpha * (a - epsilonY));
}

int ExtractionMapper::mapWidth(int w) const { return static_cast<int>(alpha * static_cast<float>(w)); }

int ExtractionMapper::mapHeight(int h) const { return static_cast<int>(alpha * static_cast<float>(h)); }

void ExtractionMapper::getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const {
    // Adding 0.5 rounds the fractional crop edges to the nearest pixel.
    x0 = static_cast<int>(epsilonX + 0.5f);
    y0 = static_cast<int>(epsilonY + 0.5f);
    x1 = static_cast<int>(static_cast<float>(WI) - epsilonX - 0.5f);
    y1 = static_cast<int>(static_cast<float>(HI) - epsilonY - 0.5f);
}

std::string ExtractionMapper::toString() const { return "ExtractionMapper"; }

// ---- EmbeddingMapper ----

EmbeddingMapper::EmbeddingMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight,
                                 int outputStreamWidth, bool isStreamMirrored)
    : StreamMapper(inputStreamHeight, inputStreamWidth, outputStreamHeight, outputStreamWidth, isStreamMirrored),
      alpha(1.0f),
      deltaX(0.0f),
      deltaY(0.0f) {
    const float ax = scale(WO, WI);
    const float ay = scale(HO, HI);
    if (ax < ay) {
        // Bars above and below.
        alpha = ax;
        // Example: input 1920x1080 into output 640x640: ax ≈ 0.333 and ay ≈ 0.592. The picture is
        // about 360.3 rows tall, so deltaY ≈ 139.85.
        deltaY = (static_cast<float>(HO) - (alpha * static_cast<float>(HI - 1) + 1.0f)) / 2.0f;
    } else {
        // Bars left and right; the inner width is whole pixels.
        alpha = ay;
        const int w = static_cast<int>(alpha * static_cast<float>(WI - 1) + 1.0f);
        deltaX = static_cast<float>(WO - w) / 2.0f;
    }
}

int EmbeddingMapper::_mapX(int x) const {
    // The 0.5 rounds the offset position half up.
    return static_cast<int>(alpha * static_cast<float>(x) + deltaX + 0.5f);
}

int EmbeddingMapper::mapY(int y) const { return static_cast<int>(alpha * static_cast<float>(y) + deltaY + 0.5f); }

int EmbeddingMapper::mapWidth(int w) const { return static_cast<int>(alpha * static_cast<float>(w)); }

int EmbeddingMapper::mapHeight(int h) const { return static_cast<int>(alpha * static_cast<float>(h)); }

void EmbeddingMapper::getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const {
    x0 = 0;
    y0 = 0;
    x1 = WI - 1;
    y1 = HI - 1;
}

void EmbeddingMapper::getActiveOutputRectangle(int& x0, int& y0, int& x1, int& y1) const {
    // The output rectangle is found by mapping the input corners, so it includes the bar offsets
    // and any mirroring.
    x0 = mapX(0);
    y0 = mapY(0);
    x1 = mapX(WI - 1);
    y1 = mapY(HI - 1);
}

std::string EmbeddingMapper::toString() const { return "EmbeddingMapper"; }

// ---- choice ----

std::unique_ptr<StreamMapper> getStreamMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight,
                                              int outputStreamWidth, bool isPortrait, bool isStreamMirrored) {
    float rhoI = static_cast<float>(inputStreamWidth) / static_cast<float>(inputStreamHeight);
    float rhoO = static_cast<float>(outputStreamWidth) / static_cast<float>(outputStreamHeight);
    // In portrait the ratios trade places, which reverses the comparison below.
    if (isPortrait) std::swap(rhoI, rhoO);
    // Equal ratios choose embedding.
    if (rhoI > rhoO) {
        return std::make_unique<ExtractionMapper>(inputStreamHeight, inputStreamWidth, outputStreamHeight,
                                                  outputStreamWidth, isStreamMirrored);
    }
    return std::make_unique<EmbeddingMapper>(inputStreamHeight, inputStreamWidth, outputStreamHeight,
                                             outputStreamWidth, isStreamMirrored);
}

}  // namespace Velmor
