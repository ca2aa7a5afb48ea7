// Stream mappers: crop and letterbox mapping between streams, and the analysis/high-quality mapper with
// its pose patch.
#include "StreamMapper.h"
#include "VideoStreamMapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LarodTestSupport.h"

using namespace Velmor;

namespace {

// Corner form of a rectangle so gtest can compare and print the active rectangles a mapper
// reports. The expected values show both corners inclusive, e.g. {0, 0, 799, 449} for a whole
// 800x450 frame.
struct Rect4 {
    int x0, y0, x1, y1;
    bool operator==(const Rect4& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// Lets gtest print a Rect4 in failure messages.
std::ostream& operator<<(std::ostream& os, const Rect4& r) {
    return os << "(" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << ")";
}

// Gathers the four out-parameters of getActiveInputRectangle into one value. Rect4{} zero-fills
// first, so a corner the getter leaves unset shows as 0.
Rect4 activeInput(const StreamMapper& m) {
    Rect4 r{};
    m.getActiveInputRectangle(r.x0, r.y0, r.x1, r.y1);
    return r;
}

// Same as activeInput, for the active rectangle in the output stream.
Rect4 activeOutput(const StreamMapper& m) {
    Rect4 r{};
    m.getActiveOutputRectangle(r.x0, r.y0, r.x1, r.y1);
    return r;
}

using Pairs = std::vector<std::pair<int, int>>;

// One row of the table below. make builds the mapper, kind is the name toString must return, each
// pair in xs, ys and widths is an input value with its expected mapped value, and input and output
// are the expected active rectangles.
struct MapperCase {
    const char* name;
    std::function<std::unique_ptr<StreamMapper>()> make;  // sizes height first
    const char* kind;
    Pairs xs, ys, widths;
    Rect4 input, output;
};

}  // namespace

TEST(StreamMapper, MapsAsTheExamples) {
    // Each factory passes input height and width, output height and width, then two flags that the
    // case names call portrait and mirrored. In the first case, 400 * 1919 / 799 = 960.7 rounds to
    // 961, while the plain StreamMapper maps 400 to exactly 960 with 1920 / 800 = 2.4. In the
    // first extraction case, 100 columns are cut from each side, so x 50 and 100 both give 0 and x
    // 700 is held at 639.
    const MapperCase cases[] = {
        {"embedding 800x450 into 1920x1080 (equal ratios)",
         [] { return getStreamMapper(450, 800, 1080, 1920, false, false); }, "EmbeddingMapper",
         {{0, 0}, {400, 961}, {799, 1919}}, {{0, 0}, {449, 1079}}, {{100, 240}}, {0, 0, 799, 449},
         {0, 0, 1919, 1079}},
        {"plain mapper 800x450 to 1920x1080", [] { return std::make_unique<StreamMapper>(450, 800, 1080, 1920, false); },
         "StreamMapper", {{400, 960}, {799, 1919}}, {{449, 1079}}, {{100, 240}}, {0, 0, 799, 449},
         {0, 0, 1919, 1079}},
        {"embedding 800x600 into 1920x1080 (bars left and right)",
         [] { return getStreamMapper(600, 800, 1080, 1920, false, false); }, "EmbeddingMapper",
         {{0, 240}, {799, 1679}}, {{0, 0}, {599, 1079}}, {{100, 180}}, {0, 0, 799, 599}, {240, 0, 1679, 1079}},
        {"extraction 800x450 into 640x480 (columns cut away)",
         [] { return getStreamMapper(450, 800, 480, 640, false, false); }, "ExtractionMapper",
         {{50, 0}, {100, 0}, {400, 320}, {699, 639}, {700, 639}}, {{0, 0}, {200, 213}}, {{100, 106}},
         {100, 0, 699, 449}, {0, 0, 639, 479}},
        {"mirrored extraction flips x only", [] { return getStreamMapper(450, 800, 480, 640, false, true); },
         "ExtractionMapper", {{50, 639}, {400, 319}, {700, 0}}, {{0, 0}, {200, 213}}, {{100, 106}},
         {100, 0, 699, 449}, {0, 0, 639, 479}},
        {"extraction 640x480 into 800x450 (rows cut away)",
         [] { return getStreamMapper(480, 640, 450, 800, true, false); }, "ExtractionMapper", {{0, 0}, {639, 799}},
         {{59, 0}, {60, 0}, {420, 449}}, {{100, 125}}, {0, 60, 639, 419}, {0, 0, 799, 449}},
        {"portrait with equal ratios embeds", [] { return getStreamMapper(450, 800, 1080, 1920, true, false); },
         "EmbeddingMapper", {{400, 961}}, {{449, 1079}}, {}, {0, 0, 799, 449}, {0, 0, 1919, 1079}},
        {"portrait 800x450 to 640x480 embeds", [] { return getStreamMapper(450, 800, 480, 640, true, false); },
         "EmbeddingMapper", {{0, 0}, {799, 639}}, {{0, 60}, {449, 419}}, {{100, 79}}, {0, 0, 799, 449},
         {0, 60, 639, 419}},
    };
    // SCOPED_TRACE tags every failure inside the loop with the case name, since all cases share
    // one test.
    for (const MapperCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<StreamMapper> m = c.make();
        // ASSERT ends the test on a null mapper before any dereference below.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->toString(), c.kind);
        for (const auto& [in, out] : c.xs) EXPECT_EQ(m->mapX(in), out) << "x " << in;
        for (const auto& [in, out] : c.ys) EXPECT_EQ(m->mapY(in), out) << "y " << in;
        for (const auto& [in, out] : c.widths) {
            EXPECT_EQ(m->mapWidth(in), out) << "width " << in;
        }
        EXPECT_EQ(activeInput(*m), c.input);
        EXPECT_EQ(activeOutput(*m), c.output);
        // map on a point must agree with mapX and mapY for the first pair of each list.
        if (!c.xs.empty() && !c.ys.empty()) {
            const IPoint p = m->map(IPoint(c.xs[0].first, c.ys[0].first));
            EXPECT_EQ(p.x, c.xs[0].second);
            EXPECT_EQ(p.y, c.ys[0].second);
        }
    }
}

// Checks the scale and offsets stored on each concrete mapper. alpha 2.4017522 equals 1919 / 799,
// and deltaY 0.3066 is half of 1079 - 2.4017522 * 449 = 0.613, so this margin stays fractional.
// The side-bar deltaX is a whole (1920 - 1440) / 2 = 240.
TEST(StreamMapper, MarginsKeepTheirOwnForms) {
    EmbeddingMapper bars(450, 800, 1080, 1920, false);
    EXPECT_FLOAT_EQ(bars.alpha, 2.4017522f);
    EXPECT_EQ(bars.deltaX, 0.0f);
    EXPECT_NEAR(bars.deltaY, 0.30664062f, 1e-5);

    // deltaX comes from a whole-pixel inner width: 1.8013356 * 799 + 1 = 1440.27 -> 1440.
    EmbeddingMapper sideBars(600, 800, 1080, 1920, false);
    EXPECT_FLOAT_EQ(sideBars.alpha, 1079.0f / 599.0f);
    EXPECT_EQ(sideBars.deltaX, 240.0f);
    EXPECT_EQ(sideBars.deltaY, 0.0f);

    ExtractionMapper crop(450, 800, 480, 640, false);
    // 1.0668151 equals 479 / 449; 639 / 1.0668151 = 599 kept columns leave (799 - 599) / 2 = 100
    // on each side, matching epsilonX and the active input from 100 to 699.
    EXPECT_FLOAT_EQ(crop.alpha, 1.0668151f);
    EXPECT_NEAR(crop.epsilonX, 100.0f, 1e-3);
    EXPECT_EQ(crop.epsilonY, 0.0f);
}

namespace {

// Holds the two video sources a VideoStreamMapper is built from. Resolution takes width first,
// unlike getStreamMapper above, as the logged ratio 1.777778 = 800 / 450 shows.
struct Streams {
    Streams(Resolution low, Resolution high) : analysis(low), highQuality(high) {}
    VideoStreamSource analysis;
    VideoStreamSource highQuality;
};

}  // namespace

TEST(VideoStreamMapper, ScalesBothWaysRoundingHalfUp) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    Streams s(Resolution(800, 450), Resolution(1920, 1080));
    VideoStreamMapper mapper(s.analysis, s.highQuality);
    // The constructor logs one info line, read back through the CapturingLogger.
    EXPECT_EQ(log.infos().back(), "VideoStreamMapper: VideoStreamMapper constructor called");

