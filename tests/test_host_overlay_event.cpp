// The host overlay and event services that stand in for the camera's.
#include "axoverlay.h"
#include "axsdk/axevent.h"
#include "host/axevent_host.h"
#include "host/axoverlay_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as text; if the file cannot be opened nothing is inserted and the result is
// an empty string, so a comparison against the expected log then fails instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both services read their folders from the environment at each use.
class HostDirs : public ::testing::Test {
protected:
    // Sets the environment before resetting, so the reset services start from the fixture's
    // temporary folder and not from whatever an earlier test left.
    void SetUp() override
    {
        setenv("HOST_PLATFORM_DIR", dir.path().c_str(), 1);
        // With HOST_PLATFORM_OUT unset, output lands under outDir(); a test that wants it
        // elsewhere sets the variable itself, as the settings-file test does.
        unsetenv("HOST_PLATFORM_OUT");
        // Clears streams, keep counts, records and injected failures from any earlier test in the
        // same process.
        axoverlayHostReset();
        axeventHostReset();
    }
    // Resetting here also clears failures a test injected and never switched off, such as the
    // redraw and create-overlay failures in FailuresComeBackAsErrors.
    void TearDown() override
    {
        axoverlayHostReset();
        axeventHostReset();
        unsetenv("HOST_PLATFORM_DIR");
    }
    // Default output folder: stored pictures go to outDir()/overlays and the event log to
    // outDir()/events.log.
    std::string outDir() const { return dir.path() + "/out"; }

    TempDir dir;
};

// ---- overlay ----

struct RenderCall {
    // Overlay id the service passed to the render callback; the first test checks it equals the id
    // from axoverlay_create_overlay.
    gint id;
    // Stream size and rotation as the service reports them, before any turn is applied.
    gint streamWidth, streamHeight, rotation;
    // Overlay size handed to the render callback, which is what spyAdjust chose.
    gint overlayWidth, overlayHeight;
    // Size of the cairo image surface being drawn on, checked against the overlay size.
    gint surfaceWidth, surfaceHeight;
    // Pointer given to axoverlay_create_overlay, expected back unchanged.
    gpointer userData;
};

// Collects what the callbacks saw; they are plain functions with no fixture pointer, so they reach
// it through g_spy.
struct OverlaySpy {
    std::vector<std::string> calls;  // "select", "adjust", "render" in order
    std::vector<RenderCall> renders;
    // The default -1 matches no real width, so every stream is selected unless a test sets this.
    gint rejectWidth = -1;  // streams of this width are not selected
};
// Set in HostOverlay::SetUp and cleared in TearDown; the callbacks dereference it, so they only
// work inside a HostOverlay test.
OverlaySpy* g_spy = nullptr;

// Returning FALSE for the rejected width means that stream gets neither adjust nor render, as the
// call order in the first test shows.
gboolean spySelect(gint, gint width, gint, gint, gboolean, axoverlay_stream_type)
{
    g_spy->calls.push_back("select");
    return width != g_spy->rejectWidth;
}

// Sizes the overlay to the stream as viewed, as the application does.
void spyAdjust(gint, axoverlay_stream_data* stream, axoverlay_position_type*, gfloat*, gfloat*,
               gint* width, gint* height, gpointer)
{
    g_spy->calls.push_back("adjust");
    // For a quarter turn the sides swap: an 800x450 stream at 90 degrees gets a 450x800 overlay.
    const bool turned = stream->rotation == 90 || stream->rotation == 270;
    *width = turned ? stream->height : stream->width;
    *height = turned ? stream->width : stream->height;
}

// Paints the top-left pixel opaque red so the picture shows the drawing arrived.
void spyRender(cairo_t* cr, gint id, axoverlay_stream_data* stream, axoverlay_position_type, gfloat,
               gfloat, gint width, gint height, gpointer userData)
{
    // Records the call before drawing, so the order in calls holds even if drawing fails.
    g_spy->calls.push_back("render");
    // The target is the image surface the service made for this stream; its size is recorded to
    // show it equals the adjusted overlay size.
    cairo_surface_t* target = cairo_get_target(cr);
    g_spy->renders.push_back({id, stream->width, stream->height, stream->rotation, width, height,
                              cairo_image_surface_get_width(target),
                              cairo_image_surface_get_height(target), userData});
    // Opaque red, read back from the stored picture as the first pixel.
    cairo_set_source_rgba(cr, 1, 0, 0, 1);
    cairo_rectangle(cr, 0, 0, 1, 1);
    cairo_fill(cr);
}

