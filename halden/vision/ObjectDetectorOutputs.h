#pragma once

// The object detector's outputs turned into boxes, apart from the inference service so that it can be
// measured on outputs made in memory. Private to the library.

#include <vector>

#include "CommonStructs.h"
#include "ObjectDetection.h"

namespace Velmor {

// The detector model's four outputs as it leaves them: per slot top, left, bottom, right as fractions of
// the frame, then the class and the score of each slot, and the number of slots it filled.
struct ObjectDetectorOutputs {
    const float* locations;
    const float* classes;
    const float* scores;
    float reportedCount;
};

// Boxes in pixels of a frame of the given resolution for the slots scoring at least the threshold, in
// slot order; at most maxResults slots are read whatever count the model reports.
std::vector<ObjectDetection> decodeObjectDetections(const ObjectDetectorOutputs& outputs, int maxResults,
                                                    float confidenceThreshold, const Resolution& resolution);

}  // namespace Velmor
