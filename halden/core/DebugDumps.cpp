/*
 * Writes numeric data to the log for inspection: raw tensors channel by channel, OpenCV matrices
 * row by row, 3x3 matrices and 2D or 3D point lists. It also writes an image buffer to a
 * plain-text PGM file. Each logged row is one logger call prefixed by its index, and rowNumber
 * pads matrix and point indices to three digits. Tensor dumps exist only for unsigned char and
 * float, the two explicitly instantiated types that tensorDumpName and writeTensorElement cover.
 */
#include "DebugDumps.h"

#include <fstream>
#include <iomanip>
#include <sstream>

#include "Logger.h"

namespace Velmor {

namespace {

template <typename T>
const char* tensorDumpName();
template <>
const char* tensorDumpName<unsigned char>() {
    return "logTensorDataT<unsigned char>";
}
template <>
const char* tensorDumpName<float>() {
    return "logTensorDataT<float>";
}

// The cast makes a byte print as its number, right-aligned to four places, rather than as a
// character.
void writeTensorElement(std::ostream& os, unsigned char value) { os << std::setw(4) << static_cast<int>(value); }
void writeTensorElement(std::ostream& os, float value) { os << std::fixed << std::setprecision(3) << value; }

// Zero-pads to three digits, so 7 becomes "007", while 1000 and above simply print wider.
std::string rowNumber(int row) {
    std::ostringstream os;
    os << std::setw(3) << std::setfill('0') << row;
    return os.str();
}

// The element type of the matrix is the caller's promise; a matrix of another depth is converted
// rather than read past its end.
template <typename T>
void writeMatToLog(const std::string& message, const cv::Mat& mat, int depth) {
    cv::Mat values;
    // A matching depth shares the caller's data without copying. Otherwise convertTo makes a
    // converted copy, so at<T> reads elements of the size it expects.
    if (mat.depth() == depth) {
        values = mat;
    } else {
        mat.convertTo(values, depth);
    }
    g_haldenLogger.info("[" + message + "] CV Mat. Size=" + std::to_string(mat.rows) + " rows x " +
                        std::to_string(mat.cols) + " cols");
    for (int r = 0; r < values.rows; ++r) {
        std::ostringstream os;
        os << rowNumber(r) << ": " << std::fixed << std::setprecision(4);
        for (int c = 0; c < values.cols; ++c) {
            if (c > 0) os << " ";
            os << values.at<T>(r, c);
        }
        g_haldenLogger.info(os.str());
    }
}

}  // namespace

template <typename T>
void logTensorDataT(const T* data, size_t width, size_t height, size_t channels, const std::string& tensorName) {
    for (size_t c = 0; c < channels; ++c) {
        g_haldenLogger.info(std::string(tensorDumpName<T>()) + ": Tensor Data for " + tensorName + " Channel " +
                            std::to_string(c) + "\n");
        for (size_t y = 0; y < height; ++y) {
            std::ostringstream os;
            os << std::setw(4) << y << ": ";
            for (size_t x = 0; x < width; ++x) {
                // Data is interleaved with channels innermost: with width 4 and 3 channels,
                // channel 0 of x 1, y 2 sits at (2*4+1)*3 = 27.
                writeTensorElement(os, data[(y * width + x) * channels + c]);
                os << " ";
            }
            os << "\n";
            g_haldenLogger.info(os.str());
        }
    }
}

// Only these two element types are built, matching the tensorDumpName specialisations.
template void logTensorDataT<unsigned char>(const unsigned char*, size_t, size_t, size_t, const std::string&);
template void logTensorDataT<float>(const float*, size_t, size_t, size_t, const std::string&);

void writeCVMatToLog(const std::string& message, const cv::Mat& mat) { writeMatToLog<double>(message, mat, CV_64F); }

void writeCVMatFloatToLog(const std::string& message, const cv::Mat& mat) {
    writeMatToLog<float>(message, mat, CV_32F);
}

void writeMatrix3x3ToLog(const std::string& message, const Matrix3x3& matrix) {
    g_haldenLogger.info("[" + message + "] Matrix3x3:");
    for (int r = 0; r < 3; ++r) {
        std::ostringstream os;
        os << rowNumber(r) << ": " << matrix(r, 0) << " " << matrix(r, 1) << " " << matrix(r, 2);
        g_haldenLogger.info(os.str());
    }
}

void writeCVPointsToLog(const std::string& message, const std::vector<cv::Point_<float>>& points) {
    g_haldenLogger.info(message);
    for (size_t i = 0; i < points.size(); ++i) {
        std::ostringstream os;
        os << rowNumber(static_cast<int>(i)) << ": (" << std::fixed << std::setprecision(3) << points[i].x << ", "
           << points[i].y << ")";
        g_haldenLogger.info(os.str());
    }
}

void writeCVPointsToLog(const std::string& message, const std::vector<cv::Point3_<float>>& points) {
    g_haldenLogger.info(message);
    for (size_t i = 0; i < points.size(); ++i) {
        std::ostringstream os;
        os << rowNumber(static_cast<int>(i)) << ": (" << std::fixed << std::setprecision(3) << points[i].x << ", "
           << points[i].y << ", " << points[i].z << ")";
        g_haldenLogger.info(os.str());
    }
}

// Only the first channel of each pixel is written, stepping nChannels bytes per pixel: with w 2
// and 3 channels, row 1 column 0 reads index 6. A null buffer, or a file that cannot be opened,
// returns with nothing written or logged.
void writePixelBufferAsPGM(const std::string& outputFilename, const uint8_t* buf, int w, int h, int nChannels) {
    if (buf == nullptr) return;
    std::ofstream file(outputFilename, std::ios::out | std::ios::trunc);
    if (!file) return;
    // The plain PGM header holds the magic P2, the width, the height and a maximum grey value of
    // 255.
    file << "P2\n" << " " << w << " " << h << "\n" << " 255\n";
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const size_t index = (static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col)) *
                                 static_cast<size_t>(nChannels);
            file << std::setw(4) << static_cast<int>(buf[index]);
        }
        file << "\n";
    }
}

}  // namespace Velmor
