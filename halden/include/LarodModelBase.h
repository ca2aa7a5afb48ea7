#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "MemoryMappedFile.h"
#include "larod.h"

namespace Velmor {

// The set-up and tear-down steps shared by LarodModelBase and LarodDetectorBase, so that both forms
// run the same service calls with the same messages.
namespace LarodBinding {

// Connects, picks the device, loads the model, creates its tensors and reads the input size. Throws
// std::runtime_error with the failure text; what was created stays in the handles.
void setUpModel(const std::string& modelPath, std::string& deviceName, bool logDevicesAfterConnect,
                larodConnection*& connection, larodModel*& model, larodTensor**& inputTensors,
                size_t& numInputTensors, larodTensor**& outputTensors, size_t& numOutputTensors,
                uint32_t& inputWidth, uint32_t& inputHeight);

void createJobRequest(larodModel* model, larodTensor** inputTensors, size_t numInputTensors,
                      larodTensor** outputTensors, size_t numOutputTensors, larodJobRequest*& jobRequest);

// Releases everything, job request first and connection last; no step stops the tear-down.
void tearDown(const std::string& destructorName, larodConnection*& connection, larodModel*& model,
              larodJobRequest*& jobRequest, larodTensor**& inputTensors, size_t& numInputTensors,
              larodTensor**& outputTensors, size_t& numOutputTensors);

std::string getDefaultDeviceName(larodConnection* connection);
const larodDevice* getDeviceByName(larodConnection* connection, const std::string& deviceName);
void logDevices(larodConnection* connection);
void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                      const std::string& tensorName);

// The service's message of an error record, or an empty text without one.
std::string errorMessage(const larodError* error);

}  // namespace LarodBinding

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
};

}  // namespace Velmor
