/*
 * Non-template counterpart of the detector base, for models whose derived classes fill the input
 * themselves. It runs the same LarodBinding set-up and tear-down over a Handles view of its fields
 * and keeps the input size as _inputWidth and _inputHeight. initialize connects with the device
 * list logged, lets the derived class bind tensors, then creates the job request. runJob later
 * runs that request with only the outputs rewound, so the derived class must have written the
 * input file beforehand.
 */
#include "LarodModelBase.h"

#include "LarodBinding.h"
#include "Logger.h"

namespace Velmor {

LarodModelBase::LarodModelBase(const std::string& modelPath, const std::string& deviceName)
    : _modelPath(modelPath), _deviceName(deviceName) {
    g_haldenLogger.info("LarodModelBase: LarodModelBase::LarodModelBase: modelPath " + modelPath);
}

LarodModelBase::~LarodModelBase() {
    g_haldenLogger.info("~LarodModelBase: LarodModelBase destructor called.");
    // Tear-down runs after any derived destructor body, with handles() naming this object's own
    // fields.
    LarodBinding::tearDown("~LarodModelBase", handles());
}

bool LarodModelBase::initialize() {
    // True logs the available devices once connected. The input size is written straight into the
    // members before bindTensorsToFiles runs.
    LarodBinding::setUpModel(_modelPath, _deviceName, true, handles(), _inputWidth, _inputHeight);
    bindTensorsToFiles();
    LarodBinding::createJobRequest(handles());
    g_haldenLogger.info("initialize: Model loaded successfully");
    // Failures leave as exceptions; there is no false return.
    return true;
}

void LarodModelBase::logDevices() const { LarodBinding::logDevices(_larodConnection); }

void LarodModelBase::bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                                      const std::string& tensorName) {
    LarodBinding::bindTensorToFile(tensor, pMMFile, tensorName);
}

std::string LarodModelBase::getDefaultDeviceName() const { return LarodBinding::getDefaultDeviceName(_larodConnection); }

const larodDevice* LarodModelBase::getDeviceByName(const std::string& deviceName) const {
    return LarodBinding::getDeviceByName(_larodConnection, deviceName);
}

LarodBinding::Handles LarodModelBase::handles() {
    return {_larodConnection,       _larodModel,           _larodJobRequest, _larodInputTensorArray,
            _numInputTensors,       _larodOutputTensorArray, _numOutputTensors};
}

void LarodModelBase::requireTensors(const std::string& who, size_t neededOutputTensors) const {
    LarodBinding::requireTensors(who, _numInputTensors, _numOutputTensors, neededOutputTensors);
}

// Callers get a reference or an exception, because a failure to read the dimensions goes through
// failBinding.
const larodTensorDims& LarodModelBase::tensorDims(larodTensor* tensor, const std::string& what) {
    return LarodBinding::tensorDims(tensor, what);
}

uint64_t LarodModelBase::elementCount(const larodTensorDims& dims) { return LarodBinding::elementCount(dims); }

std::string LarodModelBase::describe(const larodTensorDims& dims) { return LarodBinding::describe(dims); }

// This never returns, since LarodBinding::failBinding logs and then throws.
void LarodModelBase::failBinding(const std::string& text) { LarodBinding::failBinding(text); }

bool LarodModelBase::runJob(std::initializer_list<MemoryMappedFile*> outputFiles) const {
    return LarodBinding::runJob(_larodConnection, _larodJobRequest, outputFiles);
}

}  // namespace Velmor
