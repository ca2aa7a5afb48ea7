#include "VideoStreamSource.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "DebugDumps.h"
#include "Logger.h"

namespace Velmor {

namespace {

std::string pointText(const IPoint& point) {
    std::ostringstream os;
    os << point;
    return os.str();
}

size_t frameBytes(const Resolution& resolution) {
    return static_cast<size_t>(resolution.width) * resolution.height * 3;
}

// Inside the W x H frame, in 64-bit so that large rectangles cannot overflow the sums.
bool liesInside(const IRectangle& rectangle, const Resolution& frame) {
    const int64_t x = rectangle.x, y = rectangle.y, w = rectangle.width, h = rectangle.height;
    return x >= 0 && y >= 0 && x + w <= static_cast<int64_t>(frame.width) &&
           y + h <= static_cast<int64_t>(frame.height);
}

bool liesInside(const IRectangle& inner, const IRectangle& outer) {
    const int64_t ix = inner.x, iy = inner.y, iw = inner.width, ih = inner.height;
    const int64_t ox = outer.x, oy = outer.y, ow = outer.width, oh = outer.height;
    return ix >= ox && iy >= oy && ix + iw <= ox + ow && iy + ih <= oy + oh;
}

// Models can return inverted boxes; an empty or inverted rectangle has nothing to copy.
bool hasArea(const IRectangle& rectangle) {
    return rectangle.width > 0 && rectangle.height > 0;
}

// A rectangle with pixels in it, wholly inside the frame.
bool isPatchOf(const IRectangle& rectangle, const Resolution& frame) {
    return hasArea(rectangle) && liesInside(rectangle, frame);
}

// Copies the rectangle's rows of the video frame to pDest, one row every destStride bytes; stops (with
// an error line) at a row the video source cannot give.
void copyRows(const VideoStreamSource& video, const IRectangle& rectangle, uint8_t* pDest, size_t destStride) {
    const size_t rowBytes = static_cast<size_t>(rectangle.width) * 3;
    for (int row = 0; row < rectangle.height; ++row) {
        const uint8_t* pSrc = video.getPointerToPixel(IPoint(rectangle.x, rectangle.y + row));
        if (!pSrc) {
            g_haldenLogger.error("loadImagePatch: Failed to get pointer to pixel in VideoStreamSource");
            return;
        }
        std::memcpy(pDest + static_cast<size_t>(row) * destStride, pSrc, rowBytes);
    }
}

inline void copyPixel(const uint8_t* pSource, size_t sourcePixel, uint8_t* pDest, size_t destPixel) {
    std::memcpy(pDest + destPixel * 3, pSource + sourcePixel * 3, 3);
}

// Copies every pixel of a sourceWidth x sourceHeight frame to the pixel destinationOf(x, y).
template <typename DestinationOf>
void movePixels(const uint8_t* pSource, size_t sourceWidth, size_t sourceHeight, uint8_t* pDest,
                DestinationOf destinationOf) {
    for (size_t y = 0; y < sourceHeight; ++y)
        for (size_t x = 0; x < sourceWidth; ++x) copyPixel(pSource, y * sourceWidth + x, pDest, destinationOf(x, y));
}

bool isPixelOf(const IPoint& point, const Resolution& frame) {
    return point.x >= 0 && point.y >= 0 && static_cast<uint32_t>(point.x) < frame.width &&
           static_cast<uint32_t>(point.y) < frame.height;
}

size_t pixelOffset(const IPoint& point, const Resolution& frame) {
    return (static_cast<size_t>(point.y) * frame.width + static_cast<size_t>(point.x)) * 3;
}

}  // namespace

// ---- ImageFrameSource ---------------------------------------------------------------------------------

ImageFrameSource::ImageFrameSource(Resolution resolution) : _resolution(resolution) {}

Resolution ImageFrameSource::getResolution() const {
    return _resolution;
}

void ImageFrameSource::writePixelBufferAsPGM(std::string filename) const {
    g_haldenLogger.error(
        "writePixelBufferAsPGM: writePixelBufferAsPGM not implemented for class ImageFrameSource. Can't write file " +
        filename);
}

void ImageFrameSource::rotate0(const uint8_t* pSource, uint8_t* pDest) const {
    std::memcpy(pDest, pSource, frameBytes(_resolution));
}

void ImageFrameSource::rotate90(const uint8_t* pSource, uint8_t* pDest) const {
    const size_t W = _resolution.width, H = _resolution.height;
    movePixels(pSource, W, H, pDest, [=](size_t x, size_t y) { return x * H + (H - 1 - y); });
}

void ImageFrameSource::rotate180(const uint8_t* pSource, uint8_t* pDest) const {
    const size_t W = _resolution.width, H = _resolution.height;
    movePixels(pSource, W, H, pDest, [=](size_t x, size_t y) { return (H - 1 - y) * W + (W - 1 - x); });
}

void ImageFrameSource::rotate270(const uint8_t* pSource, uint8_t* pDest) const {
    const size_t W = _resolution.width, H = _resolution.height;
    movePixels(pSource, W, H, pDest, [=](size_t x, size_t y) { return (W - 1 - x) * H + y; });
}

// The _R90 forms read a source that is H wide and W tall.
void ImageFrameSource::rotate90_R90(const uint8_t* pSource, uint8_t* pDest) const {
    const size_t W = _resolution.width, H = _resolution.height;
    movePixels(pSource, H, W, pDest, [=](size_t x, size_t y) { return x * W + (W - 1 - y); });
}

void ImageFrameSource::rotate270_R90(const uint8_t* pSource, uint8_t* pDest) const {
    const size_t W = _resolution.width, H = _resolution.height;
    movePixels(pSource, H, W, pDest, [=](size_t x, size_t y) { return (H - 1 - x) * W + y; });
}

// ---- VideoStreamSource --------------------------------------------------------------------------------

VideoStreamSource::VideoStreamSource(Resolution resolution) : ImageFrameSource(resolution) {
    g_haldenLogger.info("VideoStreamSource: VideoStreamSource constructor from resolution " +
                        resolution.toString());
    // Black until the first frame arrives, so an early reader never sees stale memory.
    _pImageData = new uint8_t[frameBytes(resolution)]();
}

VideoStreamSource::~VideoStreamSource() {
    delete[] _pImageData;
}

bool VideoStreamSource::getFrame(Resolution /*requestedResolution*/, int /*rotation*/, uint8_t* /*pOutputPixels*/) {
    return false;
}

void VideoStreamSource::writePixelBufferAsPGM(std::string filename) const {
    if (!_pImageData) {
        g_haldenLogger.error("writePixelBufferAsPGM: Image data is null");
        return;
    }
    Velmor::writePixelBufferAsPGM(filename, _pImageData, static_cast<int>(_resolution.width),
                                  static_cast<int>(_resolution.height), 3);
}

void VideoStreamSource::setIsDirty(bool dirty) {
    _isDirty = dirty;
}

uint8_t* VideoStreamSource::getPointerToPixel(IPoint point) const {
    if (!isPixelOf(point, _resolution)) {
        g_haldenLogger.error("getPointerToPixel: Invalid pixel coordinates");
        return nullptr;
    }
    return _pImageData + pixelOffset(point, _resolution);
}

void VideoStreamSource::loadImageData(uint8_t* pImageData) {
    if (!_isDirty) return;
    if (!pImageData) {
        g_haldenLogger.error("loadImageData: Input image data pointer is null");
        return;
    }
    std::memcpy(_pImageData, pImageData, frameBytes(_resolution));
}

// ---- ImageBufferFrameSource ---------------------------------------------------------------------------

ImageBufferFrameSource::ImageBufferFrameSource(Resolution resolution) : ImageFrameSource(resolution) {
    setImageBufferResolution(resolution);
}

ImageBufferFrameSource::~ImageBufferFrameSource() {
    delete[] _imageBuffer;
}

void ImageBufferFrameSource::setImageBufferResolution(Resolution imageResolution) {
    _resolution = imageResolution;
    const size_t nBytes = frameBytes(imageResolution);
    if (nBytes > _imageBufferSize) {
        g_haldenLogger.info("setImageBufferResolution: requested frame size (" + std::to_string(nBytes) +
                            ") exceeds image buffer size (" + std::to_string(_imageBufferSize) +
                            "). Resizing image buffer.");
        delete[] _imageBuffer;
        _imageBuffer = new uint8_t[nBytes];
        _imageBufferSize = static_cast<uint32_t>(nBytes);
    }
}

void ImageBufferFrameSource::zeroImageBuffer() {
    if (!_imageBuffer) {
        g_haldenLogger.error("zeroImageBuffer: _imageBuffer is null");
        return;
    }
    std::memset(_imageBuffer, 0, _imageBufferSize);
    _outsidePatchBoxStale = false;
}

void ImageBufferFrameSource::blackenOutsidePatchBox() const {
    if (!_outsidePatchBoxStale) return;
    _outsidePatchBoxStale = false;
    const size_t stride = frameBytes(Resolution(_resolution.width, 1));
    const size_t left = static_cast<size_t>(_patchBox.x) * 3;
    const size_t boxBytes = static_cast<size_t>(_patchBox.width) * 3;
    const size_t top = static_cast<size_t>(_patchBox.y);
    const size_t bottom = top + static_cast<size_t>(_patchBox.height);
    std::memset(_imageBuffer, 0, top * stride);
    for (size_t row = top; row < bottom; ++row) {
        uint8_t* line = _imageBuffer + row * stride;
        std::memset(line, 0, left);
        std::memset(line + left + boxBytes, 0, stride - left - boxBytes);
    }
    std::memset(_imageBuffer + bottom * stride, 0, (_resolution.height - bottom) * stride);
}

uint8_t* ImageBufferFrameSource::getPointerToPixel(IPoint point) const {
    if (!isPixelOf(point, _resolution)) {
        g_haldenLogger.error("getPointerToPixel: Invalid pixel coordinates: " + pointText(point) +
                             ". Valid range is (0,0) to (" + std::to_string(int64_t(_resolution.width) - 1) + "," +
                             std::to_string(int64_t(_resolution.height) - 1) + ")");
        return nullptr;
    }
    return _imageBuffer + pixelOffset(point, _resolution);
}

bool ImageBufferFrameSource::loadImagePatch(const VideoStreamSource& videoStreamSource,
                                            const IRectangle& imageRectangle,
                                            const IRectangle& containingRectangle) {
    if (!isPatchOf(containingRectangle, videoStreamSource.getResolution())) {
        g_haldenLogger.error("loadImagePatch: Invalid input containing rectangle coordinates: " +
                             containingRectangle.toString());
        return false;
    }
    if (!hasArea(imageRectangle) || !liesInside(imageRectangle, containingRectangle)) {
        g_haldenLogger.error("loadImagePatch: Invalid input image rectangle coordinates: " +
                             imageRectangle.toString() + " for containing rectangle: " +
                             containingRectangle.toString());
        return false;
    }

    setImageBufferResolution(
        Resolution(static_cast<uint32_t>(containingRectangle.width), static_cast<uint32_t>(containingRectangle.height)));
    // The checks above keep every row of the box inside both frames. What the box leaves uncovered is
    // black, but is blacked in the buffer only when a reader needs its bytes: the buffer may be megabytes,
    // the box much less, and scaling to the model's input reads the box alone.
    _patchBox = IRectangle(imageRectangle.x - containingRectangle.x, imageRectangle.y - containingRectangle.y,
                           imageRectangle.width, imageRectangle.height);
    _outsidePatchBoxStale = true;
    const size_t stride = frameBytes(Resolution(_resolution.width, 1));
    copyRows(videoStreamSource, imageRectangle,
             _imageBuffer + static_cast<size_t>(_patchBox.y) * stride + static_cast<size_t>(_patchBox.x) * 3, stride);
    return true;
}

bool ImageBufferFrameSource::loadImagePatch(const VideoStreamSource& videoStreamSource, const IRectangle& rectangle) {
    if (!isPatchOf(rectangle, videoStreamSource.getResolution())) {
        g_haldenLogger.error("loadImagePatch: Invalid input patch rectangle coordinates: " + rectangle.toString());
        return false;
    }
    setImageBufferResolution(Resolution(static_cast<uint32_t>(rectangle.width), static_cast<uint32_t>(rectangle.height)));
    _outsidePatchBoxStale = false;
    copyRows(videoStreamSource, rectangle, _imageBuffer, frameBytes(Resolution(_resolution.width, 1)));
    return true;
}

bool ImageBufferFrameSource::getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) {
    if (!pOutputPixels) {
        g_haldenLogger.error("getFrame: output pointer pOutputPixels is null");
        return false;
    }
    if (!_imageBuffer) {
        g_haldenLogger.error("getFrame: _imageBuffer is null");
        return false;
    }
    if (requestedResolution == _resolution) {
        blackenOutsidePatchBox();
        std::memcpy(pOutputPixels, _imageBuffer, frameBytes(_resolution));
        return true;
    }
    resizeTo(requestedResolution, rotation, pOutputPixels);
    return true;
}