class HostOverlay : public HostDirs {
protected:
    void SetUp() override
    {
        HostDirs::SetUp();
        // Set after the base SetUp so the spy is in place before any test code can start the
        // service.
        g_spy = &spy;
    }
    void TearDown() override
    {
        HostDirs::TearDown();
        g_spy = nullptr;
    }

    // Starts the service and creates one overlay of the maximum size; returns its id.
    gint start()
    {
        // Filled with defaults first, then only the three callbacks are replaced.
        axoverlay_settings settings;
        axoverlay_init_axoverlay_settings(&settings);
        settings.render_callback = spyRender;
        settings.adjustment_callback = spyAdjust;
        settings.select_callback = spySelect;
        GError* error = nullptr;
        axoverlay_init(&settings, &error);
        EXPECT_EQ(error, nullptr);
        // The maximum size of stream 1 is used as the overlay size; both queries share one error
        // pointer, checked once after both.
        gint width = axoverlay_get_max_resolution_width(1, &error);
        gint height = axoverlay_get_max_resolution_height(1, &error);
        EXPECT_EQ(error, nullptr);
        axoverlay_overlay_data data;
        axoverlay_init_overlay_data(&data);
        data.width = width;
        data.height = height;
        // The address of the fixture's userData is what the first test expects back in the render
        // call.
        gint id = axoverlay_create_overlay(&data, &userData, &error);
        EXPECT_EQ(error, nullptr);
        return id;
    }
    // Stream index follows the order given to axoverlayHostSetStreams, starting at 0; n counts
    // stored pictures of that stream from 0.
    std::string picture(int stream, int n) const
    {
        return outDir() + "/overlays/overlay_" + std::to_string(stream) + "_" + std::to_string(n) + ".png";
    }

    OverlaySpy spy;
    int userData = 0;
};

TEST_F(HostOverlay, RedrawRendersEachSelectedStreamAndWritesItsPicture)
{
    // Three streams: an upright 1920x1080, an 800x450 turned 90 degrees, and a 640x360 that the
    // spy rejects.
    AxoverlayHostStream streams[] = {{1920, 1080, 0, FALSE}, {800, 450, 90, FALSE}, {640, 360, 0, FALSE}};
    axoverlayHostSetStreams(streams, 3);
    // Set before start() so the first redraw's select already rejects 640.
    spy.rejectWidth = 640;
    const gint id = start();
    ASSERT_GT(id, 0);

    GError* error = nullptr;
    axoverlay_redraw(&error);
    ASSERT_EQ(error, nullptr);

    // Each stream is asked in turn; only the selected ones go on to adjust and render, so the
    // third stream ends after select.
    EXPECT_EQ(spy.calls, (std::vector<std::string>{"select", "adjust", "render", "select", "adjust",
                                                   "render", "select"}));
    ASSERT_EQ(spy.renders.size(), 2u);
    // The host counts renders, not selects: two of three streams.
    EXPECT_EQ(axoverlayHostRenderCount(), 2u);
    const RenderCall& upright = spy.renders[0];
    EXPECT_EQ(upright.id, id);
    EXPECT_EQ(upright.userData, &userData);
    EXPECT_EQ(upright.overlayWidth, 1920);
    EXPECT_EQ(upright.surfaceWidth, 1920);
    EXPECT_EQ(upright.surfaceHeight, 1080);
    // A turned stream is reported in its own size and drawn as viewed.
    const RenderCall& turned = spy.renders[1];
    EXPECT_EQ(turned.streamWidth, 800);
    EXPECT_EQ(turned.rotation, 90);
    EXPECT_EQ(turned.overlayWidth, 450);
    EXPECT_EQ(turned.overlayHeight, 800);
    // The surface takes the viewed size, 450x800, not the stream's 800x450.
    EXPECT_EQ(turned.surfaceWidth, 450);
    EXPECT_EQ(turned.surfaceHeight, 800);

    // The stored picture of stream 1 keeps the viewed orientation.
    cairo_surface_t* png = cairo_image_surface_create_from_png(picture(1, 0).c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 450);
    EXPECT_EQ(cairo_image_surface_get_height(png), 800);
    // The first pixel read as a native 32-bit ARGB word: alpha ff and red ff, the pixel spyRender
    // painted.
    const uint32_t first = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(png));
    EXPECT_EQ(first, 0xffff0000u);
    cairo_surface_destroy(png);
    EXPECT_TRUE(fs::exists(picture(0, 0)));
    // The rejected stream leaves no picture.
    EXPECT_FALSE(fs::exists(picture(2, 0)));

    // The returned path is newly allocated and must be freed with g_free.
    gchar* last = axoverlayHostLastPicture(1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), picture(1, 0));
    g_free(last);
}

