/* Test control of the host parameter store. Parameters come from $HOST_PLATFORM_DIR/parameters.conf
 * (default ./hostplatform), lines "Name=value", read again on every ax_parameter_get; a name that is
 * not there is a missing parameter. Values set here take precedence over the file. */
#ifndef AXPARAMETER_HOST_H
#define AXPARAMETER_HOST_H

#include <glib.h>

G_BEGIN_DECLS

/* Calls that can be made to fail: "ax_parameter_new", "ax_parameter_get". count < 0: every call. */
void axParameterHostSetFailure(const char* call, int count);
/* Set (value non-NULL) or hide (value NULL) a parameter, overriding the file. */
void axParameterHostSetParameter(const char* name, const char* value);
/* Forget all overrides, failures and counters. */
void axParameterHostReset(void);
/* Handles opened and not yet freed. */
int axParameterHostOpenHandles(void);
/* Number of ax_parameter_get calls since the last reset. */
int axParameterHostGetCount(void);

G_END_DECLS

#endif
