/* Host stand-in for the camera's video capture service: settings maps (GObjects, released with
 * g_object_unref). */
#ifndef VDO_MAP_H
#define VDO_MAP_H

#include "vdo-types.h"

G_BEGIN_DECLS

VdoMap* vdo_map_new(void);
void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value);
guint32 vdo_map_get_uint32(VdoMap* map, const gchar* name, guint32 def);

G_END_DECLS

#endif
