/* Test control of the host video capture service.
 * Scripting files under $HOST_PLATFORM_DIR (default ./hostplatform):
 *   channels.conf          lines "<channel id>: WxH WxH ..." (built-in set when the file is missing)
 *   scene.txt              a scene script: every stream shows its people, drawn for the scene's
 *                          camera and scaled to the stream's size (see the README)
 *   frames/<W>x<H>.nv12    without a scene: raw NV12 frames of the delivered size, back to back,
 *                          served in a loop (a moving pattern when the file is missing)
 * Frames set with vdoHostSetFrames come first. The scene's clock starts at its first frame and runs
 * with the steady clock; that moment is appended to $HOST_PLATFORM_OUT/scene.log (HOST_PLATFORM_OUT
 * defaults to $HOST_PLATFORM_DIR/out, when that folder exists) as "start <ms since the epoch>".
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
/* Forget failures, channel and frame overrides, delivered-size overrides, the scene's clock and call counts (the counts
 * of live streams, maps and buffers stay true). */
void vdoHostReset(void);

/* Replace the channel set: channel ids in order, each with its width/height pairs. */
void vdoHostClearChannels(void);
void vdoHostAddChannel(unsigned id, const unsigned* widthHeightPairs, size_t pairCount);

/* Frames served to streams whose delivered size is width x height (copied; frameCount frames). */
void vdoHostSetFrames(unsigned width, unsigned height, const uint8_t* nv12, size_t frameCount);
/* Show the scene at this many seconds from now on; < 0 lets the clock run again, from 0 at the next frame. */
void vdoHostSetSceneTime(double seconds);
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

/* Copies the newest frame delivered to any stream at this delivered size (width * height * 3 / 2
 * bytes of NV12); FALSE when none was delivered or size differs. Kept across vdoHostReset. */
gboolean vdoHostLatestFrame(unsigned width, unsigned height, uint8_t* nv12, size_t size);

G_END_DECLS

#endif
