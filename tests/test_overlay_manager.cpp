// Overlay-service binding: which streams are drawn and as what, the callbacks' checks, failures of the
// service, and renders that run inside a redraw or on a thread of their own.
#include "OverlayManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "RecordingCanvas.h"
#include "TempDir.h"
#include "host/axoverlay_host.h"

using namespace Velmor;

namespace {

// The smallest finding type: an id that the draw override writes down.
struct FakeFinding {
    int id;
};

// Readable names for render records; "?" covers any value outside the four listed.
const char* typeName(StreamType type) {
    switch (type) {
        case StreamType::Application: return "Application";
        case StreamType::Anonymized: return "Anonymized";
        case StreamType::Overlay: return "Overlay";
        case StreamType::Other: return "Other";
    }
    return "?";
}

// Writes down each render: the stream type, the canvas sizes and what the frame drew.
class TestOverlay : public AxisOverlayManager<FakeFinding> {
public:
    using Base = AxisOverlayManager<FakeFinding>;
    using Base::drawOverlayOnCanvas;
    using Base::m_Findings;

    // Records the stream type and both canvas sizes before the base class draws the frame.
    void drawXXX(Canvas& canvas, StreamType type) override {
        renders.push_back(std::string(typeName(type)) + " " + canvas.getInputResolution().toString() + " -> " +
                          canvas.getOutputResolution().toString());
        Base::drawXXX(canvas, type);
    }

    std::vector<std::string> renders;
    std::vector<std::string> drawn;

protected:
    // Records the per-frame call in drawn, not on the canvas, so canvas ops show only user items.
    void drawOncePerFrame(Canvas&) override { drawn.push_back("frame"); }
    using Base::draw;
    // Records each finding with the stream type it was drawn for.
    void draw(const FakeFinding& finding, Canvas&, StreamType type) override {
        drawn.push_back("finding " + std::to_string(finding.id) + " " + typeName(type));
    }
};

class OverlayBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the host platform at this test's directory, overwriting any earlier value; the
        // overlay service is reset here and in TearDown so no state leaks between tests.
        setenv("HOST_PLATFORM_DIR", dir.path().c_str(), 1);
        axoverlayHostReset();
    }
    void TearDown() override {
        axoverlayHostReset();
        unsetenv("HOST_PLATFORM_DIR");
    }
    static void useStreams(std::vector<AxoverlayHostStream> streams) {
        axoverlayHostSetStreams(streams.data(), streams.size());
    }

    TempDir dir;
    CapturingLogger logger{"halden_test.log"};
};

TEST_F(OverlayBinding, StreamsAreChosenBySizeInTheAnalysisOrientation) {
    struct Case {
        const char* name;
        Resolution application;
        const char* settings;  // overlay and anonymised resolutions as the settings text holds them
        AxoverlayHostStream stream;
        const char* expected;  // the render, or "" when the stream is not drawn
    };
    // A stream turned by 90 or 270 counts as its swapped size, so 800x450 at 90 matches a 450x800
    // application stream; when overlay and anonymised sizes are equal, the overlay wins.
    const Case cases[] = {
        {"analysis size", {800, 450}, "0 0 0 0 0 0", {800, 450, 0, FALSE}, "Application 800 450 -> 800 450"},
        {"other size", {800, 450}, "0 0 0 0 0 0", {1920, 1080, 0, FALSE}, ""},
        {"active overlay size", {800, 450}, "1 1920 1080 0 0 0", {1920, 1080, 0, FALSE},
         "Overlay 800 450 -> 1920 1080"},
        {"inactive overlay size", {800, 450}, "0 1920 1080 0 0 0", {1920, 1080, 0, FALSE}, ""},
        {"turned by 90", {450, 800}, "0 0 0 0 0 0", {800, 450, 90, FALSE}, "Application 450 800 -> 450 800"},
        {"turned by 270", {450, 800}, "0 0 0 0 0 0", {800, 450, 270, FALSE}, "Application 450 800 -> 450 800"},
        {"turned by 180", {800, 450}, "0 0 0 0 0 0", {800, 450, 180, FALSE}, "Application 800 450 -> 800 450"},
        {"portrait analysis, upright stream", {450, 800}, "0 0 0 0 0 0", {800, 450, 0, FALSE}, ""},
        {"analysis equals overlay", {1920, 1080}, "1 1920 1080 0 0 0", {1920, 1080, 0, FALSE},
         "Application 1920 1080 -> 1920 1080"},
        {"overlay before anonymised", {800, 450}, "1 1280 720 1 1280 720", {1280, 720, 0, FALSE},
         "Overlay 800 450 -> 1280 720"},
        {"anonymised size", {800, 450}, "0 0 0 1 1280 720", {1280, 720, 0, FALSE},
         "Anonymized 800 450 -> 1280 720"},
    };
    for (const Case& c : cases) {
        axoverlayHostReset();
        useStreams({c.stream});
        TestOverlay overlay;
        overlay.setApplicationStreamResolution(c.application);
        std::istringstream settings(c.settings);
        ASSERT_TRUE(overlay.deserialize(settings));
        ASSERT_TRUE(overlay.initialize()) << c.name;
        overlay.drawOverlay({{7}});
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected, c.expected} : std::vector<std::string>{};
        EXPECT_EQ(overlay.renders, expected) << c.name;
    }
}

