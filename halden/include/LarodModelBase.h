#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "MemoryMappedFile.h"
#include "larod.h"

namespace Velmor {

namespace LarodBinding {
struct Handles;
}

// Binding of one model to the inference service, for models that are not detectors. Construction
// makes no service call; initialize does the whole set-up once and throws on failure.
class LarodModelBase {
public:
    // An empty device name asks for the default accelerator.
    LarodModelBase(const std::string& modelPath, const std::string& deviceName);
    virtual ~LarodModelBase();
    LarodModelBase(const LarodModelBase&) = delete;
    LarodModelBase& operator=(const LarodModelBase&) = delete;

    virtual bool initialize();

    void logDevices() const;

protected:
    // Creates one mapped file per tensor used and binds each with bindTensorToFile. Called once by
    // initialize, after the input size is known.
    virtual void bindTensorsToFiles() = 0;

    static void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                                 const std::string& tensorName);
    std::string getDefaultDeviceName() const;
    const larodDevice* getDeviceByName(const std::string& deviceName) const;

    // The checks and the run that every model class shares. Failures while binding are logged under
    // bindTensorsToFiles and thrown; a failed run logs "detect: Unable to run inference: ..." and
    // gives false.
    void requireTensors(const std::string& who, size_t neededOutputTensors) const;
    static const larodTensorDims& tensorDims(larodTensor* tensor, const std::string& what);
    static uint64_t elementCount(const larodTensorDims& dims);
    static std::string describe(const larodTensorDims& dims);
    [[noreturn]] static void failBinding(const std::string& text);
    bool runJob(std::initializer_list<MemoryMappedFile*> outputFiles) const;

    std::string _modelPath;
    uint32_t _inputWidth = 0;
    uint32_t _inputHeight = 0;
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

}  // namespace Velmor
