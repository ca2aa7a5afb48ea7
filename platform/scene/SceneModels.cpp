// The host models: they find the drawn people in the pixels they are given and answer in the
// real models' output encodings.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "HostScene.h"

namespace hostscene {

namespace {

// Ratio of a half-turn to the diameter, used to turn the hue angle from radians into degrees.
constexpr double kPi = 3.141592653589793;
// Spacing in input pixels between pose-grid cells: cell (gx, gy) is taken to sit at pixel (gx *
// 16, gy * 16). A joint makes a heat peak only within 16 pixels of a cell on both axes.
constexpr int kStride = 16;

// classify returns one of these two negative codes or a palette index from 0 to paletteSize() - 1,
// so a test for >= 0 picks out joint-block pixels.
constexpr int8_t Background = -2, Limb = -1;  // 0 and up: palette index of a joint block

// What a pixel shows, judged from its colour after the camera's YUV-to-RGB conversion.
int8_t classify(const uint8_t* p) {
    const double r = p[0], g = p[1], b = p[2];
    const double luma = 0.257 * r + 0.504 * g + 0.098 * b + 16;
    const double u = -0.148 * r - 0.291 * g + 0.439 * b;
    const double v = 0.439 * r - 0.368 * g - 0.071 * b;
    // u and v are both 0 for any grey pixel (r = g = b), so chroma measures distance from grey and
    // does not depend on brightness.
    const double chroma = std::hypot(u, v);
    if (chroma > 24) {
        // Strong colour: the hue angle, from 0 to 360 degrees, is snapped to the nearest of
        // paletteSize() evenly spaced hues. If paletteSize() returned 12, step is 30: hue 95 gives
        // index 3 at 90 degrees, 5 off and within 12, so palette index 3; hue 105 rounds to index
        // 4 at 120, 15 off, so Background.
        double hue = std::atan2(v, u) * 180 / kPi;
        if (hue < 0) hue += 360;
        const double step = 360.0 / paletteSize();
        // The modulo folds hues near 360 onto index 0, and the min below measures the gap around
        // the circle: with step 30, hue 355 rounds to 12, becomes 0, and is 5 degrees off rather
        // than 355.
        const int index = static_cast<int>(std::lround(hue / step)) % paletteSize();
        double off = std::fabs(hue - index * step);
        off = std::min(off, 360 - off);
        return off < step * 0.4 ? static_cast<int8_t>(index) : Background;
    }
    // Weak colour: near-grey, bright pixels are limb; darker greys and chroma between 14 and 24
    // count as background.
    return (chroma < 14 && luma > 200) ? Limb : Background;
}

// Reorders the caller's vector and needs it non-empty; findFigures passes at least four values.
// For even sizes nth_element leaves every value before n / 2 no larger than values[n / 2], so the
// largest of them is the lower middle: {1, 5, 3, 2} gives high 3, low 2, median 2.5.
float median(std::vector<int>& values) {
    const size_t n = values.size();
    std::nth_element(values.begin(), values.begin() + n / 2, values.end());
    const int high = values[n / 2];
    if (n % 2) return static_cast<float>(high);
    const int low = *std::max_element(values.begin(), values.begin() + n / 2);
    return (low + high) / 2.0f;
}

}  // namespace

bool Figure::lying() const {
    const FoundJoint& ls = joints[LeftShoulder];
    const FoundJoint& rs = joints[RightShoulder];
    const FoundJoint& lh = joints[LeftHip];
    const FoundJoint& rh = joints[RightHip];
    // A figure cut off before its torso shows is taken as upright.
    if (!(ls.found && rs.found && lh.found && rh.found)) return false;
    // dx, dy run from the hip midpoint to the shoulder midpoint. Shoulders at (10, 50) and (10,
    // 60) with hips at (40, 50) and (40, 60) give dx -30 and dy 0: a horizontal torso, so lying. A
    // tie counts as upright.
    const float dx = (ls.x + rs.x - lh.x - rh.x) / 2, dy = (ls.y + rs.y - lh.y - rh.y) / 2;
    return std::fabs(dx) > std::fabs(dy);
}

std::vector<Figure> findFigures(const uint8_t* rgb, int width, int height) {
    // rgb holds width * height pixels of three bytes each, row by row; every pixel is classified
    // once before the grouping below.
    const size_t count = static_cast<size_t>(width) * height;
    std::vector<int8_t> kind(count);
    for (size_t i = 0; i < count; ++i) kind[i] = classify(rgb + 3 * i);

    std::vector<Figure> figures;
    // -1 marks a pixel not yet visited. A rejected group keeps its labels, so its pixels are never
    // seeded again.
    std::vector<int> label(count, -1);
    std::vector<size_t> stack;
    const int colours = paletteSize();
    // Per palette colour, the coordinates of that colour's pixels in the group being filled;
    // cleared for each new group.
    std::vector<std::vector<int>> xs(colours), ys(colours);
    for (size_t start = 0; start < count; ++start) {
        if (kind[start] == Background || label[start] >= 0) continue;
        // One figure: the 8-connected drawn pixels around this one.
        Figure figure;
        figure.left = figure.right = static_cast<int>(start % width);
        figure.top = figure.bottom = static_cast<int>(start / width);
        for (auto& v : xs) v.clear();
        for (auto& v : ys) v.clear();
        size_t pixels = 0;
        // Each pixel is labelled when pushed, not when popped, so no pixel enters the stack twice;
        // the explicit stack keeps large groups from deepening the call stack.
        label[start] = static_cast<int>(figures.size());
        stack.assign(1, start);
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            ++pixels;
            const int x = static_cast<int>(at % width), y = static_cast<int>(at / width);
            figure.left = std::min(figure.left, x);
            figure.right = std::max(figure.right, x);
            figure.top = std::min(figure.top, y);
            figure.bottom = std::max(figure.bottom, y);
            // Limb pixels widen the box and count toward the pixel total but give no joint
            // position.
            if (kind[at] >= 0) {
                xs[kind[at]].push_back(x);
                ys[kind[at]].push_back(y);
            }
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const size_t next = static_cast<size_t>(ny) * width + nx;
                    if (kind[next] == Background || label[next] >= 0) continue;
                    label[next] = label[start];
                    stack.push_back(next);
                }
        }
        // A colour with enough pixels becomes the joint paletteJoint maps it to, placed at the
        // median x and median y of its pixels, so a few outliers cannot pull it away.
        int joints = 0;
        for (int c = 0; c < colours; ++c) {
            // A few stray pixels where two colours blend are not a joint.
            if (xs[c].size() < 4) continue;
            FoundJoint& joint = figure.joints[paletteJoint(c)];
            joint.found = true;
            joint.x = median(xs[c]);
            joint.y = median(ys[c]);
            ++joints;
        }
        // Groups under 30 pixels or with fewer than 3 joints are dropped. Kept figures come out in
        // the order of their first pixel in row-major order, topmost first.
        if (pixels < 30 || joints < 3) continue;
        figures.push_back(figure);
    }
    return figures;
}