TEST_F(OverlayBinding, EachFrameDrawsItsStatusThenEveryFindingThenTheUserItems) {
    useStreams({{800, 450, 0, FALSE}});
    TestOverlay overlay;
    overlay.setApplicationStreamResolution({800, 450});
    ASSERT_TRUE(overlay.initialize());
    overlay.drawOverlay({{3}, {1}});
    // The initial draw has no findings yet, so it adds only "frame"; the second pass draws the
    // frame, then the findings in the order given.
    EXPECT_EQ(overlay.drawn, (std::vector<std::string>{"frame", "frame", "finding 3 Application", "finding 1 Application"}));

    // User items: rectangles, then circles, then polygons, each by ascending id.
    const int c0 = overlay.add(Circle(5, 5, 2), PaletteColors::Blue, 1, false, 1.0f);
    const int r0 = overlay.add(FRectangle(0, 0, 2, 2), PaletteColors::Red, 1, true, 0.5f);
    const int r1 = overlay.add(FRectangle(10, 10, 2, 2), PaletteColors::Green, 2, false, 1.0f);
    overlay.add(IPolygon(1, 1, 2, 1, 2, 2, 1, 2), PaletteColors::White, 1, false, 1.0f);
    EXPECT_EQ(r1, r0 + 1);
    // Removal succeeds once; a second removal or an unknown id returns false.
    EXPECT_TRUE(overlay.removeRectangle(r0));
    EXPECT_FALSE(overlay.removeRectangle(r0));
    EXPECT_FALSE(overlay.removeCircle(c0 + 1));
    RecordingCanvas canvas(800, 450, true);
    overlay.drawn.clear();
    // The removed rectangle is gone, and the remaining rectangle is recorded as a four-corner
    // polygon before the circle and the polygon.
    overlay.drawOverlayOnCanvas(overlay.m_Findings, canvas, StreamType::Application);
    EXPECT_EQ(canvas.ops, (std::vector<std::string>{"polygon (10,10) (12,10) (12,12) (10,12) Green 2 outline 1",
                                                    "circle 5 5 2 Blue 1 outline 1",
                                                    "polygon (1,1) (2,1) (2,2) (1,2) White 1 outline 1"}));
}

TEST_F(OverlayBinding, AdjustmentSizesTheOverlayToTheStreamAsViewed) {
    struct Case {
        axoverlay_stream_data stream;
        gint width, height;
    };
    // Rotations of 90 and 270 swap width and height to the stream as viewed; 180 and 0 keep them,
    // and the position is never changed.
    const Case cases[] = {{{1920, 1080, 270}, 1080, 1920}, {{1920, 1080, 90}, 1080, 1920},
                          {{1920, 1080, 180}, 1920, 1080}, {{800, 450, 0}, 800, 450}};
    for (Case c : cases) {
        axoverlay_position_type postype = AXOVERLAY_TOP_LEFT;
        gfloat x = 12, y = 34;
        gint width = 1, height = 1;
        TestOverlay::adjustmentCallback(1, &c.stream, &postype, &x, &y, &width, &height, nullptr);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(x, 12);
        EXPECT_EQ(y, 34);
    }
    EXPECT_TRUE(TestOverlay::selectStreamCallback(1, 640, 360, 0, TRUE, AXOVERLAY_STREAM_VIDEO));
}

