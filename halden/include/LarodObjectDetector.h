#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommonStructs.h"
#include "LarodDetectorBase.h"
#include "MemoryMappedFile.h"
#include "ObjectDetection.h"
#include "VideoStreamSource.h"

namespace Velmor {

// Box detector on the inference service. The frame is written straight into the input tensor's
// mapping; the four outputs (locations, classes, scores, count) are read from theirs.
class LarodObjectDetector : public LarodDetectorBase<ObjectDetection> {
public:
    using Detection = ObjectDetection;
    using Detections = std::vector<ObjectDetection>;

    // Runs on the default accelerator.
    explicit LarodObjectDetector(const std::string& modelFilepath);
    ~LarodObjectDetector() override;

    // Boxes in the source's own pixels, overlaps suppressed, confidences strictly above the threshold.
    // Never throws: a failure gives one error line and an empty list.
    Detections detect(ImageFrameSource& imageFrameSource) override;

protected:
    void bindTensorsToFiles() override;

private:
    Detections tensorsToDetections(const Resolution& resolution) const;

    std::unique_ptr<MemoryMappedFile> _LarodInputFile;
    std::unique_ptr<MemoryMappedFile> _LarodOutputLocationsFile;
    std::unique_ptr<MemoryMappedFile> _LarodOutputClassesFile;
    std::unique_ptr<MemoryMappedFile> _LarodOutputScoresFile;
    std::unique_ptr<MemoryMappedFile> _LarodOutputNumDetectionsFile;
    const int MAX_NUMBER_OF_RESULTS;
};

}  // namespace Velmor
