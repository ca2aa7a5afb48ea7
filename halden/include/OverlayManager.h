/*
 * Draws detector findings and caller-added shapes onto the camera's video overlays. OverlayManager
 * keeps the caller's rectangles, circles and polygons in one id-keyed map per kind and fixes the
 * per-frame order: the once-per-frame drawing, then each finding, then the user items.
 * AxisOverlayManager connects that order to the overlay service. Its constructor registers static
 * callbacks, the stream resolutions are set, and initialize creates one overlay and draws it once.
 * Each drawOverlay copies the findings and stream sizes under m_FindingsLock and asks for a
 * redraw; the render callback reads only that copy. releaseService, run at most once, ends the
 * service.
 */
#pragma once

#include <axoverlay.h>

#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CameraManager.h"
#include "Canvas.h"
#include "CommonStructs.h"
#include "Logger.h"
#include "Points.h"
#include "Polygons.h"

namespace Velmor {

// The kind of stream an overlay frame is drawn for.
enum class StreamType : int { Application = 0, Anonymized = 1, Overlay = 2, Other = 3 };

// One caller-added shape with its drawing style; a default item is black, one pixel wide, unfilled
// and with alpha 1.
template <typename ItemT>
struct UserItemInfo {
    UserItemInfo() = default;
    UserItemInfo(const ItemT& userItem, PaletteColors paletteColor, int lineWidth, bool fill, float alpha)
        : userItem(userItem), paletteColor(paletteColor), lineWidth(lineWidth), fill(fill), alpha(alpha) {}

    ItemT userItem;
    PaletteColors paletteColor = PaletteColors::Black;
    int lineWidth = 1;
    bool fill = false;
    float alpha = 1.0f;
};

// Service-independent drawing frame: user items and the per-frame drawing order.
template <typename FindingT>
class OverlayManager {
public:
    using Findings = std::vector<FindingT>;
    using UserRectangles = std::map<int, UserItemInfo<FRectangle>>;
    using UserCircles = std::map<int, UserItemInfo<Circle>>;
    using UserPolygons = std::map<int, UserItemInfo<IPolygon>>;

    OverlayManager() { g_haldenLogger.info("OverlayManager: OverlayManager created"); }
    virtual ~OverlayManager() = default;
    OverlayManager(const OverlayManager&) = delete;
    OverlayManager& operator=(const OverlayManager&) = delete;

    // Ids are handed out per shape kind, one above the largest in use.
    int add(const FRectangle& rectangle, PaletteColors color, int lineWidth, bool fill, float alpha) {
        return addItem(_userRectangles, rectangle, color, lineWidth, fill, alpha);
    }
    int add(const Circle& circle, PaletteColors color, int lineWidth, bool fill, float alpha) {
        return addItem(_userCircles, circle, color, lineWidth, fill, alpha);
    }
    int add(const IPolygon& polygon, PaletteColors color, int lineWidth, bool fill, float alpha) {
        return addItem(_userPolygons, polygon, color, lineWidth, fill, alpha);
    }
    // True only when the id was present; the ids of the remaining items of that kind are
    // unchanged.
    bool removeRectangle(int id) { return _userRectangles.erase(id) > 0; }
    bool removeCircle(int id) { return _userCircles.erase(id) > 0; }
    bool removePolygon(int id) { return _userPolygons.erase(id) > 0; }

    virtual void drawOverlay(const Findings& findings) = 0;
    virtual std::string serialize() const { return ""; }
    virtual bool deserialize(std::istream& /*is*/) { return true; }

protected:
    // The finding loop sits between the two other steps, so user items are always drawn after
    // every finding and the once-per-frame drawing before them.
    virtual void drawOverlayOnCanvas(const Findings& findings, Canvas& canvas, StreamType streamType) {
        drawOncePerFrame(canvas);
        for (const FindingT& finding : findings) draw(finding, canvas, streamType);
        drawUserItems(canvas);
    }
    virtual void draw(const FRectangle& rectangle, Canvas& canvas, PaletteColors color, int lineWidth, bool fill,
                      float alpha) {
        canvas.draw(rectangle, color, lineWidth, fill, alpha);
    }
    virtual void draw(const Cross& cross, Canvas& canvas, PaletteColors color, int lineWidth, float alpha) {
        canvas.draw(cross, color, lineWidth, alpha);
    }
    virtual void draw(const Circle& circle, Canvas& canvas, PaletteColors color, int lineWidth, bool fill,
                      float alpha) {
        canvas.draw(circle, color, lineWidth, fill, alpha);
    }
    virtual void draw(const IPolygon& polygon, Canvas& canvas, PaletteColors color, int lineWidth, bool fill,
                      float alpha) {
        canvas.draw(polygon, color, lineWidth, fill, alpha);
    }
    virtual void draw(const std::string& text, int x, int y, Canvas& canvas, PaletteColors color, float alpha) {
        canvas.draw(text, x, y, color, alpha);
    }
    virtual void drawOncePerFrame(Canvas& /*canvas*/) {}
    // Rectangles, then circles, then polygons, each kind in ascending id order because std::map
    // iterates by key.
    virtual void drawUserItems(Canvas& canvas) {
        for (const auto& entry : _userRectangles) drawItem(entry.second, canvas);
        for (const auto& entry : _userCircles) drawItem(entry.second, canvas);
        for (const auto& entry : _userPolygons) drawItem(entry.second, canvas);
    }
    // streamType lets a derived class draw a finding differently on the application, overlay and
    // anonymized streams.
    virtual void draw(const FindingT& finding, Canvas& canvas, StreamType streamType) = 0;

