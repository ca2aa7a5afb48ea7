/* Overlay service: draws application graphics onto the camera's video streams.
 * Host build: a test double, see host/axoverlay_host.h. */
#ifndef AXOVERLAY_H
#define AXOVERLAY_H

#include <cairo.h>
#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AXOVERLAY_ERROR (axoverlay_error_quark())
GQuark axoverlay_error_quark(void);

/* What went wrong; callers of this system only read the message. */
typedef enum axoverlay_error_kind {
  AXOVERLAY_ERROR_FAILED = 1, /* the service could not do it */
  AXOVERLAY_ERROR_ARGUMENT,   /* a missing record or callback, a bad size or an unknown camera */
  AXOVERLAY_ERROR_STATE,      /* the service is not initialised, or initialised twice */
  AXOVERLAY_ERROR_BACKEND,    /* a drawing back end the service does not offer */
  AXOVERLAY_ERROR_OVERLAY     /* an overlay id that does not exist */
} axoverlay_error_kind;

typedef enum axoverlay_backend_type {
  AXOVERLAY_CAIRO_IMAGE_BACKEND = 0
} axoverlay_backend_type;

/* Which point of the overlay its position refers to. */
typedef enum axoverlay_anchor_point {
  AXOVERLAY_ANCHOR_TOP_LEFT = 0
} axoverlay_anchor_point;

/* Where the overlay sits on a stream. */
typedef enum axoverlay_position_type {
  AXOVERLAY_TOP_LEFT = 0
} axoverlay_position_type;

typedef enum axoverlay_colorspace {
  AXOVERLAY_COLORSPACE_ARGB32 = 0
} axoverlay_colorspace;

/* Kind of a video stream; the host has one kind, and the application tells
 * streams apart by their size. */
typedef enum axoverlay_stream_type {
  AXOVERLAY_STREAM_VIDEO = 0
} axoverlay_stream_type;

/* One video stream that an overlay is drawn on. width and height are the
 * stream's own size; rotation is 0, 90, 180 or 270 degrees. */
struct axoverlay_stream_data {
  gint width;
  gint height;
  gint rotation;
};

typedef void (*axoverlay_render_callback)(cairo_t *rendering_context, gint id,
                                          struct axoverlay_stream_data *stream,
                                          enum axoverlay_position_type postype,
                                          gfloat overlay_x, gfloat overlay_y,
                                          gint overlay_width, gint overlay_height,
                                          gpointer user_data);

/* May change the overlay's placement and size for the given stream. */
typedef void (*axoverlay_adjustment_callback)(gint id, struct axoverlay_stream_data *stream,
                                              enum axoverlay_position_type *postype,
                                              gfloat *overlay_x, gfloat *overlay_y,
                                              gint *overlay_width, gint *overlay_height,
                                              gpointer user_data);

/* Returns whether overlays are shown on the given stream. */
typedef gboolean (*axoverlay_stream_select_callback)(gint camera, gint width, gint height,
                                                     gint rotation, gboolean is_mirroring,
                                                     enum axoverlay_stream_type type);

struct axoverlay_settings {
  axoverlay_backend_type backend;
  axoverlay_render_callback render_callback;
  axoverlay_adjustment_callback adjustment_callback;
  axoverlay_stream_select_callback select_callback;
};

struct axoverlay_overlay_data {
  axoverlay_anchor_point anchor_point;
  axoverlay_position_type postype;
  gfloat x;
  gfloat y;
  gint width;
  gint height;
  gint z_priority;
  axoverlay_colorspace colorspace;
  gboolean scale_to_stream;
};

gboolean axoverlay_is_backend_supported(axoverlay_backend_type backend);

/* Fills the settings with defaults (cairo image back end, no callbacks). */
void axoverlay_init_axoverlay_settings(struct axoverlay_settings *settings);
void axoverlay_init(struct axoverlay_settings *settings, GError **error);
void axoverlay_cleanup(void);

gint axoverlay_get_max_resolution_width(gint camera, GError **error);
gint axoverlay_get_max_resolution_height(gint camera, GError **error);

/* Fills the overlay data with defaults. */
void axoverlay_init_overlay_data(struct axoverlay_overlay_data *data);
/* Returns the new overlay's id (positive), or -1 with error set. */
gint axoverlay_create_overlay(struct axoverlay_overlay_data *data, gpointer user_data,
                              GError **error);
void axoverlay_destroy_overlay(gint overlay_id, GError **error);

/* Renders every overlay on every selected stream. */
void axoverlay_redraw(GError **error);

#ifdef __cplusplus
}
#endif

#endif
