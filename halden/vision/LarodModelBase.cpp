#include "LarodModelBase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "Logger.h"

namespace Velmor {
namespace LarodBinding {

namespace {

[[noreturn]] void failInitialize(const std::string& text) {
    g_haldenLogger.error("initialize: " + text);
    throw std::runtime_error(text);
}

// Appends the service's message and releases the record before failing.
[[noreturn]] void failInitialize(const std::string& text, larodError*& error) {
    const std::string fullText = text + errorMessage(error);
    larodClearError(&error);
    failInitialize(fullText);
}

// The model file is needed only while the service loads it.
class ModelFile {
public:
    explicit ModelFile(const std::string& path) : _fd(open(path.c_str(), O_RDONLY)) {}
    ~ModelFile() { close(); }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    int fd() const { return _fd; }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

const char* const kAcceptedDefaultDevices[] = {"google-edge-tpu-tflite", "axis-a8-dlpu-tflite", "a9-dlpu-tflite"};

bool isAcceptedDefaultDevice(const std::string& name) {
    for (const char* accepted : kAcceptedDefaultDevices) {
        if (name == accepted) return true;
    }
    return false;
}

// False when the service cannot name the device; such a device matches no requested name.
bool readDeviceName(const larodDevice* device, std::string& name) {
    larodError* error = nullptr;
    const char* text = larodGetDeviceName(device, &error);
    larodClearError(&error);
    name = text ? std::string(text) : std::string();
    return text != nullptr;
}

std::string deviceName(const larodDevice* device) {
    std::string name;
    readDeviceName(device, name);
    return name;
}

// Lists the devices, writing the failure lines under the caller's name. Null when there is no
// device to look at; the list is released with free().
const larodDevice** listDevices(larodConnection* connection, size_t& count, const std::string& caller) {
    larodError* error = nullptr;
    count = 0;
    const larodDevice** devices = larodListDevices(connection, &count, &error);
    if (!devices) {
        g_haldenLogger.error(caller + ": Unable to larodListDevices: " + errorMessage(error));
        larodClearError(&error);
        return nullptr;
    }
    if (count == 0) {
        g_haldenLogger.error(caller + ": No devices found");
        std::free(devices);
        return nullptr;
    }
    return devices;
}

}  // namespace

std::string errorMessage(const larodError* error) {
    return (error && error->msg) ? std::string(error->msg) : std::string();
}

void setUpModel(const std::string& modelPath, std::string& deviceName, bool logDevicesAfterConnect,
                larodConnection*& connection, larodModel*& model, larodTensor**& inputTensors,
                size_t& numInputTensors, larodTensor**& outputTensors, size_t& numOutputTensors,
                uint32_t& inputWidth, uint32_t& inputHeight) {
    larodError* error = nullptr;
    if (!larodConnect(&connection, &error)) failInitialize("Failed to create larod connection. ", error);
    if (logDevicesAfterConnect) logDevices(connection);

    ModelFile modelFile(modelPath);
    if (modelFile.fd() < 0) {
        const int openErrno = errno;
        failInitialize("Failed to open model file " + modelPath + ". " + std::strerror(openErrno));
    }
    if (deviceName.empty()) deviceName = getDefaultDeviceName(connection);
    const larodDevice* device = getDeviceByName(connection, deviceName);
    if (!device) failInitialize("Failed to get device by name " + deviceName + ". ");

    model = larodLoadModel(connection, modelFile.fd(), device, LAROD_ACCESS_PRIVATE, modelPath.c_str(), nullptr,
                           &error);
    modelFile.close();
    if (!model) failInitialize("Failed to load model " + modelPath + ". ", error);

    inputTensors = larodCreateModelInputs(model, &numInputTensors, &error);
    if (!inputTensors) failInitialize("Failed to create model input tensor array. ", error);
    outputTensors = larodCreateModelOutputs(model, &numOutputTensors, &error);
    if (!outputTensors) failInitialize("Failed to create model output tensor array. ", error);

    // The input is laid out N, H, W, C; the sizes are checked before they are trusted.
    if (numInputTensors == 0) failInitialize("Invalid model input tensor dimensions. The model has no input tensor.");
    const larodTensorDims* dims = larodGetTensorDims(inputTensors[0], &error);
    if (!dims) failInitialize("Failed to get model input tensor dimensions. ", error);
    if (dims->len < 3) {
        failInitialize("Invalid model input tensor dimensions. Expected N, H, W, C, got " + std::to_string(dims->len) +
                       " dimensions.");
    }
    const size_t width = dims->dims[2];
    const size_t height = dims->dims[1];
    if (width == 0 || height == 0 || width > std::numeric_limits<uint32_t>::max() ||
        height > std::numeric_limits<uint32_t>::max()) {
        failInitialize("Invalid model input tensor dimensions. Width and height must be positive, got " +
                       std::to_string(width) + "x" + std::to_string(height) + ".");
    }
    inputWidth = static_cast<uint32_t>(width);
    inputHeight = static_cast<uint32_t>(height);
    g_haldenLogger.info("initialize: Model size (WxH): " + std::to_string(inputWidth) + "x" +
                        std::to_string(inputHeight));
}

void createJobRequest(larodModel* model, larodTensor** inputTensors, size_t numInputTensors,
                      larodTensor** outputTensors, size_t numOutputTensors, larodJobRequest*& jobRequest) {
    larodError* error = nullptr;
    jobRequest = larodCreateJobRequest(model, inputTensors, numInputTensors, outputTensors, numOutputTensors,
                                       nullptr, &error);
    if (!jobRequest) failInitialize("Failed to create larod job request. ", error);
}

void tearDown(const std::string& destructorName, larodConnection*& connection, larodModel*& model,
              larodJobRequest*& jobRequest, larodTensor**& inputTensors, size_t& numInputTensors,
              larodTensor**& outputTensors, size_t& numOutputTensors) {
    larodError* error = nullptr;
    larodDestroyJobRequest(&jobRequest);
    larodDestroyTensors(connection, &inputTensors, numInputTensors, &error);
    larodClearError(&error);
    numInputTensors = 0;
    larodDestroyTensors(connection, &outputTensors, numOutputTensors, &error);
    larodClearError(&error);
    numOutputTensors = 0;
    if (!larodDeleteModel(connection, model, &error)) {
        g_haldenLogger.error(destructorName + ": Failed to delete larod model: " + errorMessage(error));
        larodClearError(&error);
    }
    larodDestroyModel(&model);
    if (!larodDisconnect(&connection, &error)) {
        g_haldenLogger.error(destructorName + ": Failed to disconnect from larod: " + errorMessage(error));
        larodClearError(&error);
    }
}

std::string getDefaultDeviceName(larodConnection* connection) {
    size_t count = 0;
    const larodDevice** devices = listDevices(connection, count, "getDefaultDeviceName");
    if (!devices) return std::string();
    // List order alone decides among the accepted names.
    std::string chosen;
    for (size_t i = 0; i < count && chosen.empty(); ++i) {
        const std::string name = deviceName(devices[i]);
        if (isAcceptedDefaultDevice(name)) chosen = name;
    }
    std::free(devices);
    if (chosen.empty()) {
        g_haldenLogger.error("getDefaultDeviceName: No suitable device found");
        logDevices(connection);
    }
    return chosen;
}

const larodDevice* getDeviceByName(larodConnection* connection, const std::string& name) {
    size_t count = 0;
    const larodDevice** devices = listDevices(connection, count, "getDeviceByName");
    if (!devices) return nullptr;
    const larodDevice* found = nullptr;
    for (size_t i = 0; i < count && !found; ++i) {
        std::string candidate;
        if (readDeviceName(devices[i], candidate) && candidate == name) found = devices[i];
    }
    std::free(devices);
    if (!found) {
        g_haldenLogger.error("getDeviceByName: No suitable device found for input device name: " + name);
        logDevices(connection);
    }
    return found;
}

void logDevices(larodConnection* connection) {
    larodError* error = nullptr;
    size_t count = 0;
    const larodDevice** devices = larodListDevices(connection, &count, &error);
    if (!devices) {
        g_haldenLogger.error("logDevices: Unable to larodListDevices: " + errorMessage(error));
        larodClearError(&error);
        return;
    }
    g_haldenLogger.info("logDevices: Found " + std::to_string(count) + " devices");
    for (size_t i = 0; i < count; ++i) g_haldenLogger.info("logDevices: Device: " + deviceName(devices[i]));
    std::free(devices);
}

void bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile, const std::string& tensorName) {
    larodError* error = nullptr;
    const int fd = pMMFile ? pMMFile->getFileDescriptor() : -1;
    if (!larodSetTensorFd(tensor, fd, &error)) {
        const std::string text = "Failed to set tensor file descriptor for " + tensorName + ". " + errorMessage(error);
        larodClearError(&error);
        g_haldenLogger.error("bindTensorToFile: " + text);
        throw std::runtime_error(text);
    }
}

}  // namespace LarodBinding

LarodModelBase::LarodModelBase(const std::string& modelPath, const std::string& deviceName)
    : _modelPath(modelPath), _deviceName(deviceName) {
    g_haldenLogger.info("LarodModelBase: LarodModelBase::LarodModelBase: modelPath " + modelPath);
}

LarodModelBase::~LarodModelBase() {
    g_haldenLogger.info("~LarodModelBase: LarodModelBase destructor called.");
    LarodBinding::tearDown("~LarodModelBase", _larodConnection, _larodModel, _larodJobRequest, _larodInputTensorArray,
                           _numInputTensors, _larodOutputTensorArray, _numOutputTensors);
}

bool LarodModelBase::initialize() {
    LarodBinding::setUpModel(_modelPath, _deviceName, true, _larodConnection, _larodModel, _larodInputTensorArray,
                             _numInputTensors, _larodOutputTensorArray, _numOutputTensors, _inputWidth,
                             _inputHeight);
    bindTensorsToFiles();
    LarodBinding::createJobRequest(_larodModel, _larodInputTensorArray, _numInputTensors, _larodOutputTensorArray,
                                   _numOutputTensors, _larodJobRequest);
    g_haldenLogger.info("initialize: Model loaded successfully");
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

}  // namespace Velmor
