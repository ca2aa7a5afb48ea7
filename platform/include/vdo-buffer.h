/* Host stand-in for the camera's video capture service: frame buffers. */
#ifndef VDO_BUFFER_H
#define VDO_BUFFER_H

#include "vdo-types.h"

G_BEGIN_DECLS

gpointer vdo_buffer_get_data(VdoBuffer* buffer);
/* Number of valid bytes at vdo_buffer_get_data. */
gsize vdo_buffer_get_capacity(VdoBuffer* buffer);

G_END_DECLS

#endif
