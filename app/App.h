// The application's own record types.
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

// Application classes built on the detection record.
#include "AppFindings.h"
