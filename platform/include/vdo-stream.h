/* Host stand-in for the camera's video capture service: streams (GObjects, released with
 * g_object_unref). */
#ifndef VDO_STREAM_H
#define VDO_STREAM_H

#include "vdo-types.h"
#include "vdo-map.h"
#include "vdo-buffer.h"
#include "vdo-channel.h"
#include "vdo-error.h"

G_BEGIN_DECLS

VdoStream* vdo_stream_new(VdoMap* settings, gpointer reserved, GError** error);
gboolean vdo_stream_attach(VdoStream* stream, VdoMap* intent, GError** error);
VdoMap* vdo_stream_get_settings(VdoStream* stream, GError** error);
gboolean vdo_stream_start(VdoStream* stream, GError** error);
VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error);
/* Hands a buffer back to its stream and clears *buffer. */
gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error);

G_END_DECLS

#endif
