/*
 * Converts NV12 frames into packed RGB images with three bytes per pixel, in R, G, B order. One
 * path converts at full size with libyuv; the crop-scale path goes through two ARGB scratch
 * buffers; two slower paths work per pixel with a float BT.601 matrix. The crop-scale scratch
 * buffers belong to each thread and are reused across calls, growing only when a larger frame
 * arrives. Every input is taken as dense NV12: width times height luma bytes, followed directly by
 * the interleaved chroma plane, with row strides equal to the width.
 */
#include "ImageConverters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "Logger.h"

using Velmor::g_haldenLogger;

namespace {

struct Rgb {
    float r, g, b;
};

// Analogue BT.601 inverse matrix on one NV12 pixel; channels roughly in 0..1.
inline Rgb nv12PixelToRgb(const uint8_t* yuv, unsigned width, unsigned height, unsigned x, unsigned y) {
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    const uint8_t Y = yuv[static_cast<size_t>(y) * width + x];
    // Each chroma row serves two luma rows and each U,V pair two columns, so pixel (5, 3) reads
    // the pair at lumaBytes + width*1 + 4.
    const uint8_t* uv = yuv + lumaBytes + static_cast<size_t>(width) * (y / 2) + 2 * (x / 2);
    const float yf = Y / 255.0f;
    // U and V are centred on 128 before the matrix is applied, so they run from about -0.5 to 0.5.
    const float u = uv[0] / 255.0f - 0.5f;
    const float v = uv[1] / 255.0f - 0.5f;
    // The results can fall outside 0..1, so every caller clamps them.
    return {yf + 1.13983f * v, yf - 0.39465f * u - 0.5806f * v, yf + 2.03211f * u};
}

// A temporary buffer kept between calls and grown when a larger one is needed, so the crop-scale path
// does not allocate megabytes per call. One per thread: the converters may run on several.
class TempBuffer {
public:
    TempBuffer() = default;
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    ~TempBuffer() { std::free(_data); }

    // Null (errno set) when the memory cannot be had; the old buffer is kept then.
    uint8_t* reserve(size_t bytes) {
        // Grows only when a request exceeds the capacity or nothing is held yet; a smaller request
        // reuses the larger block. A zero-byte request still allocates one byte, so a non-null
        // pointer comes back.
        if (bytes > _capacity || !_data) {
            void* grown = std::malloc(bytes == 0 ? 1 : bytes);
            if (!grown) return nullptr;
            // Contents are not carried over; each user of these buffers overwrites the whole area
            // it reserved.
            std::free(_data);
            _data = static_cast<uint8_t*>(grown);
            _capacity = bytes;
        }
        return _data;
    }

private:
    uint8_t* _data = nullptr;
    size_t _capacity = 0;
};

// Each thread frees its own pair through ~TempBuffer when the thread ends.
thread_local TempBuffer g_bigARGB;
thread_local TempBuffer g_smallARGB;

inline uint8_t toByte(float channel) {
    // Truncates rather than rounds, so 0.999 gives 254; the clamp catches matrix results outside
    // 0..1.
    const int value = static_cast<int>(channel * 255.0f);
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

void convertU8yuvToRGBlibYuv(unsigned width, unsigned height, uint8_t* yuvIn, uint8_t* rgbOut) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // The chroma plane starts width*height bytes in. A libyuv failure is only logged, because the
    // function returns nothing to its caller.
    const int result = libyuv::NV12ToRAW(yuvIn, w, yuvIn + static_cast<size_t>(width) * height, w, rgbOut, w * 3, w, h);
    if (result != 0)
        g_haldenLogger.error("convertU8yuvToRGBlibYuv: Failed NV12ToRAW(), result=" + std::to_string(result));
}

bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned srcWidth, unsigned srcHeight, uint8_t* rgbData,
                                unsigned dstWidth, unsigned dstHeight) {
    // A zero size has no aspect ratio to crop to.
    if (!nv12Data || !rgbData || srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) {
        g_haldenLogger.error("convertCropScaleU8yuvToRGB: Invalid arguments: source " + std::to_string(srcWidth) + "x" +
                             std::to_string(srcHeight) + ", destination " + std::to_string(dstWidth) + "x" +
                             std::to_string(dstHeight));
        return false;
    }
    // Both buffers are sized in four-byte ARGB pixels before any conversion, so an allocation
    // failure returns before any work is done.
    uint8_t* bigARGB = g_bigARGB.reserve(static_cast<size_t>(srcWidth) * srcHeight * 4);
    if (!bigARGB) {
        g_haldenLogger.error(std::string("convertCropScaleU8yuvToRGB: Failed allocating big tempARGB buffer: ") +
                             std::strerror(errno));
        return false;
    }
    uint8_t* smallARGB = g_smallARGB.reserve(static_cast<size_t>(dstWidth) * dstHeight * 4);
    if (!smallARGB) {
        g_haldenLogger.error(std::string("convertCropScaleU8yuvToRGB: Failed allocating small tempARGB buffer: ") +
                             std::strerror(errno));
        return false;
    }

    const int sw = static_cast<int>(srcWidth), sh = static_cast<int>(srcHeight);
    // The whole source is converted first; cropping happens only as a window into this buffer.
    int result = libyuv::NV12ToARGB(nv12Data, sw, nv12Data + static_cast<size_t>(srcWidth) * srcHeight, sw, bigARGB,
                                    sw * 4, sw, sh);
    if (result != 0) {
        g_haldenLogger.error("convertCropScaleU8yuvToRGB: Failed NV12ToARGB(), result=" + std::to_string(result));
        return false;
    }

    // The crop is the largest centred window with the destination's aspect ratio that fits in the
    // source. Example: a 1920x1080 source and a 640x640 destination give a ratio of 1, so clipH is
    // 1920, which is too tall; it becomes 1080 and clipW becomes 1080.
    const float destWHratio = static_cast<float>(dstWidth) / static_cast<float>(dstHeight);
    float clipW = static_cast<float>(srcWidth);
    float clipH = clipW / destWHratio;
    if (clipH > static_cast<float>(srcHeight)) {
        clipH = static_cast<float>(srcHeight);
        clipW = clipH * destWHratio;
    }
    // Continuing the example: clipX = (1920 - 1080) / 2 = 420 and clipY = 0. A 300x100 destination
    // instead gives clipH = 640, clipX = 0 and clipY = 220.
    const unsigned clipX = (srcWidth - static_cast<unsigned>(clipW)) / 2;
    const unsigned clipY = (srcHeight - static_cast<unsigned>(clipH)) / 2;

    // The window keeps the full source stride sw*4, so ARGBScale steps over whole source rows
    // while reading only clipW pixels of each.
    const uint8_t* window = bigARGB + (static_cast<size_t>(clipY) * srcWidth + clipX) * 4;
    result = libyuv::ARGBScale(window, sw * 4, static_cast<int>(clipW), static_cast<int>(clipH), smallARGB,
                               static_cast<int>(dstWidth) * 4, static_cast<int>(dstWidth),
                               static_cast<int>(dstHeight), libyuv::kFilterBilinear);
    if (result != 0) {
        g_haldenLogger.error("convertCropScaleU8yuvToRGB: Failed ARGBScale(), result=" + std::to_string(result));
        return false;
    }
    // The last step drops alpha and writes the R, G, B bytes the callers expect.
    ARGBtoRAW(smallARGB, rgbData, dstWidth, dstHeight);
    return true;
}

