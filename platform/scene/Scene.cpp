// Scene script, people's poses over time, the camera model and the drawing of NV12 frames.
#include "HostScene.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace hostscene {

namespace {

constexpr double kPi = 3.141592653589793;

const struct {
    const char* name;
    Posture posture;
} kPostures[] = {{"stand", Posture::Stand}, {"walk", Posture::Walk},     {"run", Posture::Run},
                 {"sit", Posture::Sit},     {"lie", Posture::Lie},       {"arms_up", Posture::ArmsUp},
                 {"leave", Posture::Leave}};

// The whole word must parse as a finite double: an empty word, trailing characters ("1.5x" stops
// `end` at 'x') and "inf" or "nan" are all rejected, though `value` is already overwritten when it
// returns false.
bool number(const std::string& word, double& value) {
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0' && std::isfinite(value);
}

}  // namespace

// Reverse lookup in the same table the parser reads; a value missing from the table gives "?".
const char* postureName(Posture posture) {
    for (const auto& p : kPostures)
        if (p.posture == posture) return p.name;
    return "?";
}

// `scene` is reset first and filled while parsing, so on failure it holds whatever came before the
// failing line. Text after '#' is dropped, blank lines are skipped, and a line that is neither a
// camera nor a person line is a step of the last person.
bool parseScene(const std::string& text, Scene& scene, std::string& why) {
    scene = Scene{};
    std::istringstream in(text);
    std::string line;
    int lineNumber = 0;
    // Captures `lineNumber` by reference, so each failure reports the line being read when it was
    // called.
    auto fail = [&](const std::string& reason) {
        why = "scene line " + std::to_string(lineNumber) + ": " + reason;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (w.empty()) continue;
        // Camera settings may come in any order and the line may repeat; later values override
        // earlier ones.
        if (w[0] == "camera") {
            Camera& c = scene.camera;
            for (size_t i = 1; i < w.size(); ++i) {
                double value = 0;
                unsigned width = 0, height = 0;
                // A "WxH" word such as "1280x720" sets the reference frame; sizes outside 16 to
                // 8192 fall through and end as an unknown setting.
                if (std::sscanf(w[i].c_str(), "%ux%u", &width, &height) == 2 && width >= 16 && height >= 16 &&
                    width <= 8192 && height <= 8192) {
                    c.width = static_cast<int>(width);
                    c.heightPx = static_cast<int>(height);
                } else if (i + 1 < w.size() && number(w[i + 1], value) &&
                           (w[i] == "height" || w[i] == "tilt" || w[i] == "focal")) {
                    (w[i] == "height" ? c.heightM : w[i] == "tilt" ? c.tiltDeg : c.focalPx) = value;
                    // Skips the value word just consumed; a keyword whose value is not a number
                    // also ends as an unknown setting.
                    ++i;
                } else {
                    return fail("unknown camera setting '" + w[i] + "'");
                }
            }
            // Checked after all words, so the final combination is validated; tilt must lie
            // strictly between 0 and 90 degrees.
            if (c.heightM <= 0 || c.tiltDeg <= 0 || c.tiltDeg >= 90 || c.focalPx <= 0)
                return fail("camera height, tilt (0 to 90) and focal length must be positive");
        } else if (w[0] == "person") {
            if (w.size() != 2) return fail("a person line is 'person <name>'");
            // Names are not checked for duplicates.
            scene.people.push_back(Person{w[1], {}});
        } else {
            if (scene.people.empty()) return fail("a step before the first person line");
            if (w.size() != 4) return fail("a step is '<seconds> <x> <y> <posture>'");
            Step step;
            if (!number(w[0], step.time) || !number(w[1], step.x) || !number(w[2], step.y))
                return fail("time and place must be numbers");
            bool known = false;
            for (const auto& p : kPostures) {
                if (w[3] == p.name) {
                    step.posture = p.posture;
                    known = true;
                }
            }
            if (!known) return fail("unknown posture '" + w[3] + "'");
            std::vector<Step>& steps = scene.people.back().steps;
            // Strictly increasing times guarantee that personAt divides by a positive span between
            // a step and the next.
            if (!steps.empty() && step.time <= steps.back().time) return fail("steps must go forward in time");
            steps.push_back(step);
        }
    }
    // Runs after the whole text, so this reason carries no line number.
    for (const Person& person : scene.people) {
        if (person.steps.empty()) {
            why = "person '" + person.name + "' has no steps";
            return false;
        }
    }
    return true;
}

