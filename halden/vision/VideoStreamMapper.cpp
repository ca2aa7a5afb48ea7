/*
 * Converts coordinates between two video sources with the same aspect ratio using one factor: the
 * second source's width over the first's. getContainingRectangle turns a box in the first source
 * into a rectangle in the second that has a patch's aspect ratio, is at least the patch's size and
 * is centered on the box.
 */
#include "VideoStreamMapper.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Logger.h"

namespace Velmor {

namespace {

// Rounds half up for non-negative values; truncation toward zero otherwise (-168.5 gives -168).
int nearest(float value) { return static_cast<int>(value + 0.5f); }

}  // namespace

VideoStreamMapper::VideoStreamMapper(VideoStreamSource& vss0, VideoStreamSource& vss1)
    : _vss0(vss0), _vss1(vss1), _alpha(1.0f) {
    const Resolution r0 = _vss0.getResolution();
    const Resolution r1 = _vss1.getResolution();
    const float a0 = static_cast<float>(r0.width) / static_cast<float>(r0.height);
    const float a1 = static_cast<float>(r1.width) / static_cast<float>(r1.height);
    // The tolerance is 0.0001. On a mismatch the error is logged and the constructor throws, so no
    // mapper exists.
    if (std::fabs(static_cast<double>(a0) - static_cast<double>(a1)) > 0.0001) {
        g_haldenLogger.error("VideoStreamMapper: Aspect ratios of the two video streams do not match: " +
                             std::to_string(a0) + " != " + std::to_string(a1));
        throw std::runtime_error("Aspect ratio mismatch between video streams");
    }
    // Example: 640 wide to 1920 wide gives 3, and inverseMap divides by it.
    _alpha = static_cast<float>(r1.width) / static_cast<float>(r0.width);
    g_haldenLogger.info("VideoStreamMapper: VideoStreamMapper constructor called");
}

// Adding 0.5 rounds half up for non-negative values.
int VideoStreamMapper::map(int value) const { return static_cast<int>(static_cast<float>(value) * _alpha + 0.5f); }

int VideoStreamMapper::inverseMap(int value) const {
    return static_cast<int>(static_cast<float>(value) / _alpha + 0.5f);
}

float VideoStreamMapper::map(float value) const { return value * _alpha; }

float VideoStreamMapper::inverseMap(float value) const { return value / _alpha; }

IRectangle VideoStreamMapper::getContainingRectangle(IRectangle lowResBoundingBox,
                                                     Resolution highResPatchResolution) const {
    const IRectangle box = map(lowResBoundingBox);
    const float boxRatio = static_cast<float>(box.width) / static_cast<float>(box.height);
    const float patchRatio = highResPatchResolution.aspectRatio();
    const int patchWidth = static_cast<int>(highResPatchResolution.width);
    const int patchHeight = static_cast<int>(highResPatchResolution.height);

    int width, height;
    // The side that is too short for the patch ratio is grown. Example: a 300x300 box with a
    // 256x128 patch (ratio 2) becomes 600x300.
    if (patchRatio > boxRatio) {
        height = box.height;
        width = nearest(static_cast<float>(height) * patchRatio);
    } else {
        width = box.width;
        height = nearest(static_cast<float>(width) / patchRatio);
    }
    // Never smaller than the patch. Example: a 100x50 box with a 256x128 patch becomes 256x128.
    if (height < patchHeight) {
        height = patchHeight;
        width = nearest(static_cast<float>(height) * patchRatio);
    }
    if (width < patchWidth) {
        width = patchWidth;
        height = nearest(static_cast<float>(width) / patchRatio);
    }

    // The rectangle is centered on the box, then pushed in from the top and left edges.
    int x0 = box.x + nearest(static_cast<float>(box.width - width) / 2.0f);
    int y0 = box.y + nearest(static_cast<float>(box.height - height) / 2.0f);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;

    const Resolution frame = _vss1.getResolution();
    const int frameWidth = static_cast<int>(frame.width);
    const int frameHeight = static_cast<int>(frame.height);
    // Past the right or bottom edge, the rectangle is shifted so it ends one pixel before the
    // frame's edge.
    if (x0 + width >= frameWidth) x0 = frameWidth - width - 1;
    if (y0 + height >= frameHeight) y0 = frameHeight - height - 1;
    return IRectangle(x0, y0, width, height);
}

}  // namespace Velmor