    // 15 * 2.4 = 36; the width is mapped on its own, 1 * 2.4 + 0.5 truncates to 2.
    const IRectangle r = mapper.map(IRectangle(15, 100, 15, 1));
    // y is 100 * 2.4 = 240 exactly, and x and width both map 15 to 36.
    EXPECT_EQ(r.x, 36);
    EXPECT_EQ(r.y, 240);
    EXPECT_EQ(r.width, 36);
    EXPECT_EQ(r.height, 2);

    // 1919 / 2.4 + 0.5 = 800.08; -9 / 2.4 + 0.5 = -3.25 truncates toward zero to -3.
    const IPoint p = mapper.inverseMap(IPoint(1919, -9));
    EXPECT_EQ(p.x, 800);
    EXPECT_EQ(p.y, -3);

    // Only the point is scaled back, 240 / 2.4 = 100 and 120 / 2.4 = 50; body part and score pass
    // through unchanged.
    const Keypoint k = mapper.inverseMap(Keypoint(IPoint(240, 120), BodypixBodyPart::LeftWrist, 0.75f));
    EXPECT_EQ(k.point.x, 100);
    EXPECT_EQ(k.point.y, 50);
    EXPECT_EQ(k.bodyPart, BodypixBodyPart::LeftWrist);
    EXPECT_EQ(k.score, 0.75f);
}

// 1920x1088 gives 1.764706 against 800 / 450 = 1.777778, so construction throws and logs the
// mismatch once as an error, with both ratios to six decimals.
TEST(VideoStreamMapper, MismatchedAspectRatiosThrow) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    Streams s(Resolution(800, 450), Resolution(1920, 1088));
    try {
        VideoStreamMapper mapper(s.analysis, s.highQuality);
        // Reached only if the constructor returned.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Aspect ratio mismatch between video streams");
    }
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0],
              "VideoStreamMapper: Aspect ratios of the two video streams do not match: 1.777778 != 1.764706");
}