TEST_F(OverlayBinding, RenderRefusesMissingPointersAndForeignOverlays) {
    useStreams({{800, 450, 0, FALSE}});
    TestOverlay overlay;
    overlay.setApplicationStreamResolution({800, 450});
    ASSERT_TRUE(overlay.initialize());
    logger.clear();
    // An 8x8 surface gives a valid context for the cases that pass one.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(surface);
    axoverlay_stream_data stream{800, 450, 0};
    const std::string fn = "renderCallback: AxisOverlayManager::renderCallback ";
    struct Case {
        bool context, stream, user;
        std::vector<std::string> errors;
    };
    // Each missing pointer logs its own line, and a summary line closes every case.
    const Case cases[] = {
        {false, true, true, {fn + "received null rendering_context pointer", fn + "received null pointer(s)"}},
        {true, false, true, {fn + "received null stream pointer", fn + "received null pointer(s)"}},
        {true, true, false, {fn + "received null user_data pointer", fn + "received null pointer(s)"}},
        {false, false, false,
         {fn + "received null rendering_context pointer", fn + "received null stream pointer",
          fn + "received null user_data pointer", fn + "received null pointer(s)"}},
    };
    for (const Case& c : cases) {
        logger.clear();
        TestOverlay::renderCallback(c.context ? cr : nullptr, TestOverlay::m_OverlayID, c.stream ? &stream : nullptr,
                                    AXOVERLAY_TOP_LEFT, 0, 0, 800, 450, c.user ? &overlay : nullptr);
        EXPECT_EQ(logger.errors(), c.errors);
    }
    logger.clear();
    const int id = TestOverlay::m_OverlayID;
    // An id other than the overlay's own is logged and nothing is rendered.
    TestOverlay::renderCallback(cr, id + 5, &stream, AXOVERLAY_TOP_LEFT, 0, 0, 800, 450, &overlay);
    EXPECT_EQ(logger.errors(), std::vector<std::string>{fn + "overlay ID mismatch: " + std::to_string(id) +
                                                        " != " + std::to_string(id + 5)});
    EXPECT_EQ(overlay.renders.size(), 1u);  // only the initial draw
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST_F(OverlayBinding, ServiceFailuresAreLoggedAndTheObjectStaysUsable) {
    // With the back end unsupported, construction logs two errors and drawOverlay a third, yet the
    // findings are still stored.
    axoverlayHostSetBackendSupported(FALSE);
    {
        TestOverlay overlay;
        overlay.drawOverlay({{1}});
        EXPECT_EQ(overlay.m_Findings.size(), 1u);
    }
    const std::vector<std::string> errors = logger.errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "AxisOverlayManager: AXOVERLAY_CAIRO_IMAGE_BACKEND is not supported");
    EXPECT_EQ(errors[1], "AxisOverlayManager: Failed to initialize axoverlay: Back end is not supported");
    EXPECT_EQ(errors[2], "drawOverlay: AxisOverlayManager::drawOverlay Failed to redraw overlay: axoverlay is not "
                         "initialized");

    axoverlayHostReset();
    logger.clear();
    TestOverlay overlay;
    overlay.setApplicationStreamResolution({800, 450});
    // A failed overlay creation is logged exactly once.
    axoverlayHostSetFailure(AXOVERLAY_HOST_CREATE_OVERLAY, TRUE);
    overlay.initialize();
    EXPECT_EQ(logger.count("createOverlay: AxisOverlayManager::createOverlay failed to create overlay: Injected failure"),
              1u);

    // Each failed size query says why before the size line shows its -1.
    axoverlayHostReset();
    logger.clear();
    TestOverlay unsized;
    axoverlayHostSetFailure(AXOVERLAY_HOST_MAX_RESOLUTION, TRUE);
    unsized.initialize();
    const std::vector<std::string> sizeErrors = logger.errors();
    ASSERT_GE(sizeErrors.size(), 2u);
    EXPECT_EQ(sizeErrors[0], "initialize: AxisOverlayManager::initialize failed to get max resolution width: "
                             "Injected failure");
    EXPECT_EQ(sizeErrors[1], "initialize: AxisOverlayManager::initialize failed to get max resolution height: "
                             "Injected failure");
}