    UserRectangles _userRectangles;
    UserCircles _userCircles;
    UserPolygons _userPolygons;

private:
    template <typename MapT, typename ItemT>
    static int addItem(MapT& items, const ItemT& item, PaletteColors color, int lineWidth, bool fill, float alpha) {
        // One above the largest key: with ids 0 and 5 in use the next is 6, and a freed id below
        // the largest is never handed out again; removing the largest lets its id come back.
        const int id = items.empty() ? 0 : items.rbegin()->first + 1;
        items.emplace(id, UserItemInfo<ItemT>(item, color, lineWidth, fill, alpha));
        return id;
    }
    template <typename ItemT>
    void drawItem(const UserItemInfo<ItemT>& info, Canvas& canvas) {
        // Overload resolution picks the draw for the item's type; Cross has no user map, so that
        // draw is reached only from derived classes.
        draw(info.userItem, canvas, info.paletteColor, info.lineWidth, info.fill, info.alpha);
    }
};

// Binds the drawing frame to the camera's overlay service. The render callback draws from the copy
// that the last setFindings took (findings and stream sizes, plus what a derived class captures in
// captureDrawState), under the findings lock only: it may run inside axoverlay_redraw on a thread
// that holds other locks, or on a thread of the service's own.
template <typename FindingT>
class AxisOverlayManager : public OverlayManager<FindingT> {
public:
    using Findings = typename OverlayManager<FindingT>::Findings;

    // Neither an unsupported backend nor a failed axoverlay_init stops construction; both are only
    // logged, and later calls go to the service anyway.
    AxisOverlayManager() {
        if (!axoverlay_is_backend_supported(AXOVERLAY_CAIRO_IMAGE_BACKEND)) {
            g_haldenLogger.error("AxisOverlayManager: AXOVERLAY_CAIRO_IMAGE_BACKEND is not supported");
        }
        axoverlay_settings settings;
        axoverlay_init_axoverlay_settings(&settings);
        settings.backend = AXOVERLAY_CAIRO_IMAGE_BACKEND;
        settings.render_callback = renderCallback;
        settings.adjustment_callback = adjustmentCallback;
        settings.select_callback = selectStreamCallback;
        GError* error = nullptr;
        axoverlay_init(&settings, &error);
        if (error != nullptr) {
            g_haldenLogger.error(std::string("AxisOverlayManager: Failed to initialize axoverlay: ") + error->message);
            free_error(error);
        }
    }

    // A derived class that already called releaseService makes this call return at once, since the
    // flag is set.
    ~AxisOverlayManager() override { releaseService(); }

    // The copy is refreshed even when the service is released, so the stored findings always match
    // the last call.
    void drawOverlay(const Findings& findings) override {
        setFindings(findings);
        // A service torn down after a failed first draw gets no further requests.
        if (m_ServiceReleased) return;
        GError* error = nullptr;
        axoverlay_redraw(&error);
        if (error != nullptr) {
            g_haldenLogger.error(std::string("drawOverlay: AxisOverlayManager::drawOverlay Failed to redraw overlay: ") +
                                 error->message);
            free_error(error);
        }
    }

    // Only the overlay and anonymized resolutions, in that order and separated by one space;
    // deserialize reads them back in the same order and the application resolution is not stored.
    std::string serialize() const override {
        return m_OverlayStreamResolution.serialize() + " " + m_AnonymizedStreamResolution.serialize();
    }

    bool deserialize(std::istream& is) override {
        if (!m_OverlayStreamResolution.deserialize(is) || !m_AnonymizedStreamResolution.deserialize(is)) {
            g_haldenLogger.error("deserialize: AxisOverlayManager::deserialize failed to read values from stream");
            return false;
        }
        return true;
    }