void encodeDetections(const std::vector<Figure>& figures, int width, int height, float* locations, float* classes,
                      float* scores, float* count, size_t slots) {
    // Only the first slots figures are written; later entries of the output arrays are left as
    // they were. Each location takes four floats: top, left, bottom, right, as fractions of height
    // - 1 and width - 1.
    const size_t n = std::min(figures.size(), slots);
    // Half a pixel in, so the detector's truncating scale lands on the figure's own pixel.
    const float w = static_cast<float>(std::max(1, width - 1)), h = static_cast<float>(std::max(1, height - 1));
    for (size_t i = 0; i < n; ++i) {
        const Figure& f = figures[i];
        locations[4 * i + 0] = (f.top + 0.5f) / h;
        locations[4 * i + 1] = (f.left + 0.5f) / w;
        locations[4 * i + 2] = (f.bottom + 0.5f) / h;
        locations[4 * i + 3] = (f.right + 0.5f) / w;
        // Class 1 marks a lying figure, 0 an upright one; every figure gets the same score.
        classes[i] = f.lying() ? 1.0f : 0.0f;
        scores[i] = 0.9f;
    }
    *count = static_cast<float>(n);
}

namespace {

// The pose model's edge tree, parent to child.
const std::pair<Joint, Joint> kEdges[16] = {
    {Nose, LeftEye},          {LeftEye, LeftEar},       {Nose, RightEye},        {RightEye, RightEar},
    {Nose, LeftShoulder},     {LeftShoulder, LeftElbow}, {LeftElbow, LeftWrist}, {LeftShoulder, LeftHip},
    {LeftHip, LeftKnee},      {LeftKnee, LeftAnkle},    {Nose, RightShoulder},   {RightShoulder, RightElbow},
    {RightElbow, RightWrist}, {RightShoulder, RightHip}, {RightHip, RightKnee},  {RightKnee, RightAnkle}};

// The model's quantisation: heat maps and short offsets (zero point 128, scale 20/255), mid-range
// offsets (zero point 117, scale 1.3875765); offsets in input pixels.
uint8_t quantise(double value, double scale, int zeroPoint) {
    // Rounds to the nearest step, then clamps to a byte. A short offset of 5 pixels is 5 / (20 /
    // 255) = 63.75, rounding to 64 and stored as 192; short offsets beyond about 10 pixels either
    // way saturate. A mid-range offset of 100 pixels stores 117 + 72 = 189.
    const long q = std::lround(value / scale) + zeroPoint;
    return static_cast<uint8_t>(std::clamp(q, 0L, 255L));
}

// Per joint, whether it has a position and where it is, in input pixels; every joint gets
// coordinates, present or not.
struct Skeleton {
    std::array<bool, kJoints> present{};
    std::array<double, kJoints> x{}, y{};
};

// Every joint of a figure; the face points that are not drawn are placed from the nose and shoulders.
Skeleton skeletonOf(const Figure& figure) {
    Skeleton s;
    // cx, cy become the mean of the found joints, or stay 0, 0 when the figure has none.
    double cx = 0, cy = 0;
    int n = 0;
    for (int j = 0; j < kJoints; ++j) {
        const FoundJoint& found = figure.joints[j];
        s.present[j] = found.found;
        s.x[j] = found.x;
        s.y[j] = found.y;
        if (found.found) cx += found.x, cy += found.y, ++n;
    }
    if (n) cx /= n, cy /= n;
    const auto& J = figure.joints;
    // With the nose and the whole torso found, eyes and ears are set from the nose along the
    // left-minus-right shoulder vector (lx, ly) and the hip-to-shoulder vector (ux, uy),
    // overwriting any drawn eye or ear. Nose (100, 50), shoulders (120, 80) and (80, 80), and hips
    // at y 180 give lx 40, ly 0, ux 0, uy -100, so the left eye lands at (104.8, 42).
    if (J[Nose].found && J[LeftShoulder].found && J[RightShoulder].found && J[LeftHip].found && J[RightHip].found) {
        const double lx = J[LeftShoulder].x - J[RightShoulder].x, ly = J[LeftShoulder].y - J[RightShoulder].y;
        const double ux = (J[LeftShoulder].x + J[RightShoulder].x - J[LeftHip].x - J[RightHip].x) / 2;
        const double uy = (J[LeftShoulder].y + J[RightShoulder].y - J[LeftHip].y - J[RightHip].y) / 2;
        const struct {
            Joint joint;
            double lateral, up;
        } face[] = {{LeftEye, 0.12, 0.08}, {RightEye, -0.12, 0.08}, {LeftEar, 0.3, 0.03}, {RightEar, -0.3, 0.03}};
        for (const auto& p : face) {
            s.present[p.joint] = true;
            s.x[p.joint] = J[Nose].x + p.lateral * lx + p.up * ux;
            s.y[p.joint] = J[Nose].y + p.lateral * ly + p.up * uy;
        }
    }
    // Joints still absent sit at the centroid, so mid-range offsets, which do not require
    // presence, still point inside the figure.
    for (int j = 0; j < kJoints; ++j)
        if (!s.present[j]) s.x[j] = cx, s.y[j] = cy;
    return s;
}

// The skeleton whose joint lies nearest to the cell.
const Skeleton* nearest(const std::vector<Skeleton>& skeletons, int joint, double cy, double cx, bool needPresent) {
    // Squared distances are compared; the strict < keeps the earlier skeleton on a tie. The result
    // is null when no skeleton qualifies, as with no figures.
    const Skeleton* best = nullptr;
    double bestDistance = std::numeric_limits<double>::max();
    for (const Skeleton& s : skeletons) {
        if (needPresent && !s.present[joint]) continue;
        const double d = (s.y[joint] - cy) * (s.y[joint] - cy) + (s.x[joint] - cx) * (s.x[joint] - cx);
        if (d < bestDistance) bestDistance = d, best = &s;
    }
    return best;
}

}  // namespace

