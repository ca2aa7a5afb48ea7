/* Host stand-in for the camera's parameter store. */
#ifndef AXPARAMETER_H
#define AXPARAMETER_H

#include <glib.h>

G_BEGIN_DECLS

#define AX_PARAMETER_ERROR (ax_parameter_error_quark())

/* What went wrong; callers of this system only read the message. */
typedef enum {
    AX_PARAMETER_ERROR_FAILED = 1, /* the store could not be reached */
    AX_PARAMETER_ERROR_ARGUMENT,   /* a missing handle, name or out-parameter */
    AX_PARAMETER_ERROR_NOT_FOUND,  /* no parameter of that name */
} AXParameterErrorCode;

typedef struct _AXParameter AXParameter;

GQuark ax_parameter_error_quark(void);

AXParameter* ax_parameter_new(const gchar* app_name, GError** error);
void ax_parameter_free(AXParameter* parameter);
/* On success *value receives a new text (release with g_free). */
gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value, GError** error);

G_END_DECLS

#endif