    // Call after the stream resolutions are set and before the first drawOverlay; on false the
    // service is already released and every later drawOverlay only stores its findings.
    virtual bool initialize() {
        // The first render must already see the stream sizes.
        setFindings(Findings());
        GError* error = nullptr;
        const int width = axoverlay_get_max_resolution_width(1, &error);
        logMaxResolutionError(error, "width");
        const int height = axoverlay_get_max_resolution_height(1, &error);
        logMaxResolutionError(error, "height");
        g_haldenLogger.info("initialize: AxisOverlayManager::AxisOverlayManager Max resolution (width x height): " +
                            std::to_string(width) + " x " + std::to_string(height));
        createOverlay(width, height);
        axoverlay_redraw(&error);
        if (error != nullptr) {
            g_haldenLogger.error(
                std::string("initialize: AxisOverlayManager::AxisOverlayManager failed to do initial draw of overlays: ") +
                error->message);
            free_error(error);
            releaseService();
            return false;
        }
        return true;
    }

    // Runs from renderCallback with m_FindingsLock held, so an override may read m_Findings freely
    // but must not call setFindings, which takes the same non-recursive mutex and would deadlock.
    virtual void drawXXX(Canvas& canvas, StreamType streamType) {
        this->drawOverlayOnCanvas(m_Findings, canvas, streamType);
    }

    // These setters take no lock and reach renders only through the next setFindings; giving the
    // overlay or anonymized stream a size also marks it active.
    void setApplicationStreamResolution(const Resolution& resolution) { m_ApplicationStreamResolution = resolution; }
    void setOverlayStreamResolution(const Resolution& resolution) {
        m_OverlayStreamResolution = ActivableResolution(resolution.width, resolution.height, true);
    }
    void setAnonymizedStreamResolution(const Resolution& resolution) {
        m_AnonymizedStreamResolution = ActivableResolution(resolution.width, resolution.height, true);
    }
    Resolution getApplicationStreamResolution() const { return m_ApplicationStreamResolution; }

    // Classifies against the live sizes, not the copies the last setFindings made, so it can
    // differ from what a render uses until the next setFindings.
    StreamType getStreamType(const Resolution& resolution) const {
        return streamTypeOf(resolution, m_ApplicationStreamResolution, m_OverlayStreamResolution,
                            m_AnonymizedStreamResolution);
    }

    // Every stream gets the overlay; which streams are actually drawn on is decided in
    // renderCallback by streamTypeOf.
    static gboolean selectStreamCallback(gint /*camera*/, gint /*width*/, gint /*height*/, gint /*rotation*/,
                                         gboolean /*isMirroring*/, axoverlay_stream_type /*type*/) {
        return TRUE;
    }

    static void adjustmentCallback(gint /*id*/, axoverlay_stream_data* stream, axoverlay_position_type* /*postype*/,
                                   gfloat* /*overlayX*/, gfloat* /*overlayY*/, gint* overlayWidth,
                                   gint* overlayHeight, gpointer /*userData*/) {
        // A stream turned by 90 or 270 degrees swaps its sides: a 1920 by 1080 stream rotated 90
        // gets a 1080 by 1920 overlay.
        const bool turned = stream->rotation == 90 || stream->rotation == 270;
        *overlayWidth = turned ? stream->height : stream->width;
        *overlayHeight = turned ? stream->width : stream->height;
    }

    static void renderCallback(cairo_t* renderingContext, gint id, axoverlay_stream_data* stream,
                               axoverlay_position_type /*postype*/, gfloat /*overlayX*/, gfloat /*overlayY*/,
                               gint overlayWidth, gint overlayHeight, gpointer userData) {
        // Every render runs through here: no text is built unless there is something to report.
        static const char* const fn = "renderCallback: AxisOverlayManager::renderCallback ";
        if (renderingContext == nullptr) {
            g_haldenLogger.error(std::string(fn) + "received null rendering_context pointer");
        }
        if (stream == nullptr) g_haldenLogger.error(std::string(fn) + "received null stream pointer");
        if (userData == nullptr) g_haldenLogger.error(std::string(fn) + "received null user_data pointer");
        if (renderingContext == nullptr || stream == nullptr || userData == nullptr) {
            g_haldenLogger.error(std::string(fn) + "received null pointer(s)");
            return;
        }
        // m_OverlayID is static and shared by every instance, so renders for an overlay created by
        // another instance are rejected here.
        if (id != m_OverlayID) {
            g_haldenLogger.error(std::string(fn) + "overlay ID mismatch: " + std::to_string(m_OverlayID) + " != " +
                                 std::to_string(id));
            return;
        }
        // The same swap as in adjustmentCallback, so a rotated stream is compared by its upright
        // size.
        const bool turned = stream->rotation == 90 || stream->rotation == 270;
        const Resolution streamResolution(static_cast<uint32_t>(turned ? stream->height : stream->width),
                                          static_cast<uint32_t>(turned ? stream->width : stream->height));

        // The pointer createOverlay passed from getUserData; an override of getUserData must still
        // return this object, or this cast goes wrong.
        auto* self = static_cast<AxisOverlayManager*>(userData);
        std::lock_guard<std::mutex> lock(self->m_FindingsLock);
        const StreamType type = streamTypeOf(streamResolution, self->m_DrawnApplication, self->m_DrawnOverlay,
                                             self->m_DrawnAnonymized);
        // A stream whose size matches none of the captured sizes gets nothing drawn.
        if (type == StreamType::Other) return;
        // The canvas is built from the application size captured by the last setFindings and the
        // overlay size this render was given.
        CairoCanvas canvas(renderingContext, static_cast<int>(self->m_DrawnApplication.width),
                           static_cast<int>(self->m_DrawnApplication.height), overlayWidth, overlayHeight);
        self->drawXXX(canvas, type);
    }

