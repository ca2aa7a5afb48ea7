/* Test control of the host video capture service.
 * Scripting files under $HOST_PLATFORM_DIR (default ./hostplatform):
 *   channels.conf          lines "<channel id>: WxH WxH ..." (built-in set when the file is missing)
 *   frames/<W>x<H>.nv12    raw NV12 frames of the delivered size, back to back, served in a loop
 *                          (a moving pattern when the file is missing)
 * A stream delivers frames "width" wide and "height" tall as its settings say; with a rotation of
 * 90 or 270 the platform turns the image, so frames come "height" wide and "width" tall. */
#ifndef VDOSTREAM_HOST_H
#define VDOSTREAM_HOST_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

G_BEGIN_DECLS

/* Calls that can be made to fail: "vdo_channel_get_all", "vdo_channel_get_resolutions",
 * "vdo_stream_new", "vdo_stream_attach", "vdo_stream_get_settings", "vdo_stream_start",
 * "vdo_stream_get_buffer", "vdo_stream_buffer_unref". count < 0: every call from now on. */
void vdoHostSetFailure(const char* call, int count);
/* Forget failures, channel and frame overrides, delivered-size overrides and call counts (the counts
 * of live streams, maps and buffers stay true). */
void vdoHostReset(void);

/* Replace the channel set: channel ids in order, each with its width/height pairs. */
void vdoHostClearChannels(void);
void vdoHostAddChannel(unsigned id, const unsigned* widthHeightPairs, size_t pairCount);

/* Frames served to streams whose delivered size is width x height (copied; frameCount frames). */
void vdoHostSetFrames(unsigned width, unsigned height, const uint8_t* nv12, size_t frameCount);
/* Make every new stream deliver (and report) this size whatever was asked; 0 x 0 turns it off. */
void vdoHostSetDeliveredSize(unsigned width, unsigned height);

/* The settings map of the last vdo_stream_new call. */
gboolean vdoHostLastStreamSetting(const char* key, guint32* value);
size_t vdoHostLastStreamSettingCount(void);

/* Calls since the last reset; live objects. */
int vdoHostCallCount(const char* call);
int vdoHostBuffersOutstanding(void);
int vdoHostStreamsAlive(void);
int vdoHostMapsAlive(void);

G_END_DECLS

#endif