TEST_F(HostOverlay, KeepsOnlyTheNewestPicturesAndRemovesAnEarlierRunsOnes)
{
    fs::create_directories(outDir() + "/overlays");
    // A picture from an earlier run, numbered 7, which the service is expected to remove.
    std::ofstream(picture(0, 7)) << "stale";
    axoverlayHostSetKeepPictures(2);
    start();
    // Four redraws store pictures 0 to 3; with a keep count of 2 only 2 and 3 remain and the stale
    // 7 is gone, so numbering starts at 0 again rather than after the leftover file.
    for (int i = 0; i < 4; ++i) {
        GError* error = nullptr;
        axoverlay_redraw(&error);
        ASSERT_EQ(error, nullptr);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(outDir() + "/overlays"))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"overlay_0_2.png", "overlay_0_3.png"}));
}

TEST_F(HostOverlay, ReadsSizesFromItsSettingFileAndSkipsBadLines)
{
    std::ofstream(dir.file("overlay.conf")) << "# host streams\n"
                                               "max_resolution = 1280x720\n"
                                               "stream = 800x450 270\n"
                                               "stream = 0x450\n"
                                               "stream = 640x360 45\n"
                                               "stream = 1280x720junk\n"
                                               "keep = none\n"
                                               "every = 2\n";
    const std::string out = dir.path() + "/elsewhere";
    // Redirects output, so pictures are looked for under out/overlays rather than outDir().
    setenv("HOST_PLATFORM_OUT", out.c_str(), 1);
    start();
    GError* error = nullptr;
    // The maximum resolution comes from the file.
    EXPECT_EQ(axoverlay_get_max_resolution_width(1, &error), 1280);
    EXPECT_EQ(axoverlay_get_max_resolution_height(1, &error), 720);
    for (int i = 0; i < 3; ++i) {
        axoverlay_redraw(&error);
        ASSERT_EQ(error, nullptr);
    }
    // One render per redraw means the file supplied exactly one usable stream: the zero-width
    // line, the 45-degree line and the line with trailing text were all skipped.
    ASSERT_EQ(spy.renders.size(), 3u);
    EXPECT_EQ(spy.renders[0].streamWidth, 800);
    EXPECT_EQ(spy.renders[0].rotation, 270);
    // Every redraw renders; only every second one is stored.
    EXPECT_TRUE(fs::exists(out + "/overlays/overlay_0_1.png"));
    EXPECT_FALSE(fs::exists(out + "/overlays/overlay_0_2.png"));
}