namespace {

// Joint positions in the body's own frame: lateral (toward the person's left), forward, up.
struct BodyPoint {
    double lateral, forward, up;
};

using Body = std::array<BodyPoint, kJoints>;

// Reference pose in metres: ankle midpoint at the origin, feet at up = 0, positive lateral on the
// person's left, nose 1.58 m up.
Body standingBody() {
    Body b{};
    b[Nose] = {0, 0.05, 1.58};
    b[LeftEye] = {0.04, 0.06, 1.63};
    b[RightEye] = {-0.04, 0.06, 1.63};
    b[LeftEar] = {0.08, 0, 1.6};
    b[RightEar] = {-0.08, 0, 1.6};
    b[LeftShoulder] = {0.2, 0, 1.38};
    b[RightShoulder] = {-0.2, 0, 1.38};
    b[LeftElbow] = {0.24, 0, 1.08};
    b[RightElbow] = {-0.24, 0, 1.08};
    b[LeftWrist] = {0.3, 0.02, 0.74};
    b[RightWrist] = {-0.3, 0.02, 0.74};
    b[LeftHip] = {0.12, 0, 0.92};
    b[RightHip] = {-0.12, 0, 0.92};
    b[LeftKnee] = {0.12, 0.02, 0.5};
    b[RightKnee] = {-0.12, 0.02, 0.5};
    b[LeftAnkle] = {0.12, 0, 0};
    b[RightAnkle] = {-0.12, 0, 0};
    return b;
}

// Mirrors a point to the right side by negating its lateral offset.
void setBothSides(Body& b, Joint left, Joint right, BodyPoint p) {
    b[left] = p;
    b[right] = {-p.lateral, p.forward, p.up};
}

}  // namespace

