/*
 * Template base for the frame detectors. It forwards every inference-service step to LarodBinding
 * through a Handles view of its own connection, model, job and tensor fields. initialize sets up
 * the model and stores its input size as _inputResolution. It then lets the derived class bind its
 * tensors to memory-mapped files and creates the job request. Detect paths later call runModel
 * and, for grid models, readOutputGrid. The destructor hands the same fields to tearDown after the
 * derived destructors have dropped their files, and only the ObjectDetection and PoseDetection
 * forms are compiled.
 */
#include "LarodDetectorBase.h"

#include "LarodBinding.h"
#include "Logger.h"

namespace Velmor {

// The device name is only stored here. setUpModel receives _deviceName by non-const reference
// during initialize and may rewrite it.
template <typename DetectionT>
LarodDetectorBase<DetectionT>::LarodDetectorBase(const std::string& modelPath, const std::string& deviceName)
    : Detector<DetectionT>(modelPath), _deviceName(deviceName) {
    g_haldenLogger.info("LarodDetectorBase: LarodDetectorBase::LarodDetectorBase: modelPath " + modelPath);
}

template <typename DetectionT>
LarodDetectorBase<DetectionT>::~LarodDetectorBase() {
    g_haldenLogger.info("~LarodDetectorBase: LarodDetectorBase destructor called.");
    // This runs after the derived destructor body has reset its memory-mapped files, so no file is
    // still held when the tensors are released.
    LarodBinding::tearDown("~LarodDetectorBase", handles());
}

template <typename DetectionT>
bool LarodDetectorBase<DetectionT>::initialize() {
    uint32_t width = 0;
    uint32_t height = 0;
    // False means the device list is not logged after connecting. A failure throws and leaves
    // whatever was created in the fields for the destructor's tear-down.
    LarodBinding::setUpModel(this->_modelPath, _deviceName, false, handles(), width, height);
    // This must come before bindTensorsToFiles, because createInputImageFile sizes the input file
    // from _inputResolution.
    this->_inputResolution = Resolution(width, height);
    bindTensorsToFiles();
    // The job request is made only once the derived class has bound each of its tensors to a file.
    LarodBinding::createJobRequest(handles());
    g_haldenLogger.info("initialize: Model loaded successfully");
    // There is no false path here; failures leave as exceptions.
    return true;
}

template <typename DetectionT>
void LarodDetectorBase<DetectionT>::bindTensorToFile(larodTensor* tensor, std::unique_ptr<MemoryMappedFile>& pMMFile,
                                                     const std::string& tensorName) {
    LarodBinding::bindTensorToFile(tensor, pMMFile, tensorName);
}

template <typename DetectionT>
std::string LarodDetectorBase<DetectionT>::getDefaultDeviceName() const {
    return LarodBinding::getDefaultDeviceName(_larodConnection);
}

template <typename DetectionT>
const larodDevice* LarodDetectorBase<DetectionT>::getDeviceByName(const std::string& deviceName) const {
    return LarodBinding::getDeviceByName(_larodConnection, deviceName);
}

template <typename DetectionT>
void LarodDetectorBase<DetectionT>::logDevices() const {
    LarodBinding::logDevices(_larodConnection);
}

template <typename DetectionT>
void LarodDetectorBase<DetectionT>::requireTensors(const std::string& who, size_t neededOutputTensors) const {
    LarodBinding::requireTensors(who, _numInputTensors, _numOutputTensors, neededOutputTensors);
}

template <typename DetectionT>
std::unique_ptr<MemoryMappedFile> LarodDetectorBase<DetectionT>::createInputImageFile() const {
    return LarodBinding::createInputImageFile(this->_inputResolution);
}

template <typename DetectionT>
bool LarodDetectorBase<DetectionT>::runModel(ImageFrameSource& imageFrameSource, MemoryMappedFile* inputFile,
                                             std::initializer_list<MemoryMappedFile*> outputFiles) {
    // runModelOnFrame refuses a binding whose set-up never completed, so calling detect before
    // initialize has finished gets false and one error line.
    return LarodBinding::runModelOnFrame(imageFrameSource, this->_inputResolution, inputFile, _larodConnection,
                                         _larodJobRequest, outputFiles);
}

// The grid size comes from dimensions 1 and 2 of output tensor 0, whichever file the derived class
// bound there, and is accepted only when their product is exactly expectedCells. For 300 cells, a
// 1x15x20xC tensor gives height 15 and width 20, while 1x10x20xC is refused. Dimensions 0 and 3
// are not checked.
template <typename DetectionT>
bool LarodDetectorBase<DetectionT>::readOutputGrid(int expectedCells, int& height, int& width) const {
    larodError* error = nullptr;
    const larodTensorDims* dims = larodGetTensorDims(_larodOutputTensorArray[0], &error);
    if (dims == nullptr) {
        // The failure is logged and reported as false, not thrown, so detect returns no detections
        // for this frame.
        g_haldenLogger.error("detect: Unable to read the output tensor dimensions: " +
                             LarodBinding::errorMessage(error));
        larodClearError(&error);
        return false;
    }
    const size_t cells = static_cast<size_t>(expectedCells);
    // Each side is bounded by cells before the product is compared, so a huge dimension cannot
    // wrap the multiplication around to cells. Both sides also fit the int casts below.
    const bool valid = dims->len >= 3 && dims->dims[1] > 0 && dims->dims[2] > 0 && dims->dims[1] <= cells &&
                       dims->dims[2] <= cells && dims->dims[1] * dims->dims[2] == cells;
    if (!valid) {
        // The message shows HxW when there are at least three dimensions, and the dimension count
        // otherwise.
        const std::string shape = dims->len >= 3 ? std::to_string(dims->dims[1]) + "x" + std::to_string(dims->dims[2])
                                                 : std::string("with ") + std::to_string(dims->len) + " dimensions";
        g_haldenLogger.error("detect: Output grid " + shape + " does not match the expected " +
                             std::to_string(expectedCells) + " cells");
        return false;
    }
    height = static_cast<int>(dims->dims[1]);
    width = static_cast<int>(dims->dims[2]);
    return true;
}

template <typename DetectionT>
LarodBinding::Handles LarodDetectorBase<DetectionT>::handles() {
    return {_larodConnection, _larodModel,           _larodJobRequest, _larodInputTensorArray,
            _numInputTensors, _larodOutputTensorArray, _numOutputTensors};
}

// The template is defined in this file, so only these two forms exist for other files to link
// against.
template class LarodDetectorBase<ObjectDetection>;
template class LarodDetectorBase<PoseDetection>;

}  // namespace Velmor
