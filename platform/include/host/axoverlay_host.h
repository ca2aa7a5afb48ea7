/* Test control of the host overlay service.
 *
 * Streams and limits come from $HOST_PLATFORM_DIR/overlay.conf when present
 * (HOST_PLATFORM_DIR defaults to ./hostplatform), one "key = value" a line:
 *   max_resolution = 1920x1080      largest stream size of camera 1
 *   stream = 1920x1080 [rotation]   one line per stream (replaces the default)
 *   keep = 5                        pictures kept per stream
 *   every = 1                       a picture every this many redraws
 *                                   (a 1080p PNG takes tens of ms to write)
 * Without the file: one 1920x1080 stream, rotation 0, keep 5, every 1.
 * A redraw that writes pictures writes one PNG per selected stream to
 * $HOST_PLATFORM_OUT/overlays/overlay_<stream>_<n>.png (HOST_PLATFORM_OUT
 * defaults to $HOST_PLATFORM_DIR/out); <stream> counts from 0, <n> from 0
 * per stream, and only the newest `keep` pictures are left on disk. A picture shows the stream as
 * viewed: the overlay over the newest frame the host video service delivered at that size (see
 * vdoHostLatestFrame), or the overlay alone on a transparent ground when there is none.
 * The settings are read at the first use after start or axoverlayHostReset();
 * the setters below override them. */
#ifndef AXOVERLAY_HOST_H
#define AXOVERLAY_HOST_H

#include <stddef.h>
#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum AxoverlayHostCall {
  AXOVERLAY_HOST_INIT = 0,
  AXOVERLAY_HOST_MAX_RESOLUTION,
  AXOVERLAY_HOST_CREATE_OVERLAY,
  AXOVERLAY_HOST_REDRAW,
  AXOVERLAY_HOST_DESTROY_OVERLAY,
  AXOVERLAY_HOST_CALL_COUNT
} AxoverlayHostCall;

typedef struct AxoverlayHostStream {
  gint width;
  gint height;
  gint rotation;
  gboolean mirrored;
} AxoverlayHostStream;

/* Makes every later call of that kind fail with a GError until cleared. */
void axoverlayHostSetFailure(AxoverlayHostCall call, gboolean fail);
void axoverlayHostSetBackendSupported(gboolean supported);
void axoverlayHostSetMaxResolution(gint width, gint height);
void axoverlayHostSetStreams(const AxoverlayHostStream *streams, size_t count);
void axoverlayHostSetKeepPictures(guint keep);

/* Number of render callback calls since the last reset. */
guint axoverlayHostRenderCount(void);
/* Path of the newest picture of a stream, or NULL; free with g_free. */
gchar *axoverlayHostLastPicture(guint stream);

/* Reads overlay.conf again from the current $HOST_PLATFORM_DIR; the service stays up. */
void axoverlayHostReloadConfig(void);

/* Tears the service down (no callbacks), clears failures and counters, and
 * reads the settings again at the next use. */
void axoverlayHostReset(void);

#ifdef __cplusplus
}
#endif

#endif
