// The tracker and the entropy filters of the application.
#pragma once

#include "AppFindings.h"
#include "CommonStructs.h"
#include "EntropyFilter.h"
#include "ObjectDetection.h"
#include "PoseBase.h"
#include "Tracker.h"

namespace Kinetra {

// Keeps the findings manager in step with the tracked people: a dropped person loses its history.
class Tracker : public Velmor::Tracker<Detection, Finding> {
public:
    explicit Tracker(FindingsManager& findingsManager) : _findingsManager(findingsManager) {}

    Finding createFinding(const TrackedObject& trackedObject) const override;
    void unregisterTrackedObject(int objectID) override;

private:
    FindingsManager& _findingsManager;
};

// Drops boxes that cover less than 0.5 % or more than 50 % of the scene.
class FallenPersonEntropyFilter : public Velmor::EntropyFilter<Velmor::ObjectDetection> {
public:
    static constexpr float tinyAnomalyMaxAreaPercent = 0.005f;
    static constexpr float hugeAnomalyMaxAreaPercent = 0.5f;

    void setResolution(const Velmor::Resolution& resolution);
    bool shouldBeRemoved(const Velmor::ObjectDetection& detection) const override;

private:
    Velmor::Resolution _streamResolution;
    float _sceneArea = 0.0f;
};

// Keeps a pose only with a shoulder, an ankle or knee, and a wrist or elbow.
class PoseEntropyFilter : public Velmor::EntropyFilter<Velmor::PoseDetection> {
public:
    bool shouldBeRemoved(const Velmor::PoseDetection& detection) const override;
};

}  // namespace Kinetra
