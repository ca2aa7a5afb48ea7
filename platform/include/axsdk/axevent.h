/* Event service: declares platform events and sends their state changes.
 * Host build: a test double, see host/axevent_host.h. */
#ifndef AXSDK_AXEVENT_H
#define AXSDK_AXEVENT_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AX_EVENT_ERROR (ax_event_error_quark())
GQuark ax_event_error_quark(void);

/* What went wrong; callers of this system only read the message. */
typedef enum AXEventErrorCode {
  AX_EVENT_ERROR_FAILED = 1,    /* the service could not do it */
  AX_EVENT_ERROR_ARGUMENT,      /* a missing object, key or value, or an unknown value type */
  AX_EVENT_ERROR_KEY,           /* a key that is not in the set or the declaration */
  AX_EVENT_ERROR_DECLARATION    /* a declaration id that is unknown or undeclared */
} AXEventErrorCode;

typedef enum AXEventValueType {
  AX_VALUE_TYPE_INT = 0,
  AX_VALUE_TYPE_BOOL,
  AX_VALUE_TYPE_STRING
} AXEventValueType;

typedef struct _AXEventHandler AXEventHandler;
typedef struct _AXEventKeyValueSet AXEventKeyValueSet;
typedef struct _AXEvent AXEvent;

/* Called once a declaration is in place, from the default GLib main context. */
typedef void (*AXDeclarationCompleteCallback)(guint declaration, gpointer user_data);

AXEventHandler *ax_event_handler_new(void);
void ax_event_handler_free(AXEventHandler *handler);

AXEventKeyValueSet *ax_event_key_value_set_new(void);
void ax_event_key_value_set_free(AXEventKeyValueSet *key_value_set);

/* value points to a gint (INT) or gboolean (BOOL), or is the text itself
 * (STRING). name_space may be NULL. A key already in the set
 * (same namespace) gets the new value. */
gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet *key_value_set,
                                              const gchar *key, const gchar *name_space,
                                              gconstpointer value, AXEventValueType value_type,
                                              GError **error);
/* Marks a key of the set as the event's data (the part that changes). */
gboolean ax_event_key_value_set_mark_as_data(AXEventKeyValueSet *key_value_set,
                                             const gchar *key, const gchar *name_space,
                                             GError **error);
gboolean ax_event_key_value_set_add_nice_names(AXEventKeyValueSet *key_value_set,
                                               const gchar *key, const gchar *name_space,
                                               const gchar *key_nice_name,
                                               const gchar *value_nice_name, GError **error);

/* Declares an event; a stateful one (stateless FALSE) keeps its last state
 * for new subscribers. The id is written to *declaration. */
gboolean ax_event_handler_declare(AXEventHandler *handler, AXEventKeyValueSet *key_value_set,
                                  gboolean stateless, guint *declaration,
                                  AXDeclarationCompleteCallback callback, gpointer user_data,
                                  GError **error);
gboolean ax_event_handler_undeclare(AXEventHandler *handler, guint declaration, GError **error);

/* Builds an event from a copy of the set; time_stamp is referenced, and NULL
 * means now. */
AXEvent *ax_event_new2(AXEventKeyValueSet *key_value_set, GDateTime *time_stamp);
void ax_event_free(AXEvent *event);

gboolean ax_event_handler_send_event(AXEventHandler *handler, guint declaration, AXEvent *event,
                                     GError **error);

#ifdef __cplusplus
}
#endif

#endif
