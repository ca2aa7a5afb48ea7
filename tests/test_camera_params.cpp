/*
 * Tests the camera manager against host builds of the parameter and video-stream libraries. Each
 * test scripts their answers through a parameters file, a channels file or direct host calls, plus
 * injected failures of a named call for a given count. Parameters are read again on every call.
 * Failures should come back as empty strings, zero or Unknown, together with one error line in the
 * captured log, whose lines take the form "level|HALDEN::function: message". Resolution helpers
 * gather channel resolutions into an ordered set and pick matches by aspect ratio, and the base
 * manager keeps a follower table keyed by index.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CameraManager.h"
#include "CapturingLogger.h"
#include "TempDir.h"
#include "host/axparameter_host.h"
#include "host/vdostream_host.h"

using namespace Velmor;

namespace {

// Each test scripts the host platform from its own directory.
class CameraTest : public ::testing::Test {
protected:
    // Points the hosts at this test's directory, then resets both so that scripted values and
    // failures from an earlier test do not carry over.
    void SetUp() override {
        setenv("HOST_PLATFORM_DIR", _dir.path().c_str(), 1);
        axParameterHostReset();
        vdoHostReset();
    }
    // Resets again after the test, so no injected failure or channel list leaks into the next
    // fixture.
    void TearDown() override {
        axParameterHostReset();
        vdoHostReset();
        unsetenv("HOST_PLATFORM_DIR");
    }
    // Replaces the whole file, so any key left out of a later call reads as missing.
    void writeParameters(const std::string& text) {
        std::ofstream file(_dir.file("parameters.conf"));
        file << text;
    }
    // Each inner vector holds flat width and height pairs, so {1920, 1080, 640, 480} is one
    // channel with two resolutions; channel ids count up from 1.
    void setChannels(const std::vector<std::vector<unsigned>>& channels) {
        vdoHostClearChannels();
        unsigned id = 1;
        for (const auto& pairs : channels) vdoHostAddChannel(id++, pairs.data(), pairs.size() / 2);
    }

    TempDir _dir;
    // Declared after _dir because members are built in declaration order, and the logger's path
    // comes from _dir.
    CapturingLogger _log{_dir.file("log.txt")};
};

// Logged once each time the rotation cannot be read or parsed, and the rotation is then 0.
const char* const kRotationError = "error|HALDEN::getCameraRotation: Failed to get camera rotation. Assuming rotation = 0";

}  // namespace

TEST(SystemOnChip, Names) {
    struct Case { int value; std::string name; };
    // Every value outside 0 to 5, on either side, is named "Invalid SOC".
    const Case cases[] = {{0, "Unknown"},  {1, "ARTPEC-5"}, {2, "ARTPEC-6"},    {3, "ARTPEC-7"},
                          {4, "ARTPEC-8"}, {5, "ARTPEC-9"}, {6, "Invalid SOC"}, {-1, "Invalid SOC"}};
    for (const Case& c : cases) EXPECT_EQ(toString(static_cast<SystemOnChip>(c.value)), c.name) << c.value;
    // The enum's size is pinned at four bytes.
    EXPECT_EQ(sizeof(SystemOnChip), 4u);
}

TEST_F(CameraTest, ChipTextsAreComparedExactly) {
    struct Case { const char* text; SystemOnChip chip; };
    // Only the exact, case-sensitive texts for Artpec-6 to Artpec-9 map to a chip. Artpec-5, a
    // different case, a trailing space, an empty value or a missing parameter all give Unknown.
    const Case cases[] = {
        {"Axis Artpec-6", SystemOnChip::ARTPEC_6}, {"Axis Artpec-7", SystemOnChip::ARTPEC_7},
        {"Axis Artpec-8", SystemOnChip::ARTPEC_8}, {"Axis Artpec-9", SystemOnChip::ARTPEC_9},
        {"axis artpec-7", SystemOnChip::Unknown},  {"Axis Artpec-5", SystemOnChip::Unknown},
        {"Axis Artpec-7 ", SystemOnChip::Unknown}, {"", SystemOnChip::Unknown},
        {nullptr, SystemOnChip::Unknown},  // missing parameter
    };
    // One manager serves all cases, which works because the chip is read anew on each call.
    AxisCameraManager manager("camera_test");
    for (const Case& c : cases) {
        axParameterHostSetParameter("root.Properties.System.Soc", c.text);
        EXPECT_EQ(manager.getCameraSOC(), c.chip) << (c.text ? c.text : "(missing)");
    }
}

TEST_F(CameraTest, RotationTakesLeadingDigits) {
    struct Case { const char* text; int rotation; bool error; };
    // Rotation keeps leading digits: "90abc" gives 90, and leading spaces and a minus sign are
    // accepted. No digits, an empty or missing value, or a number beyond int gives 0 plus one
    // error line.
    const Case cases[] = {
        {"270", 270, false}, {"90abc", 90, false},   {"  180", 180, false}, {"0", 0, false},
        {"-90", -90, false}, {"abc", 0, true},       {"", 0, true},         {"99999999999", 0, true},
        {nullptr, 0, true},
    };
    AxisCameraManager manager("camera_test");
    for (const Case& c : cases) {
        axParameterHostSetParameter("root.Image.I0.Appearance.Rotation", c.text);
        // Cleared for each case, so the error count belongs to this text alone.
        _log.clear();
        EXPECT_EQ(manager.getCameraRotation(), c.rotation) << (c.text ? c.text : "(missing)");
        EXPECT_EQ(_log.count(kRotationError), c.error ? 1u : 0u) << (c.text ? c.text : "(missing)");
    }
}

TEST_F(CameraTest, CameraInfoComesFromTheParameterFile) {
    writeParameters(
        "root.Brand.ProdFullName=Test Camera Q1\n"
        "root.Brand.ProdShortName=Q1\n"
        "root.Properties.System.SerialNumber=ACCC8E000001\n"
        "root.Properties.System.Soc=Axis Artpec-8\n"
        "root.Properties.Firmware.Version=11.2.3\n"
        "root.Properties.System.Architecture=aarch64\n"
        "root.ImageSource.I0.Sensor.AspectRatio=4:3\n"
        "root.Image.I0.Appearance.Rotation=270\n");
    AxisCameraManager manager("camera_test");
    // getCameraInfo reads seven parameters. isPortrait is derived from the rotation: true at 270
    // here and false at 180 below.
    const AxisCameraInfo info = manager.getCameraInfo();
    EXPECT_EQ(info.productName, "Test Camera Q1");
    EXPECT_EQ(info.serialNumber, "ACCC8E000001");
    EXPECT_EQ(info.systemOnChip, SystemOnChip::ARTPEC_8);
    EXPECT_EQ(info.firmwareVersion, "11.2.3");
    EXPECT_EQ(info.architecture, "aarch64");
    EXPECT_EQ(info.sensorAspectRatio, "4:3");
    EXPECT_EQ(info.rotation, 270);
    EXPECT_TRUE(info.isPortrait);
    EXPECT_EQ(manager.getCameraProductShortName(), "Q1");
    // A complete file yields no error lines.
    EXPECT_EQ(_log.count("error|"), 0u);

    // Nothing is cached: a changed file is read again.
    writeParameters("root.Image.I0.Appearance.Rotation=180\n");
    const AxisCameraInfo changed = manager.getCameraInfo();
    EXPECT_EQ(changed.rotation, 180);
    EXPECT_FALSE(changed.isPortrait);
    // The rewritten file holds only the rotation, so the product name and chip fall back to empty
    // and Unknown.
    EXPECT_EQ(changed.productName, "");
    EXPECT_EQ(changed.systemOnChip, SystemOnChip::Unknown);
}

TEST_F(CameraTest, MissingParameterIsLoggedAndEmpty) {
    _log.clear();
    {
        // The manager lives in its own scope, so its destructor's log line is already written when
        // the lines are compared.
        AxisCameraManager manager("camera_test");
        EXPECT_EQ(manager.getCameraName(), "");
    }
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{
                              "info|HALDEN::AxisCameraManager: AxisCameraManager constructor called appName = camera_test",
                              "error|HALDEN::getParameterAsString: Failed to get camera parameter "
                              "root.Brand.ProdFullName. Error: Parameter root.Brand.ProdFullName not found",
                              "info|HALDEN::~AxisCameraManager: AxisCameraManager destructor called"}));
    // No parameter handle stays open after destruction.
    EXPECT_EQ(axParameterHostOpenHandles(), 0);
}

TEST_F(CameraTest, UnopenedParameterServiceReadsAsMissing) {
    writeParameters("root.Image.I0.Appearance.Rotation=90\nroot.Properties.System.Soc=Axis Artpec-7\n");
    // A failure count of 1 makes only the constructor's ax_parameter_new fail.
    axParameterHostSetFailure("ax_parameter_new", 1);
    AxisCameraManager manager("camera_test");
    // The constructor logs the failure but still builds the manager.
    EXPECT_EQ(_log.count("error|HALDEN::AxisCameraManager: Error initializing axParameter."), 1u);
    const AxisCameraInfo info = manager.getCameraInfo();
    EXPECT_EQ(info.rotation, 0);
    EXPECT_EQ(info.systemOnChip, SystemOnChip::Unknown);
    EXPECT_EQ(_log.count(kRotationError), 1u);
    // With no service, each of the seven parameters in getCameraInfo fails as missing, so seven
    // error lines appear even though the file holds the rotation and the chip.
    EXPECT_EQ(_log.count("getParameterAsString: Failed to get camera parameter "), 7u);
}

TEST_F(CameraTest, FailedReadIsLoggedPerParameter) {
    writeParameters("root.Image.I0.Appearance.Rotation=90\n");
    AxisCameraManager manager("camera_test");
    // Injected after construction, so only the next ax_parameter_get fails.
    axParameterHostSetFailure("ax_parameter_get", 1);
    _log.clear();
    EXPECT_EQ(manager.getCameraRotation(), 0);
    // The read failure is logged first with the injected message, followed by the rotation
    // fallback line.
    EXPECT_EQ(_log.lines(), (std::vector<std::string>{"error|HALDEN::getParameterAsString: Failed to get camera parameter "
                                                    "root.Image.I0.Appearance.Rotation. Error: Injected failure of "
                                                    "ax_parameter_get",
                                                    kRotationError}));
    // The single failure was used up, so the file's value of 90 comes back.
    EXPECT_EQ(manager.getCameraRotation(), 90);
}

// ---- Resolutions ------------------------------------------------------------------------------------------

TEST_F(CameraTest, ResolutionsOfAllChannelsCollapse) {
    // 640x480 appears on both channels but is kept once, and the set holds its entries in
    // ascending order.
    setChannels({{1920, 1080, 640, 480}, {640, 480, 1280, 720}});
    EXPECT_EQ(getCameraResolutions(),
              (ResolutionSet{Resolution(640, 480), Resolution(1280, 720), Resolution(1920, 1080)}));
    // Every entry, the last one included, is followed by a comma.
    EXPECT_EQ(getCamerasResolutionsAsCsv(), "640x480,1280x720,1920x1080,");
    // The CSV call logs the same success line, so two calls give a count of 2.
    EXPECT_EQ(_log.count("info|HALDEN::getCameraResolutions: Successfully got all channels."), 2u);
}

TEST_F(CameraTest, ChannelsFileScriptsTheHost) {
    // channels.conf lists "id: WxH ..." on each line and scripts the video host in place of
    // setChannels.
    std::ofstream(_dir.file("channels.conf")) << "1: 1920x1080 640x480\n2: 800x600\n";
    EXPECT_EQ(getCamerasResolutionsAsCsv(), "640x480,800x600,1920x1080,");
}

TEST_F(CameraTest, ChannelFailures) {
    setChannels({{1920, 1080}, {640, 480}});
    vdoHostSetFailure("vdo_channel_get_resolutions", 1);  // the first channel is skipped
    EXPECT_EQ(getCameraResolutions(), ResolutionSet{Resolution(640, 480)});

    // With -1 the failure holds for every later call here, so the set, the CSV text and the best
    // match all come back empty.
    vdoHostSetFailure("vdo_channel_get_all", -1);
    _log.clear();
    EXPECT_TRUE(getCameraResolutions().empty());
    EXPECT_EQ(_log.lines(), std::vector<std::string>{"error|HALDEN::getCameraResolutions: Failed to get all channels."});
    EXPECT_EQ(getCamerasResolutionsAsCsv(), "");
    EXPECT_EQ(getHighestCompatibleResolution(Resolution(800, 450)), Resolution(0, 0));
}

TEST_F(CameraTest, HighestCompatibleResolution) {
    // One channel offers two 16:9 sizes and two 4:3 sizes.
    setChannels({{1920, 1080, 1280, 720, 1280, 960, 640, 480}});
    struct Case { Resolution target; Resolution expected; };
    // The largest offered size with the target's aspect ratio wins. 800x450 is 16:9, so 1920x1080
    // beats 1280x720; 800x600 is 4:3, so 1280x960 beats 640x480. A square or zero-height target
    // matches nothing and gives 0x0.
    const Case cases[] = {
        {Resolution(800, 450), Resolution(1920, 1080)},
        {Resolution(450, 800), Resolution(1080, 1920)},  // portrait, in the target's orientation
        {Resolution(800, 600), Resolution(1280, 960)},
        {Resolution(600, 800), Resolution(960, 1280)},
        {Resolution(720, 720), Resolution(0, 0)},
        {Resolution(800, 0), Resolution(0, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(getHighestCompatibleResolution(c.target), c.expected) << c.target;
}

// ---- Follower table --------------------------------------------------------------------------------------

TEST(CameraManagerBase, FollowerTable) {
    CameraManager manager;
    // An index that was never set returns a default entry: index 0, inactive, empty strings and
    // status 0.
    const FollowerInfo none = manager.getFollowerInfo(4);
    EXPECT_EQ(none.index, 0);
    EXPECT_FALSE(none.active);
    EXPECT_TRUE(none.cameraName.empty() && none.ipAddress.empty() && none.userName.empty() && none.password.empty());
    EXPECT_EQ(none.status, 0);

    EXPECT_TRUE(manager.setFollowerInfo(2, true, "b", "10.0.0.2", "u", "p"));
    EXPECT_TRUE(manager.setFollowerInfo(1, false, "a", "10.0.0.1", "u", "p"));
    // Setting index 2 again replaces its entry rather than adding a new one.
    EXPECT_TRUE(manager.setFollowerInfo(2, false, "c", "10.0.0.3", "v", "q"));
    const FollowerInfo second = manager.getFollowerInfo(2);
    EXPECT_EQ(second.cameraName, "c");
    EXPECT_FALSE(second.active);
    EXPECT_EQ(second.ipAddress, "10.0.0.3");
    EXPECT_EQ(second.status, 0);

    std::vector<std::string> names;
    // Iteration visits entries in index order, 1 then 2, even though 2 was set first.
    for (const FollowerInfo& info : static_cast<const CameraManager&>(manager)) names.push_back(info.cameraName);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}