TEST_F(HostOverlay, FailuresComeBackAsErrors)
{
    // Checks domain, code and a non-empty message, then frees the error, so each step resets error
    // to nullptr before its call.
    auto expectError = [](GError* error, int code) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, AXOVERLAY_ERROR);
        EXPECT_EQ(error->code, code);
        EXPECT_NE(std::string(error->message), "");
        g_error_free(error);
    };
    GError* error = nullptr;
    // Redraw before any init reports a state error.
    axoverlay_redraw(&error);
    expectError(error, AXOVERLAY_ERROR_STATE);

    // An unsupported backend makes init fail with a backend error; support is restored before
    // start() so the later steps run on an initialised service.
    axoverlayHostSetBackendSupported(FALSE);
    EXPECT_FALSE(axoverlay_is_backend_supported(AXOVERLAY_CAIRO_IMAGE_BACKEND));
    axoverlay_settings settings;
    axoverlay_init_axoverlay_settings(&settings);
    settings.render_callback = spyRender;
    error = nullptr;
    axoverlay_init(&settings, &error);
    expectError(error, AXOVERLAY_ERROR_BACKEND);
    axoverlayHostSetBackendSupported(TRUE);
    EXPECT_TRUE(axoverlay_is_backend_supported(AXOVERLAY_CAIRO_IMAGE_BACKEND));

    const gint id = start();
    // The injected redraw failure comes back as a general failure and no render is counted, so it
    // happens before any callback runs.
    axoverlayHostSetFailure(AXOVERLAY_HOST_REDRAW, TRUE);
    error = nullptr;
    axoverlay_redraw(&error);
    expectError(error, AXOVERLAY_ERROR_FAILED);
    EXPECT_EQ(axoverlayHostRenderCount(), 0u);

    // A refused create returns -1 as the id, in place of the positive ids real overlays get.
    axoverlayHostSetFailure(AXOVERLAY_HOST_CREATE_OVERLAY, TRUE);
    axoverlay_overlay_data data;
    axoverlay_init_overlay_data(&data);
    data.width = data.height = 10;
    error = nullptr;
    EXPECT_EQ(axoverlay_create_overlay(&data, nullptr, &error), -1);
    expectError(error, AXOVERLAY_ERROR_FAILED);

    error = nullptr;
    // An id never created gives an overlay error; the real id is then destroyed without one.
    axoverlay_destroy_overlay(id + 1, &error);
    expectError(error, AXOVERLAY_ERROR_OVERLAY);
    error = nullptr;
    axoverlay_destroy_overlay(id, &error);
    EXPECT_EQ(error, nullptr);
    // After cleanup the service is back to its uninitialised state, so queries again give a state
    // error.
    axoverlay_cleanup();
    error = nullptr;
    axoverlay_get_max_resolution_width(1, &error);
    expectError(error, AXOVERLAY_ERROR_STATE);
}

// ---- events ----

class HostEvent : public HostDirs {
protected:
    // Copies every record in call order; each one comes back newly allocated and is freed with
    // g_free.
    std::vector<std::string> records() const
    {
        std::vector<std::string> lines;
        for (size_t i = 0; i < axeventHostRecordCount(); ++i) {
            gchar* line = axeventHostRecord(i);
            lines.push_back(line);
            g_free(line);
        }
        return lines;
    }

    // The key set of an application's stateful event; the title may hold any text.
    static AXEventKeyValueSet* eventSet(const char* title)
    {
        AXEventKeyValueSet* set = ax_event_key_value_set_new();
        gboolean inactive = FALSE;
        gint level = 3;
        EXPECT_TRUE(ax_event_key_value_set_add_key_value(set, "topic0", "tnsaxis", "CameraApplicationPlatform",
                                                         AX_VALUE_TYPE_STRING, nullptr));
        EXPECT_TRUE(ax_event_key_value_set_add_key_value(set, "topic2", "tnsaxis", title, AX_VALUE_TYPE_STRING,
                                                         nullptr));
        EXPECT_TRUE(ax_event_key_value_set_add_key_value(set, "level", nullptr, &level, AX_VALUE_TYPE_INT, nullptr));
        EXPECT_TRUE(ax_event_key_value_set_add_key_value(set, "active", nullptr, &inactive, AX_VALUE_TYPE_BOOL,
                                                         nullptr));
        EXPECT_TRUE(ax_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr));
        EXPECT_TRUE(ax_event_key_value_set_add_nice_names(set, "topic2", "tnsaxis", "App", "Nice title", nullptr));
        return set;
    }

    // Sends a one-key event stamped with the current local time; the event and its set are freed
    // whether or not the send succeeded.
    static gboolean send(AXEventHandler* handler, guint id, gboolean active, GError** error)
    {
        AXEventKeyValueSet* set = ax_event_key_value_set_new();
        ax_event_key_value_set_add_key_value(set, "active", nullptr, &active, AX_VALUE_TYPE_BOOL, nullptr);
        GDateTime* now = g_date_time_new_now_local();
        AXEvent* event = ax_event_new2(set, now);
        g_date_time_unref(now);
        gboolean sent = ax_event_handler_send_event(handler, id, event, error);
        ax_event_free(event);
        ax_event_key_value_set_free(set);
        return sent;
    }
};

