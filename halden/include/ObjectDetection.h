#pragma once

#include "Points.h"

namespace Velmor {

// One box found by the object detector, in pixels of the frame source it ran on.
class ObjectDetection {
public:
    ObjectDetection() = default;
    ObjectDetection(const ObjectDetection&) = default;
    ObjectDetection(ObjectDetection&&) = default;
    ObjectDetection& operator=(const ObjectDetection&) = default;
    ObjectDetection& operator=(ObjectDetection&&) = default;
    ~ObjectDetection() = default;

    // Intersection over the smaller box's area: a box inside another overlaps it fully. 0 when the
    // smaller box has no area.
    float overlap(const ObjectDetection& other) const;
    // Distance between the two box centres.
    float distance(const ObjectDetection& other) const;

    FRectangle boundingBox;
    int classID = 0;
    float confidence = 0.0f;
};

}  // namespace Velmor
