/*
 * Tests LarodModelBase and LarodDetectorBase against the host-side larod service from
 * LarodTestSupport, which logs calls, fails a chosen call on request and counts live objects per
 * kind. Probe derives from either base, exposes its protected state, and binds one input and two
 * output tensors to memory-mapped temporary files sized as kModelText declares. Each test builds a
 * binding inside the HostLarodScope fixture, calls initialize, then checks the thrown text, the
 * logger lines and the recorded calls. Most tests also check that teardown destroys every host
 * object in a fixed order, even after a failure partway through setup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "LarodDetectorBase.h"
#include "LarodModelBase.h"
#include "LarodTestSupport.h"
#include "MemoryMappedFile.h"
#include "ObjectDetection.h"

using namespace Velmor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Tensor sizes follow from the shapes: the input holds 1 x 450 x 800 x 3 bytes, 1,080,000 in all;
// the f32 output holds 4 x 4 = 16 bytes and the u8 output 2.
const char* const kModelText =
    "# test model\n"
    "input u8 1 450 800 3\n"
    "output f32 1 4\n"
    "output u8 2\n";

// Binds one mapped file per tensor, sized as the model file above declares them.
template <typename Base>
class Probe : public Base {
public:
    Probe(const std::string& path, const std::string& device) : Base(path, device) {}

    std::string device() const { return this->_deviceName; }
    larodConnection* connection() const { return this->_larodConnection; }
    larodJobRequest* job() const { return this->_larodJobRequest; }
    // Index 0 of _files is the input and 1 + k the k-th output, in the order bindTensorsToFiles
    // adds them; at() throws if initialize never made them.
    uint8_t* input() const { return static_cast<uint8_t*>(_files.at(0)->getBuffer()); }
    uint8_t* output(size_t k) const { return static_cast<uint8_t*>(_files.at(1 + k)->getBuffer()); }
    int fd(size_t i) const { return _files.at(i)->getFileDescriptor(); }
    // Lets tests call the protected logDevices directly.
    void listDevices() const { this->logDevices(); }

    // Setting this before initialize makes binding throw before any file is made or any tensor
    // bound.
    bool throwFromBind = false;

protected:
    // The three sizes must match the tensor byte sizes worked out from kModelText, and the names
    // are the ones that bind failure messages quote, such as "Output Values".
    void bindTensorsToFiles() override {
        if (throwFromBind) throw std::runtime_error("temporary file failed");
        const int sizes[] = {800 * 450 * 3, 16, 2};
        const char* names[] = {"Input Image", "Output Values", "Output Flags"};
        for (int i = 0; i < 3; ++i) _files.push_back(std::make_unique<MemoryMappedFile>("/tmp/larod.test-XXXXXX", sizes[i]));
        this->bindTensorToFile(this->_larodInputTensorArray[0], _files[0], names[0]);
        this->bindTensorToFile(this->_larodOutputTensorArray[0], _files[1], names[1]);
        this->bindTensorToFile(this->_larodOutputTensorArray[1], _files[2], names[2]);
    }

private:
    // Declared in the derived class, so these files are destroyed before the base class destructor
    // runs.
    std::vector<std::unique_ptr<MemoryMappedFile>> _files;
};

class TestDetector : public LarodDetectorBase<ObjectDetection> {
public:
    using LarodDetectorBase<ObjectDetection>::LarodDetectorBase;
    // Returns no detections; only setup and teardown of the base are under test.
    Detections detect(ImageFrameSource&) override { return {}; }
};

using ModelProbe = Probe<LarodModelBase>;
using DetectorProbe = Probe<TestDetector>;

const std::vector<std::string> kTeardownCalls = {"larodDestroyJobRequest", "larodDestroyTensors", "larodDeleteModel",
                                                 "larodDestroyModel", "larodDisconnect"};

// Keeps the text up to the first space: "larodDestroyTensors 2" becomes "larodDestroyTensors"; a
// line with no space is kept whole, since substr up to npos takes everything.
std::vector<std::string> callNames(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& line : lines) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// Looks for the path among the targets of this process's descriptor links; a link that cannot be
// read gives an empty path, which never matches.
bool fileIsOpen(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
    }
    return false;
}

// Walks every host object kind from 0 to LAROD_HOST_OBJ_COUNT - 1 and expects none left alive.
void expectEverythingReleased() {
    for (int kind = 0; kind < LAROD_HOST_OBJ_COUNT; ++kind) {
        EXPECT_EQ(larodHostLiveObjects(static_cast<LarodHostObject>(kind)), 0u) << "object kind " << kind;
    }
}

class LarodBindingTest : public ::testing::Test {
protected:
    // host is declared before modelPath, so it is built first, and writeModel can use it in
    // modelPath's initializer.
    HostLarodScope host;
    std::string modelPath = host.writeModel("model.tflite", kModelText);

    // What initialize throws; works for models and detectors alike.
    template <typename Binding>
    std::string initFailure(Binding& binding) {
        try {
            binding.initialize();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // Returned when initialize does not throw, so a comparison with the expected text fails
        // with a readable value.
        return "(no exception)";
    }
};

}  // namespace

TEST_F(LarodBindingTest, ModelBaseSetUpLogsAndReadsTheInputSize) {
    host.setDevices({"cpu-tflite", "a9-dlpu-tflite"});
    {
        ModelProbe model(modelPath, "");
        EXPECT_TRUE(larodCallLines().empty());  // construction makes no service call
        ASSERT_TRUE(model.initialize());
        // With no device requested, a9-dlpu-tflite is taken over cpu-tflite even though it comes
        // second in the list.
        EXPECT_EQ(model.device(), "a9-dlpu-tflite");
        EXPECT_NE(model.job(), nullptr);
        EXPECT_FALSE(fileIsOpen(modelPath));  // descriptor closed once the model is loaded
        EXPECT_THAT(host.logger().infos(),
                    ElementsAre("LarodModelBase: LarodModelBase::LarodModelBase: modelPath " + modelPath,
                                "logDevices: Found 2 devices", "logDevices: Device: cpu-tflite",
                                "logDevices: Device: a9-dlpu-tflite", "initialize: Model size (WxH): 800x450",
                                "initialize: Model loaded successfully"));
        EXPECT_THAT(larodCallLines({"larodLoadModel"}), ElementsAre("larodLoadModel " + modelPath + " on a9-dlpu-tflite"));
        // Clearing the log and the logger here leaves only what the destructor does for the checks
        // after the scope.
        larodHostClearCallLog();
        host.logger().clear();
    }
    // Inputs (1 tensor) before outputs (2 tensors).
    EXPECT_EQ(larodCallLines({"larodDestroy", "larodDelete", "larodDisconnect"}),
              (std::vector<std::string>{"larodDestroyJobRequest " + modelPath, "larodDestroyTensors 1",
                                        "larodDestroyTensors 2", "larodDeleteModel " + modelPath,
                                        "larodDestroyModel " + modelPath, "larodDisconnect"}));
    EXPECT_THAT(host.logger().infos(), ElementsAre("~LarodModelBase: LarodModelBase destructor called."));
    EXPECT_TRUE(host.logger().errors().empty());
    expectEverythingReleased();
}

TEST_F(LarodBindingTest, DetectorBaseSetUpDoesNotListDevices) {
    {
        DetectorProbe detector(modelPath, "cpu-tflite");
        EXPECT_EQ(detector.getInputResolution(), Resolution(0, 0));
        ASSERT_TRUE(detector.initialize());
        // Width comes from the third input dimension (800) and height from the second (450);
        // before initialize both are 0.
        EXPECT_EQ(detector.getInputResolution(), Resolution(800, 450));
        EXPECT_THAT(host.logger().infos(),
                    ElementsAre("LarodDetectorBase: LarodDetectorBase::LarodDetectorBase: modelPath " + modelPath,
                                "initialize: Model size (WxH): 800x450", "initialize: Model loaded successfully"));
        host.logger().clear();
    }
    EXPECT_THAT(host.logger().infos(), ElementsAre("~LarodDetectorBase: LarodDetectorBase destructor called."));
    EXPECT_TRUE(host.logger().errors().empty());
    expectEverythingReleased();
}

// An empty chosen means initialize must fail with the device error and never load the model.
TEST_F(LarodBindingTest, DeviceChoice) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
        std::string requested;
        std::string chosen;  // empty: initialize fails at the device step
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"first accepted name in list order",
         {"cpu-tflite", "axis-a8-dlpu-tflite", "google-edge-tpu-tflite"}, "", "axis-a8-dlpu-tflite", {}},
        {"list order, not name order", {"a9-dlpu-tflite", "google-edge-tpu-tflite"}, "", "a9-dlpu-tflite", {}},
        {"named device used as given", {"axis-a8-dlpu-tflite", "cpu-tflite"}, "cpu-tflite", "cpu-tflite", {}},
        {"case matters", {"cpu-tflite"}, "CPU-tflite", "",
         {"getDeviceByName: No suitable device found for input device name: CPU-tflite"}},
        {"no accelerator", {"cpu-tflite"}, "", "",
         {"getDefaultDeviceName: No suitable device found",
          "getDeviceByName: No suitable device found for input device name: "}},
        {"no devices", {}, "", "", {"getDefaultDeviceName: No devices found", "getDeviceByName: No devices found"}},
    };
    for (const Case& c : cases) {
        host.setDevices(c.devices);
        host.logger().clear();
        larodHostClearCallLog();
        DetectorProbe detector(modelPath, c.requested);
        if (c.chosen.empty()) {
            EXPECT_EQ(initFailure(detector), "Failed to get device by name " + c.requested + ". ") << c.name;
            std::vector<std::string> expectedErrors = c.errors;
            // Besides the lookup errors of the case, initialize logs the thrown text itself,
            // prefixed with "initialize: ".
            expectedErrors.push_back("initialize: Failed to get device by name " + c.requested + ". ");
            EXPECT_EQ(host.logger().errors(), expectedErrors) << c.name;
            EXPECT_TRUE(larodCallLines({"larodLoadModel"}).empty()) << c.name;
        } else {
            EXPECT_TRUE(detector.initialize()) << c.name;
            EXPECT_EQ(detector.device(), c.chosen) << c.name;
            EXPECT_THAT(larodCallLines({"larodLoadModel"}), ElementsAre("larodLoadModel " + modelPath + " on " + c.chosen))
                << c.name;
        }
    }
}

TEST_F(LarodBindingTest, NoAcceleratorListsTheDevicesTwice) {
    host.setDevices({"cpu-tflite"});
    DetectorProbe detector(modelPath, "");
    EXPECT_EQ(initFailure(detector), "Failed to get device by name . ");
    // With no accelerator, the device list lines appear exactly twice.
    EXPECT_THAT(host.logger().infos(), ::testing::Contains("logDevices: Found 1 devices").Times(2));
    EXPECT_THAT(host.logger().infos(), ::testing::Contains("logDevices: Device: cpu-tflite").Times(2));
}

TEST_F(LarodBindingTest, DeviceListingCountsAndFailures) {
    DetectorProbe detector(modelPath, "cpu-tflite");
    ASSERT_TRUE(detector.initialize());
    host.logger().clear();

    // okCalls is how many calls succeed before the failure; 0 fails the very next listing.
    larodHostSetFailure(LAROD_HOST_LIST_DEVICES, 0, "service busy");
    detector.listDevices();
    EXPECT_THAT(host.logger().errors(), ElementsAre("logDevices: Unable to larodListDevices: service busy"));
    larodHostClearFailure(LAROD_HOST_LIST_DEVICES);

    // The device list is read at connect; an empty one still gives the count line.
    host.setDevices({});
    DetectorProbe other(modelPath, "cpu-tflite");
    // With an empty list the requested device cannot be found, but listing afterwards still
    // reports a count of 0.
    EXPECT_EQ(initFailure(other), "Failed to get device by name cpu-tflite. ");
    host.logger().clear();
    other.listDevices();
    EXPECT_THAT(host.logger().infos(), ElementsAre("logDevices: Found 0 devices"));
    // The failed listing must not leave a larod error object alive.
    EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_ERROR), 0u);
}

TEST_F(LarodBindingTest, FailureAtEachStepThrowsItsTextAndTearDownStillRunsInOrder) {
    struct Case {
        LarodHostCall call;
        unsigned okCalls;
        std::string text;
        std::string errorLine;  // the line written before the throw
    };
    // With okCalls 1 for SET_TENSOR_FD, the input binds and the first output, "Output Values",
    // fails; that failure is logged from bindTensorToFile, not initialize.
    const std::vector<Case> cases = {
        {LAROD_HOST_CONNECT, 0, "Failed to create larod connection. boom", "initialize: "},
        {LAROD_HOST_LIST_DEVICES, 0, "Failed to get device by name . ", "initialize: "},
        // A device the service cannot name is never taken for the empty name.
        {LAROD_HOST_GET_DEVICE_NAME, 0, "Failed to get device by name . ", "initialize: "},
        {LAROD_HOST_LOAD_MODEL, 0, "Failed to load model " + modelPath + ". boom", "initialize: "},
        {LAROD_HOST_CREATE_MODEL_INPUTS, 0, "Failed to create model input tensor array. boom", "initialize: "},
        {LAROD_HOST_CREATE_MODEL_OUTPUTS, 0, "Failed to create model output tensor array. boom", "initialize: "},
        {LAROD_HOST_GET_TENSOR_DIMS, 0, "Failed to get model input tensor dimensions. boom", "initialize: "},
        {LAROD_HOST_SET_TENSOR_FD, 1, "Failed to set tensor file descriptor for Output Values. boom",
         "bindTensorToFile: "},
        {LAROD_HOST_CREATE_JOB_REQUEST, 0, "Failed to create larod job request. boom", "initialize: "},
    };
    for (const Case& c : cases) {
        // The host is reset per case, so failure settings and counts do not carry over.
        larodHostReset();
        larodHostSetFailure(c.call, c.okCalls, "boom");
        host.logger().clear();
        {
            DetectorProbe detector(modelPath, "");
            EXPECT_EQ(initFailure(detector), c.text) << c.text;
            EXPECT_THAT(host.logger().errors(), ::testing::Contains(c.errorLine + c.text)) << c.text;
            EXPECT_EQ(larodHostLiveObjects(LAROD_HOST_OBJ_ERROR), 0u) << c.text;
            larodHostClearCallLog();
        }
        // Whatever step failed, the destructor issues the same six calls in the same order,
        // including both tensor array destroys.
        EXPECT_EQ(callNames(larodCallLines({"larodDestroy", "larodDelete", "larodDisconnect"})),
                  (std::vector<std::string>{"larodDestroyJobRequest", "larodDestroyTensors", "larodDestroyTensors",
                                            "larodDeleteModel", "larodDestroyModel", "larodDisconnect"}))
            << c.text;
        expectEverythingReleased();
    }
}

TEST_F(LarodBindingTest, TearDownOfANeverConnectedModelWritesItsFailureLinesWithoutCrashing) {
    larodHostSetFailure(LAROD_HOST_CONNECT, 0, "no service");
    {
        ModelProbe model(modelPath, "");
        EXPECT_EQ(initFailure(model), "Failed to create larod connection. no service");
        host.logger().clear();
    }
    // Never connected, the destructor still tries to delete and disconnect, logs both failures and
    // goes on.
    EXPECT_THAT(host.logger().errors(), ElementsAre("~LarodModelBase: Failed to delete larod model: Invalid connection",
                                                    "~LarodModelBase: Failed to disconnect from larod: Invalid connection"));
    expectEverythingReleased();
}

TEST_F(LarodBindingTest, MissingModelFileFailsBeforeAnyDeviceIsChosen) {
    const std::string missing = host.dir().file("absent.tflite");
    DetectorProbe detector(missing, "");
    EXPECT_EQ(initFailure(detector), "Failed to open model file " + missing + ". " + std::strerror(ENOENT));
    // The model file is opened before any device is listed, so a missing file stops setup earlier.
    EXPECT_TRUE(larodCallLines({"larodListDevices"}).empty());
}

TEST_F(LarodBindingTest, ExceptionFromBindingPassesThroughAndLeavesNoJobRequest) {
    {
        ModelProbe model(modelPath, "");
        model.throwFromBind = true;
        EXPECT_EQ(initFailure(model), "temporary file failed");
        EXPECT_EQ(model.job(), nullptr);
        // An exception from binding leaves the job request pointer null and no request is ever
        // asked for.
        EXPECT_EQ(larodHostCallCount(LAROD_HOST_CREATE_JOB_REQUEST), 0u);
        larodHostClearCallLog();
    }
    EXPECT_EQ(callNames(larodCallLines({"larodDestroy", "larodDelete", "larodDisconnect"})),
              (std::vector<std::string>{"larodDestroyJobRequest", "larodDestroyTensors", "larodDestroyTensors",
                                        "larodDeleteModel", "larodDestroyModel", "larodDisconnect"}));
    expectEverythingReleased();
}

// Two dimensions, a zero height (reported as 800x0, width before height) and no input tensor must
// each be refused with its own text.
TEST_F(LarodBindingTest, InputDimensionsAreCheckedBeforeUse) {
    struct Case {
        const char* model;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"input u8 1 450\noutput f32 4\n",
         "Invalid model input tensor dimensions. Expected N, H, W, C, got 2 dimensions."},
        {"input u8 1 0 800 3\noutput f32 4\n",
         "Invalid model input tensor dimensions. Width and height must be positive, got 800x0."},
        {"output f32 4\n", "Invalid model input tensor dimensions. The model has no input tensor."},
    };
    for (const Case& c : cases) {
        const std::string path = host.writeModel("odd.tflite", c.model);
        host.logger().clear();
        DetectorProbe detector(path, "cpu-tflite");
        EXPECT_EQ(initFailure(detector), c.text) << c.model;
        EXPECT_THAT(host.logger().errors(), ElementsAre("initialize: " + c.text)) << c.model;
        // A refused model leaves the input resolution at 0x0.
        EXPECT_EQ(detector.getInputResolution(), Resolution(0, 0)) << c.model;
    }
}

TEST_F(LarodBindingTest, DestructorReportsDeleteAndDisconnectFailuresAndGoesOn) {
    {
        DetectorProbe detector(modelPath, "");
        ASSERT_TRUE(detector.initialize());
        larodHostSetFailure(LAROD_HOST_DELETE_MODEL, 0, "model busy");
        larodHostSetFailure(LAROD_HOST_DISCONNECT, 0, "link down");
        host.logger().clear();
    }
    EXPECT_THAT(host.logger().errors(), ElementsAre("~LarodDetectorBase: Failed to delete larod model: model busy",
                                                    "~LarodDetectorBase: Failed to disconnect from larod: link down"));
    // A failed model delete does not stop the disconnect: it is still called exactly once.
    EXPECT_EQ(larodHostCallCount(LAROD_HOST_DISCONNECT), 1u);
    expectEverythingReleased();
}

// The host service itself: jobs go through the tensors' descriptors at offset 0.
TEST_F(LarodBindingTest, HostJobReadsAndWritesAtOffsetZeroWhateverThePosition) {
    ModelProbe model(modelPath, "cpu-tflite");
    ASSERT_TRUE(model.initialize());
    model.input()[0] = 7;
    model.input()[800 * 450 * 3 - 1] = 9;
    // Each descriptor is moved to offset 100; lseek returns that offset, and the job must still
    // read and write from offset 0.
    for (int i = 0; i < 3; ++i) ASSERT_GT(lseek(model.fd(i), 100, SEEK_SET), 0);

    struct Seen {
        std::vector<size_t> inputSizes, outputSizes;
        int first = -1, last = -1;
    } seen;
    // The handler records the buffer sizes and the first and last input bytes, then writes 2.5f
    // into output 0 and 42 into byte 1 of output 1.
    larodHostSetJobHandler(
        [](void* user, const LarodHostJob* job) {
            auto* s = static_cast<Seen*>(user);
            for (size_t i = 0; i < job->numInputs; ++i) s->inputSizes.push_back(job->inputSizes[i]);
            for (size_t k = 0; k < job->numOutputs; ++k) s->outputSizes.push_back(job->outputSizes[k]);
            const auto* in = static_cast<const uint8_t*>(job->inputs[0]);
            s->first = in[0];
            s->last = in[job->inputSizes[0] - 1];
            const float value = 2.5f;
            std::memcpy(job->outputs[0], &value, sizeof value);
            static_cast<uint8_t*>(job->outputs[1])[1] = 42;
            return true;
        },
        &seen);

    larodError* error = nullptr;
    ASSERT_TRUE(larodRunJob(model.connection(), model.job(), &error));
    EXPECT_EQ(seen.inputSizes, (std::vector<size_t>{800 * 450 * 3}));
    EXPECT_EQ(seen.outputSizes, (std::vector<size_t>{16, 2}));
    EXPECT_EQ(seen.first, 7);
    EXPECT_EQ(seen.last, 9);
    float value = 0;
    std::memcpy(&value, model.output(0), sizeof value);
    EXPECT_EQ(value, 2.5f);
    EXPECT_EQ(model.output(1)[1], 42);

    // A handler returning false makes the run fail with an error object, which is released
    // afterwards.
    larodHostSetJobHandler([](void*, const LarodHostJob*) { return false; }, nullptr);
    EXPECT_FALSE(larodRunJob(model.connection(), model.job(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->msg, "Job handler reported a failure");
    larodClearError(&error);
}

TEST_F(LarodBindingTest, HostOutputsComeFromFixtureFilesAndDevicesFromTheScenario) {
    std::filesystem::create_directories(host.dir().file("larod"));
    // The scenario's device list has a comment line and a blank line; google-edge-tpu-tflite is
    // the default chosen from it.
    std::ofstream(host.dir().file("larod/devices")) << "# scripted\ncpu-tflite\n\ngoogle-edge-tpu-tflite\n";
    // One output fixture sits beside the model and the other in the scenario's larod folder; the
    // checks below show both are used.
    std::ofstream(modelPath + ".out1", std::ios::binary) << "AB";  // next to the model
    std::ofstream(host.dir().file("larod/model.tflite.out0"), std::ios::binary) << "xy";  // scenario folder

    ModelProbe model(modelPath, "");
    ASSERT_TRUE(model.initialize());
    EXPECT_EQ(model.device(), "google-edge-tpu-tflite");
    // Filling with 0xFF first makes the zero padding of the short fixture visible.
    std::memset(model.output(0), 0xFF, 16);
    larodError* error = nullptr;
    ASSERT_TRUE(larodRunJob(model.connection(), model.job(), &error));
    EXPECT_EQ(model.output(0)[0], 'x');
    EXPECT_EQ(model.output(0)[1], 'y');
    EXPECT_EQ(model.output(0)[2], 0);  // a short fixture is padded with zeros
    EXPECT_EQ(model.output(1)[0], 'A');
    EXPECT_EQ(model.output(1)[1], 'B');
    // Each run is logged with the model path.
    EXPECT_THAT(larodCallLines({"larodRunJob"}), ElementsAre("larodRunJob " + modelPath));
}