// Picks the last step whose time has come; before the first step or during a Leave step the
// default (absent) state is returned. Between steps the place is interpolated linearly, e.g. (0,5)
// at t=0 to (0,1) at t=4 gives y=4 at t=1 and 4 m / 4 s x 3.6 = 3.6 km/h. After the last step the
// person stays put with zero speed.
PersonState personAt(const Person& person, double seconds) {
    PersonState state;
    // The list size stands for "no step yet".
    size_t at = person.steps.size();
    // No early break: with increasing times the scan ends on the last step not after `seconds`.
    for (size_t i = 0; i < person.steps.size(); ++i)
        if (person.steps[i].time <= seconds) at = i;
    if (at == person.steps.size() || person.steps[at].posture == Posture::Leave) return state;
    const Step& step = person.steps[at];
    state.present = true;
    state.posture = step.posture;
    state.x = step.x;
    state.y = step.y;
    double dirX = 0, dirY = -1;  // heading, toward the camera when standing still
    if (at + 1 < person.steps.size()) {
        const Step& next = person.steps[at + 1];
        const double span = next.time - step.time;
        // Lies in [0, 1), because reaching the next step's time would have made that step current.
        const double share = (seconds - step.time) / span;
        const double dx = next.x - step.x, dy = next.y - step.y;
        state.x = step.x + dx * share;
        state.y = step.y + dy * share;
        const double distance = std::hypot(dx, dy);
        // Speed follows movement whatever the posture, so a standing step that moves still reports
        // a speed.
        state.speedKmh = distance / span * 3.6;
        if (distance > 0) {
            dirX = dx / distance;
            dirY = dy / distance;
        }
    }

    // The person faces the camera (their left on the image's right), except when sitting or lying,
    // which are shown side-on so that the bent or stretched body reads in the image.
    Body body = standingBody();
    // Standing axes: the person's left along +x (image right) and forward along -y, toward the
    // camera.
    double leftX = 1, leftY = 0, forwardX = 0, forwardY = -1;
    // One stride cycle a second walking, 1.6 running, counted from absolute time rather than from
    // the step's start.
    const double phase = 2 * kPi * seconds * (step.posture == Posture::Run ? 1.6 : 1.0);
    switch (step.posture) {
    case Posture::Walk:
    case Posture::Run: {
        const bool run = step.posture == Posture::Run;
        // Amplitude 0.25 m walking, 0.35 m running; at 0.25 s walking sin is 1, so the left ankle
        // is 0.25 m ahead, the right 0.25 m behind and the knees half that.
        const double swing = (run ? 0.35 : 0.25) * std::sin(phase);
        // Legs swing along the way travelled; drawn as forward/backward steps of each foot.
        setBothSides(body, LeftAnkle, RightAnkle, {0.12, 0, 0});
        body[LeftAnkle].forward = swing;
        body[RightAnkle].forward = -swing;
        body[LeftKnee].forward = swing / 2;
        body[RightKnee].forward = -swing / 2;
        if (run) {
            // Only the leg swinging forward lifts its knee, by up to 0.15 m.
            body[LeftKnee].up = 0.5 + 0.15 * std::max(0.0, std::sin(phase));
            body[RightKnee].up = 0.5 + 0.15 * std::max(0.0, -std::sin(phase));
        }
        // Arms swing against the legs, at 0.6 of the leg swing.
        body[LeftWrist].forward = -swing * 0.6;
        body[RightWrist].forward = swing * 0.6;
        // The swing goes along the heading, whatever way the body faces: kept as floor offsets.
        for (Joint j : {LeftAnkle, RightAnkle, LeftKnee, RightKnee, LeftWrist, RightWrist}) {
            // `state.joints` holds these floor offsets until the final loop adds them; the body's
            // forward offset is zeroed so the facing axes do not apply it again. Standing still,
            // the heading is (0,-1), so the swing goes toward the camera.
            state.joints[j] = {dirX * body[j].forward, dirY * body[j].forward, 0};
            body[j].forward = 0;
        }
        break;
    }
    case Posture::ArmsUp:
        // Elbows at 1.66 m and wrists at 1.95 m, above the eyes at 1.63 m.
        setBothSides(body, LeftElbow, RightElbow, {0.24, 0, 1.66});
        setBothSides(body, LeftWrist, RightWrist, {0.2, 0, 1.95});
        break;
    case Posture::Sit:
        // Side-on on a seat 0.48 m high, facing the image's right.
        leftX = 0, leftY = 1, forwardX = 1, forwardY = 0;
        for (Joint j : {Nose, LeftEye, RightEye, LeftEar, RightEar, LeftShoulder, RightShoulder, LeftElbow,
                        RightElbow, LeftWrist, RightWrist})
            body[j].up -= 0.44;
        setBothSides(body, LeftHip, RightHip, {0.12, 0, 0.48});
        setBothSides(body, LeftKnee, RightKnee, {0.12, 0.42, 0.5});
        setBothSides(body, LeftAnkle, RightAnkle, {0.12, 0.45, 0});
        setBothSides(body, LeftElbow, RightElbow, {0.24, 0.15, 0.7});
        setBothSides(body, LeftWrist, RightWrist, {0.22, 0.35, 0.56});
        // Side-on, the far side sits behind the near one: half the spread keeps both in sight without the
        // near shoulder dropping to the far knee's height in a camera looking down.
        for (BodyPoint& p : body) p.lateral *= 0.5;
        break;
    case Posture::Lie: {
        // Stretched out on the floor along the image's x axis, head to the right.
        for (BodyPoint& p : body) {
            // The height above the hips becomes the distance along the body: hips (0.92) land 0.02
            // m ahead of the position, the nose 0.68 m and the ankles 0.9 m behind, all 0.1 m
            // above the floor.
            const double along = p.up - 0.9;
            p = {p.lateral, along, 0.1};
        }
        leftX = 0, leftY = 1, forwardX = 1, forwardY = 0;
        break;
    }
    // Stand keeps the standing body; Leave has already returned absent.
    default:
        break;
    }
    // Floor position plus the body offsets along the facing axes, plus any swing offsets; up
    // becomes z.
    for (int j = 0; j < kJoints; ++j) {
        const BodyPoint& p = body[j];
        const Vec3 extra = state.joints[j];  // floor offsets of swinging limbs
        state.joints[j] = {state.x + p.lateral * leftX + p.forward * forwardX + extra.x,
                           state.y + p.lateral * leftY + p.forward * forwardY + extra.y, p.up};
    }
    return state;
}

// Rotates the floor point about the camera's x axis by the tilt. Example with height 3.25 m and
// tilt 45°: the floor point (0, 3.25, 0) gives yc = 0 and zc ≈ -4.6, so u = 400, v = 225, the
// frame centre; nearer floor points land lower in the image.
bool project(const Camera& camera, const Vec3& point, double& u, double& v) {
    // The calibration's camera: its ground x grows toward the image's left.
    const double a = camera.tiltDeg * kPi / 180.0;
    const double X = -point.x, Y = point.y, Z = point.z - camera.heightM;
    const double xc = X;
    const double yc = std::sin(a) * Y + std::cos(a) * Z;
    const double zc = -std::cos(a) * Y + std::sin(a) * Z;
    // Points in front have negative zc; near zero or positive would divide badly or project behind
    // the camera.
    if (zc > -1e-6) return false;
    u = camera.focalPx * xc / zc + camera.width / 2.0;
    v = camera.focalPx * yc / zc + camera.heightPx / 2.0;
    return true;
}

// ---- Drawing ----

