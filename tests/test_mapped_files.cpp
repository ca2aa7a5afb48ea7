/*
 * Checks a group of helpers against a captured log: MemoryMappedFile's nameless, zero-filled
 * backing file and its failure paths, the memory figures and their log line, and the text dumps of
 * points, matrices, OpenCV matrices, tensors and PGM images. Every test runs on LoggedTest, which
 * owns a CapturingLogger writing into its own temporary directory and a second, empty directory
 * for the files under test. Because the log lives elsewhere, directoryIsEmpty can prove that a
 * test left no file behind. Captured lines take the form level|text, so expectations compare whole
 * strings or prefixes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CapturingLogger.h"
#include "DebugDumps.h"
#include "MemoryMappedFile.h"
#include "MemoryUsage.h"
#include "TempDir.h"

using namespace Velmor;

namespace {

class LoggedTest : public ::testing::Test {
protected:
    bool directoryIsEmpty() const { return std::filesystem::is_empty(_dir.path()); }
    // Builds a MemoryMappedFile only to see what it throws: a thrown C string comes back as text,
    // and "nothing" means construction succeeded and the object was destroyed at the end of the
    // try block. Any other exception type escapes and fails the test.
    std::string thrownBy(const std::string& name, int size) {
        try {
            MemoryMappedFile file(name, size);
        } catch (const char* text) {
            return text;
        }
        return "nothing";
    }

    // Members are built in declaration order, so _logDir exists before _log opens its file there,
    // and _log is destroyed before its directory; _dir is kept apart so the log file never counts
    // against directoryIsEmpty.
    TempDir _logDir;
    CapturingLogger _log{_logDir.file("log.txt")};
    TempDir _dir;
};

using MemoryMappedFileTest = LoggedTest;
using MemoryFigures = LoggedTest;
using DebugDumps = LoggedTest;

// Reads the whole file into one string; a path that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(MemoryMappedFileTest, NoNameLeftZeroFilledAndSharedWithDescriptor) {
    // A size that is not a multiple of 4096 checks that the file gets exactly this size and not a
    // rounded one.
    const int size = 4096 + 17;
    MemoryMappedFile file(_dir.file("larod.in0-XXXXXX"), size);

    // The template names a file in _dir, yet the directory is empty: the file keeps no name, which
    // the st_nlink of 0 below confirms.
    EXPECT_TRUE(directoryIsEmpty());
    struct stat info {};
    ASSERT_EQ(fstat(file.getFileDescriptor(), &info), 0);
    EXPECT_EQ(info.st_size, size);
    EXPECT_EQ(info.st_nlink, 0u);

    const unsigned char* bytes = static_cast<const unsigned char*>(file.getBuffer());
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;

    // A write through the mapping is seen through the descriptor, and the other way round.
    std::memcpy(file.getBuffer(), "tensor", 6);
    char read[6] = {};
    ASSERT_EQ(pread(file.getFileDescriptor(), read, 6, 0), 6);
    EXPECT_EQ(std::string(read, 6), "tensor");
    ASSERT_EQ(pwrite(file.getFileDescriptor(), "out", 3, size - 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + size - 3, 3), "out");

    // write moves the descriptor's offset to 3; rewind must bring it back to 0 and log nothing.
    ASSERT_EQ(write(file.getFileDescriptor(), "abc", 3), 3);
    EXPECT_NE(lseek(file.getFileDescriptor(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(file.rewind());
    EXPECT_EQ(lseek(file.getFileDescriptor(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(_log.lines().empty());
}

TEST_F(MemoryMappedFileTest, FailuresThrowPlainStringsAndLeaveNoFile) {
    struct Case { std::string name; int size; std::string thrown, logged; };
    // Each case fails at a different step: a template with only four X characters, a template in a
    // directory that does not exist, a size of -1 and a size of 0. Where the six X characters are
    // replaced by a generated name, only the part before them is compared.
    const Case cases[] = {
        {_dir.file("larod.in0-XXXX"), 16, "Failed to create temporary file",
         "error|HALDEN::MemoryMappedFile: failed to create temporary file " + _dir.file("larod.in0-XXXX") + " : "},
        {_dir.file("missing/larod.in0-XXXXXX"), 16, "Failed to create temporary file",
         "error|HALDEN::MemoryMappedFile: failed to create temporary file "},
        {_dir.file("larod.out0-XXXXXX"), -1, "Failed to adjust file size",
         "error|HALDEN::MemoryMappedFile: failed to adjust temporary file " + _dir.path() + "/larod.out0-"},
        {_dir.file("larod.out1-XXXXXX"), 0, "Failed to create map file",
         "error|HALDEN::MemoryMappedFile: failed to create map file " + _dir.path() + "/larod.out1-"},
    };
    for (const Case& c : cases) {
        _log.clear();
        EXPECT_EQ(thrownBy(c.name, c.size), c.thrown) << c.name;
        ASSERT_EQ(_log.lines().size(), 1u) << c.name;
        // rfind with position 0 returning 0 is a starts-with test on the single logged line.
        EXPECT_EQ(_log.lines()[0].rfind(c.logged, 0), 0u) << _log.lines()[0];
        // Even the failures that come after the file was created must leave nothing in the
        // directory.
        EXPECT_TRUE(directoryIsEmpty()) << c.name;
    }
}

TEST_F(MemoryFigures, StateUsageAndLogLine) {
    // Real system figures vary between runs, so only their bounds are checked: used memory is
    // positive and not above totalram.
    const MemoryState state = getMemoryState();
    EXPECT_GT(state.totalram, 0u);
    EXPECT_LE(state.freeram, state.totalram);
    const int used = getMemoryUsage();
    EXPECT_GT(used, 0);
    EXPECT_LE(static_cast<uint64_t>(used), state.totalram);

    // The line goes to the logger it is given, not to the library's.
    TempDir other;
    // A second logger in its own directory; the line must reach it while the fixture's _log stays
    // empty.
    CapturingLogger given(other.file("given.log"), false);
    logMemoryUsage("start", given);
    EXPECT_TRUE(_log.lines().empty());
    const std::vector<std::string> lines = given.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The total must equal the figure just read from getMemoryState, while the free figure changes
    // between calls and is checked only as a run of digits followed by " kB.".
    const std::string head = "info|logMemoryUsage: start - Total memory: " + std::to_string(state.totalram) +
                             " kB. Free memory: ";
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    const std::string rest = lines[0].substr(head.size());
    // A result of 0 would mean the free figure has no digits at all, which the next check rejects.
    const size_t digits = rest.find_first_not_of("0123456789");
    EXPECT_GT(digits, 0u) << lines[0];
    EXPECT_EQ(rest.substr(digits == std::string::npos ? rest.size() : digits), " kB.") << lines[0];
}

TEST_F(DebugDumps, PointAndMatrixDumps) {
    // Points print with three fixed decimals, each row tagged with a three-digit index starting at
    // 000.
    writeCVPointsToLog("Screen Points", std::vector<cv::Point2f>{{1.5f, 2.0f}, {-0.25f, 1000.0f}});
    writeCVPointsToLog("World Points", std::vector<cv::Point3f>{{1.5f, 2.0f, -3.0f}});
    Matrix3x3 m;
    m(0, 0) = 1.0f;
    m(0, 1) = 0.5f;
    m(1, 2) = -2.25f;
    m(2, 2) = 1234567.0f;
    // One third and 1234567 show that matrix entries use default stream formatting with six
    // significant digits, printing as 0.333333 and 1.23457e+06, unlike the fixed decimals of the
    // points.
    m(2, 0) = 1.0f / 3.0f;
    writeMatrix3x3ToLog("Homography", m);
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{
                              "info|HALDEN::Screen Points",
                              "info|HALDEN::000: (1.500, 2.000)",
                              "info|HALDEN::001: (-0.250, 1000.000)",
                              "info|HALDEN::World Points",
                              "info|HALDEN::000: (1.500, 2.000, -3.000)",
                              "info|HALDEN::[Homography] Matrix3x3:",
                              "info|HALDEN::000: 1 0.5 0",
                              "info|HALDEN::001: 0 0 -2.25",
                              "info|HALDEN::002: 0.333333 0 1.23457e+06",
                          }));
}

TEST_F(DebugDumps, CVMatDumps) {
    // 0.00004 is expected as 0.0000, because CV Mat rows print with four fixed decimals.
    const cv::Mat doubles = (cv::Mat_<double>(2, 3) << 1, 2.5, -3, 0.00004, 10, 100);
    const cv::Mat floats = (cv::Mat_<float>(1, 2) << 0.125f, -1.0f);
    writeCVMatToLog("Rotation", doubles);
    writeCVMatFloatToLog("Distortion", floats);
    // A matrix of the other element type is converted, never read past its end.
    writeCVMatToLog("Mismatch", floats);
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{
                              "info|HALDEN::[Rotation] CV Mat. Size=2 rows x 3 cols",
                              "info|HALDEN::000: 1.0000 2.5000 -3.0000",
                              "info|HALDEN::001: 0.0000 10.0000 100.0000",
                              "info|HALDEN::[Distortion] CV Mat. Size=1 rows x 2 cols",
                              "info|HALDEN::000: 0.1250 -1.0000",
                              "info|HALDEN::[Mismatch] CV Mat. Size=1 rows x 2 cols",
                              "info|HALDEN::000: 0.1250 -1.0000",
                          }));
}

TEST_F(DebugDumps, TensorDumps) {
    // 2 wide, 1 high, 2 channels: element (y, x, c) at (y * width + x) * channels + c.
    const unsigned char bytes[] = {1, 200, 35, 4};
    // Each channel is logged as its own block: channel 0 collects elements (0,0,0) and (0,1,0),
    // which are 1 and 35, and channel 1 collects 200 and 4, each row prefixed by its y index.
    logTensorDataT<unsigned char>(bytes, 2, 1, 2, "in0");
    const float floats[] = {0.5f, -1.25f};
    // Width 1, height 2 and one channel give two rows of one value each, printed with three
    // decimals; every line carries its own newline.
    logTensorDataT<float>(floats, 1, 2, 1, "out0");
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{
                              "info|HALDEN::logTensorDataT<unsigned char>: Tensor Data for in0 Channel 0\n",
                              "info|HALDEN::   0:    1   35 \n",
                              "info|HALDEN::logTensorDataT<unsigned char>: Tensor Data for in0 Channel 1\n",
                              "info|HALDEN::   0:  200    4 \n",
                              "info|HALDEN::logTensorDataT<float>: Tensor Data for out0 Channel 0\n",
                              "info|HALDEN::   0: 0.500 \n",
                              "info|HALDEN::   1: -1.250 \n",
                          }));
}

TEST_F(DebugDumps, PlainGreyImageOfTheFirstChannel) {
    const std::string path = _dir.file("frame.pgm");
    {
        // The longer earlier content proves the new image replaces the whole file instead of
        // overwriting only its start.
        std::ofstream old(path);
        old << "an earlier, longer file that must be replaced entirely\n";
    }
    const uint8_t rgb[] = {10, 20, 30, 40, 50, 60};
    // With three channels only the first byte of each pixel is written, so the row holds 10 and
    // 40, each right-aligned in four columns.
    writePixelBufferAsPGM(path, rgb, 2, 1, 3);
    EXPECT_EQ(readFile(path), "P2\n 2 1\n 255\n  10  40\n");

    const uint8_t grey[] = {0, 255, 7, 100};
    writePixelBufferAsPGM(path, grey, 2, 2, 1);
    EXPECT_EQ(readFile(path), "P2\n 2 2\n 255\n   0 255\n   7 100\n");

    // An unopenable file is silently skipped.
    writePixelBufferAsPGM(_dir.file("missing/frame.pgm"), grey, 2, 2, 1);
    EXPECT_FALSE(std::filesystem::exists(_dir.file("missing/frame.pgm")));
    // The skipped write logs no error either.
    EXPECT_TRUE(_log.lines().empty());
}
