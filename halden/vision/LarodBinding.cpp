/*
 * Wraps the larod inference service for the detectors. setUpModel connects, opens the model file,
 * picks a device, loads the model, creates the input and output tensor arrays and reads the input
 * width and height from the N, H, W, C dimensions. When no device is named, the first device in
 * the service's list whose name is in a fixed accepted set is chosen. Each handle is stored in the
 * caller's Handles as soon as it exists; createJobRequest must come after the tensors are bound,
 * and tearDown releases everything in reverse order of creation. Setup and binding failures log
 * and throw std::runtime_error, while runModelOnFrame and runJob log and return false.
 */
#include "LarodBinding.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "Logger.h"
#include "VideoStreamSource.h"

namespace Velmor {
namespace LarodBinding {


namespace {

// [[noreturn]] lets callers use it as an early exit without writing a return after it.
[[noreturn]] void failInitialize(const std::string& text) {
    g_haldenLogger.error("initialize: " + text);
    throw std::runtime_error(text);
}

// Appends the service's message and releases the record before failing.
[[noreturn]] void failInitialize(const std::string& text, larodError*& error) {
    // The message is copied before the record is cleared, so the text outlives the record.
    const std::string fullText = text + errorMessage(error);
    larodClearError(&error);
    failInitialize(fullText);
}

// The model file is needed only while the service loads it.
class ModelFile {
public:
    // A failed open leaves the descriptor at -1; setUpModel checks for that and reads errno right
    // away.
    explicit ModelFile(const std::string& path) : _fd(open(path.c_str(), O_RDONLY)) {}
    ~ModelFile() { close(); }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    int fd() const { return _fd; }
    void close() {
        // Resetting to -1 makes the destructor's close do nothing after an explicit close.
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

const char* const kAcceptedDefaultDevices[] = {"google-edge-tpu-tflite", "axis-a8-dlpu-tflite", "a9-dlpu-tflite"};

// Exact string match only; no other device is chosen unless it is named explicitly.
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
    // The record is cleared whether or not a name came back; a missing name becomes an empty
    // string.
    larodClearError(&error);
    name = text ? std::string(text) : std::string();
    return text != nullptr;
}

// Empty when the service cannot name the device.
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
    // count is set to 0 beforehand, so a caller reading it after a failure sees 0.
    const larodDevice** devices = larodListDevices(connection, &count, &error);
    if (!devices) {
        g_haldenLogger.error(caller + ": Unable to larodListDevices: " + errorMessage(error));
        larodClearError(&error);
        return nullptr;
    }
    if (count == 0) {
        g_haldenLogger.error(caller + ": No devices found");
        // An empty list is still freed, so a caller gets null for both failure cases and frees
        // only a list it actually received.
        std::free(devices);
        return nullptr;
    }
    return devices;
}

}  // namespace

std::string errorMessage(const larodError* error) {
    // Empty for a null record or a record without a message.
    return (error && error->msg) ? std::string(error->msg) : std::string();
}

void setUpModel(const std::string& modelPath, std::string& deviceName, bool logDevicesAfterConnect,
                const Handles& handles, uint32_t& inputWidth, uint32_t& inputHeight) {
    // Handles is taken by const reference yet written to, so each handle lands in the caller's
    // object as soon as it is created, before any later step can throw.
    larodConnection*& connection = handles.connection;
    larodError* error = nullptr;
    if (!larodConnect(&connection, &error)) failInitialize("Failed to create larod connection. ", error);
    if (logDevicesAfterConnect) logDevices(connection);

    ModelFile modelFile(modelPath);
    if (modelFile.fd() < 0) {
        // errno is saved at once, since building the message can change it.
        const int openErrno = errno;
        failInitialize("Failed to open model file " + modelPath + ". " + std::strerror(openErrno));
    }
    // The default name found here is written back into the caller's deviceName.
    if (deviceName.empty()) deviceName = getDefaultDeviceName(connection);
    const larodDevice* device = getDeviceByName(connection, deviceName);
    if (!device) failInitialize("Failed to get device by name " + deviceName + ". ");

    larodModel*& model = handles.model;
    model = larodLoadModel(connection, modelFile.fd(), device, LAROD_ACCESS_PRIVATE, modelPath.c_str(), nullptr,
                           &error);
    // Closed before the result is checked, so the descriptor is released whether the load worked
    // or not.
    modelFile.close();
    if (!model) failInitialize("Failed to load model " + modelPath + ". ", error);

    handles.inputTensors = larodCreateModelInputs(model, &handles.numInputTensors, &error);
    if (!handles.inputTensors) failInitialize("Failed to create model input tensor array. ", error);
    handles.outputTensors = larodCreateModelOutputs(model, &handles.numOutputTensors, &error);
    if (!handles.outputTensors) failInitialize("Failed to create model output tensor array. ", error);

    // The input is laid out N, H, W, C; the sizes are checked before they are trusted.
    if (handles.numInputTensors == 0) failInitialize("Invalid model input tensor dimensions. The model has no input tensor.");
    const larodTensorDims* dims = larodGetTensorDims(handles.inputTensors[0], &error);
    if (!dims) failInitialize("Failed to get model input tensor dimensions. ", error);
    if (dims->len < 3) {
        failInitialize("Invalid model input tensor dimensions. Expected N, H, W, C, got " + std::to_string(dims->len) +
                       " dimensions.");
    }
    // With N, H, W, C, index 1 is the height and index 2 the width: a 1x224x224x3 input gives
    // 224x224.
    const size_t width = dims->dims[2];
    const size_t height = dims->dims[1];
    // Checked before narrowing to uint32_t, so a size too large cannot wrap and a zero size is
    // refused.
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

void createJobRequest(const Handles& handles) {
    larodError* error = nullptr;
    // Links the model to both tensor arrays that setUpModel created; a failure throws in the same
    // way the setup steps do.
    handles.jobRequest = larodCreateJobRequest(handles.model, handles.inputTensors, handles.numInputTensors,
                                               handles.outputTensors, handles.numOutputTensors, nullptr, &error);
    if (!handles.jobRequest) failInitialize("Failed to create larod job request. ", error);
}

void tearDown(const std::string& destructorName, const Handles& handles) {
    larodError* error = nullptr;
    // Releases in reverse order of creation: job request, tensors, model, connection. The record
    // is cleared after each step so every call starts with an empty one, and the counts are reset
    // to match the released arrays.
    larodDestroyJobRequest(&handles.jobRequest);
    larodDestroyTensors(handles.connection, &handles.inputTensors, handles.numInputTensors, &error);
    larodClearError(&error);
    handles.numInputTensors = 0;
    larodDestroyTensors(handles.connection, &handles.outputTensors, handles.numOutputTensors, &error);
    larodClearError(&error);
    handles.numOutputTensors = 0;
    // Deletes the model in the service and then frees the local handle; a failed delete is only
    // logged, and teardown goes on to disconnect.
    if (!larodDeleteModel(handles.connection, handles.model, &error)) {
        g_haldenLogger.error(destructorName + ": Failed to delete larod model: " + errorMessage(error));
        larodClearError(&error);
    }
    larodDestroyModel(&handles.model);
    if (!larodDisconnect(&handles.connection, &error)) {
        g_haldenLogger.error(destructorName + ": Failed to disconnect from larod: " + errorMessage(error));
        larodClearError(&error);
    }
}

std::string getDefaultDeviceName(larodConnection* connection) {
    size_t count = 0;
    const larodDevice** devices = listDevices(connection, count, "getDefaultDeviceName");
    // With no list, the name stays empty.
    if (!devices) return std::string();
    // List order alone decides among the accepted names.
    std::string chosen;
    // Stops at the first accepted name, so the list order decides between several accepted
    // devices.
    for (size_t i = 0; i < count && chosen.empty(); ++i) {
        const std::string name = deviceName(devices[i]);
        if (isAcceptedDefaultDevice(name)) chosen = name;
    }
    std::free(devices);
    if (chosen.empty()) {
        g_haldenLogger.error("getDefaultDeviceName: No suitable device found");
        // Lists every device the service reports, to show which names could be given instead.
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
        // A device the service cannot name is skipped, so even an empty requested name cannot
        // match it.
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
    // Calls the service directly rather than listDevices, so zero devices is reported as a count
    // of 0 instead of as an error.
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
    // A missing file is passed as descriptor -1; a refusal by the service logs and throws.
    const int fd = pMMFile ? pMMFile->getFileDescriptor() : -1;
    if (!larodSetTensorFd(tensor, fd, &error)) {
        const std::string text = "Failed to set tensor file descriptor for " + tensorName + ". " + errorMessage(error);
        larodClearError(&error);
        g_haldenLogger.error("bindTensorToFile: " + text);
        throw std::runtime_error(text);
    }
}


// Every binding failure is logged under bindTensorsToFiles, then thrown as std::runtime_error.
void failBinding(const std::string& text) {
    g_haldenLogger.error("bindTensorsToFiles: " + text);
    throw std::runtime_error(text);
}

// A model with fewer tensors than bound would make the binding index past the service's arrays.
void requireTensors(const std::string& who, size_t numInputTensors, size_t numOutputTensors,
                    size_t neededOutputTensors) {
    // For example, with neededOutputTensors of 4, a model with 1 input and 2 outputs fails here.
    if (numInputTensors >= 1 && numOutputTensors >= neededOutputTensors) return;
    failBinding("Failed to bind tensors. " + who + " needs at least 1 input and " +
                std::to_string(neededOutputTensors) + " output tensors, got " + std::to_string(numInputTensors) +
                " and " + std::to_string(numOutputTensors) + ".");
}

const larodTensorDims& tensorDims(larodTensor* tensor, const std::string& what) {
    larodError* error = nullptr;
    const larodTensorDims* dims = larodGetTensorDims(tensor, &error);
    if (!dims) {
        const std::string message = errorMessage(error);
        larodClearError(&error);
        failBinding("Failed to get " + what + " tensor dimensions. " + message);
    }
    return *dims;
}

uint64_t elementCount(const larodTensorDims& dims) {
    uint64_t count = 1;
    // Reads at most LAROD_TENSOR_MAX_LEN entries, whatever len says. A product that would pass
    // UINT64_MAX returns UINT64_MAX, and any zero dimension makes the count 0; 1x224x224x3 gives
    // 150528.
    for (size_t i = 0; i < dims.len && i < LAROD_TENSOR_MAX_LEN; ++i) {
        if (dims.dims[i] != 0 && count > UINT64_MAX / dims.dims[i]) return UINT64_MAX;
        count *= dims.dims[i];
    }
    return count;
}

std::string describe(const larodTensorDims& dims) {
    std::string text;
    for (size_t i = 0; i < dims.len && i < LAROD_TENSOR_MAX_LEN; ++i) {
        // 1x224x224x3 reads "1x224x224x3"; a tensor with no dimensions reads "none".
        text += (i ? "x" : "") + std::to_string(dims.dims[i]);
    }
    return text.empty() ? "none" : text;
}

std::unique_ptr<MemoryMappedFile> createInputImageFile(const Resolution& inputResolution) {
    // Computed in 64 bits and checked against int, the type of the size the mapped file takes:
    // 300x300 needs 270000 bytes.
    const uint64_t bytes = static_cast<uint64_t>(inputResolution.width) * inputResolution.height * 3;
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        failBinding("Failed to bind tensors. The model input " + inputResolution.toString() + " is too large.");
    }
    return std::make_unique<MemoryMappedFile>("/tmp/larod.in0-XXXXXX", static_cast<int>(bytes));
}

bool runJob(larodConnection* connection, larodJobRequest* jobRequest,
            std::initializer_list<MemoryMappedFile*> outputFiles) {
    for (MemoryMappedFile* file : outputFiles) file->rewind();
    larodError* error = nullptr;
    if (!larodRunJob(connection, jobRequest, &error)) {
        // Logged under detect and reported as false; a failed run does not throw.
        g_haldenLogger.error("detect: Unable to run inference: " + errorMessage(error));
        larodClearError(&error);
        return false;
    }
    return true;
}

bool runModelOnFrame(ImageFrameSource& imageFrameSource, const Resolution& inputResolution,
                     MemoryMappedFile* inputFile, larodConnection* connection, larodJobRequest* jobRequest,
                     std::initializer_list<MemoryMappedFile*> outputFiles) {
    // The job request is created last: without it some tensor file may be missing.
    if (!inputFile || !jobRequest) {
        g_haldenLogger.error("detect: The model is not initialized");
        return false;
    }
    // The frame is written straight into the mapped input file at the model's own resolution, with
    // rotation 0, and the job reads it from there.
    if (!imageFrameSource.getFrame(inputResolution, 0, static_cast<uint8_t*>(inputFile->getBuffer()))) {
        g_haldenLogger.error("detect: Unable to getFrame");
        return false;
    }
    return runJob(connection, jobRequest, outputFiles);
}

}  // namespace LarodBinding
}  // namespace Velmor