void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned w, unsigned h) {
    // libyuv's routine writes the same bytes (B, G, R, A in, R, G, B out) with vector code. Both images
    // are dense, so they pass as one row when it fits libyuv's int sizes.
    const size_t pixels = static_cast<size_t>(w) * h;
    // n*4 becomes the single row's stride and must fit an int, hence the division by 4.
    if (pixels <= static_cast<size_t>(std::numeric_limits<int>::max() / 4)) {
        const int n = static_cast<int>(pixels);
        libyuv::ARGBToRAW(srcARGB, n * 4, dstRGB, n * 3, n, 1);
        return;
    }
    // The same byte reorder, done pixel by pixel for images too large for one libyuv row.
    for (size_t i = 0; i < pixels; ++i) {
        dstRGB[i * 3 + 0] = srcARGB[i * 4 + 2];
        dstRGB[i * 3 + 1] = srcARGB[i * 4 + 1];
        dstRGB[i * 3 + 2] = srcARGB[i * 4 + 0];
    }
}

// Gives the same output layout as convertU8yuvToRGBlibYuv, but computes each pixel with the float
// matrix and the truncating toByte.
void convertU8yuvToRGBnaive(unsigned width, unsigned height, uint8_t* yuvIn, uint8_t* rgbOut) {
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const Rgb pixel = nv12PixelToRgb(yuvIn, width, height, x, y);
            uint8_t* out = rgbOut + (static_cast<size_t>(y) * width + x) * 3;
            out[0] = toByte(pixel.r);
            out[1] = toByte(pixel.g);
            out[2] = toByte(pixel.b);
        }
    }
}

void convertU8yuvToFloat32RGB(unsigned width, unsigned height, uint8_t* inBuffer, float* outBuffer, float outSwing,
                              float outCenter) {
    // Channels in 0..1 map linearly onto low..high: with outSwing 2 and outCenter 0, a channel of
    // 0.75 becomes -1 + 1.5 = 0.5; values outside 0..1 are clamped to the ends.
    const float low = outCenter - outSwing / 2.0f;
    const float high = outCenter + outSwing / 2.0f;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const Rgb pixel = nv12PixelToRgb(inBuffer, width, height, x, y);
            float* out = outBuffer + (static_cast<size_t>(y) * width + x) * 3;
            out[0] = std::clamp(low + pixel.r * outSwing, low, high);
            out[1] = std::clamp(low + pixel.g * outSwing, low, high);
            out[2] = std::clamp(low + pixel.b * outSwing, low, high);
        }
    }
}