void encodePoses(const std::vector<Figure>& figures, int rows, int cols, uint8_t* heatmaps, uint8_t* shortOffsets,
                 uint8_t* midOffsets) {
    // Layouts per cell, row-major over rows * cols: kJoints heat bytes; 2 * kJoints short-offset
    // bytes, every y before every x; 64 mid-range bytes in four blocks of 16 edges: forward y,
    // forward x, backward y, backward x.
    constexpr double kHeatScale = 20.0 / 255, kMidScale = 1.3875765;
    std::vector<Skeleton> skeletons;
    for (const Figure& f : figures) skeletons.push_back(skeletonOf(f));
    for (int gy = 0; gy < rows; ++gy)
        for (int gx = 0; gx < cols; ++gx) {
            const size_t cell = static_cast<size_t>(gy) * cols + gx;
            const double cy = gy * kStride, cx = gx * kStride;
            uint8_t* heat = heatmaps + cell * kJoints;
            uint8_t* shortCell = shortOffsets + cell * 2 * kJoints;
            uint8_t* mid = midOffsets + cell * 64;
            for (int k = 0; k < kJoints; ++k) {
                // A peak on the cells around the joint; far below the decoder's threshold elsewhere.
                bool peak = false;
                // A joint counts for every cell within 16 pixels of it on both axes, so it lights
                // up to four cells: x 40 lies 8 from cells 2 and 3, while x 32 lies on cell 2
                // alone.
                for (const Skeleton& s : skeletons)
                    peak = peak || (s.present[k] && std::fabs(s.y[k] - cy) < kStride && std::fabs(s.x[k] - cx) < kStride);
                heat[k] = peak ? 255 : 0;
                // Short offsets point from the cell to the nearest drawn joint of this kind in any
                // figure; 128, the zero point, gives a zero offset when no figure has the joint.
                const Skeleton* s = nearest(skeletons, k, cy, cx, true);
                shortCell[k] = s ? quantise(s->y[k] - cy, kHeatScale, 128) : 128;
                shortCell[kJoints + k] = s ? quantise(s->x[k] - cx, kHeatScale, 128) : 128;
            }
            for (int e = 0; e < 16; ++e) {
                const auto [parent, child] = kEdges[e];
                // Forward: the figure whose parent joint is nearest the cell gives the offset to
                // its own child; backward works the other way round. Both use placed joints too,
                // and 117 means zero when there are no figures.
                const Skeleton* forward = nearest(skeletons, parent, cy, cx, false);
                const Skeleton* backward = nearest(skeletons, child, cy, cx, false);
                mid[e] = forward ? quantise(forward->y[child] - cy, kMidScale, 117) : 117;
                mid[16 + e] = forward ? quantise(forward->x[child] - cx, kMidScale, 117) : 117;
                mid[32 + e] = backward ? quantise(backward->y[parent] - cy, kMidScale, 117) : 117;
                mid[48 + e] = backward ? quantise(backward->x[parent] - cx, kMidScale, 117) : 117;
            }
        }
}