    inline static int m_OverlayID = 0;

protected:
    // One overlay anchored at the top left, ARGB32 and not scaled to the stream; on failure
    // m_OverlayID keeps its earlier value, 0 before any overlay exists.
    virtual void createOverlay(int width, int height) {
        axoverlay_overlay_data data;
        axoverlay_init_overlay_data(&data);
        data.anchor_point = AXOVERLAY_ANCHOR_TOP_LEFT;
        data.postype = AXOVERLAY_TOP_LEFT;
        data.x = 0;
        data.y = 0;
        data.width = width;
        data.height = height;
        data.colorspace = AXOVERLAY_COLORSPACE_ARGB32;
        data.scale_to_stream = FALSE;
        GError* error = nullptr;
        const gint id = axoverlay_create_overlay(&data, getUserData(), &error);
        if (error != nullptr) {
            g_haldenLogger.error(std::string("createOverlay: AxisOverlayManager::createOverlay failed to create overlay: ") +
                                 error->message);
            free_error(error);
            return;
        }
        m_OverlayID = id;
    }

    // Replaces the copy that renders draw from.
    virtual void setFindings(const Findings& findings) {
        std::lock_guard<std::mutex> lock(m_FindingsLock);
        m_Findings = findings;
        // Copying the sizes together with the findings under one lock means a render never pairs
        // the findings of one call with the sizes of another.
        m_DrawnApplication = m_ApplicationStreamResolution;
        m_DrawnOverlay = m_OverlayStreamResolution;
        m_DrawnAnonymized = m_AnonymizedStreamResolution;
        captureDrawState();
    }

    // Called by setFindings under the findings lock: copy here whatever else a render reads.
    virtual void captureDrawState() {}

    virtual void* getUserData() { return this; }

    // Removes the overlay and stops the service once; a derived class calls it from its own destructor so
    // that no render reaches its members while they are destroyed.
    void releaseService() {
        // A second call, such as from the base destructor after a derived one, does nothing.
        if (m_ServiceReleased) return;
        m_ServiceReleased = true;
        GError* error = nullptr;
        // A failure to destroy the overlay is not reported; the service is cleaned up regardless.
        axoverlay_destroy_overlay(m_OverlayID, &error);
        free_error(error);
        axoverlay_cleanup();
    }

    static StreamType streamTypeOf(const Resolution& resolution, const Resolution& application,
                                   const ActivableResolution& overlay, const ActivableResolution& anonymized) {
        // The application size is tested first: with application and active overlay both 1280 by
        // 720, such a stream counts as Application and never as Overlay.
        if (resolution == application) return StreamType::Application;
        if (overlay.isActive() && overlay == resolution) return StreamType::Overlay;
        if (anonymized.isActive() && anonymized == resolution) return StreamType::Anonymized;
        return StreamType::Other;
    }

    // Read by renders through drawXXX and written by setFindings, both under m_FindingsLock.
    Findings m_Findings;
    Resolution m_ApplicationStreamResolution;
    ActivableResolution m_OverlayStreamResolution;
    ActivableResolution m_AnonymizedStreamResolution;

    std::mutex m_FindingsLock;
    // The copies the render callback classifies streams against, taken from the live sizes by
    // setFindings.
    Resolution m_DrawnApplication;
    ActivableResolution m_DrawnOverlay;
    ActivableResolution m_DrawnAnonymized;
    // Set by releaseService; drawOverlay checks it so no redraw is asked of a released service.
    bool m_ServiceReleased = false;

private:
    // A failed query returns -1; without its reason the size line alone does not tell what went wrong.
    static void logMaxResolutionError(GError*& error, const char* side) {
        if (error == nullptr) return;
        g_haldenLogger.error(std::string("initialize: AxisOverlayManager::initialize failed to get max resolution ") +
                             side + ": " + error->message);
        free_error(error);
        // GLib requires a null GError before the next call that may set it, so the second query
        // gets its own error.
        error = nullptr;
    }
};

}  // namespace Velmor
