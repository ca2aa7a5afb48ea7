/*
 * Checks the NV12-to-RGB converters against OpenCV and hand-built frames, then drives
 * AxisVideoStreamSource through the host vdo and parameter functions. Frames are built in NV12,
 * decoded through libyuv as the reference, and compared as packed RGB bytes. redOfLuma gives the
 * red that a grey level decodes to, so a result can be traced to the frame it came from.
 * StreamTest gives each test a temporary directory as HOST_PLATFORM_DIR, resets both host layers
 * and sets rotation 0 before the body, and afterwards requires that no stream and no buffer map is
 * still alive. The tests script frames, delivered sizes and call failures through the vdoHost
 * functions, then check the stream settings, thrown messages, log lines and returned buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "AxisVideoStreamSource.h"
#include "CapturingLogger.h"
#include "ImageConverters.h"
#include "TempDir.h"
#include "VideoStreamSource.h"
#include "host/axparameter_host.h"
#include "host/vdostream_host.h"

using namespace Velmor;

namespace {

using Bytes = std::vector<uint8_t>;

// NV12 of a W x H image whose luma is given per pixel and whose chroma is neutral.
template <typename LumaOf>
Bytes nv12(unsigned width, unsigned height, LumaOf luma) {
    // The buffer is the W x H luma plane followed by W x H / 2 bytes of interleaved U,V pairs.
    // Filling everything with 128 leaves the chroma neutral, and the loop then overwrites only the
    // luma. An 8 x 6 frame is 72 bytes, 48 of them luma.
    Bytes frame(size_t(width) * height * 3 / 2, 128);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) frame[size_t(y) * width + x] = luma(x, y);
    return frame;
}

Bytes uniformNv12(unsigned width, unsigned height, uint8_t y, uint8_t u, uint8_t v) {
    Bytes frame(size_t(width) * height * 3 / 2, y);
    // Chroma starts right after the luma plane, with U at even offsets and V at odd ones; a 2 x 2
    // frame is 6 bytes with U at 4 and V at 5.
    for (size_t i = size_t(width) * height; i < frame.size(); i += 2) {
        frame[i] = u;
        frame[i + 1] = v;
    }
    return frame;
}

Bytes toRgb(unsigned width, unsigned height, Bytes frame) {
    Bytes rgb(size_t(width) * height * 3);
    // Output is packed RGB, three bytes per pixel in R, G, B order, so index 0 of the result is
    // the red of the top-left pixel.
    convertU8yuvToRGBlibYuv(width, height, frame.data(), rgb.data());
    return rgb;
}

// The red value libyuv gives a grey luma.
uint8_t redOfLuma(uint8_t luma) {
    // A 2 x 2 frame is the smallest with one chroma pair. With U = V = 128 the colour is grey, so
    // tests compare only the red byte of a pixel against this value.
    return toRgb(2, 2, uniformNv12(2, 2, luma, 128, 128))[0];
}

int maxDifference(const Bytes& a, const Bytes& b) {
    // Buffers of different length start at 1000, above any byte difference of at most 255, so
    // every tolerance check used here fails for them; only the common prefix is compared.
    int worst = a.size() == b.size() ? 0 : 1000;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Binary PPM (P6) as packed RGB.
cv::Mat readPpm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    file >> magic >> width >> height >> maxValue;
    // Consumes the single whitespace byte after the maximum value so the read starts at the first
    // pixel byte.
    file.get();
    cv::Mat rgb(height, width, CV_8UC3);
    file.read(reinterpret_cast<char*>(rgb.data), std::streamsize(rgb.total() * 3));
    // A bad magic, a maximum other than 255, or a short read gives an empty Mat, which the caller
    // asserts against.
    return (magic == "P6" && maxValue == 255 && file) ? rgb : cv::Mat();
}

// OpenCV gives planar I420; NV12 interleaves the two chroma planes.
Bytes rgbToNv12(const cv::Mat& rgb) {
    cv::Mat i420;
    // The I420 Mat is one channel of rows * 3 / 2 lines: the Y plane, then the whole U plane of
    // W*H/4 bytes, then the V plane. For the 192 x 128 photograph that is 24576 luma bytes and two
    // planes of 6144.
    cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
    const size_t lumaBytes = size_t(rgb.cols) * rgb.rows, chromaBytes = lumaBytes / 4;
    Bytes frame(i420.data, i420.data + lumaBytes);
    // Takes the i-th U and the i-th V in turn, building NV12's single interleaved chroma plane;
    // even dimensions are needed for the quarter sizes to hold.
    for (size_t i = 0; i < chromaBytes; ++i) {
        frame.push_back(i420.data[lumaBytes + i]);
        frame.push_back(i420.data[lumaBytes + chromaBytes + i]);
    }
    return frame;
}

}  // namespace

// ---- Converters -----------------------------------------------------------------------------------------

TEST(ImageConverters, PhotographMatchesOpenCv) {
    const cv::Mat photo = readPpm(std::string(TEST_DATA_DIR) + "/camera/chelsea_192x128.ppm");
    ASSERT_FALSE(photo.empty());
    Bytes frame = rgbToNv12(photo);

    cv::Mat expected;
    // Wraps the NV12 bytes without copying as the rows * 3 / 2 by cols single-channel image that
    // OpenCV's NV12 decoder expects, so frame must stay alive until cvtColor returns.
    cv::cvtColor(cv::Mat(photo.rows * 3 / 2, photo.cols, CV_8UC1, frame.data()), expected, cv::COLOR_YUV2RGB_NV12);
    const Bytes ours = toRgb(unsigned(photo.cols), unsigned(photo.rows), frame);
    const Bytes theirs(expected.data, expected.data + expected.total() * 3);
    // Allows up to 3 per channel between the two decoders.
    EXPECT_LE(maxDifference(ours, theirs), 3);
    // And the round trip stays close to the photograph itself.
    EXPECT_LE(cv::norm(cv::Mat(photo.rows, photo.cols, CV_8UC3, const_cast<uint8_t*>(ours.data())), photo,
                       cv::NORM_L1) / double(photo.total() * 3),
              4.0);
}

TEST(ImageConverters, CropScaleTakesTheCentreWindow) {
    // Black outside the expected window, eight grey stripes inside it.
    struct Case { unsigned dstWidth, dstHeight, windowX, windowWidth; };
    // Each window keeps all 1080 rows and takes the destination's aspect. For example, 1080 * 481
    // / 353 is about 1471.6 columns, centred at (1920 - 1471) / 2, about 224.5, and the portrait
    // case gives 1080 * 270 / 480 = 607.5 columns from about 656.5. Destination pixels next to the
    // window edges are skipped below, so rounding there does not matter.
    const Case cases[] = {
        {481, 353, 224, 1471},  // wider ratio than the destination: cropped left and right
        {480, 270, 0, 1920},    // same ratio: only scaled
        {270, 480, 656, 607},   // portrait destination
    };
    const uint8_t stripeLuma[8] = {40, 70, 100, 130, 160, 190, 220, 235};
    for (const Case& c : cases) {
        const Bytes frame = nv12(1920, 1080, [&](unsigned x, unsigned) -> uint8_t {
            if (x < c.windowX || x >= c.windowX + c.windowWidth) return 16;
            // Maps the window onto stripe indices 0 to 7 of equal width. Everything outside is
            // luma 16, so a window taken too wide would bring dark columns into the outer stripes.
            return stripeLuma[(x - c.windowX) * 8 / c.windowWidth];
        });
        Bytes out(size_t(c.dstWidth) * c.dstHeight * 3, 0xEE);
        ASSERT_TRUE(convertCropScaleU8yuvToRGB(frame.data(), 1920, 1080, out.data(), c.dstWidth, c.dstHeight));
        for (unsigned y : {0u, c.dstHeight / 2, c.dstHeight - 1}) {
            for (unsigned x = 0; x < c.dstWidth; ++x) {
                // stripePosition is the destination pixel centre measured in stripe widths. Pixels
                // within 1.5 destination pixels of a stripe boundary are skipped because scaling
                // blends neighbouring stripes there. At width 480 a stripe is 60 pixels, so x = 59
                // (position 0.992, half a pixel from the boundary) is skipped and x = 58 is
                // checked.
                const double stripePosition = (x + 0.5) * 8.0 / c.dstWidth;
                if (std::fabs(stripePosition - std::round(stripePosition)) * c.dstWidth / 8.0 < 1.5) continue;
                const uint8_t* pixel = &out[(size_t(y) * c.dstWidth + x) * 3];
                const int expected = redOfLuma(stripeLuma[int(stripePosition)]);
                ASSERT_NEAR(pixel[0], expected, 2) << c.dstWidth << "x" << c.dstHeight << " at " << x << "," << y;
                // Equal channels show that the neutral chroma stayed grey through the crop and
                // scale.
                ASSERT_EQ(pixel[0], pixel[1]);
                ASSERT_EQ(pixel[1], pixel[2]);
            }
        }
    }
}

TEST(ImageConverters, CropScaleRefusesEmptySizes) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    const Bytes frame = uniformNv12(4, 4, 100, 128, 128);
    Bytes out(48);
    // Zero width, and a non-zero width with zero height, are both refused, and each logs the same
    // error line once.
    EXPECT_FALSE(convertCropScaleU8yuvToRGB(frame.data(), 4, 4, out.data(), 0, 0));
    EXPECT_FALSE(convertCropScaleU8yuvToRGB(frame.data(), 4, 4, out.data(), 4, 0));
    EXPECT_EQ(log.count("error|HALDEN::convertCropScaleU8yuvToRGB: Invalid arguments"), 2u);
}

TEST(ImageConverters, ArgbMemoryOrderBecomesRgb) {
    const uint8_t argb[] = {1, 2, 3, 255, 10, 20, 30, 0};  // B, G, R, A per pixel
    uint8_t rgb[6] = {};
    // Two pixels of one row; the alpha byte is dropped whatever its value.
    ARGBtoRAW(argb, rgb, 2, 1);
    EXPECT_EQ(Bytes(rgb, rgb + 6), (Bytes{3, 2, 1, 30, 20, 10}));
}

TEST(ImageConverters, ReferenceConvertersOnKnownPixels) {
    struct Case { uint8_t y, u, v; Bytes rgb; };
    const Case cases[] = {
        {255, 128, 128, {255, 254, 255}},  // blue about 256.02, held to 255
        {0, 128, 128, {0, 0, 1}},
        {128, 128, 128, {128, 127, 129}},
    };
    for (const Case& c : cases) {
        Bytes frame = uniformNv12(2, 2, c.y, c.u, c.v);
        Bytes rgb(12);
        convertU8yuvToRGBnaive(2, 2, frame.data(), rgb.data());
        // Each pixel of the uniform frame must give the same triple, since all four share one
        // chroma pair.
        for (int pixel = 0; pixel < 4; ++pixel) EXPECT_EQ(Bytes(&rgb[pixel * 3], &rgb[pixel * 3 + 3]), c.rgb);
    }

    Bytes white = uniformNv12(2, 2, 255, 128, 128);
    std::vector<float> out(12);
    convertU8yuvToFloat32RGB(2, 2, white.data(), out.data(), 1.0f, 0.5f);  // range 0..1
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], 0.998f, 0.001f);
    EXPECT_FLOAT_EQ(out[2], 1.0f);
    Bytes black = uniformNv12(2, 2, 0, 128, 128);
    convertU8yuvToFloat32RGB(2, 2, black.data(), out.data(), 2.0f, 0.0f);  // range -1..1
    EXPECT_NEAR(out[0], -0.9955f, 0.001f);
    EXPECT_FLOAT_EQ(out[1], -1.0f);
    EXPECT_NEAR(out[2], -0.992f, 0.001f);
}

// ---- Camera stream source --------------------------------------------------------------------------------

namespace {

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source then finds frame files, such as frames/4x2.nv12 in the last test, in this
        // test's own temporary directory.
        setenv("HOST_PLATFORM_DIR", _dir.path().c_str(), 1);
        axParameterHostReset();
        vdoHostReset();
        // The source reads this parameter while it is built, so each test starts from an upright
        // camera unless it sets another value first.
        setRotation("0");
    }
    void TearDown() override {
        // Runs after the test body has destroyed its sources, so any stream or buffer map still
        // counted was never released.
        EXPECT_EQ(vdoHostStreamsAlive(), 0);
        EXPECT_EQ(vdoHostMapsAlive(), 0);
        axParameterHostReset();
        vdoHostReset();
        unsetenv("HOST_PLATFORM_DIR");
    }
    static void setRotation(const char* rotation) {
        axParameterHostSetParameter("root.Image.I0.Appearance.Rotation", rotation);
    }
    static std::vector<guint32> lastSettings() {
        std::vector<guint32> values;
        for (const char* key : {"channel", "format", "width", "height", "rotation"}) {
            // 9999 marks a key the stream was never given, so a missing setting fails the
            // comparison instead of reading as 0. The key order matches the settings vectors in
            // the tests.
            guint32 value = 9999;
            vdoHostLastStreamSetting(key, &value);
            values.push_back(value);
        }
        return values;
    }

    // Declared before _log so the directory exists when the logger opens its file, since members
    // are built in declaration order.
    TempDir _dir;
    CapturingLogger _log{_dir.file("log.txt")};
};

// Frames of one grey level each, so that a test can tell which frame a result came from.
void scriptGreyFrames(unsigned width, unsigned height, std::vector<uint8_t> lumas) {
    Bytes frames;
    for (uint8_t luma : lumas) {
        const Bytes frame = uniformNv12(width, height, luma, 128, 128);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    // Frames go back to back with their count. The stream serves them in order and starts again
    // after the last, which FrameIsLoadedOnlyWhileDirty relies on.
    vdoHostSetFrames(width, height, frames.data(), lumas.size());
}

}  // namespace

TEST_F(StreamTest, SettingsPutTheLongerSideInWidth) {
    struct Case { Resolution resolution; const char* rotation; std::vector<guint32> settings; };
    // The stream is opened with the longer side as width and the camera rotation passed through,
    // so 450 x 800 at 90 opens 800 x 450, and a square keeps its size.
    const Case cases[] = {
        {Resolution(800, 450), "0", {1, 3, 800, 450, 0}},
        {Resolution(450, 800), "90", {1, 3, 800, 450, 90}},
        {Resolution(1080, 1920), "270", {1, 3, 1920, 1080, 270}},
        {Resolution(720, 720), "180", {1, 3, 720, 720, 180}},
    };
    for (const Case& c : cases) {
        setRotation(c.rotation);
        _log.clear();
        {
            AxisVideoStreamSource source(c.resolution);
            EXPECT_EQ(lastSettings(), c.settings) << c.resolution;
            EXPECT_EQ(vdoHostLastStreamSettingCount(), 5u);
        }
        // Built from the settings rather than the request, so the 1080 x 1920 case logs 1920x1080.
        const std::string size = std::to_string(c.settings[2]) + "x" + std::to_string(c.settings[3]);
        EXPECT_EQ(_log.count("info|HALDEN::AxisVideoStreamSource: AxisVideoStreamSource constructor from resolution "
                             "called with resolution (W H) = " + c.resolution.toString() + " and rotation " +
                             c.rotation),
                  1u);
        EXPECT_EQ(_log.count("info|HALDEN::AxisVideoStreamSource: Starting stream: VDO_FORMAT_YUV, " + size +
                             ", rotation " + c.rotation + ", 30 fps"),
                  1u);
        EXPECT_EQ(_log.count("info|HALDEN::AxisVideoStreamSource: Successfully created VideoStreamSource instance"), 1u);
        // The rotation reader is released only when construction ends.
        const std::vector<std::string> lines = _log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{
                      "info|HALDEN::AxisVideoStreamSource: Successfully created VideoStreamSource instance",
                      "info|HALDEN::~AxisCameraManager: AxisCameraManager destructor called"}));
        EXPECT_EQ(_log.count("error|"), 0u);
    }
}

TEST_F(StreamTest, FailedSetUpReleasesTheStreamAndThrows) {
    const std::string prefix = "AxisVideoStreamSource::AxisVideoStreamSource error :";
    struct Case { const char* call; std::string text; };
    const Case cases[] = {
        {"vdo_stream_new", "Failed to create new VDO stream from settings. Injected failure of vdo_stream_new"},
        {"vdo_stream_attach", "Failed to attach VDO stream to stream. Injected failure of vdo_stream_attach"},
        {"vdo_stream_start", "Failed to start VDO stream. Injected failure of vdo_stream_start"},
    };
    for (const Case& c : cases) {
        // Resets between cases so the previous case's failure and counts do not carry over.
        vdoHostReset();
        vdoHostSetFailure(c.call, 1);
        _log.clear();
        try {
            AxisVideoStreamSource source(Resolution(800, 450));
            // Reached only when construction did not throw.
            ADD_FAILURE() << c.call << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), prefix + c.text);
        }
        EXPECT_EQ(_log.count("error|HALDEN::AxisVideoStreamSource: " + prefix + c.text), 1u);
        // The stream made before the failing call must be gone even though the constructor threw.
        EXPECT_EQ(vdoHostStreamsAlive(), 0) << c.call;
        EXPECT_EQ(vdoHostMapsAlive(), 0) << c.call;
    }
}

TEST_F(StreamTest, UnreadableSettingsAreLoggedAndTheTextAccumulates) {
    // A failed settings read is logged but does not stop construction. Its text is kept, and a
    // later fatal error's message is appended to it with no separator, as the second half checks.
    vdoHostSetFailure("vdo_stream_get_settings", 1);
    { AxisVideoStreamSource source(Resolution(800, 450)); }
    const std::string settingsText =
        "AxisVideoStreamSource::AxisVideoStreamSource error :Failed to attach retrieve VDO stream settings. "
        "Injected failure of vdo_stream_get_settings";
    EXPECT_EQ(_log.count("error|HALDEN::AxisVideoStreamSource: " + settingsText), 1u);

    vdoHostSetFailure("vdo_stream_get_settings", 1);
    vdoHostSetFailure("vdo_stream_start", 1);
    // The catch checks the message and rethrows, so EXPECT_THROW also checks the type.
    EXPECT_THROW(
        {
            try {
                AxisVideoStreamSource source(Resolution(800, 450));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          settingsText + "Failed to start VDO stream. Injected failure of vdo_stream_start");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(StreamTest, StreamOfAnotherSizeIsRefused) {
    // The settings report 640 x 360 for an 800 x 450 request. The constructor compares the two,
    // throws, and releases the stream.
    vdoHostSetDeliveredSize(640, 360);
    const std::string text =
        "AxisVideoStreamSource::AxisVideoStreamSource error :Stream delivers 640x360 instead of 800x450.";
    try {
        AxisVideoStreamSource source(Resolution(800, 450));
        ADD_FAILURE() << "a stream of another size was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(_log.count("error|HALDEN::AxisVideoStreamSource: " + text), 1u);
    EXPECT_EQ(vdoHostStreamsAlive(), 0);
}

TEST_F(StreamTest, FrameIsLoadedOnlyWhileDirty) {
    // Lumas 60, 120 and 180 make each frame recognisable by its red value.
    scriptGreyFrames(8, 6, {60, 120, 180});
    AxisVideoStreamSource source(Resolution(8, 6));
    ASSERT_TRUE(source.loadFrameFromCamera());
    EXPECT_EQ(source.getPointerToPixel(IPoint(7, 5))[0], redOfLuma(60));

    source.setIsDirty(false);
    // Counts taken buffers so the next load can be shown to take none while the source is not
    // dirty.
    const int taken = vdoHostCallCount("vdo_stream_get_buffer");
    EXPECT_TRUE(source.loadFrameFromCamera());
    EXPECT_EQ(vdoHostCallCount("vdo_stream_get_buffer"), taken);  // no frame taken at all

    // Frozen: the own size comes from the cache although a new frame (120) is taken.
    Bytes out(8 * 6 * 3);
    ASSERT_TRUE(source.getFrame(Resolution(8, 6), 0, out.data()));
    EXPECT_EQ(out, Bytes(out.size(), redOfLuma(60)));
    // Any other size is cropped and scaled from the newest frame (180) and leaves the cache alone.
    Bytes other(4 * 3 * 3);
    ASSERT_TRUE(source.getFrame(Resolution(4, 3), 0, other.data()));
    EXPECT_EQ(other, Bytes(other.size(), redOfLuma(180)));
    // The crop-scale path left the cached own-size frame alone; it still holds 60.
    EXPECT_EQ(source.getPointerToPixel(IPoint(0, 0))[0], redOfLuma(60));

    source.setIsDirty(true);  // frames loop: 60 again
    ASSERT_TRUE(source.loadFrameFromCamera());
    ASSERT_TRUE(source.getFrame(Resolution(8, 6), 180, out.data()));  // refreshed with 120
    EXPECT_EQ(out, Bytes(out.size(), redOfLuma(120)));
    // Every buffer taken across the loads and requests was given back.
    EXPECT_EQ(vdoHostBuffersOutstanding(), 0);
}

TEST_F(StreamTest, ServesTheCachedFrameTurnedOrCropScaled) {
    // Left half bright, right half dark.
    const Bytes frame = nv12(8, 4, [](unsigned x, unsigned) -> uint8_t { return x < 4 ? 200 : 30; });
    vdoHostSetFrames(8, 4, frame.data(), 1);
    AxisVideoStreamSource source(Resolution(8, 4));
    const Bytes upright = toRgb(8, 4, frame);

    Bytes out(8 * 4 * 3);
    ASSERT_TRUE(source.getFrame(Resolution(8, 4), 0, out.data()));
    EXPECT_EQ(out, upright);

    // Every column of the frame has one luma, so row 0 of the upright RGB frame is enough to
    // compare. A clockwise turn sends source pixel (7,0) to the output's bottom-right (3,7).
    ASSERT_TRUE(source.getFrame(Resolution(4, 8), 90, out.data()));  // clockwise: the left half goes on top
    EXPECT_EQ(out[0], upright[0]);
    EXPECT_EQ(out[(7 * 4 + 3) * 3], upright[7 * 3]);
    // Turned counter-clockwise, the output's top-left comes from source column 7 and its
    // bottom-left (0,7) from column 0.
    ASSERT_TRUE(source.getFrame(Resolution(4, 8), 270, out.data()));  // counter-clockwise: at the bottom
    EXPECT_EQ(out[0], upright[7 * 3]);
    EXPECT_EQ(out[(7 * 4) * 3], upright[0]);

    // Own size with a quarter turn: no row matches, served by the crop-scale path at scale 1.
    ASSERT_TRUE(source.getFrame(Resolution(8, 4), 90, out.data()));
    EXPECT_LE(maxDifference(out, upright), 2);
    EXPECT_EQ(vdoHostBuffersOutstanding(), 0);
}

TEST_F(StreamTest, PortraitCameraKeepsOneLayoutFromStreamToPatch) {
    // Camera turned by 90: the stream is opened as 10x6 and delivers upright 6-wide, 10-tall frames.
    setRotation("90");
    // Luma 16 + 3 * (y * 6 + x) differs for each of the 60 pixels, from 16 up to 193, so a pixel
    // can be traced back to its position.
    const Bytes frame = nv12(6, 10, [](unsigned x, unsigned y) -> uint8_t { return uint8_t(16 + (y * 6 + x) * 3); });
    vdoHostSetFrames(6, 10, frame.data(), 1);
    AxisVideoStreamSource source(Resolution(6, 10));
    // By the longer-side rule, the 6 x 10 portrait request opens a 10 x 6 stream turned by 90.
    EXPECT_EQ(lastSettings(), (std::vector<guint32>{1, 3, 10, 6, 90}));
    ASSERT_TRUE(source.loadFrameFromCamera());
    // From here the source is not dirty, so the pixel reads below see this loaded frame.
    source.setIsDirty(false);

    const Bytes upright = toRgb(6, 10, frame);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 6; ++x)
            ASSERT_EQ(source.getPointerToPixel(IPoint(x, y))[0], upright[(size_t(y) * 6 + x) * 3]) << x << "," << y;

    Bytes out(6 * 10 * 3);
    ASSERT_TRUE(source.getFrame(Resolution(6, 10), 0, out.data()));  // what the detectors ask for
    EXPECT_EQ(out, upright);
    ASSERT_TRUE(source.getFrame(Resolution(10, 6), 90, out.data()));
    EXPECT_EQ(out[9 * 3], upright[0]);  // top-left goes to the top-right corner

    // Created at 2 x 2, then read at 3 x 4. The loaded rectangle is x 2, y 5, width 3, height 4 of
    // the source, so the patch's first pixel is source (2,5) and its last, (2,3) in the patch, is
    // source (4,8).
    ImageBufferFrameSource patch(Resolution(2, 2));
    ASSERT_TRUE(patch.loadImagePatch(source, IRectangle(2, 5, 3, 4), IRectangle(2, 5, 3, 4)));
    Bytes patchPixels(3 * 4 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(3, 4), 0, patchPixels.data()));
    EXPECT_EQ(patchPixels[0], upright[(5 * 6 + 2) * 3]);
    EXPECT_EQ(patchPixels[(3 * 3 + 2) * 3], upright[(8 * 6 + 4) * 3]);
}

TEST_F(StreamTest, EveryBufferTakenIsGivenBack) {
    scriptGreyFrames(8, 6, {90});
    AxisVideoStreamSource source(Resolution(8, 6));
    Bytes out(8 * 6 * 3);

    // A failed conversion (no aspect ratio to crop to) still gives the frame back.
    _log.clear();
    // Width 0 gives no aspect ratio, so the crop-scale conversion fails; the buffer taken for it
    // must still be returned.
    EXPECT_FALSE(source.getFrame(Resolution(0, 6), 0, out.data()));
    EXPECT_EQ(_log.count("error|HALDEN::getFrame: convertCropScaleU8yuvToRGB failed to convert YUV data to RGB data."),
              1u);
    EXPECT_EQ(vdoHostBuffersOutstanding(), 0);

    struct Case { const char* call; std::string getFrameError, loadError; };
    const Case cases[] = {
        {"vdo_stream_get_buffer", "error|HALDEN::getFrame: Failed to get VDO buffer. Injected failure of vdo_stream_get_buffer",
         "error|HALDEN::loadFrameFromCamera: Failed to get VDO buffer. Injected failure of vdo_stream_get_buffer"},
        {"vdo_stream_buffer_unref",
         "error|HALDEN::getFrame: Failed to release VDO stream buffer: Injected failure of vdo_stream_buffer_unref",
         "error|HALDEN::loadFrameFromCamera: Failed to release VDO stream buffer: Injected failure of "
         "vdo_stream_buffer_unref"},
    };
    for (const Case& c : cases) {
        // Two failures cover one getFrame and one loadFrameFromCamera; each returns false and logs
        // one line under its own name.
        vdoHostSetFailure(c.call, 2);
        _log.clear();
        EXPECT_FALSE(source.getFrame(Resolution(8, 6), 0, out.data()));
        EXPECT_FALSE(source.loadFrameFromCamera());
        EXPECT_EQ(_log.lines(), (std::vector<std::string>{c.getFrameError, c.loadError}));
    }
    // With the failures used up, both paths work again on the same source.
    EXPECT_TRUE(source.loadFrameFromCamera());
    EXPECT_TRUE(source.getFrame(Resolution(4, 3), 0, out.data()));
}

TEST_F(StreamTest, ShortFrameIsRefusedNotRead) {
    // The stream delivers 8x4 frames to an 8x6 source, and its settings cannot be read to notice it.
    vdoHostSetDeliveredSize(8, 4);
    // Without the settings read, the constructor cannot compare sizes as it does in
    // StreamOfAnotherSizeIsRefused, so the mismatch first shows when a buffer is taken.
    vdoHostSetFailure("vdo_stream_get_settings", 1);
    AxisVideoStreamSource source(Resolution(8, 6));
    Bytes out(8 * 6 * 3);
    _log.clear();
    EXPECT_FALSE(source.loadFrameFromCamera());
    EXPECT_FALSE(source.getFrame(Resolution(8, 6), 0, out.data()));
    EXPECT_FALSE(source.getFrame(Resolution(4, 3), 0, out.data()));
    // An 8 x 4 buffer holds 8 * 4 * 3 / 2 = 48 bytes where 8 x 6 needs 72. The load, the own-size
    // request and the crop-scale request each refuse it and log once.
    EXPECT_EQ(_log.count("VDO buffer holds 48 bytes, a frame of 8 6 needs 72"), 3u);
    EXPECT_EQ(vdoHostBuffersOutstanding(), 0);
}

TEST_F(StreamTest, UnsupportedCameraRotationServesNothing) {
    // 45 is not a quarter turn. Construction still succeeds, but every request fails before any
    // pixel is written or a buffer is kept.
    setRotation("45");
    AxisVideoStreamSource source(Resolution(8, 6));
    Bytes out(8 * 6 * 3, 0xEE);
    for (const Resolution& request : {Resolution(8, 6), Resolution(4, 3)}) {
        _log.clear();
        EXPECT_FALSE(source.getFrame(request, 0, out.data()));
        EXPECT_EQ(_log.lines(), std::vector<std::string>{"error|HALDEN::getFrame: Unsupported camera rotation 45"});
    }
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
    EXPECT_EQ(vdoHostBuffersOutstanding(), 0);
}

TEST_F(StreamTest, FramesFileLoopsAndPatternServesWithoutOne) {
    {
        // The block closes the file so both frames are written before the source is built.
        std::filesystem::create_directories(_dir.file("frames"));
        std::ofstream file(_dir.file("frames/4x2.nv12"), std::ios::binary);
        for (uint8_t luma : {50, 150}) {
            const Bytes frame = uniformNv12(4, 2, luma, 128, 128);
            file.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
        }
    }
    AxisVideoStreamSource source(Resolution(4, 2));
    Bytes out(4 * 2 * 3);
    std::vector<uint8_t> seen;
    // Three requests over two stored frames, so the third wraps to the first.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(source.getFrame(Resolution(4, 2), 0, out.data()));
        seen.push_back(out[0]);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{redOfLuma(50), redOfLuma(150), redOfLuma(50)}));

    // No file for this size: a moving pattern, never the same frame twice in a row.
    AxisVideoStreamSource generated(Resolution(8, 6));
    Bytes first(8 * 6 * 3), second(8 * 6 * 3);
    ASSERT_TRUE(generated.getFrame(Resolution(8, 6), 0, first.data()));
    ASSERT_TRUE(generated.getFrame(Resolution(8, 6), 0, second.data()));
    EXPECT_NE(first, second);
}