void answerAction(const float* volume, int slices, int points, float* probabilities, unsigned seed) {
    // Classes: aggression, running, sitting, standing, walking, lying down, loitering, arms position.
    float p[8] = {0.02f, 0.05f, 0.02f, 0.8f, 0.08f, 0.02f, 0.02f, 0.02f};
    // volume holds slices frames of points (x, y) pairs, newest last; only the newest slice is
    // read, and only when it has at least 12 points.
    if (slices > 0 && points >= 12) {
        // The newest slice: shoulders 0-1, hips 6-7, knees 8-9 (x then y each).
        const float* s = volume + static_cast<size_t>(slices - 1) * points * 2;
        auto y = [&](int i) { return s[2 * i + 1]; };
        // A joint counts as present when its x is above -99.
        auto present = [&](int i) { return s[2 * i] > -99.0f; };
        if (present(0) && present(1) && present(6) && present(7) && present(8) && present(9)) {
            // Hips must have larger y than shoulders. Shoulders at y 100, hips at 200 and knees at
            // 230 give a knee gap of 30, under 35, so sitting takes 0.8 and standing drops to
            // 0.08; knees at 260 keep the defaults.
            const float shoulders = (y(0) + y(1)) / 2, hips = (y(6) + y(7)) / 2, knees = (y(8) + y(9)) / 2;
            // Thighs seen side-on: the knees level with the hips.
            if (hips - shoulders > 0 && knees - hips < 0.35f * (hips - shoulders)) {
                p[2] = 0.8f;
                p[3] = 0.08f;
                p[4] = 0.02f;
                p[1] = 0.02f;
            }
        }
    }
    // The same seed always gives the same output: the seed is mixed once, then each class takes
    // one linear congruential step, whose bits from 16 up, modulo 61, give noise from -30 to 30
    // thousandths; values are floored at 0.
    unsigned state = seed * 2654435761u + 12345u;
    for (float& value : p) {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 61) - 30;
        value = std::max(0.0f, value + noise / 1000.0f);
    }
    // probabilities must have room for eight floats.
    std::memcpy(probabilities, p, sizeof p);
}

}  // namespace hostscene
