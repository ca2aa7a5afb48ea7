/*
 * Turns a four-output detection model into box detections. bindTensorsToFiles creates the input
 * file and four fixed-size output files (locations, classes, scores and count) and binds each one
 * to an output tensor. detect runs the model on a frame and decodes the outputs through
 * decodeObjectDetections. It then filters overlaps with _nmsFilter and keeps only detections above
 * _confidenceThreshold. decodeObjectDetections is a free function over raw float arrays, so it
 * needs no service connection.
 */
#include "LarodObjectDetector.h"

#include <cstdint>

#include "Logger.h"
#include "ObjectDetectorOutputs.h"
#include "SaturatingCast.h"

namespace Velmor {

namespace {

// Each slot in the locations output holds four floats, read as top, left, bottom and right.
constexpr int kValuesPerLocation = 4;

}  // namespace

LarodObjectDetector::LarodObjectDetector(const std::string& modelFilepath)
    : LarodDetectorBase<ObjectDetection>(modelFilepath, ""), MAX_NUMBER_OF_RESULTS(100) {
    g_haldenLogger.info("LarodObjectDetector: LarodObjectDetector::LarodObjectDetector: modelFilepath " +
                        modelFilepath);
}

LarodObjectDetector::~LarodObjectDetector() {
    g_haldenLogger.info("~LarodObjectDetector: LarodObjectDetector destructor called");
    // The files go before the binding releases the tensors they back.
    _LarodOutputNumDetectionsFile.reset();
    _LarodOutputScoresFile.reset();
    _LarodOutputClassesFile.reset();
    _LarodOutputLocationsFile.reset();
    _LarodInputFile.reset();
}

void LarodObjectDetector::bindTensorsToFiles() {
    g_haldenLogger.info("bindTensorsToFiles: LarodObjectDetector::bindTensorsToFiles numInputTensors=" +
                        std::to_string(_numInputTensors) + " numOutputTensors=" + std::to_string(_numOutputTensors));
    // This refuses a model with too few tensors before any file is made, so the bindings up to
    // output index 3 below refer to existing tensors.
    requireTensors("The model", 4);
    const int floatSize = static_cast<int>(sizeof(float));
    _LarodInputFile = createInputImageFile();
    _LarodOutputLocationsFile = std::make_unique<MemoryMappedFile>(
        "/tmp/larod.out0-XXXXXX", MAX_NUMBER_OF_RESULTS * kValuesPerLocation * floatSize);
    _LarodOutputClassesFile =
        std::make_unique<MemoryMappedFile>("/tmp/larod.out1-XXXXXX", MAX_NUMBER_OF_RESULTS * floatSize);
    _LarodOutputScoresFile =
        std::make_unique<MemoryMappedFile>("/tmp/larod.out2-XXXXXX", MAX_NUMBER_OF_RESULTS * floatSize);
    // The count output is a single float.
    _LarodOutputNumDetectionsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out3-XXXXXX", floatSize);

    // Only these calls pair a tensor index with a file; the temporary file name patterns play no
    // part.
    bindTensorToFile(_larodInputTensorArray[0], _LarodInputFile, "Input Image");
    bindTensorToFile(_larodOutputTensorArray[0], _LarodOutputLocationsFile, "Output Locations");
    bindTensorToFile(_larodOutputTensorArray[1], _LarodOutputClassesFile, "Output Classes");
    bindTensorToFile(_larodOutputTensorArray[2], _LarodOutputScoresFile, "Output Scores");
    bindTensorToFile(_larodOutputTensorArray[3], _LarodOutputNumDetectionsFile, "Number of Detections");
}

LarodObjectDetector::Detections LarodObjectDetector::detect(ImageFrameSource& imageFrameSource) {
    // On a failed run one error line has already been logged, and an empty list is returned.
    if (!runModel(imageFrameSource, _LarodInputFile.get(),
                  {_LarodOutputLocationsFile.get(), _LarodOutputClassesFile.get(), _LarodOutputScoresFile.get(),
                   _LarodOutputNumDetectionsFile.get()})) {
        return Detections();
    }

    Detections detections = tensorsToDetections(imageFrameSource.getResolution());
    // NMS runs on a list that decoding has already cut at the threshold. The strict test below
    // also drops scores equal to it: with threshold 0.5, a 0.5 score survives decoding but not
    // this loop.
    _nmsFilter.filter(detections);

    Detections result;
    for (const Detection& detection : detections) {
        if (detection.confidence > _confidenceThreshold) result.push_back(detection);
    }
    return result;
}

LarodObjectDetector::Detections LarodObjectDetector::tensorsToDetections(const Resolution& resolution) const {
    // The buffers are read in place after the run, and the count is the first float of its file.
    const ObjectDetectorOutputs outputs{static_cast<const float*>(_LarodOutputLocationsFile->getBuffer()),
                                        static_cast<const float*>(_LarodOutputClassesFile->getBuffer()),
                                        static_cast<const float*>(_LarodOutputScoresFile->getBuffer()),
                                        *static_cast<const float*>(_LarodOutputNumDetectionsFile->getBuffer())};
    return decodeObjectDetections(outputs, MAX_NUMBER_OF_RESULTS, _confidenceThreshold, resolution);
}

// Reads up to maxResults slots from the four arrays, skips scores below the threshold and scales
// the normalised corners to pixels. Every array must hold at least maxResults slots, with four
// floats per slot for locations.
std::vector<ObjectDetection> decodeObjectDetections(const ObjectDetectorOutputs& outputs, int maxResults,
                                                    float confidenceThreshold, const Resolution& resolution) {
    const float* locations = outputs.locations;
    const float* classes = outputs.classes;
    const float* scores = outputs.scores;
    const float reportedCount = outputs.reportedCount;

    // Clamped before the conversion: a NaN or huge count from the model must not index past the slots.
    int numDetections = 0;
    // With maxResults 100, a count of 250 logs and gives 100, 100.7 gives 100, and 3.9 gives 3. A
    // count of 0.5, a negative count or NaN gives 0, because every comparison is false.
    if (reportedCount >= static_cast<float>(maxResults + 1)) {
        g_haldenLogger.error("tensorsToDetections: numDetections > MAX_NUMBER_OF_RESULTS");
        numDetections = maxResults;
    } else if (reportedCount >= 1.0f) {
        numDetections = static_cast<int>(reportedCount);
    }

    // W - 1 and H - 1: a box over the whole frame ends on the last pixel.
    const float scaleX = static_cast<float>(static_cast<int64_t>(resolution.width) - 1);
    const float scaleY = static_cast<float>(static_cast<int64_t>(resolution.height) - 1);

    std::vector<ObjectDetection> detections;
    for (int i = 0; i < numDetections; ++i) {
        const float score = scores[i];
        if (score < confidenceThreshold) continue;
        const float* location = locations + static_cast<size_t>(i) * kValuesPerLocation;
        // Example on 640x480: the scales are 639 and 479, and location [0.1, 0.2, 0.5, 0.6] gives
        // top 47, left 127, bottom 239 and right 383. The fractions are dropped.
        const int64_t top = truncateToInt(location[0] * scaleY);
        const int64_t left = truncateToInt(location[1] * scaleX);
        const int64_t bottom = truncateToInt(location[2] * scaleY);
        const int64_t right = truncateToInt(location[3] * scaleX);

        ObjectDetection detection;
        // FRectangle gets left, top, then width and height as differences of the truncated
        // corners, so the example gives (127, 47) sized 256 × 192.
        detection.boundingBox = FRectangle(static_cast<float>(left), static_cast<float>(top),
                                           static_cast<float>(right - left), static_cast<float>(bottom - top));
        // The class id arrives as a float and is truncated to an int.
        detection.classID = truncateToInt(classes[i]);
        detection.confidence = score;
        detections.push_back(detection);
    }
    return detections;
}

}  // namespace Velmor
