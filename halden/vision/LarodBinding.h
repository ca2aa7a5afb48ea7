#pragma once

// The inference-service work shared by every model class: set-up and tear-down of the binding (both
// LarodModelBase and LarodDetectorBase run the same calls with the same messages), the per-run path
// and the tensor checks. Private to the library.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "CommonStructs.h"
#include "MemoryMappedFile.h"
#include "larod.h"

namespace Velmor {

class ImageFrameSource;

namespace LarodBinding {

// The service handles of one binding, as references to the owning object's fields.
struct Handles {
    larodConnection*& connection;
    larodModel*& model;
    larodJobRequest*& jobRequest;
    larodTensor**& inputTensors;
    size_t& numInputTensors;
    larodTensor**& outputTensors;
    size_t& numOutputTensors;
};

// Connects, picks the device, loads the model, creates its tensors and reads the input size. Throws
// std::runtime_error with the failure text; what was created stays in the handles.
void setUpModel(const std::string& modelPath, std::string& deviceName, bool logDevicesAfterConnect,
                const Handles& handles, uint32_t& inputWidth, uint32_t& inputHeight);
void createJobRequest(const Handles& handles);
// Releases everything, job request first and connection last; no step stops the tear-down.
void tearDown(const std::string& destructorName, const Handles& handles);

std::string getDefaultDeviceName(larodConnection* connection);
const larodDevice* getDeviceByName(larodConnection* connection, const std::string& deviceName);
void logDevices(larodConnection* connection);
void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                      const std::string& tensorName);

// The service's message of an error record, or an empty text without one.
std::string errorMessage(const larodError* error);

// Logs the error under bindTensorsToFiles and throws it.
[[noreturn]] void failBinding(const std::string& text);
// Refuses a model with fewer tensors than the caller binds; who names the model in the text.
void requireTensors(const std::string& who, size_t numInputTensors, size_t numOutputTensors,
                    size_t neededOutputTensors);
// The tensor's dimensions; throws (as failBinding) when the service cannot give them.
const larodTensorDims& tensorDims(larodTensor* tensor, const std::string& what);
// Element count of the dimensions, saturating instead of wrapping.
uint64_t elementCount(const larodTensorDims& dims);
// "1x450x800x3", or "none".
std::string describe(const larodTensorDims& dims);

// The input file of packed 8-bit RGB at the model's input size; refuses a size the file cannot hold.
std::unique_ptr<MemoryMappedFile> createInputImageFile(const Resolution& inputResolution);

// One job: outputs rewound (their results not looked at), then the run. False with the error line
// "detect: Unable to run inference: ..." when the service fails.
bool runJob(larodConnection* connection, larodJobRequest* jobRequest,
            std::initializer_list<MemoryMappedFile*> outputFiles);
// The frame at the model's input size straight into the input file, then runJob. Refuses a binding
// whose set-up never completed. False after one error line.
bool runModelOnFrame(ImageFrameSource& imageFrameSource, const Resolution& inputResolution,
                     MemoryMappedFile* inputFile, larodConnection* connection, larodJobRequest* jobRequest,
                     std::initializer_list<MemoryMappedFile*> outputFiles);

}  // namespace LarodBinding
}  // namespace Velmor
