#pragma once

#include <vector>

namespace Velmor {

// Greedy non-maximum suppression in list order: of two overlapping detections the earlier survives,
// whatever the confidences. Suppressed detections are kept with the confidence 0.01 so that the caller
// drops them by its own threshold.
template <typename DetectionT>
class NMSDetectionFilter {
public:
    using Detection = DetectionT;
    using Detections = std::vector<DetectionT>;

    static constexpr float SUPPRESSED_CONFIDENCE = 0.01f;

    NMSDetectionFilter() = default;
    virtual ~NMSDetectionFilter() = default;

    // Returns the number of suppressions.
    virtual int filter(Detections& detections) {
        int count = 0;
        const size_t n = detections.size();
        for (size_t i = 0; i < n; ++i) {
            // Read when i is reached: an already suppressed detection no longer suppresses others.
            if (!(detections[i].confidence >= minConfidence)) continue;
            for (size_t j = i + 1; j < n; ++j) {
                if (detections[j].confidence >= minConfidence &&
                    static_cast<float>(detections[i].overlap(detections[j])) >= minOverlap) {
                    detections[j].confidence = SUPPRESSED_CONFIDENCE;
                    ++count;
                }
            }
        }
        return count;
    }

    void setConfidenceThreshold(float threshold) { minConfidence = threshold; }

protected:
    float minConfidence = 0.35f;
    float minOverlap = 0.4f;
};

}  // namespace Velmor