TEST_F(HostEvent, RecordsDeclarationsSendsAndUndeclarationsInMemoryAndInItsLog)
{
    AXEventHandler* handler = ax_event_handler_new();
    ASSERT_NE(handler, nullptr);
    // The title holds a newline and quotes, to show they are escaped in the record as \n and \".
    AXEventKeyValueSet* set = eventSet("Line\nbreak \"quoted\"");
    guint id = 0;
    ASSERT_TRUE(ax_event_handler_declare(handler, set, FALSE, &id, nullptr, nullptr, nullptr));
    ax_event_key_value_set_free(set);
    // The first declaration of a reset service gets id 1.
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(send(handler, id, TRUE, nullptr));
    ASSERT_TRUE(send(handler, id, FALSE, nullptr));
    ASSERT_TRUE(ax_event_handler_undeclare(handler, id, nullptr));
    // The handler is freed before the records are read; the records stay with the service.
    ax_event_handler_free(handler);

    const std::vector<std::string> lines = records();
    ASSERT_EQ(lines.size(), 4u);
    // FALSE as the third declare argument gives a stateful declaration; each key appears as
    // namespace:key="value", numbers and booleans bare, with nice names and the data mark in
    // parentheses.
    EXPECT_EQ(lines[0], "DECLARE 1 stateful tnsaxis:topic0=\"CameraApplicationPlatform\" "
                        "tnsaxis:topic2=\"Line\\nbreak \\\"quoted\\\"\"(nice \"App\" \"Nice title\") "
                        "level=3 active=false(data)");
    EXPECT_EQ(lines[1].rfind("SEND 1 active=true time=", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("SEND 1 active=false time=", 0), 0u) << lines[2];
    // The time stamp is local time with its offset, e.g. 2024-05-01T12:00:00.123+02
    const std::string stamp = lines[1].substr(lines[1].find("time=") + 5);
    // Only the shape is checked: a dash after the four-digit year and a T at index 10.
    EXPECT_EQ(stamp.size() >= 19 && stamp[4] == '-' && stamp[10] == 'T', true) << stamp;
    EXPECT_EQ(lines[3], "UNDECLARE 1");

    std::string expected;
    for (const auto& line : lines) expected += line + "\n";
    // The log file holds the same lines as memory, each ending in a newline.
    EXPECT_EQ(readFile(outDir() + "/events.log"), expected);
}

// Completion callback: appends the declaration id to the vector passed as user data.
void noteCompletion(guint declaration, gpointer userData)
{
    static_cast<std::vector<guint>*>(userData)->push_back(declaration);
}

TEST_F(HostEvent, DeclarationCompletesOnTheMainContextUnlessTheHandlerIsGone)
{
    std::vector<guint> completed;
    AXEventHandler* kept = ax_event_handler_new();
    AXEventHandler* freed = ax_event_handler_new();
    AXEventKeyValueSet* set = eventSet("Running");
    guint first = 0, second = 0;
    ASSERT_TRUE(ax_event_handler_declare(kept, set, FALSE, &first, noteCompletion, &completed, nullptr));
    // TRUE here makes the second declaration stateless, as its record shows.
    ASSERT_TRUE(ax_event_handler_declare(freed, set, TRUE, &second, noteCompletion, &completed, nullptr));
    ax_event_key_value_set_free(set);
    // Completion is not reported during the declare call itself.
    EXPECT_TRUE(completed.empty());
    // Freeing this handler before the main context runs drops its pending completion.
    ax_event_handler_free(freed);
    // Runs the default main context without blocking until nothing is pending.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(completed, std::vector<guint>{first});
    // The dropped completion does not remove the declaration's record.
    EXPECT_EQ(records()[1].rfind("DECLARE 2 stateless", 0), 0u);
    ax_event_handler_free(kept);
}

TEST_F(HostEvent, FailuresAreReportedAndLeaveNoRecord)
{
    // With the failure injected the constructor returns nullptr; it is switched off again so the
    // handler below is created.
    axeventHostSetFailure(AXEVENT_HOST_HANDLER_NEW, TRUE);
    EXPECT_EQ(ax_event_handler_new(), nullptr);
    axeventHostSetFailure(AXEVENT_HOST_HANDLER_NEW, FALSE);

    AXEventHandler* handler = ax_event_handler_new();
    AXEventKeyValueSet* set = eventSet("Sitting");
    guint id = 0;
    ASSERT_TRUE(ax_event_handler_declare(handler, set, FALSE, &id, nullptr, nullptr, nullptr));

    struct Case {
        const char* name;
        AxeventHostCall injected;  // AXEVENT_HOST_CALL_COUNT: none
        guint declaration;
        const char* key;
        int code;
    };
    const Case cases[] = {
        {"injected send failure", AXEVENT_HOST_SEND, id, "active", AX_EVENT_ERROR_FAILED},
        {"unknown declaration", AXEVENT_HOST_CALL_COUNT, id + 5, "active", AX_EVENT_ERROR_DECLARATION},
        {"key never declared", AXEVENT_HOST_CALL_COUNT, id, "Active", AX_EVENT_ERROR_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is set only for its own case and cleared at the end, so later cases meet the
        // real checks.
        if (c.injected != AXEVENT_HOST_CALL_COUNT) axeventHostSetFailure(c.injected, TRUE);
        AXEventKeyValueSet* data = ax_event_key_value_set_new();
        gboolean on = TRUE;
        // The third case differs only in letter case, "Active" against the declared "active", and
        // still gives a key error.
        ASSERT_TRUE(ax_event_key_value_set_add_key_value(data, c.key, nullptr, &on, AX_VALUE_TYPE_BOOL, nullptr));
        AXEvent* event = ax_event_new2(data, nullptr);
        GError* error = nullptr;
        EXPECT_FALSE(ax_event_handler_send_event(handler, c.declaration, event, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, AX_EVENT_ERROR);
        EXPECT_EQ(error->code, c.code);
        g_error_free(error);
        ax_event_free(event);
        ax_event_key_value_set_free(data);
        if (c.injected != AXEVENT_HOST_CALL_COUNT) axeventHostSetFailure(c.injected, FALSE);
    }

    // Left on: no further declaration is attempted in this test, and TearDown's reset clears it.
    axeventHostSetFailure(AXEVENT_HOST_DECLARE, TRUE);
    GError* error = nullptr;
    guint refused = 0;
    EXPECT_FALSE(ax_event_handler_declare(handler, set, FALSE, &refused, nullptr, nullptr, &error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);

    // A failed add leaves the set as it was.
    axeventHostSetFailure(AXEVENT_HOST_ADD_KEY_VALUE, TRUE);
    gboolean off = FALSE;
    error = nullptr;
    EXPECT_FALSE(ax_event_key_value_set_add_key_value(set, "extra", nullptr, &off, AX_VALUE_TYPE_BOOL, &error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);
    axeventHostSetFailure(AXEVENT_HOST_ADD_KEY_VALUE, FALSE);

    axeventHostSetFailure(AXEVENT_HOST_MARK_AS_DATA, TRUE);
    error = nullptr;
    EXPECT_FALSE(ax_event_key_value_set_mark_as_data(set, "active", nullptr, &error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);
    axeventHostSetFailure(AXEVENT_HOST_ADD_NICE_NAMES, TRUE);
    error = nullptr;
    EXPECT_FALSE(ax_event_key_value_set_add_nice_names(set, "topic2", "tnsaxis", "A", "B", &error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);

    EXPECT_EQ(axeventHostLiveObjects(), 1u);  // the set
    axeventHostSetFailure(AXEVENT_HOST_EVENT_NEW, TRUE);
    // With the failure injected no event is made, so the live count below stays unchanged.
    EXPECT_EQ(ax_event_new2(set, nullptr), nullptr);
    axeventHostSetFailure(AXEVENT_HOST_KEY_VALUE_SET_NEW, TRUE);
    EXPECT_EQ(ax_event_key_value_set_new(), nullptr);
    ax_event_key_value_set_free(set);
    // Freeing the one set brings the count to zero, so none of the failed creations left an object
    // behind.
    EXPECT_EQ(axeventHostLiveObjects(), 0u);

    EXPECT_EQ(records().size(), 1u);  // the one declaration that succeeded
    ax_event_handler_free(handler);
}

}  // namespace
