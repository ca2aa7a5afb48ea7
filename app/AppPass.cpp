// The pass's helpers: pairing whole-frame poses with object boxes, moving poses between streams, and the
// adjustment of the recogniser's probabilities.
#include <memory>
#include <string>
#include <vector>

#include "App.h"
#include "StreamMapper.h"
#include "appMain.h"

using namespace Velmor;

// Takes the first pose whose box centre lies inside the object box. Later poses that would also
// fit are ignored, and matched is left untouched when none fits.
bool getMatchingPoseDetection(const ObjectDetection& objectDetection, const std::vector<PoseDetection>& poseDetections,
                              PoseDetection& matched) {
    for (const PoseDetection& pose : poseDetections) {
        if (objectDetection.boundingBox.contains(pose.boundingBox.getCentroid())) {
            matched = pose;
            return true;
        }
    }
    return false;
}

std::vector<::Kinetra::Detection> combineDetections(const std::vector<ObjectDetection>& objectDetections,
                                                  const std::vector<PoseDetection>& poseDetections) {
    std::vector<::Kinetra::Detection> detections;
    for (const ObjectDetection& objectDetection : objectDetections) {
        ::Kinetra::Detection detection;
        detection.fallenPeopleDetection = objectDetection;
        // Only class 0 boxes look for a pose; other classes keep hasPose as Detection sets it.
        if (objectDetection.classID == 0) {
            detection.hasPose = getMatchingPoseDetection(objectDetection, poseDetections, detection.poseDetection);
        }
        detections.push_back(detection);
    }
    return detections;
}

void remapSkeletons(std::vector<PoseDetection>& poseDetections, const std::unique_ptr<StreamMapper>& pPoseStreamMapper) {
    if (!pPoseStreamMapper) {
        g_Logger.error(std::string(__func__) + ": pPoseStreamMapper is null");
        return;
    }
    for (PoseDetection& pose : poseDetections) {
        Keypoints mapped;
        // Each keypoint keeps its part and score, and only its point is mapped; the box is then
        // rebuilt from the mapped skeleton so that it matches it.
        for (const Keypoint& keypoint : pose.skeleton.keypoints()) {
            mapped.add(Keypoint(pPoseStreamMapper->map(keypoint.point), keypoint.bodyPart, keypoint.score));
        }
        pose.skeleton = Skeleton<BodypixBodyPart>(mapped);
        pose.boundingBox = pose.skeleton.getBoundingBox();
    }
}

::Kinetra::ActionProbs fixedActionProbs(Velmor::Kinetra action) {
    float values[8] = {};
    const auto& classes = EnumIterator<Velmor::Kinetra>::getValues();
    // One-hot over the enum's iteration order: fixedActionProbs(LyingDown) sets 1 for LyingDown
    // and 0 for every other class.
    for (size_t i = 0; i < classes.size(); ++i) values[i] = classes[i] == action ? 1.0f : 0.0f;
    return ::Kinetra::ActionProbs(values);
}

void adjustRecognizedActionProbs(::Kinetra::ActionProbs& probs, const ::Kinetra::Finding& finding, int trackedPeople,
                                 bool allowSingleAggressor) {
    using Action = Velmor::Kinetra;
    // The zeroing rules run before the most probable action is picked, so a zeroed Walking or
    // Running can no longer hand the decision to the speed.
    if (!allowSingleAggressor && trackedPeople == 1) probs[Action::Aggression] = 0.0f;
    if (finding.handsAgitation < 0.25f) probs[Action::Aggression] = 0.0f;
    if (finding.feetAgitation < 0.1f) {
        probs[Action::Walking] = 0.0f;
        probs[Action::Running] = 0.0f;
    }
    // Any other winner at threshold 0.1 leaves the probabilities as they stand after the rules
    // above.
    const Action mostProbable = probs.getMostProbableAction(0.1f);
    if (mostProbable != Action::Standing && mostProbable != Action::Walking && mostProbable != Action::Running) return;
    // On the move the speed decides, not the model.
    const Action bySpeed = finding.averageVelocity < 1.0f   ? Action::Standing
                           : finding.averageVelocity < 5.0f ? Action::Walking
                                                            : Action::Running;
    // Example: an averageVelocity of 3.2 km/h gives Walking = 1 and Standing = Running = 0; the
    // other classes keep the model's values.
    for (Action action : {Action::Standing, Action::Walking, Action::Running}) {
        probs[action] = action == bySpeed ? 1.0f : 0.0f;
    }
}
