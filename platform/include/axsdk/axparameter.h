/* Host stand-in for the camera's parameter store. */
#ifndef AXPARAMETER_H
#define AXPARAMETER_H

#include <glib.h>

G_BEGIN_DECLS

#define AX_PARAMETER_ERROR (ax_parameter_error_quark())

typedef enum {
    AX_PARAMETER_INVALID_ARG_ERROR = 1,
    AX_PARAMETER_FCGI_ERROR,
    AX_PARAMETER_DBUS_ERROR,
    AX_PARAMETER_PARAM_GET_ERROR,
} AXParameterErrorCode;

typedef struct _AXParameter AXParameter;

GQuark ax_parameter_error_quark(void);

AXParameter* ax_parameter_new(const gchar* app_name, GError** error);
void ax_parameter_free(AXParameter* parameter);
/* On success *value receives a new text (release with g_free). */
gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value, GError** error);

G_END_DECLS

#endif
