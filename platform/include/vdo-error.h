/* Host stand-in for the camera's video capture service: error domain. */
#ifndef VDO_ERROR_H
#define VDO_ERROR_H

#include <glib.h>

G_BEGIN_DECLS

#define VDO_ERROR (vdo_error_quark())

/* What went wrong; callers of this system only read the message. */
typedef enum {
    VDO_ERROR_FAILED = 1,  /* the service could not do it */
    VDO_ERROR_ARGUMENT,    /* a missing or foreign object, or a setting out of range */
    VDO_ERROR_FORMAT,      /* a frame format the service does not offer */
    VDO_ERROR_NO_CHANNEL,  /* no video channel to list */
    VDO_ERROR_NOT_STARTED, /* a stream asked for frames before it was started */
    VDO_ERROR_NO_FRAME,    /* no frame to hand out */
} VdoError;

GQuark vdo_error_quark(void);

G_END_DECLS

#endif
