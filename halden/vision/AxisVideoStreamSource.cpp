/*
 * Opens a YUV stream on channel 1 of the camera's video service at construction, sized and turned
 * by the camera rotation, and reads its frames as NV12. loadFrameFromCamera converts one frame
 * into the RGB image buffer, but only while the source is marked dirty. getFrame hands out one
 * frame at a requested size and rotation: the plain rotate routines serve the source size or its
 * transpose, and the crop-scale converter serves every other size. Each read takes one buffer from
 * the stream, checks that it holds a whole NV12 frame, and gives it back to the stream before
 * returning, even when reading it failed. The stream handle is owned by the instance and released
 * in the destructor; a fatal setup step releases it and throws.
 */
#include "AxisVideoStreamSource.h"

#include <stdexcept>
#include <string>

#include "CameraManager.h"
#include "ImageConverters.h"
#include "Logger.h"

namespace Velmor {

namespace {

// Falls back to a fixed text when the service gave no error record or the record has no message.
std::string messageOf(const GError* error) {
    return error && error->message ? error->message : "unknown error";
}

// Bytes of one NV12 frame with row strides equal to the width.
size_t nv12FrameBytes(const Resolution& resolution) {
    const size_t w = resolution.width, h = resolution.height;
    // Luma plane, then interleaved chroma with one U,V pair per 2x2 block, both rounded up:
    // 1920x1080 gives 2073600 + 1920*540 = 3110400 bytes, and 5x3 gives 15 + 6*2 = 27.
    return w * h + (w + w % 2) * ((h + 1) / 2);
}

// getFrame handles only these rotations and fails on any other value.
bool isRightAngle(int rotation) {
    return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

// The stream's next buffer, or null with an error line in the caller's name.
VdoBuffer* takeBuffer(VdoStream* stream, const char* caller) {
    GError* error = nullptr;
    VdoBuffer* buffer = vdo_stream_get_buffer(stream, &error);
    if (!buffer) {
        g_haldenLogger.error(std::string(caller) + ": Failed to get VDO buffer. " + messageOf(error));
        // Clears the record so the next service call starts with an empty one.
        g_clear_error(&error);
    }
    return buffer;
}

// Gives the buffer back to the stream; false with an error line in the caller's name.
bool releaseBuffer(VdoStream* stream, VdoBuffer*& buffer, const char* caller) {
    GError* error = nullptr;
    // Every buffer taken with takeBuffer must come back through here, also when its contents were
    // unusable.
    if (!vdo_stream_buffer_unref(stream, &buffer, &error)) {
        g_haldenLogger.error(std::string(caller) + ": Failed to release VDO stream buffer: " + messageOf(error));
        g_clear_error(&error);
        return false;
    }
    return true;
}

}  // namespace

AxisVideoStreamSource::AxisVideoStreamSource(Resolution resolution) : VideoStreamSource(resolution) {
    // The parameter reader lives until construction ends.
    AxisCameraManager cameraManager("Halden");
    // Read once at construction; getFrame checks this stored value on every call.
    _cameraRotation = cameraManager.getCameraRotation();
    g_haldenLogger.info(
        "AxisVideoStreamSource: AxisVideoStreamSource constructor from resolution called with resolution (W H) = " +
        resolution.toString() + " and rotation " + std::to_string(_cameraRotation));

    std::string errorText = "AxisVideoStreamSource::AxisVideoStreamSource error :";
    GError* error = nullptr;
    // what is followed by the service's message when the service reported the failure.
    auto fail = [&](const std::string& what, bool serviceFailure = true) {
        // Unrefs a partly built stream before throwing: a constructor that throws never reaches
        // the destructor, so otherwise nothing would release it.
        errorText += what;
        if (serviceFailure) errorText += messageOf(error);
        g_clear_error(&error);
        g_haldenLogger.error("AxisVideoStreamSource: " + errorText);
        if (_vdoStream) {
            g_object_unref(_vdoStream);
            _vdoStream = nullptr;
        }
        throw std::runtime_error(errorText);
    };

    // The platform takes the size in the sensor's landscape orientation and turns it by the rotation.
    const guint32 longSide = resolution.width > resolution.height ? resolution.width : resolution.height;
    const guint32 shortSide = resolution.width > resolution.height ? resolution.height : resolution.width;
    // A 1080x1920 request is asked for as 1920x1080 here, and the platform applies the rotation.
    VdoMap* settings = vdo_map_new();
    vdo_map_set_uint32(settings, "channel", 1);
    vdo_map_set_uint32(settings, "format", VDO_FORMAT_YUV);
    vdo_map_set_uint32(settings, "width", longSide);
    vdo_map_set_uint32(settings, "height", shortSide);
    vdo_map_set_uint32(settings, "rotation", static_cast<guint32>(_cameraRotation));

    _vdoStream = vdo_stream_new(settings, nullptr, &error);
    // Released before the result check, so the map is not leaked on the failure path either.
    g_object_unref(settings);
    if (!_vdoStream) fail("Failed to create new VDO stream from settings. ");

    if (!vdo_stream_attach(_vdoStream, nullptr, &error)) fail("Failed to attach VDO stream to stream. ");

    VdoMap* streamSettings = vdo_stream_get_settings(_vdoStream, &error);
    if (streamSettings) {
        const guint32 width = vdo_map_get_uint32(streamSettings, "width", 0);
        const guint32 height = vdo_map_get_uint32(streamSettings, "height", 0);
        const guint32 rotation = vdo_map_get_uint32(streamSettings, "rotation", 0);
        const guint32 framerate = vdo_map_get_uint32(streamSettings, "framerate", 0);
        // The width and height read here are compared with the request below, so they are copied
        // out before the map is released.
        g_object_unref(streamSettings);
        g_haldenLogger.info("AxisVideoStreamSource: Starting stream: VDO_FORMAT_YUV, " + std::to_string(width) + "x" +
                            std::to_string(height) + ", rotation " + std::to_string(rotation) + ", " +
                            std::to_string(framerate) + " fps");
        // Frames of another size than asked for would be read with the wrong layout or past their end.
        if (width != longSide || height != shortSide)
            fail("Stream delivers " + std::to_string(width) + "x" + std::to_string(height) + " instead of " +
                     std::to_string(longSide) + "x" + std::to_string(shortSide) + ".",
                 false);
    } else {
        // A failed settings read is logged but not fatal: the stream still starts, only without
        // the size check.
        errorText += "Failed to attach retrieve VDO stream settings. " + messageOf(error);
        g_clear_error(&error);
        g_haldenLogger.error("AxisVideoStreamSource: " + errorText);
    }

    // Throws if the stream cannot start, so a constructed instance always has a started stream.
    if (!vdo_stream_start(_vdoStream, &error)) fail("Failed to start VDO stream. ");

    g_haldenLogger.info("AxisVideoStreamSource: Successfully created VideoStreamSource instance");
}

AxisVideoStreamSource::~AxisVideoStreamSource() {
    // Null only if construction threw, and then the destructor does not run.
    if (_vdoStream) g_object_unref(_vdoStream);
}

uint8_t* AxisVideoStreamSource::frameData(VdoBuffer* buffer, const char* caller) const {
    const size_t expected = nv12FrameBytes(_resolution);
    // The capacity is checked against one NV12 frame of _resolution, so the conversions below
    // never read past the buffer.
    const size_t delivered = vdo_buffer_get_capacity(buffer);
    uint8_t* data = static_cast<uint8_t*>(vdo_buffer_get_data(buffer));
    if (!data || delivered < expected) {
        g_haldenLogger.error(std::string(caller) + ": VDO buffer holds " + std::to_string(delivered) +
                             " bytes, a frame of " + _resolution.toString() + " needs " + std::to_string(expected));
        return nullptr;
    }
    return data;
}

void AxisVideoStreamSource::loadImageData(uint8_t* pU8YUVData) {
    if (!pU8YUVData) {
        g_haldenLogger.error("loadImageData: Input YUV image data pointer is null");
        return;
    }
    // Frames arrive upright in the source's own layout, whatever the camera rotation.
    if (_isDirty) convertU8yuvToRGBlibYuv(_resolution.width, _resolution.height, pU8YUVData, _pImageData);
}

bool AxisVideoStreamSource::loadFrameFromCamera() {
    // A clean image needs no new frame, so nothing is taken from the stream.
    if (!_isDirty) return true;
    VdoBuffer* buffer = takeBuffer(_vdoStream, "loadFrameFromCamera");
    if (!buffer) return false;
    // Holds the read outcome until the buffer is released; a failed release returns false whatever
    // the read gave.
    bool result = true;
    if (uint8_t* data = frameData(buffer, "loadFrameFromCamera"))
        loadImageData(data);
    else
        result = false;
    if (!releaseBuffer(_vdoStream, buffer, "loadFrameFromCamera")) return false;
    return result;
}

bool AxisVideoStreamSource::getFrame(Resolution requestedResolution, int rotation, uint8_t* pOutputPixels) {
    if (!pOutputPixels) {
        g_haldenLogger.error("getFrame: Output pixel buffer is null");
        return false;
    }
    VdoBuffer* buffer = takeBuffer(_vdoStream, "getFrame");
    if (!buffer) return false;

    // W and H are the source size, w and h the size the caller wants.
    const uint32_t W = _resolution.width, H = _resolution.height;
    const uint32_t w = requestedResolution.width, h = requestedResolution.height;
    // A 1920x1080 source asked for 1920x1080 at 0 or 180 degrees, or for 1080x1920 at 90 or 270,
    // is loaded whole and rotated into the output.
    const bool ownSize = w == W && h == H;
    const bool turnedSize = w == H && h == W;
    bool result = true;
    // Any other pairing of size and rotation goes straight from NV12 through the centre crop and
    // scale, without touching _pImageData and without turning the image.
    uint8_t* data = frameData(buffer, "getFrame");
    if (!data) {
        result = false;
    } else if (!isRightAngle(_cameraRotation)) {
        g_haldenLogger.error("getFrame: Unsupported camera rotation " + std::to_string(_cameraRotation));
        result = false;
    } else if (ownSize && rotation == 0) {
        loadImageData(data);
        rotate0(_pImageData, pOutputPixels);
    } else if (ownSize && rotation == 180) {
        loadImageData(data);
        rotate180(_pImageData, pOutputPixels);
    } else if (turnedSize && rotation == 90) {
        loadImageData(data);
        rotate90(_pImageData, pOutputPixels);
    } else if (turnedSize && rotation == 270) {
        loadImageData(data);
        rotate270(_pImageData, pOutputPixels);
    } else if (!convertCropScaleU8yuvToRGB(data, W, H, pOutputPixels, w, h)) {
        g_haldenLogger.error("getFrame: convertCropScaleU8yuvToRGB failed to convert YUV data to RGB data.");
        result = false;
    }

    // The buffer is released on every path after a successful take, including the failure branches
    // above.
    if (!releaseBuffer(_vdoStream, buffer, "getFrame")) return false;
    return result;
}

}  // namespace Velmor
