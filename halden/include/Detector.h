#pragma once

#include <string>
#include <vector>

#include "CommonStructs.h"
#include "DetectionFilter.h"
#include "VideoStreamSource.h"

namespace Velmor {

// What every detector offers: its model, the model's input size and a changeable threshold.
class DetectorBase {
public:
    explicit DetectorBase(const std::string& modelPath);
    virtual ~DetectorBase() = default;

    // 0 by 0 until the model has been initialised.
    virtual Resolution getInputResolution() const;
    virtual void setConfidenceThreshold(float threshold);

protected:
    std::string _modelPath;
    Resolution _inputResolution;
    float _confidenceThreshold = 0.5f;
};

template <typename DetectionT>
class Detector : public DetectorBase {
public:
    using Detections = std::vector<DetectionT>;

    explicit Detector(const std::string& modelPath) : DetectorBase(modelPath) {}
    ~Detector() override = default;

    // The suppression filter's minimum confidence follows the detector's threshold.
    void setConfidenceThreshold(float threshold) override {
        DetectorBase::setConfidenceThreshold(threshold);
        _nmsFilter.setConfidenceThreshold(threshold);
    }

    virtual Detections detect(ImageFrameSource& /*imageFrameSource*/) { return Detections(); }

protected:
    NMSDetectionFilter<DetectionT> _nmsFilter;
};

}  // namespace Velmor
