// The per-pass detection record, on its own so that every application header can build on it.
#pragma once

#include "ObjectDetection.h"
#include "PoseBase.h"

namespace Kinetra {

// What one pass knows about one object-detector hit.
struct Detection {
    float distance(const Detection& other) const {
        return fallenPeopleDetection.distance(other.fallenPeopleDetection);
    }

    Velmor::ObjectDetection fallenPeopleDetection;
    bool hasPose = false;
    Velmor::PoseDetection poseDetection;
};

}  // namespace Kinetra