// The result is in high-quality pixels. The box is scaled by 2.4, then grown to at least the patch
// size and to its 481:353 aspect around the same centre. In the second case the box maps to 1680,
// 720, 240, 360, so height 360 sets the width to 360 * 481 / 353 = 490.5, rounded to 491. It then
// moves left to 1428, so that 1428 + 491 = 1919, and its top moves to 719, ending at 1079.
TEST(VideoStreamMapper, PosePatchContainsTheBoxAtThePatchAspect) {
    Streams s(Resolution(800, 450), Resolution(1920, 1080));
    VideoStreamMapper mapper(s.analysis, s.highQuality);
    // In the first case the mapped box 240, 120, 144, 288 has centre 312, 264; 312 - 481 / 2 =
    // 71.5 and 264 - 353 / 2 = 87.5 give the expected 72 and 88.
    const Resolution patch(481, 353);
    struct Case {
        IRectangle box, expected;
    } cases[] = {
        {{100, 50, 60, 120}, {72, 88, 481, 353}},       // grown to the patch size, centred
        {{700, 300, 100, 150}, {1428, 719, 491, 360}},  // pushed back one pixel short of the right/bottom
        {{0, 0, 400, 400}, {0, 0, 1308, 960}},          // wide patch around a tall box, clamped at 0
        {{10, 10, 20, 20}, {0, 0, 481, 353}},
        {{0, 0, 799, 449}, {0, -329, 1918, 1408}},  // taller than the frame: corner below 0
    };
    // Comparing toString output prints both rectangles in full when a row fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.toString());
        const IRectangle r = mapper.getContainingRectangle(c.box, patch);
        EXPECT_EQ(r.toString(), c.expected.toString());
    }
}

// Mapped back key points keep part and score; the edges are derived again from the mapped points.
TEST(VideoStreamMapper, InverseMapOfASkeletonRebuildsItsEdges) {
    Streams s(Resolution(800, 450), Resolution(1920, 1080));
    VideoStreamMapper mapper(s.analysis, s.highQuality);
    Keypoints keypoints;
    keypoints.add(Keypoint(IPoint(240, 120), BodypixBodyPart::LeftShoulder, 0.9f));
    keypoints.add(Keypoint(IPoint(480, 120), BodypixBodyPart::RightShoulder, 0.8f));
    keypoints.add(Keypoint(IPoint(360, 48), BodypixBodyPart::Nose, 0.05f));
    // The three points are scaled back by 2.4 as in the tests above. The result is iterated in the
    // order Nose, LeftShoulder, RightShoulder, not in the order they were added.
    const Skeleton<BodypixBodyPart> mapped = mapper.inverseMap(Skeleton<BodypixBodyPart>(keypoints));

    struct Expected {
        BodypixBodyPart part;
        int x, y;
        float score;
    } expected[] = {{BodypixBodyPart::Nose, 150, 20, 0.05f},
                    {BodypixBodyPart::LeftShoulder, 100, 50, 0.9f},
                    {BodypixBodyPart::RightShoulder, 200, 50, 0.8f}};
    // i counts the key points visited; the ASSERT inside the loop stops before expected[] is read
    // past its three entries.
    size_t i = 0;
    for (const Keypoint& k : mapped.keypoints()) {
        ASSERT_LT(i, 3u);
        EXPECT_EQ(k.bodyPart, expected[i].part);
        EXPECT_EQ(k.point.x, expected[i].x);
        EXPECT_EQ(k.point.y, expected[i].y);
        EXPECT_EQ(k.score, expected[i].score);
        ++i;
    }
    EXPECT_EQ(i, 3u);
    // Exactly one edge comes out, joining the two shoulders at x 100 and 200.
    ASSERT_EQ(std::distance(mapped.begin(), mapped.end()), 1);
    EXPECT_EQ(mapped.begin()->keypoint0.point.x, 100);
    EXPECT_EQ(mapped.begin()->keypoint1.point.x, 200);
}
