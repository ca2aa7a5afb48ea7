/*
 * Base detector state: model path, input resolution and confidence threshold, each with a plain
 * accessor.
 */
#include "Detector.h"

namespace Velmor {

DetectorBase::DetectorBase(const std::string& modelPath) : _modelPath(modelPath) {}

Resolution DetectorBase::getInputResolution() const { return _inputResolution; }

// Stored as given, with no range check.
void DetectorBase::setConfidenceThreshold(float threshold) { _confidenceThreshold = threshold; }

}  // namespace Velmor
