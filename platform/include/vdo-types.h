/* Host stand-in for the camera's video capture service: shared types. */
#ifndef VDO_TYPES_H
#define VDO_TYPES_H

#include <glib.h>
#include <glib-object.h>

G_BEGIN_DECLS

/* Value of a stream's "format" setting; the host offers only NV12 frames. */
typedef enum {
    VDO_FORMAT_YUV = 3,
} VdoFormat;

typedef struct {
    guint width;
    guint height;
} VdoResolution;

/* A counted list of resolutions; released with g_free. */
typedef struct {
    gsize count;
    VdoResolution resolutions[];
} VdoResolutionSet;

typedef struct _VdoMap VdoMap;
typedef struct _VdoStream VdoStream;
typedef struct _VdoBuffer VdoBuffer;
typedef struct _VdoChannel VdoChannel;

G_END_DECLS

#endif
