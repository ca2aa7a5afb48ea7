/*
 * Compares two detections by their boxes: overlap as intersection over the smaller box's area,
 * distance as the gap between box centroids.
 */
#include "ObjectDetection.h"

namespace Velmor {

float ObjectDetection::overlap(const ObjectDetection& other) const {
    const float areaA = boundingBox.area();
    const float areaB = other.boundingBox.area();
    const float intersection = boundingBox.intersectionArea(other.boundingBox);
    const float smaller = areaB < areaA ? areaB : areaA;
    // A box with no area gives 0, so there is no division by zero.
    if (smaller <= 0.0f) return 0.0f;
    return intersection / smaller;
}

float ObjectDetection::distance(const ObjectDetection& other) const {
    return boundingBox.getCentroid().distance(other.boundingBox.getCentroid());
}

}  // namespace Velmor
