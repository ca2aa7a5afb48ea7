/*
 * Ties the generic tracker to the findings manager and supplies the area and completeness tests
 * that drop implausible person boxes and poses before tracking.
 */
#include "AppTracking.h"

using namespace Velmor;

namespace Kinetra {

Finding Tracker::createFinding(const TrackedObject& trackedObject) const {
    Finding finding;
    finding.id = trackedObject.objectID;
    finding.detect = trackedObject.lastDetection;
    return finding;
}

void Tracker::unregisterTrackedObject(int objectID) {
    Velmor::Tracker<Detection, Finding>::unregisterTrackedObject(objectID);
    // The history goes after the base has let go of the object, so no findings remain for an id
    // that is no longer tracked.
    _findingsManager.remove(objectID);
}

void FallenPersonEntropyFilter::setResolution(const Resolution& resolution) {
    _streamResolution = resolution;
    _sceneArea = static_cast<float>(resolution.area());
}

bool FallenPersonEntropyFilter::shouldBeRemoved(const ObjectDetection& detection) const {
    // Example: in an 800×450 scene (360,000 px), a 40×40 box covers 0.0044 of it and is dropped.
    const float detectionAreaOutOfWholeScene = detection.boundingBox.area() / _sceneArea;
    return detectionAreaOutOfWholeScene < tinyAnomalyMaxAreaPercent ||
           detectionAreaOutOfWholeScene > hugeAnomalyMaxAreaPercent;
}

bool PoseEntropyFilter::shouldBeRemoved(const PoseDetection& detection) const {
    const Skeleton<BodypixBodyPart>& skeleton = detection.skeleton;
    const bool superior = skeleton.hasHeadlessSuperior();
    const bool inferior = skeleton.hasInferior();
    const bool extremity = skeleton.hasExtremity();
    return !(superior && inferior && extremity);
}

}  // namespace Kinetra