void ImageBufferFrameSource::resizeTo(Resolution requestedResolution, int /*rotation*/, uint8_t* pOutputPixels) {
    const uint32_t W = _resolution.width, H = _resolution.height;
    const uint32_t w = requestedResolution.width, h = requestedResolution.height;
    const float widthScale = static_cast<float>(W) / static_cast<float>(w);
    const float heightScale = static_cast<float>(H) / static_cast<float>(h);

    // Source column and row of each output pixel, with the per-pixel formula, computed once per call.
    _sourceColumns.resize(w);
    for (uint32_t c = 0; c < w; ++c) _sourceColumns[c] = static_cast<uint32_t>(static_cast<float>(c) * widthScale);
    _sourceRows.resize(h);
    for (uint32_t r = 0; r < h; ++r) _sourceRows[r] = static_cast<uint32_t>(static_cast<float>(r) * heightScale);
    if (_outsidePatchBoxStale && resizeFromPatchBox(requestedResolution, pOutputPixels)) return;
    blackenOutsidePatchBox();

    const size_t outStride = static_cast<size_t>(w) * 3;
    const uint64_t lastColumn = w > 0 ? _sourceColumns[w - 1] : 0;
    bool rowWasWhole = false;
    for (uint32_t r = 0; r < h; ++r) {
        const uint32_t srcY = _sourceRows[r];
        uint8_t* out = pOutputPixels + outStride * r;
        if (r > 0 && srcY == _sourceRows[r - 1] && rowWasWhole) {
            std::memcpy(out, out - outStride, outStride);
            continue;
        }
        // Columns never decrease, so the last one bounds the row; a row that reaches past the buffer (or
        // whose index would wrap) takes the pixel-by-pixel path with its error lines.
        const uint64_t lastIndex = (static_cast<uint64_t>(W) * srcY + lastColumn) * 3;
        rowWasWhole = lastIndex + 2 < _imageBufferSize;
        if (rowWasWhole && w > 0 && lastIndex + 3 < _imageBufferSize) {
            // Four bytes per pixel move as one word; the fourth lands on the next pixel, which overwrites
            // it, so the row's last pixel goes on its own. Its fourth source byte lies inside the buffer.
            const uint8_t* in = _imageBuffer + static_cast<size_t>(W) * srcY * 3;
            const uint32_t* columns = _sourceColumns.data();
            for (uint32_t c = 0; c + 1 < w; ++c) {
                uint32_t word;
                std::memcpy(&word, in + static_cast<size_t>(columns[c]) * 3, 4);
                std::memcpy(out + static_cast<size_t>(c) * 3, &word, 4);
            }
            std::memcpy(out + static_cast<size_t>(w - 1) * 3, in + static_cast<size_t>(columns[w - 1]) * 3, 3);
            continue;
        }
        if (rowWasWhole) {
            const uint8_t* in = _imageBuffer + static_cast<size_t>(W) * srcY * 3;
            for (uint32_t c = 0; c < w; ++c) {
                const uint8_t* pixel = in + static_cast<size_t>(_sourceColumns[c]) * 3;
                out[c * 3] = pixel[0];
                out[c * 3 + 1] = pixel[1];
                out[c * 3 + 2] = pixel[2];
            }
            continue;
        }
        for (uint32_t c = 0; c < w; ++c) {
            const uint32_t srcIndex = (W * srcY + _sourceColumns[c]) * 3;
            if (static_cast<uint64_t>(srcIndex) + 2 < _imageBufferSize) {
                std::memcpy(out + static_cast<size_t>(c) * 3, _imageBuffer + srcIndex, 3);
            } else {
                g_haldenLogger.error("resizeTo: source index out of bounds srcIndex: " + std::to_string(srcIndex) +
                                     " _imageBufferSize: " + std::to_string(_imageBufferSize));
            }
        }
    }
}