namespace {

constexpr uint8_t kFloorLuma = 110;
constexpr uint8_t kLimbLuma = 235;
constexpr uint8_t kJointLuma = 128;
// Radius of the hue circle around neutral 128, keeping U and V within 72 to 184.
constexpr double kChroma = 56;

// The joints that get a colour block of their own (the face shows only the nose), in palette order.
constexpr Joint kDrawnJoints[] = {Nose,      LeftShoulder, RightShoulder, LeftElbow, RightElbow,
                                  LeftWrist, RightWrist,   LeftHip,       RightHip,  LeftKnee,
                                  RightKnee, LeftAnkle,    RightAnkle};

// Twelve segments; the head is drawn separately as a line from the nose to the shoulders'
// midpoint.
const std::pair<Joint, Joint> kLimbs[] = {
    {LeftShoulder, RightShoulder}, {LeftShoulder, LeftElbow}, {LeftElbow, LeftWrist},  {RightShoulder, RightElbow},
    {RightElbow, RightWrist},      {LeftShoulder, LeftHip},   {RightShoulder, RightHip}, {LeftHip, RightHip},
    {LeftHip, LeftKnee},           {LeftKnee, LeftAnkle},     {RightHip, RightKnee},   {RightKnee, RightAnkle}};

// NV12 layout: a luma plane of width x height bytes, then interleaved U,V rows of `width` bytes,
// one for each two luma rows.
struct Frame {
    uint8_t* y;
    uint8_t* uv;
    int width, height;
};

void fillBlock(Frame& f, double cx, double cy, int half, uint8_t luma, uint8_t u, uint8_t v) {
    // Whole 2x2 chroma cells, so the colour survives the halved chroma.
    const int x0 = std::max(0, (static_cast<int>(std::lround(cx)) - half) & ~1);
    const int y0 = std::max(0, (static_cast<int>(std::lround(cy)) - half) & ~1);
    const int x1 = std::min(f.width - 1, (static_cast<int>(std::lround(cx)) + half) | 1);
    const int y1 = std::min(f.height - 1, (static_cast<int>(std::lround(cy)) + half) | 1);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) f.y[static_cast<size_t>(y) * f.width + x] = luma;
    for (int y = y0 / 2; y <= y1 / 2; ++y)
        for (int x = x0 / 2; x <= x1 / 2; ++x) {
            // Each chroma row holds width/2 U,V pairs, so `width` bytes.
            uint8_t* cell = f.uv + static_cast<size_t>(y) * f.width + 2 * x;
            cell[0] = u;
            cell[1] = v;
        }
}

void drawLine(Frame& f, double ax, double ay, double bx, double by, double thickness) {
    const double r = thickness / 2;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(ax, bx) - r)));
    const int x1 = std::min(f.width - 1, static_cast<int>(std::ceil(std::max(ax, bx) + r)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(ay, by) - r)));
    const int y1 = std::min(f.height - 1, static_cast<int>(std::ceil(std::max(ay, by) + r)));
    const double dx = bx - ax, dy = by - ay, length2 = dx * dx + dy * dy;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            // The nearest point on the segment for this pixel, clamped to its ends; a zero-length
            // segment draws a disc around the start.
            double t = length2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0;
            t = std::clamp(t, 0.0, 1.0);
            const double ex = ax + t * dx - x, ey = ay + t * dy - y;
            if (ex * ex + ey * ey > r * r) continue;
            f.y[static_cast<size_t>(y) * f.width + x] = kLimbLuma;
            uint8_t* cell = f.uv + static_cast<size_t>(y / 2) * f.width + 2 * (x / 2);
            // Neutral chroma in the pixel's whole 2x2 cell, which would wash out a colour block
            // drawn earlier there.
            cell[0] = cell[1] = 128;
        }
}

}  // namespace

int paletteSize() { return static_cast<int>(std::size(kDrawnJoints)); }

Joint paletteJoint(int index) { return kDrawnJoints[index]; }

// Evenly spaced hues: index 1 of 13 gives about 27.7°, and the nose (index 0) gives U 184, V 128.
double paletteHueDeg(int index) { return index * 360.0 / paletteSize(); }

