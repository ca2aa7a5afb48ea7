/*
 * Tests the image frame sources. This covers ImageFrameSource's six rotation routines, exposed
 * through RotationProbe, and VideoStreamSource's dirty flag, null check and pixel addressing. It
 * also covers the constant and raw-file sources, and ImageBufferFrameSource, which copies a box
 * from a video frame into a black container and resizes by nearest neighbour. distinctImage gives
 * each pixel its own index in three related bytes, so pixelOrder can tell which source pixel
 * landed where and whether its bytes stayed together. Fixtures log to a CapturingLogger in a
 * temporary directory, and many checks compare exact log lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "TempDir.h"
#include "VideoStreamSource.h"

using namespace Velmor;

namespace {

// _log is declared after _dir, so it is built after the directory that holds its file exists.
class FrameSourceTest : public ::testing::Test {
protected:
    TempDir _dir;
    CapturingLogger _log{_dir.file("log.txt")};
};

using Pixels = std::vector<uint8_t>;

// Pixel i of a W x H image gets the bytes (i, 100 + i, 200 + i): every pixel is distinct.
Pixels distinctImage(uint32_t width, uint32_t height) {
    // Three bytes per pixel, in rows of width pixels.
    Pixels pixels(width * height * 3);
    // The bytes are uint8_t, so indices stay distinct only below 256 pixels. The largest image
    // here is 8 by 6, which is 48 pixels.
    for (uint32_t i = 0; i < width * height; ++i) {
        pixels[i * 3] = uint8_t(i);
        pixels[i * 3 + 1] = uint8_t(100 + i);
        pixels[i * 3 + 2] = uint8_t(200 + i);
    }
    return pixels;
}

// Which source pixel ended up at each output pixel.
std::vector<int> pixelOrder(const Pixels& pixels) {
    std::vector<int> order;
    for (size_t i = 0; i < pixels.size(); i += 3) {
        // Fails for a pixel whose bytes did not all come from one source pixel, such as black or
        // the 0xEE fill. For 0xEE, 100 + 0xEE wraps to 82, not 238.
        EXPECT_EQ(pixels[i + 1], uint8_t(100 + pixels[i]));
        EXPECT_EQ(pixels[i + 2], uint8_t(200 + pixels[i]));
        order.push_back(pixels[i]);
    }
    return order;
}

// Makes the protected rotation routines public. getFrame just returns false, since the tests here
// use only the rotations and the base class's PGM dump.
class RotationProbe : public ImageFrameSource {
public:
    using ImageFrameSource::ImageFrameSource;
    using ImageFrameSource::rotate0;
    using ImageFrameSource::rotate180;
    using ImageFrameSource::rotate270;
    using ImageFrameSource::rotate270_R90;
    using ImageFrameSource::rotate90;
    using ImageFrameSource::rotate90_R90;
    bool getFrame(Resolution, int, uint8_t*) override { return false; }
};

// A video source whose frame buffer is filled directly with RGB.
class RgbVideoSource : public VideoStreamSource {
public:
    using VideoStreamSource::VideoStreamSource;
    // Exposes loadImageData, which copies only while the source is dirty.
    void load(uint8_t* rgb) { loadImageData(rgb); }
};

}  // namespace

TEST(FrameRotation, MovesEveryPixelToItsPlace) {
    // Source 3 wide, 2 tall:   0 1 2
    //                          3 4 5
    // The R90 forms read the transposed layout, 2 wide and 3 tall:  0 1 / 2 3 / 4 5
    using Routine = void (RotationProbe::*)(const uint8_t*, uint8_t*) const;
    struct Case { const char* name; Routine routine; std::vector<int> expected; };
    // rotate90 turns clockwise: the output's first row is the source's first column read from the
    // bottom, 3 then 0. rotate270 turns the other way, giving 2 5 / 1 4 / 0 3. The R90 forms do
    // the same on the transposed layout, so rotate90_R90 gives 4 2 0 / 5 3 1.
    const Case cases[] = {
        {"rotate0", &RotationProbe::rotate0, {0, 1, 2, 3, 4, 5}},
        {"rotate90", &RotationProbe::rotate90, {3, 0, 4, 1, 5, 2}},          // 2 wide, 3 tall
        {"rotate180", &RotationProbe::rotate180, {5, 4, 3, 2, 1, 0}},
        {"rotate270", &RotationProbe::rotate270, {2, 5, 1, 4, 0, 3}},        // 2 wide, 3 tall
        {"rotate90_R90", &RotationProbe::rotate90_R90, {4, 2, 0, 5, 3, 1}},  // 3 wide, 2 tall
        {"rotate270_R90", &RotationProbe::rotate270_R90, {1, 3, 5, 0, 2, 4}},
    };
    // All six routines share the probe's 3 by 2 resolution; the R90 ones read it transposed.
    const RotationProbe probe(Resolution(3, 2));
    const Pixels source = distinctImage(3, 2);
    for (const Case& c : cases) {
        // The 0xEE fill makes any output pixel a routine leaves unwritten fail pixelOrder's
        // checks.
        Pixels out(source.size(), 0xEE);
        (probe.*c.routine)(source.data(), out.data());
        EXPECT_EQ(pixelOrder(out), c.expected) << c.name;
    }
}

TEST(FrameRotation, TwoPixelExamples) {
    const RotationProbe probe(Resolution(2, 1));
    // Pixel A is 1,2,3 and pixel B is 4,5,6. Each rotation must move a pixel's three bytes
    // together.
    const Pixels source = {1, 2, 3, 4, 5, 6};
    Pixels out(6);
    probe.rotate180(source.data(), out.data());
    EXPECT_EQ(out, (Pixels{4, 5, 6, 1, 2, 3}));
    probe.rotate90(source.data(), out.data());  // 1 wide, 2 tall: A above B
    EXPECT_EQ(out, (Pixels{1, 2, 3, 4, 5, 6}));
    probe.rotate270(source.data(), out.data());  // B above A
    EXPECT_EQ(out, (Pixels{4, 5, 6, 1, 2, 3}));
}

TEST_F(FrameSourceTest, BaseClassHasNoPgmDump) {
    const RotationProbe probe(Resolution(2, 2));
    // The base class only logs an error naming itself and the requested file.
    probe.writePixelBufferAsPGM(_dir.file("x.pgm"));
    EXPECT_EQ(_log.lines().back(),
              "error|HALDEN::writePixelBufferAsPGM: writePixelBufferAsPGM not implemented for class "
              "ImageFrameSource. Can't write file " + _dir.file("x.pgm"));
}

TEST_F(FrameSourceTest, VideoSourceCopiesOnlyWhileDirtyAndAddressesPixels) {
    RgbVideoSource video(Resolution(3, 2));
    // The constructor logs the resolution it was given.
    EXPECT_EQ(_log.lines().back(), "info|HALDEN::VideoStreamSource: VideoStreamSource constructor from resolution 3 2");
    Pixels first = distinctImage(3, 2);
    video.load(first.data());
    // Pixel (2, 1) of a 3-wide frame is index 1 * 3 + 2 = 5, and its first byte is 5.
    EXPECT_EQ(video.getPointerToPixel(IPoint(2, 1))[0], 5);
    // Pixel (0, 1) is index 3, and its second byte is 100 + 3.
    EXPECT_EQ(video.getPointerToPixel(IPoint(0, 1))[1], 103);

    video.setIsDirty(false);  // frozen: a new frame leaves the buffer alone
    Pixels second(18, 9);
    video.load(second.data());
    EXPECT_EQ(video.getPointerToPixel(IPoint(1, 0))[0], 1);

    video.setIsDirty(true);
    video.load(nullptr);
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::loadImageData: Input image data pointer is null");
    video.load(second.data());
    // Loading works again once the source is dirty, so every byte of pixel (1, 0) now holds the
    // second frame's 9.
    EXPECT_EQ(video.getPointerToPixel(IPoint(1, 0))[0], 9);

    Pixels out(18);
    // This source's getFrame yields false even with a loaded frame of the right size.
    EXPECT_FALSE(video.getFrame(Resolution(3, 2), 0, out.data()));
}

TEST_F(FrameSourceTest, VideoSourceRefusesPixelsOutsideTheFrame) {
    RgbVideoSource video(Resolution(3, 2));
    // x equal to the width 3 and y equal to the height 2 are already outside, as are negatives.
    // Each call yields null and logs exactly one error line.
    for (const IPoint& p : {IPoint(3, 0), IPoint(0, -1), IPoint(-1, 0), IPoint(0, 2)}) {
        _log.clear();
        EXPECT_EQ(video.getPointerToPixel(p), nullptr) << p;
        EXPECT_EQ(_log.lines(), std::vector<std::string>{"error|HALDEN::getPointerToPixel: Invalid pixel coordinates"});
    }
}

TEST_F(FrameSourceTest, ConstantSourceFillsAnySize) {
    ConstantStreamSource source(7);
    // Reports 1 by 1, yet fills any requested size with its value; a rotation of 90 changes
    // nothing in uniform output.
    EXPECT_EQ(source.getResolution(), Resolution(1, 1));
    Pixels out(18, 0);
    EXPECT_TRUE(source.getFrame(Resolution(3, 2), 90, out.data()));
    EXPECT_EQ(out, Pixels(18, 7));
}

TEST_F(FrameSourceTest, RawFileSourceServesItsOwnSizeOnly) {
    const Pixels image = distinctImage(4, 2);
    {
        std::ofstream file(_dir.file("image.rgb"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    ImageFromRawBinaryFileSource source(Resolution(4, 2), _dir.file("image.rgb"));
    Pixels out(image.size(), 0);
    // With matching dimensions the file's bytes are copied as they are.
    EXPECT_TRUE(source.getFrame(Resolution(4, 2), 180, out.data()));  // the rotation is ignored
    EXPECT_EQ(out, image);

    // A transposed request of 2 by 4 against a 4 by 2 image is refused and logged.
    EXPECT_FALSE(source.getFrame(Resolution(2, 4), 0, out.data()));
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::getFrame: mismatch in image dimensions. Expect 2 == 4 and 4 == 2");
    EXPECT_FALSE(source.getFrame(Resolution(4, 2), 0, nullptr));
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::getFrame: Output pixel buffer is null");

    // A missing file is reported only when a frame is asked for, as null image data.
    ImageFromRawBinaryFileSource missing(Resolution(4, 2), _dir.file("none.rgb"));
    EXPECT_FALSE(missing.getFrame(Resolution(4, 2), 0, out.data()));
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::getFrame: Image data is null");
}

TEST_F(FrameSourceTest, RawFileShorterThanTheImageFillsTheStart) {
    {
        std::ofstream file(_dir.file("short.rgb"), std::ios::binary);
        file.write("\x01\x02\x03", 3);
    }
    ImageFromRawBinaryFileSource source(Resolution(2, 1), _dir.file("short.rgb"));
    Pixels out(6, 0xEE);
    EXPECT_TRUE(source.getFrame(Resolution(2, 1), 0, out.data()));
    // The file's three bytes fill the first pixel. The rest of the output becomes zero rather than
    // keeping the 0xEE fill.
    EXPECT_EQ(out, (Pixels{1, 2, 3, 0, 0, 0}));
}

// ---- ImageBufferFrameSource -------------------------------------------------------------------------------

class PatchTest : public FrameSourceTest {
protected:
    void SetUp() override {
        Pixels frame = distinctImage(8, 6);
        // Loads an 8 by 6 distinct frame into _video, then clears the log so each test sees only
        // its own lines.
        _video.load(frame.data());
        _log.clear();
    }
    // Output pixel (x, y) of a W-wide frame as the source index, or -1 for black.
    static int at(const Pixels& frame, uint32_t width, int x, int y) {
        // Index (y * width + x) * 3. distinctImage's pixel 0 is 0,100,200, not black, so -1 can
        // only mean a blackened container pixel.
        const uint8_t* p = &frame[(size_t(y) * width + size_t(x)) * 3];
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) return -1;
        return p[0];
    }
    RgbVideoSource _video{Resolution(8, 6)};
};

TEST_F(PatchTest, CopiesTheBoxAndBlackensTheRest) {
    ImageBufferFrameSource patch(Resolution(2, 2));
    // The box (3, 2) lies one pixel in from the container's corner (2, 1), so it lands at (1, 1)
    // of a 4 by 4 output. Frame row 2, columns 3 and 4, are pixels 2 * 8 + 3 = 19 and 20.
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(3, 2, 2, 2), IRectangle(2, 1, 4, 4)));
    EXPECT_EQ(patch.getResolution(), Resolution(4, 4));
    Pixels out(4 * 4 * 3, 0xEE);
    ASSERT_TRUE(patch.getFrame(Resolution(4, 4), 0, out.data()));
    std::vector<int> seen;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) seen.push_back(at(out, 4, x, y));
    EXPECT_EQ(seen, (std::vector<int>{-1, -1, -1, -1,  //
                                      -1, 19, 20, -1,  // frame row 2, columns 3 and 4
                                      -1, 27, 28, -1,  // frame row 3
                                      -1, -1, -1, -1}));
}

TEST_F(PatchTest, BoxEqualToPatchHasNoBorder) {
    ImageBufferFrameSource patch(Resolution(2, 2));
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(5, 4, 3, 2), IRectangle(5, 4, 3, 2)));
    Pixels out(3 * 2 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(3, 2), 270, out.data()));
    // Frame rows 4 and 5 at columns 5 to 7 are 37 to 39 and 45 to 47. The 270 passed to getFrame
    // leaves that order unchanged.
    EXPECT_EQ(pixelOrder(out), (std::vector<int>{37, 38, 39, 45, 46, 47}));
}

TEST_F(PatchTest, RefusedPatchesLeaveThePreviousImage) {
    ImageBufferFrameSource patch(Resolution(2, 2));
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(0, 0, 2, 2), IRectangle(0, 0, 2, 2)));
    _log.clear();

    // Each refusal logs one line and keeps both the 2 by 2 resolution and the earlier pixels 0, 1,
    // 8, 9. In the last case, box and container are both invalid, and the container message is the
    // one logged.
    struct Case { IRectangle box; IRectangle container; std::string error; };
    const std::string containerError = "error|HALDEN::loadImagePatch: Invalid input containing rectangle coordinates: ";
    const std::string boxError = "error|HALDEN::loadImagePatch: Invalid input image rectangle coordinates: ";
    const Case cases[] = {
        // one pixel past the right and the bottom edge
        {IRectangle(5, 0, 2, 2), IRectangle(5, 0, 4, 2), containerError + "Rectangle: x=5, y=0, width=4, height=2"},
        {IRectangle(0, 4, 2, 2), IRectangle(0, 4, 2, 3), containerError + "Rectangle: x=0, y=4, width=2, height=3"},
        {IRectangle(0, 0, 1, 1), IRectangle(-1, 0, 3, 3), containerError + "Rectangle: x=-1, y=0, width=3, height=3"},
        // box sticking out of its container
        {IRectangle(1, 1, 3, 1), IRectangle(0, 0, 3, 3),
         boxError + "Rectangle: x=1, y=1, width=3, height=1 for containing rectangle: Rectangle: x=0, y=0, width=3, "
                    "height=3"},
        // inverted and empty boxes (a model can return them)
        {IRectangle(4, 3, -2, 2), IRectangle(1, 1, 4, 4),
         boxError + "Rectangle: x=4, y=3, width=-2, height=2 for containing rectangle: Rectangle: x=1, y=1, width=4, "
                    "height=4"},
        {IRectangle(2, 2, 2, 0), IRectangle(1, 1, 4, 4),
         boxError + "Rectangle: x=2, y=2, width=2, height=0 for containing rectangle: Rectangle: x=1, y=1, width=4, "
                    "height=4"},
        {IRectangle(2, 2, 1, 1), IRectangle(3, 3, -1, -1), containerError + "Rectangle: x=3, y=3, width=-1, height=-1"},
    };
    for (const Case& c : cases) {
        _log.clear();
        EXPECT_FALSE(patch.loadImagePatch(_video, c.box, c.container)) << c.error;
        EXPECT_EQ(_log.lines(), std::vector<std::string>{c.error});
        EXPECT_EQ(patch.getResolution(), Resolution(2, 2));
    }
    Pixels out(2 * 2 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(2, 2), 0, out.data()));
    EXPECT_EQ(pixelOrder(out), (std::vector<int>{0, 1, 8, 9}));
}

TEST_F(PatchTest, BufferGrowsOnceAndNeverShrinks) {
    ImageBufferFrameSource patch(Resolution(2, 2));
    // Construction alone resizes the buffer from 0 to 2 * 2 * 3 = 12 bytes.
    EXPECT_EQ(_log.lines(), std::vector<std::string>{"info|HALDEN::setImageBufferResolution: requested frame size (12) "
                                                   "exceeds image buffer size (0). Resizing image buffer."});
    _log.clear();
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(0, 0, 4, 3), IRectangle(0, 0, 4, 3)));
    // A 4 by 3 patch needs 36 bytes, so the buffer grows once more.
    EXPECT_EQ(_log.lines(), std::vector<std::string>{"info|HALDEN::setImageBufferResolution: requested frame size (36) "
                                                   "exceeds image buffer size (12). Resizing image buffer."});
    _log.clear();
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(1, 1, 1, 1), IRectangle(1, 1, 3, 2)));
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(1, 1, 1, 1)));
    // Patches of 3 by 2 (18 bytes) and then 1 by 1 (3 bytes) fit in the 36 already held, so no
    // resize is logged. The resolution still follows the last patch.
    EXPECT_TRUE(_log.lines().empty());
    EXPECT_EQ(patch.getResolution(), Resolution(1, 1));
}

TEST_F(PatchTest, PlainPatchCopiesTheRectangle) {
    ImageBufferFrameSource patch(Resolution(1, 1));
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(6, 3, 2, 3)));
    Pixels out(2 * 3 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(2, 3), 0, out.data()));
    // Columns 6 and 7 of rows 3 to 5 are 3 * 8 + 6 = 30, 31, then 38, 39 and 46, 47.
    EXPECT_EQ(pixelOrder(out), (std::vector<int>{30, 31, 38, 39, 46, 47}));

    // Starting at x = 7 with width 2 reaches past the 8-pixel width, so the patch is refused.
    EXPECT_FALSE(patch.loadImagePatch(_video, IRectangle(7, 0, 2, 1)));
    EXPECT_EQ(_log.lines().back(),
              "error|HALDEN::loadImagePatch: Invalid input patch rectangle coordinates: Rectangle: x=7, y=0, width=2, "
              "height=1");
    EXPECT_FALSE(patch.loadImagePatch(_video, IRectangle(3, 3, -2, 2)));
    // The refused patches leave the resolution of the last good one.
    EXPECT_EQ(patch.getResolution(), Resolution(2, 3));
}

TEST_F(PatchTest, ResizesByNearestNeighbour) {
    ImageBufferFrameSource patch(Resolution(1, 1));
    ASSERT_TRUE(patch.loadImagePatch(_video, IRectangle(0, 0, 4, 2)));  // pixels 0 1 2 3 / 8 9 10 11
    _log.clear();

    Pixels half(2 * 1 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(2, 1), 0, half.data()));
    // The expected lists all match taking source index floor(output index * source size / output
    // size). Halving 4 to 2 across picks source x 0 and 2.
    EXPECT_EQ(pixelOrder(half), (std::vector<int>{0, 2}));

    Pixels twice(8 * 4 * 3);
    ASSERT_TRUE(patch.getFrame(Resolution(8, 4), 0, twice.data()));
    const std::vector<int> row0 = {0, 0, 1, 1, 2, 2, 3, 3}, row1 = {8, 8, 9, 9, 10, 10, 11, 11};
    std::vector<int> expected;
    for (const auto* row : {&row0, &row0, &row1, &row1}) expected.insert(expected.end(), row->begin(), row->end());
    // Doubling repeats each source pixel twice across and each source row twice down.
    EXPECT_EQ(pixelOrder(twice), expected);

    Pixels odd(3 * 3 * 3);  // scale 4/3 across, 2/3 down
    ASSERT_TRUE(patch.getFrame(Resolution(3, 3), 0, odd.data()));
    // Across, output x 0, 1, 2 take floor(0), floor(4/3), floor(8/3), which is source x 0, 1, 2.
    // Down, output y 0, 1, 2 take floor(0), floor(2/3), floor(4/3), which is rows 0, 0, 1.
    EXPECT_EQ(pixelOrder(odd), (std::vector<int>{0, 1, 2, 0, 1, 2, 8, 9, 10}));
    EXPECT_TRUE(_log.lines().empty());
}

TEST_F(PatchTest, GetFrameRefusesNullOutput) {
    ImageBufferFrameSource patch(Resolution(2, 2));
    EXPECT_FALSE(patch.getFrame(Resolution(2, 2), 0, nullptr));
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::getFrame: output pointer pOutputPixels is null");

    ImageBufferFrameSource empty(Resolution(0, 0));
    Pixels out(3);
    // A 0 by 0 patch has no buffer, so getFrame is refused and logged even with a valid output.
    EXPECT_FALSE(empty.getFrame(Resolution(1, 1), 0, out.data()));
    EXPECT_EQ(_log.lines().back(), "error|HALDEN::getFrame: _imageBuffer is null");
}
