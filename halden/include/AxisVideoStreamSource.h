#pragma once

#include <cstdint>

#include <vdo-stream.h>

#include "VideoStreamSource.h"

namespace Velmor {

// Frame source over one live YUV stream of the camera. Frames arrive as NV12 in the source's own
// orientation (W wide, H tall; with a camera rotation of 90 or 270 the platform has already turned
// them), and the frame buffer holds the upright RGB image.
class AxisVideoStreamSource : public VideoStreamSource {
public:
    // Throws std::runtime_error when the stream cannot be created, attached or started, or delivers
    // another size than asked for.
    explicit AxisVideoStreamSource(Resolution resolution);
    ~AxisVideoStreamSource() override;
    AxisVideoStreamSource(const AxisVideoStreamSource&) = delete;
    AxisVideoStreamSource& operator=(const AxisVideoStreamSource&) = delete;

    // The source's own size (or its turned size) comes from the frame buffer; any other size is cropped
    // and scaled from a new frame.
    bool getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) override;
    // While dirty: takes one frame, converts it into the frame buffer and gives it back.
    virtual bool loadFrameFromCamera();

protected:
    void loadImageData(uint8_t* pU8YUVData) override;

private:
    // The frame's bytes when the buffer holds a whole frame of this source's size, else null.
    uint8_t* frameData(VdoBuffer* buffer, const char* caller) const;

    VdoStream* _vdoStream = nullptr;
    int _cameraRotation = 0;
};

}  // namespace Velmor