// `nv12` must hold width x height + width x (height/2) bytes. Reference-frame pixels are scaled on
// each axis separately.
void renderNv12(const Scene& scene, double seconds, uint8_t* nv12, int width, int height) {
    Frame f{nv12, nv12 + static_cast<size_t>(width) * height, width, height};
    std::fill(f.y, f.y + static_cast<size_t>(width) * height, kFloorLuma);
    std::fill(f.uv, f.uv + static_cast<size_t>(width) * (height / 2), uint8_t(128));
    const Camera& camera = scene.camera;
    const double sx = static_cast<double>(width) / camera.width;
    const double sy = static_cast<double>(height) / camera.heightPx;

    std::vector<PersonState> states;
    for (const Person& person : scene.people) {
        PersonState s = personAt(person, seconds);
        if (s.present) states.push_back(s);
    }
    // The farthest first, so that nearer people hide them.
    std::sort(states.begin(), states.end(), [](const PersonState& a, const PersonState& b) { return a.y > b.y; });
    for (const PersonState& s : states) {
        std::array<double, kJoints> px{}, py{};
        std::array<bool, kJoints> seen{};
        for (int j = 0; j < kJoints; ++j) {
            double u = 0, v = 0;
            // Unseen joints still get coordinates but are never drawn.
            seen[j] = project(camera, s.joints[j], u, v);
            px[j] = u * sx;
            py[j] = v * sy;
        }
        // Pixels per metre at the person's distance sets the stroke and block sizes.
        const double a = camera.tiltDeg * kPi / 180.0;
        // Depth along the optical axis of a point 0.9 m up at the person's y; y 4 m, tilt 45° and
        // height 3.25 m give about 4.49 m, so about 134 pixels a metre at focal 600, a stroke of
        // 6.7 and blocks of half 7.
        const double depth = std::cos(a) * s.y + std::sin(a) * (camera.heightM - 0.9);
        // People at or behind the camera plane are skipped.
        if (depth <= 0.1) continue;
        const double perMetre = camera.focalPx / depth * sx;
        const double stroke = std::max(2.0, 0.05 * perMetre);
        const int half = std::max(3, static_cast<int>(std::lround(0.055 * perMetre)));
        for (const auto& [from, to] : kLimbs)
            if (seen[from] && seen[to]) drawLine(f, px[from], py[from], px[to], py[to], stroke);
        if (seen[Nose] && seen[LeftShoulder] && seen[RightShoulder])
            drawLine(f, px[Nose], py[Nose], (px[LeftShoulder] + px[RightShoulder]) / 2,
                     (py[LeftShoulder] + py[RightShoulder]) / 2, stroke);
        // Blocks come after the limbs so the limbs' neutral chroma cannot cover their colour.
        for (int i = 0; i < paletteSize(); ++i) {
            const Joint j = kDrawnJoints[i];
            if (!seen[j]) continue;
            const double hue = paletteHueDeg(i) * kPi / 180.0;
            fillBlock(f, px[j], py[j], half, kJointLuma, static_cast<uint8_t>(std::lround(128 + kChroma * std::cos(hue))),
                      static_cast<uint8_t>(std::lround(128 + kChroma * std::sin(hue))));
        }
    }
}

// ---- The scene file ----

std::shared_ptr<const Scene> currentScene() {
    // State shared by every caller, all read and written under this mutex.
    static std::mutex mutex;
    static std::shared_ptr<const Scene> cached;
    static std::string cachedKey;
    const char* dir = std::getenv("HOST_PLATFORM_DIR");
    // Falls back to ./hostplatform when the variable is unset or empty.
    const std::string path = std::string((dir && *dir) ? dir : "./hostplatform") + "/scene.txt";
    struct stat st {};
    std::lock_guard<std::mutex> lock(mutex);
    // A missing file clears the key, so a file that appears later is always read.
    if (stat(path.c_str(), &st) != 0) {
        cached.reset();
        cachedKey.clear();
        return nullptr;
    }
    // Path, nanosecond change time and size: any change to one rereads the file.
    const std::string key = path + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_size);
    // Also returns null for a version already refused, so each refusal is printed once until the
    // file changes.
    if (key == cachedKey) return cached;
    cachedKey = key;
    // Cleared before reading, so every refusal leaves null cached for this key.
    cached.reset();
    auto refuse = [&path](const std::string& why) {
        std::fprintf(stderr, "host scene %s not played: %s\n", path.c_str(), why.c_str());
        return nullptr;
    };
    // A folder opens as a stream whose first read throws; a FIFO would block the frame that asked.
    if (S_ISDIR(st.st_mode)) return refuse("it is a folder, not a file");
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    std::ifstream file(path, std::ios::binary);
    if (!file) return refuse("it cannot be opened");
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        return refuse(std::string("it cannot be read: ") + e.what());
    }
    // A fresh object each time; callers holding the previous pointer keep the old scene.
    auto scene = std::make_shared<Scene>();
    std::string why;
    if (!parseScene(text, *scene, why)) return refuse(why);
    cached = scene;
    return cached;
}

}  // namespace hostscene