// The scale of a patch whose every source pixel lies in its frame: black where the source is outside the
// box, the box's pixels elsewhere, so the stale bytes around the box are never read. False (nothing
// written) for any other scale, which then reads the whole, blackened buffer.
bool ImageBufferFrameSource::resizeFromPatchBox(Resolution requestedResolution, uint8_t* pOutputPixels) const {
    const uint32_t W = _resolution.width, H = _resolution.height;
    const uint32_t w = requestedResolution.width, h = requestedResolution.height;
    if (w == 0 || h == 0 || _sourceColumns[w - 1] >= W || _sourceRows[h - 1] >= H) return false;

    // Columns never decrease: the output columns that read the box are one run [first, end).
    const uint32_t boxLeft = static_cast<uint32_t>(_patchBox.x);
    const uint32_t boxRight = boxLeft + static_cast<uint32_t>(_patchBox.width);
    const uint32_t boxTop = static_cast<uint32_t>(_patchBox.y);
    const uint32_t boxBottom = boxTop + static_cast<uint32_t>(_patchBox.height);
    const uint32_t* columns = _sourceColumns.data();
    const uint32_t first = static_cast<uint32_t>(std::lower_bound(columns, columns + w, boxLeft) - columns);
    const uint32_t end = static_cast<uint32_t>(std::lower_bound(columns, columns + w, boxRight) - columns);
    // Up to wordEnd a pixel's fourth byte still lies in the box's row.
    const uint32_t wordEnd = static_cast<uint32_t>(std::lower_bound(columns, columns + w, boxRight - 1) - columns);

    const size_t outStride = static_cast<size_t>(w) * 3;
    for (uint32_t r = 0; r < h; ++r) {
        const uint32_t srcY = _sourceRows[r];
        uint8_t* out = pOutputPixels + outStride * r;
        if (srcY < boxTop || srcY >= boxBottom || first == end) {
            std::memset(out, 0, outStride);
            continue;
        }
        if (r > 0 && srcY == _sourceRows[r - 1]) {
            std::memcpy(out, out - outStride, outStride);
            continue;
        }
        const uint8_t* in = _imageBuffer + static_cast<size_t>(W) * srcY * 3;
        std::memset(out, 0, static_cast<size_t>(first) * 3);
        // A pixel moves as one four-byte word whose last byte the next pixel overwrites; the pixels of the
        // box's last column go three bytes at a time, so nothing is read past the box's row.
        uint32_t c = first;
        for (; c < wordEnd && c + 1 < end; ++c) {
            uint32_t word;
            std::memcpy(&word, in + static_cast<size_t>(columns[c]) * 3, 4);
            std::memcpy(out + static_cast<size_t>(c) * 3, &word, 4);
        }
        for (; c < end; ++c) std::memcpy(out + static_cast<size_t>(c) * 3, in + static_cast<size_t>(columns[c]) * 3, 3);
        std::memset(out + static_cast<size_t>(end) * 3, 0, static_cast<size_t>(w - end) * 3);
    }
    return true;
}

void ImageBufferFrameSource::writePixelBufferAsPGM(std::string filename) const {
    if (!_imageBuffer) {
        g_haldenLogger.error("writePixelBufferAsPGM: Image buffer is null");
        return;
    }
    blackenOutsidePatchBox();
    Velmor::writePixelBufferAsPGM(filename, _imageBuffer, static_cast<int>(_resolution.width),
                                  static_cast<int>(_resolution.height), 3);
}

// ---- ConstantStreamSource -----------------------------------------------------------------------------

ConstantStreamSource::ConstantStreamSource(uint8_t value) : ImageFrameSource(Resolution(1, 1)), _value(value) {}

bool ConstantStreamSource::getFrame(Resolution requestedResolution, int /*rotation*/, uint8_t* pOutputPixels) {
    if (!pOutputPixels) {
        g_haldenLogger.error("getFrame: Output pixel buffer is null");
        return false;
    }
    std::memset(pOutputPixels, _value, frameBytes(requestedResolution));
    return true;
}

}  // namespace Velmor
