#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommonStructs.h"
#include "Points.h"

namespace Velmor {

// Anything that can hand out a frame as packed 8-bit RGB (R, G, B per pixel, rows top to bottom,
// no padding): a frame of (W, H) is W*H*3 bytes and pixel (x, y) starts at byte (y*W + x)*3.
class ImageFrameSource {
public:
    explicit ImageFrameSource(Resolution resolution);
    virtual ~ImageFrameSource() = default;
    ImageFrameSource(const ImageFrameSource&) = delete;
    ImageFrameSource& operator=(const ImageFrameSource&) = delete;

    // Writes the frame at requestedResolution into pOutputPixels, which the caller sized for it.
    // rotation is 0, 90, 180 or 270 degrees clockwise; only camera sources honour it.
    // False (after one error line) when no frame was written.
    virtual bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) = 0;
    virtual Resolution getResolution() const;
    virtual void writePixelBufferAsPGM(std::string filename) const;

protected:
    // W and H are _resolution's. The plain forms read a W-wide, H-tall image; the R90 forms read an
    // H-wide, W-tall image and write a W-wide, H-tall one.
    void rotate0(const uint8_t* pSource, uint8_t* pDest) const;
    void rotate90(const uint8_t* pSource, uint8_t* pDest) const;
    void rotate180(const uint8_t* pSource, uint8_t* pDest) const;
    void rotate270(const uint8_t* pSource, uint8_t* pDest) const;
    void rotate90_R90(const uint8_t* pSource, uint8_t* pDest) const;
    void rotate270_R90(const uint8_t* pSource, uint8_t* pDest) const;

    Resolution _resolution;
};

// Base of camera sources: keeps the last converted frame (RGB, the source's own resolution). While the
// dirty flag is clear the frame is frozen, so every reader within one analysis pass sees the same one.
class VideoStreamSource : public ImageFrameSource {
public:
    explicit VideoStreamSource(Resolution resolution);
    ~VideoStreamSource() override;

    bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) override;
    void writePixelBufferAsPGM(std::string filename) const override;

    void setIsDirty(bool dirty);
    // Address of pixel (x, y) in the frame buffer; null (with an error line) outside the frame.
    uint8_t* getPointerToPixel(IPoint point) const;

protected:
    // Copies W*H*3 bytes of RGB into the frame buffer while the source is dirty.
    virtual void loadImageData(uint8_t* pImageData);

    uint8_t* _pImageData = nullptr;
    bool _isDirty = true;
};

// The pose-patch buffer: a piece of a video frame, black outside a given box, served at any size by
// nearest-neighbour scaling. The buffer grows to the largest patch seen and is then reused.
class ImageBufferFrameSource : public ImageFrameSource {
public:
    explicit ImageBufferFrameSource(Resolution resolution);
    ~ImageBufferFrameSource() override;

    bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) override;
    void writePixelBufferAsPGM(std::string filename) const override;

    // Makes containingRectangle the buffer's image: the part under imageRectangle is copied from the
    // video frame, the rest is black. False (nothing changed) when a rectangle is empty, inverted or
    // outside the frame.
    bool loadImagePatch(const VideoStreamSource& videoStreamSource, const IRectangle& imageRectangle,
                        const IRectangle& containingRectangle);
    // Copies rectangle from the video frame as it is. False (nothing changed) when it is empty,
    // inverted or outside the frame.
    bool loadImagePatch(const VideoStreamSource& videoStreamSource, const IRectangle& rectangle);

private:
    void setImageBufferResolution(Resolution imageResolution);
    void resizeTo(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels);
    bool resizeFromPatchBox(Resolution requestedResolution, uint8_t* pOutputPixels) const;
    void blackenOutsidePatchBox() const;
    void zeroImageBuffer();
    uint8_t* getPointerToPixel(IPoint point) const;

    uint8_t* _imageBuffer = nullptr;
    uint32_t _imageBufferSize = 0;
    // After a patch load the image is black outside _patchBox, but the buffer's bytes there may still hold
    // an earlier patch: scaling reads only the box, and the readers of whole pixels black the rest first.
    IRectangle _patchBox;
    mutable bool _outsidePatchBoxStale = false;
    // resizeTo's source column and row of each output pixel, kept so that scaling allocates nothing.
    std::vector<uint32_t> _sourceColumns;
    std::vector<uint32_t> _sourceRows;
};

// A raw RGB file of known size, read once at construction.
class ImageFromRawBinaryFileSource : public ImageFrameSource {
public:
    ImageFromRawBinaryFileSource(Resolution imageResolution, std::string fileName);
    ~ImageFromRawBinaryFileSource() override;

    bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) override;

private:
    uint8_t* _pImageData = nullptr;
};

// Fills any requested frame with one byte value.
class ConstantStreamSource : public ImageFrameSource {
public:
    explicit ConstantStreamSource(uint8_t value);
    ~ConstantStreamSource() override = default;

    bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) override;

private:
    uint8_t _value;
};

}  // namespace Velmor
