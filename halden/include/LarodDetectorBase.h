#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Detector.h"
#include "LarodModelBase.h"
#include "Logger.h"
#include "MemoryMappedFile.h"
#include "larod.h"

namespace Velmor {

// The inference-service binding under the detector interface; same steps and messages as
// LarodModelBase, but the devices are not listed after connecting.
template <typename DetectionT>
class LarodDetectorBase : public Detector<DetectionT> {
public:
    using Detections = typename Detector<DetectionT>::Detections;

    LarodDetectorBase(const std::string& modelPath, const std::string& deviceName)
        : Detector<DetectionT>(modelPath), _deviceName(deviceName) {
        g_haldenLogger.info("LarodDetectorBase: LarodDetectorBase::LarodDetectorBase: modelPath " + modelPath);
    }

    ~LarodDetectorBase() override {
        g_haldenLogger.info("~LarodDetectorBase: LarodDetectorBase destructor called.");
        LarodBinding::tearDown("~LarodDetectorBase", _larodConnection, _larodModel, _larodJobRequest,
                               _larodInputTensorArray, _numInputTensors, _larodOutputTensorArray,
                               _numOutputTensors);
    }

    LarodDetectorBase(const LarodDetectorBase&) = delete;
    LarodDetectorBase& operator=(const LarodDetectorBase&) = delete;

    Detections detect(ImageFrameSource& imageFrameSource) override = 0;

    virtual bool initialize() {
        uint32_t width = 0;
        uint32_t height = 0;
        LarodBinding::setUpModel(this->_modelPath, _deviceName, false, _larodConnection, _larodModel,
                                 _larodInputTensorArray, _numInputTensors, _larodOutputTensorArray,
                                 _numOutputTensors, width, height);
        this->_inputResolution = Resolution(width, height);
        bindTensorsToFiles();
        LarodBinding::createJobRequest(_larodModel, _larodInputTensorArray, _numInputTensors,
                                       _larodOutputTensorArray, _numOutputTensors, _larodJobRequest);
        g_haldenLogger.info("initialize: Model loaded successfully");
        return true;
    }

protected:
    virtual void bindTensorsToFiles() = 0;

    static void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                                 const std::string& tensorName) {
        LarodBinding::bindTensorToFile(tensor, pMMFile, tensorName);
    }
    std::string getDefaultDeviceName() const { return LarodBinding::getDefaultDeviceName(_larodConnection); }
    const larodDevice* getDeviceByName(const std::string& deviceName) const {
        return LarodBinding::getDeviceByName(_larodConnection, deviceName);
    }
    void logDevices() const { LarodBinding::logDevices(_larodConnection); }

    std::string _deviceName;
    larodConnection* _larodConnection = nullptr;
    larodModel* _larodModel = nullptr;
    larodJobRequest* _larodJobRequest = nullptr;
    larodTensor** _larodInputTensorArray = nullptr;
    size_t _numInputTensors = 0;
    larodTensor** _larodOutputTensorArray = nullptr;
    size_t _numOutputTensors = 0;
};

}  // namespace Velmor
