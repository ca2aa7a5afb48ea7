/* Test control of the host event service.
 *
 * Every declaration, send and undeclaration is kept in memory and written as
 * one line to $HOST_PLATFORM_OUT/events.log (HOST_PLATFORM_OUT defaults to
 * $HOST_PLATFORM_DIR/out, HOST_PLATFORM_DIR to ./hostplatform); the file is
 * started afresh by the first record of a process (or after a reset). Lines:
 *   DECLARE <id> stateful|stateless <keys>
 *   SEND <id> <keys> time=<ISO 8601 local time>
 *   UNDECLARE <id>
 * where <keys> is the set's entries in the order added, each
 * [namespace:]key=value; strings are quoted with C escapes, booleans are
 * true/false. In a declaration the data key is followed by "(data)" and a key
 * with nice names by (nice "<key nice name>" "<value nice name>"). */
#ifndef AXEVENT_HOST_H
#define AXEVENT_HOST_H

#include <stddef.h>
#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum AxeventHostCall {
  AXEVENT_HOST_HANDLER_NEW = 0,  /* ax_event_handler_new returns NULL */
  AXEVENT_HOST_ADD_KEY_VALUE,
  AXEVENT_HOST_DECLARE,
  AXEVENT_HOST_SEND,
  AXEVENT_HOST_UNDECLARE,
  AXEVENT_HOST_KEY_VALUE_SET_NEW,  /* ax_event_key_value_set_new returns NULL */
  AXEVENT_HOST_MARK_AS_DATA,
  AXEVENT_HOST_ADD_NICE_NAMES,
  AXEVENT_HOST_EVENT_NEW,          /* ax_event_new2 returns NULL */
  AXEVENT_HOST_CALL_COUNT
} AxeventHostCall;

/* Makes every later call of that kind fail until cleared. */
void axeventHostSetFailure(AxeventHostCall call, gboolean fail);

/* Calls of that kind so far, failed ones included (not cleared by a reset). */
size_t axeventHostCallCount(AxeventHostCall call);

/* Key-value sets and events created and not yet freed, over all handlers. */
size_t axeventHostLiveObjects(void);

size_t axeventHostRecordCount(void);
/* A copy of the record's line (as in events.log, without the newline), or
 * NULL past the end; free with g_free. */
gchar *axeventHostRecord(size_t index);

/* Clears failures, records and declarations, drops pending completion calls
 * and restarts declaration ids at 1. Call it while no handler is alive. */
void axeventHostReset(void);

#ifdef __cplusplus
}
#endif

#endif
