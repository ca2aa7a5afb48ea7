// The scripted scene shared by the host video and inference services.
//
// The video service draws the scene's people into every frame; the host models find them again in
// the pixels they are given, so every step of the program between the two runs on real data.
// Scene file format: see scenario/hostplatform/scene.txt and the README.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostscene {

// Body joints in the pose model's order (nose, eyes, ears, shoulders, elbows, wrists, hips, knees,
// ankles; left before right).
constexpr int kJoints = 17;
enum Joint {
    Nose = 0, LeftEye, RightEye, LeftEar, RightEar, LeftShoulder, RightShoulder, LeftElbow, RightElbow,
    LeftWrist, RightWrist, LeftHip, RightHip, LeftKnee, RightKnee, LeftAnkle, RightAnkle
};

enum class Posture { Stand, Walk, Run, Sit, Lie, ArmsUp, Leave };

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Pinhole camera looking along the floor's +y axis from `height` metres, tilted down by `tiltDeg`;
// `focalPx` and the principal point (centre) are in pixels of a `width` x `height` reference frame.
// Streams of other sizes show the same view scaled.
struct Camera {
    int width = 800;
    int heightPx = 450;
    double heightM = 3.25;
    double tiltDeg = 45;
    double focalPx = 600;
};

// One step of a person's script: from `time` on, the person heads for the next step's place (or
// stays) in this posture.
struct Step {
    double time = 0;
    double x = 0;  // metres to the right of the camera's axis (seen from the camera)
    double y = 0;  // metres ahead of the point below the camera
    Posture posture = Posture::Stand;
};

struct Person {
    std::string name;
    std::vector<Step> steps;
};

struct Scene {
    Camera camera;
    std::vector<Person> people;
};

// What the script says about one person at one time.
struct PersonState {
    bool present = false;
    Posture posture = Posture::Stand;
    double x = 0, y = 0;          // floor position (the ankle midpoint)
    double speedKmh = 0;
    std::array<Vec3, kJoints> joints{};  // floor axes of the script, metres; z up
};

// Parses the text; on failure returns false with the line and reason in `why`.
bool parseScene(const std::string& text, Scene& scene, std::string& why);
const char* postureName(Posture posture);

PersonState personAt(const Person& person, double seconds);

// Reference-frame pixel of a floor point; false when it lies behind the camera.
bool project(const Camera& camera, const Vec3& point, double& u, double& v);

// The joints drawn as colour blocks (the face shows only the nose) and their hues.
int paletteSize();
Joint paletteJoint(int index);
double paletteHueDeg(int index);

// Draws the scene at that time into an NV12 frame (rows without padding) of any size.
void renderNv12(const Scene& scene, double seconds, uint8_t* nv12, int width, int height);

// The scene of $HOST_PLATFORM_DIR/scene.txt, read again when the file changes; null without one (or
// when it cannot be parsed: the reason goes to standard error once).
std::shared_ptr<const Scene> currentScene();

// ---- What the host models see in RGB pixels ----

struct FoundJoint {
    bool found = false;
    float x = 0, y = 0;  // pixel centre
};

// One drawn person: its pixels' bounding box and the joints whose colour blocks were found; lying when
// its torso is more across than upright.
struct Figure {
    int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
    std::array<FoundJoint, kJoints> joints{};
    bool lying() const;
};

// Finds the figures in a packed 8-bit RGB image.
std::vector<Figure> findFigures(const uint8_t* rgb, int width, int height);

// Person detector outputs: locations (100 x top, left, bottom, right, normalised), classes, scores
// and the count, as 32-bit floats. Class 1 marks a lying figure.
void encodeDetections(const std::vector<Figure>& figures, int width, int height, float* locations,
                      float* classes, float* scores, float* count, size_t slots);

// Pose model outputs on a grid of `rows` x `cols` cells of 16 pixels, quantised like the model:
// heat maps (17 a cell), short offsets (34) and mid-range offsets (64).
void encodePoses(const std::vector<Figure>& figures, int rows, int cols, uint8_t* heatmaps, uint8_t* shortOffsets,
                 uint8_t* midOffsets);

// Action model: eight class probabilities from a volume of `slices` x `points` normalised points
// (shoulders to ankles, x then y), with a little deterministic noise from `seed`.
void answerAction(const float* volume, int slices, int points, float* probabilities, unsigned seed);

}  // namespace hostscene
