#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PerspectiveTransform.h"

namespace Velmor {

// Debug dumps to the library log. Tensors are laid out height x width x channels.
template <typename T>
void logTensorDataT(const T* data, size_t width, size_t height, size_t channels, const std::string& tensorName);
extern template void logTensorDataT<unsigned char>(const unsigned char*, size_t, size_t, size_t, const std::string&);
extern template void logTensorDataT<float>(const float*, size_t, size_t, size_t, const std::string&);

// Matrices of double elements.
void writeCVMatToLog(const std::string& message, const cv::Mat& mat);
// Matrices of float elements.
void writeCVMatFloatToLog(const std::string& message, const cv::Mat& mat);
void writeMatrix3x3ToLog(const std::string& message, const Matrix3x3& matrix);
void writeCVPointsToLog(const std::string& message, const std::vector<cv::Point_<float>>& points);
void writeCVPointsToLog(const std::string& message, const std::vector<cv::Point3_<float>>& points);

// Plain (P2) grey image of the first channel of an interleaved buffer; nothing is written (and nothing
// reported) when the file cannot be opened.
void writePixelBufferAsPGM(const std::string& outputFilename, const uint8_t* buf, int w, int h, int nChannels);

}  // namespace Velmor