TEST_F(OverlayBinding, AFailedFirstDrawTearsTheServiceDownOnce) {
    useStreams({{800, 450, 0, FALSE}});
    auto overlay = std::make_unique<TestOverlay>();
    overlay->setApplicationStreamResolution({800, 450});
    axoverlayHostSetFailure(AXOVERLAY_HOST_REDRAW, TRUE);
    // A failed initial draw makes initialize return false with one error line.
    EXPECT_FALSE(overlay->initialize());
    EXPECT_EQ(logger.errors(), std::vector<std::string>{"initialize: AxisOverlayManager::AxisOverlayManager failed "
                                                        "to do initial draw of overlays: Injected failure"});
    axoverlayHostSetFailure(AXOVERLAY_HOST_REDRAW, FALSE);

    // Someone else starts the service again: this overlay must neither redraw on it nor stop it.
    axoverlay_settings settings;
    axoverlay_init_axoverlay_settings(&settings);
    settings.render_callback = [](cairo_t*, gint, axoverlay_stream_data*, axoverlay_position_type, gfloat, gfloat,
                                  gint, gint, gpointer) {};
    GError* error = nullptr;
    // Another client starts the service with an empty render callback after this overlay failed to
    // start.
    axoverlay_init(&settings, &error);
    ASSERT_EQ(error, nullptr);
    logger.clear();
    // The failed overlay stores its findings but neither redraws nor logs on a service it did not
    // start.
    overlay->drawOverlay({{1}, {2}});
    EXPECT_EQ(overlay->m_Findings.size(), 2u);
    EXPECT_TRUE(logger.errors().empty());
    overlay.reset();
    // The service still answers after the failed overlay is destroyed, so its destructor did not
    // stop it.
    EXPECT_GT(axoverlay_get_max_resolution_width(1, &error), 0);
    EXPECT_EQ(error, nullptr);
}

TEST_F(OverlayBinding, AFailedRedrawIsLoggedAndTheFindingsAreStillStored) {
    TestOverlay overlay;
    overlay.setApplicationStreamResolution({800, 450});
    ASSERT_TRUE(overlay.initialize());
    axoverlayHostSetFailure(AXOVERLAY_HOST_REDRAW, TRUE);
    overlay.drawOverlay({{4}});
    overlay.drawOverlay({{5}, {6}});
    // Each failed redraw is logged, and the findings of the last call are kept.
    EXPECT_EQ(overlay.m_Findings.size(), 2u);
    EXPECT_EQ(logger.count("drawOverlay: AxisOverlayManager::drawOverlay Failed to redraw overlay: Injected failure"),
              2u);
}

// Runs the body on a thread and fails (ending the process) when it does not finish in time: a limit only
// a dead-lock reaches, as a busy machine under the sanitizers can take many seconds for the redraws.
template <typename Body>
void finishesWithin(std::chrono::seconds limit, Body body) {
    // If the body hangs, the future's destructor would wait for the stuck thread, so the process
    // is ended with _Exit instead.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "dead-locked";
        std::_Exit(1);
    }
    done.get();
}

TEST_F(OverlayBinding, RendersNeverWaitForTheLockThatThePassHolds) {
    useStreams({{800, 450, 0, FALSE}});
    TestOverlay overlay;
    overlay.setApplicationStreamResolution({800, 450});
    ASSERT_TRUE(overlay.initialize());
    // Held around the drawOverlay calls the way an analysis pass holds its lock; renders have to
    // finish while the calling thread holds it.
    std::recursive_mutex settingsLock;

    // The host service renders synchronously inside the redraw, on the thread that holds the lock.
    finishesWithin(std::chrono::seconds(90), [&] {
        std::lock_guard<std::recursive_mutex> pass(settingsLock);
        for (int i = 0; i < 20; ++i) overlay.drawOverlay({{i}});
    });
    // 21 renders: one from initialize and one for each of the 20 passes.
    EXPECT_EQ(overlay.renders.size(), 21u);

    // A service thread redraws while passes hold the lock and hand over findings.
    finishesWithin(std::chrono::seconds(90), [&] {
        // Redraws from another thread while the passes below hold the lock; each error is freed
        // and otherwise ignored.
        std::thread service([] {
            for (int i = 0; i < 50; ++i) {
                GError* error = nullptr;
                axoverlay_redraw(&error);
                if (error) g_error_free(error);
            }
        });
        for (int i = 0; i < 50; ++i) {
            std::lock_guard<std::recursive_mutex> pass(settingsLock);
            overlay.drawOverlay({{i}, {i + 1}});
        }
        service.join();
    });
    // Only the last pass's two findings remain stored.
    EXPECT_EQ(overlay.m_Findings.size(), 2u);
}

}  // namespace
