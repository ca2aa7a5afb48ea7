#pragma once

#include <cstdint>

// NV12 (luma plane, then interleaved U/V rows, both with a row stride equal to the width) to packed
// RGB and related conversions. Free functions; they log failures and never throw.

// Writes width*height*3 bytes of RGB.
void convertU8yuvToRGBlibYuv(unsigned width, unsigned height, uint8_t* yuvIn, uint8_t* rgbOut);
// Centre crop to the destination's aspect ratio, then bilinear scaling. True when rgbData holds the
// dstWidth x dstHeight frame.
bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned srcWidth, unsigned srcHeight, uint8_t* rgbData,
                                unsigned dstWidth, unsigned dstHeight);
// libyuv ARGB (bytes B, G, R, A) to packed R, G, B.
void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned w, unsigned h);
// Per-pixel reference conversions with the analogue BT.601 matrix.
void convertU8yuvToRGBnaive(unsigned width, unsigned height, uint8_t* yuvIn, uint8_t* rgbOut);
// Three floats per pixel in [outCenter - outSwing/2, outCenter + outSwing/2].
void convertU8yuvToFloat32RGB(unsigned width, unsigned height, uint8_t* inBuffer, float* outBuffer, float outSwing,
                              float outCenter);
