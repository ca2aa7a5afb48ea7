#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "Detector.h"
#include "LarodModelBase.h"
#include "MemoryMappedFile.h"
#include "ObjectDetection.h"
#include "PoseBase.h"
#include "larod.h"

namespace Velmor {

// The inference-service binding under the detector interface; same steps and messages as
// LarodModelBase, but the devices are not listed after connecting. Built in the library for
// ObjectDetection and PoseDetection.
template <typename DetectionT>
class LarodDetectorBase : public Detector<DetectionT> {
public:
    using Detections = typename Detector<DetectionT>::Detections;

    LarodDetectorBase(const std::string& modelPath, const std::string& deviceName);
    ~LarodDetectorBase() override;
    LarodDetectorBase(const LarodDetectorBase&) = delete;
    LarodDetectorBase& operator=(const LarodDetectorBase&) = delete;

    Detections detect(ImageFrameSource& imageFrameSource) override = 0;

    virtual bool initialize();

protected:
    virtual void bindTensorsToFiles() = 0;

    static void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                                 const std::string& tensorName);
    std::string getDefaultDeviceName() const;
    const larodDevice* getDeviceByName(const std::string& deviceName) const;
    void logDevices() const;

    // What every detector shares. Refuses (logged under bindTensorsToFiles, thrown) a model with
    // fewer tensors than the detector binds; who names the model in the text.
    void requireTensors(const std::string& who, size_t neededOutputTensors) const;
    // The input tensor's file of packed RGB at the input resolution; refuses a size it cannot hold.
    std::unique_ptr<MemoryMappedFile> createInputImageFile() const;
    // One frame of the source into inputFile, the outputs rewound, one job. False after one error line,
    // also when initialize never completed.
    bool runModel(ImageFrameSource& imageFrameSource, MemoryMappedFile* inputFile,
                  std::initializer_list<MemoryMappedFile*> outputFiles);
    // Rows and columns of output tensor 0; false with an error line unless it has exactly
    // expectedCells cells.
    bool readOutputGrid(int expectedCells, int& height, int& width) const;

    std::string _deviceName;
    larodConnection* _larodConnection = nullptr;
    larodModel* _larodModel = nullptr;
    larodJobRequest* _larodJobRequest = nullptr;
    larodTensor** _larodInputTensorArray = nullptr;
    size_t _numInputTensors = 0;
    larodTensor** _larodOutputTensorArray = nullptr;
    size_t _numOutputTensors = 0;

private:
    LarodBinding::Handles handles();
};

extern template class LarodDetectorBase<ObjectDetection>;
extern template class LarodDetectorBase<PoseDetection>;

}  // namespace Velmor
