/* Host stand-in for the camera's video capture service: video channels. */
#ifndef VDO_CHANNEL_H
#define VDO_CHANNEL_H

#include "vdo-types.h"

G_BEGIN_DECLS

/* A list of VdoChannel objects; release with g_list_free_full(list, g_object_unref). */
GList* vdo_channel_get_all(GError** error);
/* The channel's resolutions (filter may be NULL); release with g_free. */
VdoResolutionSet* vdo_channel_get_resolutions(VdoChannel* channel, const VdoMap* filter, GError** error);

G_END_DECLS

#endif
