/*
 * Serves one fixed RGB image, read once at construction through the FastCGI stdio wrappers from a
 * raw file of width × height × 3 bytes. A file that cannot be opened leaves no image allocated,
 * and every getFrame then fails. Otherwise getFrame copies the whole image out, but only when
 * asked for exactly the stored resolution; it ignores the rotation. The image buffer is owned by
 * the instance and freed in the destructor.
 */
#include <cstring>

#include "Logger.h"
#include "VideoStreamSource.h"

// Last: it redefines the stdio names.
#include <fcgi_stdio.h>

namespace Velmor {

ImageFromRawBinaryFileSource::ImageFromRawBinaryFileSource(Resolution imageResolution, std::string fileName)
    : ImageFrameSource(imageResolution) {
    FCGI_FILE* file = FCGI_fopen(fileName.c_str(), "rb");
    if (!file) return;
    // The size is computed in size_t so that large resolutions do not overflow int arithmetic.
    const size_t nBytes = static_cast<size_t>(imageResolution.width) * imageResolution.height * 3;
    // Zeroed, so that a short file leaves the rest black rather than undefined.
    _pImageData = new uint8_t[nBytes]();
    FCGI_fread(_pImageData, 1, nBytes, file);
    FCGI_fclose(file);
}

ImageFromRawBinaryFileSource::~ImageFromRawBinaryFileSource() {
    delete[] _pImageData;
}

bool ImageFromRawBinaryFileSource::getFrame(Resolution requestedResolution, int /*rotation*/,
                                            uint8_t* pOutputPixels) {
    // No scaling is done: any other size is refused before the image is touched.
    if (requestedResolution != _resolution) {
        g_haldenLogger.error("getFrame: mismatch in image dimensions. Expect " + std::to_string(_resolution.height) +
                             " == " + std::to_string(requestedResolution.height) + " and " +
                             std::to_string(_resolution.width) + " == " + std::to_string(requestedResolution.width));
        return false;
    }
    if (!_pImageData) {
        g_haldenLogger.error("getFrame: Image data is null");
        return false;
    }
    if (!pOutputPixels) {
        g_haldenLogger.error("getFrame: Output pixel buffer is null");
        return false;
    }
    // The output buffer must hold the full width × height × 3 bytes.
    std::memcpy(pOutputPixels, _pImageData, static_cast<size_t>(_resolution.width) * _resolution.height * 3);
    return true;
}

}  // namespace Velmor
