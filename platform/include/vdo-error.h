/* Host stand-in for the camera's video capture service: error domain. */
#ifndef VDO_ERROR_H
#define VDO_ERROR_H

#include <glib.h>

G_BEGIN_DECLS

#define VDO_ERROR (vdo_error_quark())

typedef enum {
    VDO_ERROR_NOT_FOUND = 1,
    VDO_ERROR_EXISTS,
    VDO_ERROR_INVALID_ARGUMENT,
    VDO_ERROR_PERMISSION_DENIED,
    VDO_ERROR_NOT_SUPPORTED,
    VDO_ERROR_CLOSED,
    VDO_ERROR_BUSY,
    VDO_ERROR_IO,
    VDO_ERROR_NO_DATA,
} VdoError;

GQuark vdo_error_quark(void);

G_END_DECLS

#endif
