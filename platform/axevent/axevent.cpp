// Host stand-in for the camera's event service: declarations and sent events
// are recorded (in memory and in events.log) instead of being published.
#include "axsdk/axevent.h"
#include "host/axevent_host.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// One key of a set, declaration or event. The key plus namespace identifies it, with a null
// namespace stored as empty. The type selects which of the three value fields is meaningful, and
// the flags record mark_as_data and nice-name calls.
struct Entry {
  std::string key;
  std::string nameSpace;
  AXEventValueType type = AX_VALUE_TYPE_BOOL;
  gint intValue = 0;
  gboolean boolValue = FALSE;
  std::string stringValue;
  bool isData = false;
  bool hasNiceNames = false;
  std::string keyNiceName;
  std::string valueNiceName;
};

using Entries = std::vector<Entry>;

// Linear lookup by key and namespace. A null namespace matches entries stored with an empty one,
// so null and "" name the same namespace.
Entry *findEntry(Entries &entries, const gchar *key, const gchar *nameSpace) {
  const std::string ns = nameSpace ? nameSpace : "";
  for (Entry &e : entries) {
    if (e.key == key && e.nameSpace == ns) return &e;
  }
  return nullptr;
}

}  // namespace

// A set owns its entries; an event owns a copy of a set's entries and one reference to its
// timestamp.
struct _AXEventKeyValueSet {
  Entries entries;
};

struct _AXEvent {
  Entries entries;
  GDateTime *time;
};

struct _AXEventHandler {
  // Ids of the declarations made through this handler that are still live.
  std::vector<guint> declarations;
};

// A completion scheduled by declare. The GLib idle source owns it and deletes it through its
// destroy notify, while State::pending tells whether it may still fire.
struct PendingCompletion {
  AXEventHandler *handler;
  guint declaration;
  AXDeclarationCompleteCallback callback;
  gpointer userData;
  guint source;
};

namespace {

struct State {
  std::mutex lock;
  // Indexed by AxeventHostCall; a true entry makes the matching call fail with an injected error.
  bool fail[AXEVENT_HOST_CALL_COUNT] = {};
  // Ids start at 1 and are not reused until a reset.
  guint nextDeclaration = 1;
  std::map<guint, Entries> declared;  // every live declaration's keys
  std::set<PendingCompletion *> pending;  // completions not yet called
  // Every DECLARE, UNDECLARE and SEND line in order, the same lines that go to the log.
  std::vector<std::string> records;
  size_t liveObjects = 0;  // sets and events not yet freed
  size_t calls[AXEVENT_HOST_CALL_COUNT] = {};
  std::string logPath;  // the log this process has started afresh
  bool writeFailureReported = false;
};

State &state() {
  // Never destroyed: the service outlives every client, whose globals may call it during exit.
  static State *s = new State;
  return *s;
}

// Counts the call, then applies an injected failure.
bool failing(State &s, AxeventHostCall call, GError **error) {
  // The call is counted even when it then fails, whether by an injected failure or a later
  // argument check.
  ++s.calls[call];
  if (!s.fail[call]) return false;
  g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_FAILED, "Injected failure");
  return true;
}

// Sets an argument error only when the condition holds and returns the condition, so checks can
// chain with ||; the first failing check sets the error and short-circuiting skips the rest.
bool invalid(bool condition, GError **error, const char *message) {
  if (condition) g_set_error_literal(error, AX_EVENT_ERROR, AX_EVENT_ERROR_ARGUMENT, message);
  return condition;
}

// HOST_PLATFORM_OUT wins; otherwise the path is HOST_PLATFORM_DIR/out, defaulting to
// ./hostplatform/out, and empty variables count as unset.
std::string outDir() {
  const char *out = std::getenv("HOST_PLATFORM_OUT");
  if (out && *out) return out;
  const char *dir = std::getenv("HOST_PLATFORM_DIR");
  return std::string(dir && *dir ? dir : "./hostplatform") + "/out";
}

// Escaped so that no value can break a record onto a second line.
std::string escaped(const std::string &text) {
  gchar *e = g_strescape(text.c_str(), nullptr);
  std::string result(e);
  g_free(e);
  return result;
}

std::string quoted(const std::string &text) { return "\"" + escaped(text) + "\""; }

// Builds the text after a record's verb, one space-prefixed ns:key=value per entry. For example,
// an int entry count=3 in namespace tns gives " tns:count=3", and a marked string entry adds
// "(data)" after its quoted value.
std::string describe(const Entries &entries) {
  std::string text;
  for (const Entry &e : entries) {
    text += " ";
    if (!e.nameSpace.empty()) text += escaped(e.nameSpace) + ":";
    text += escaped(e.key) + "=";
    switch (e.type) {
      case AX_VALUE_TYPE_INT:
        text += std::to_string(e.intValue);
        break;
      case AX_VALUE_TYPE_BOOL:
        text += e.boolValue ? "true" : "false";
        break;
      case AX_VALUE_TYPE_STRING:
        text += quoted(e.stringValue);
        break;
    }
    if (e.isData) text += "(data)";
    if (e.hasNiceNames) {
      text += "(nice " + quoted(e.keyNiceName) + " " + quoted(e.valueNiceName) + ")";
    }
  }
  return text;
}

// Called with the state lock held.
void record(State &s, const std::string &line) {
  s.records.push_back(line);
  const std::string dir = outDir();
  const std::string path = dir + "/events.log";
  // The first record for a path truncates the file. So does the first record after the output
  // directory changes or a reset clears logPath, which gives each run a fresh log; later records
  // append.
  const bool fresh = path != s.logPath;
  FILE *file = nullptr;
  // The file is opened and closed for each record, so every line is on disk by the time the call
  // returns.
  if (g_mkdir_with_parents(dir.c_str(), 0755) == 0) file = std::fopen(path.c_str(), fresh ? "w" : "a");
  // The failure is reported only once. The line still stays in records, and logPath is left
  // unchanged, so the first successful write afterwards still truncates.
  if (!file) {
    if (!s.writeFailureReported) std::fprintf(stderr, "axevent host: could not write %s\n", path.c_str());
    s.writeFailureReported = true;
    return;
  }
  s.logPath = path;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

gboolean completeDeclaration(gpointer data) {
  auto *pending = static_cast<PendingCompletion *>(data);
  {
    // Its handler may have been freed meanwhile on another thread.
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A zero from erase means handler_free or reset has already dropped this completion, so its
    // callback must not run.
    if (s.pending.erase(pending) == 0) return G_SOURCE_REMOVE;
  }
  // The user callback runs after the lock is released, so it may call back into this service
  // without dead-locking on the non-recursive mutex.
  pending->callback(pending->declaration, pending->userData);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" {

GQuark ax_event_error_quark(void) { return g_quark_from_static_string("ax-event-error-quark"); }

AXEventHandler *ax_event_handler_new(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.calls[AXEVENT_HOST_HANDLER_NEW];
  // There is no GError parameter here, so an injected failure only shows as the null return.
  if (s.fail[AXEVENT_HOST_HANDLER_NEW]) return nullptr;
  return new _AXEventHandler;
}

void ax_event_handler_free(AXEventHandler *handler) {
  if (!handler) return;
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Declarations die with their handler; pending completions are dropped.
  for (guint id : handler->declarations) s.declared.erase(id);
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if ((*it)->handler == handler) {
      // g_source_remove triggers the destroy notify, which deletes the PendingCompletion, so the
      // set only erases the stale pointer and never reads it again.
      g_source_remove((*it)->source);
      it = s.pending.erase(it);
    } else {
      ++it;
    }
  }
  delete handler;
}

AXEventKeyValueSet *ax_event_key_value_set_new(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.calls[AXEVENT_HOST_KEY_VALUE_SET_NEW];
  if (s.fail[AXEVENT_HOST_KEY_VALUE_SET_NEW]) return nullptr;
  // liveObjects counts sets and events together: each successful new adds one and each free
  // removes one, so a leak check expects zero.
  ++s.liveObjects;
  return new _AXEventKeyValueSet;
}

void ax_event_key_value_set_free(AXEventKeyValueSet *key_value_set) {
  if (!key_value_set) return;
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    --s.liveObjects;
  }
  delete key_value_set;
}

gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet *key_value_set,
                                              const gchar *key, const gchar *name_space,
                                              gconstpointer value, AXEventValueType value_type,
                                              GError **error) {
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (failing(s, AXEVENT_HOST_ADD_KEY_VALUE, error)) return FALSE;
  }
  // Keys must be non-empty, and a value type outside INT through STRING is rejected before the
  // switch reads the value.
  if (invalid(!key_value_set || !key || !*key || !value, error, "Missing set, key or value") ||
      invalid(static_cast<int>(value_type) < AX_VALUE_TYPE_INT || value_type > AX_VALUE_TYPE_STRING, error,
              "Unknown value type")) {
    return FALSE;
  }
  // Re-adding an existing key and namespace overwrites its type and value in place, keeping its
  // position, data flag and nice names.
  Entry *entry = findEntry(key_value_set->entries, key, name_space);
  if (!entry) {
    key_value_set->entries.emplace_back();
    entry = &key_value_set->entries.back();
    entry->key = key;
    entry->nameSpace = name_space ? name_space : "";
  }
  entry->type = value_type;
  switch (value_type) {
    case AX_VALUE_TYPE_INT:
      entry->intValue = *static_cast<const gint *>(value);
      break;
    case AX_VALUE_TYPE_BOOL:
      entry->boolValue = *static_cast<const gboolean *>(value) ? TRUE : FALSE;
      break;
    case AX_VALUE_TYPE_STRING:
      // The string is copied into the entry, so the caller's buffer may be freed afterwards.
      entry->stringValue = static_cast<const gchar *>(value);
      break;
  }
  return TRUE;
}

gboolean ax_event_key_value_set_mark_as_data(AXEventKeyValueSet *key_value_set,
                                             const gchar *key, const gchar *name_space,
                                             GError **error) {
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (failing(s, AXEVENT_HOST_MARK_AS_DATA, error)) return FALSE;
  }
  if (invalid(!key_value_set || !key, error, "Missing set or key")) return FALSE;
  // The key must have been added earlier under the same namespace; otherwise the call fails with
  // AX_EVENT_ERROR_KEY.
  Entry *entry = findEntry(key_value_set->entries, key, name_space);
  if (!entry) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_KEY, "No key %s in the set", key);
    return FALSE;
  }
  entry->isData = true;
  return TRUE;
}

gboolean ax_event_key_value_set_add_nice_names(AXEventKeyValueSet *key_value_set,
                                               const gchar *key, const gchar *name_space,
                                               const gchar *key_nice_name,
                                               const gchar *value_nice_name, GError **error) {
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (failing(s, AXEVENT_HOST_ADD_NICE_NAMES, error)) return FALSE;
  }
  if (invalid(!key_value_set || !key, error, "Missing set or key")) return FALSE;
  Entry *entry = findEntry(key_value_set->entries, key, name_space);
  if (!entry) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_KEY, "No key %s in the set", key);
    return FALSE;
  }
  entry->hasNiceNames = true;
  // Null nice names become empty strings, but hasNiceNames is still set, so the record shows empty
  // quotes.
  entry->keyNiceName = key_nice_name ? key_nice_name : "";
  entry->valueNiceName = value_nice_name ? value_nice_name : "";
  return TRUE;
}

gboolean ax_event_handler_declare(AXEventHandler *handler, AXEventKeyValueSet *key_value_set,
                                  gboolean stateless, guint *declaration,
                                  AXDeclarationCompleteCallback callback, gpointer user_data,
                                  GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the first failing check sets the error. The checks run in this order: injected failure,
  // missing arguments, then an empty set.
  if (failing(s, AXEVENT_HOST_DECLARE, error) ||
      invalid(!handler || !key_value_set || !declaration, error, "Missing handler, set or id") ||
      invalid(key_value_set->entries.empty(), error, "Empty key-value set")) {
    return FALSE;
  }
  // The id is taken only after every check passes, so a failed declare consumes no id.
  const guint id = s.nextDeclaration++;
  *declaration = id;
  handler->declarations.push_back(id);
  // The declaration keeps its own copy of the entries, so later changes to the set, or freeing it,
  // do not change which keys may be sent.
  s.declared[id] = key_value_set->entries;
  record(s, "DECLARE " + std::to_string(id) + (stateless ? " stateless" : " stateful") +
                describe(key_value_set->entries));
  if (callback) {
    // The callback is deferred to an idle source on the default main context, so it never runs
    // inside declare. Because completeDeclaration takes the lock first, it cannot look at pending
    // before this insert.
    auto *pending = new PendingCompletion{handler, id, callback, user_data, 0};
    pending->source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, completeDeclaration, pending,
                                      [](gpointer p) { delete static_cast<PendingCompletion *>(p); });
    s.pending.insert(pending);
  }
  return TRUE;
}

gboolean ax_event_handler_undeclare(AXEventHandler *handler, guint declaration, GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (failing(s, AXEVENT_HOST_UNDECLARE, error) || invalid(!handler, error, "Missing handler")) {
    return FALSE;
  }
  auto &ids = handler->declarations;
  auto it = ids.begin();
  while (it != ids.end() && *it != declaration) ++it;
  if (it == ids.end()) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION,
                "No declaration %u on this handler", declaration);
    return FALSE;
  }
  ids.erase(it);
  s.declared.erase(declaration);
  record(s, "UNDECLARE " + std::to_string(declaration));
  return TRUE;
}

AXEvent *ax_event_new2(AXEventKeyValueSet *key_value_set, GDateTime *time_stamp) {
  // A null set returns null without counting the call.
  if (!key_value_set) return nullptr;
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls[AXEVENT_HOST_EVENT_NEW];
    if (s.fail[AXEVENT_HOST_EVENT_NEW]) return nullptr;
    ++s.liveObjects;
  }
  // The event copies the set's entries, so the set may be freed right away. A given timestamp
  // gains a reference; otherwise the current local time is used.
  return new _AXEvent{key_value_set->entries,
                      time_stamp ? g_date_time_ref(time_stamp) : g_date_time_new_now_local()};
}

void ax_event_free(AXEvent *event) {
  if (!event) return;
  State &s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    --s.liveObjects;
  }
  // Drops the timestamp reference taken in ax_event_new2.
  g_date_time_unref(event->time);
  delete event;
}

gboolean ax_event_handler_send_event(AXEventHandler *handler, guint declaration, AXEvent *event,
                                     GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (failing(s, AXEVENT_HOST_SEND, error) ||
      invalid(!handler || !event, error, "Missing handler or event")) {
    return FALSE;
  }
  auto declared = s.declared.find(declaration);
  bool ours = false;
  // The id must belong to this handler and still be declared, so ids from another handler, or ids
  // already undeclared, are rejected.
  for (guint id : handler->declarations) ours = ours || id == declaration;
  if (!ours || declared == s.declared.end()) {
    g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_DECLARATION,
                "No declaration %u on this handler", declaration);
    return FALSE;
  }
  // A subscriber only understands keys that the declaration announced.
  for (const Entry &e : event->entries) {
    // Each event key must match a declared key and namespace. Values and types are not compared,
    // and declared keys missing from the event are allowed.
    if (!findEntry(declared->second, e.key.c_str(), e.nameSpace.c_str())) {
      g_set_error(error, AX_EVENT_ERROR, AX_EVENT_ERROR_KEY,
                  "Key %s was not declared", e.key.c_str());
      return FALSE;
    }
  }
  gchar *time = g_date_time_format_iso8601(event->time);
  // If formatting fails, the record ends with an empty time=.
  record(s, "SEND " + std::to_string(declaration) + describe(event->entries) + " time=" +
                (time ? time : ""));
  g_free(time);
  return TRUE;
}

void axeventHostSetFailure(AxeventHostCall call, gboolean fail) {
  // Out-of-range values are ignored so that fail and calls are never indexed out of bounds.
  if (static_cast<int>(call) < 0 || call >= AXEVENT_HOST_CALL_COUNT) return;
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail[call] = fail;
}

size_t axeventHostCallCount(AxeventHostCall call) {
  if (static_cast<int>(call) < 0 || call >= AXEVENT_HOST_CALL_COUNT) return 0;
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.calls[call];
}

size_t axeventHostLiveObjects(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.liveObjects;
}

size_t axeventHostRecordCount(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.records.size();
}

gchar *axeventHostRecord(size_t index) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returns a new copy that the caller frees with g_free, or null when the index is past the end.
  return index < s.records.size() ? g_strdup(s.records[index].c_str()) : nullptr;
}

// Call counts and liveObjects survive a reset. Clearing logPath makes the next record truncate the
// log.
void axeventHostReset(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  for (bool &f : s.fail) f = false;
  s.nextDeclaration = 1;
  s.declared.clear();
  // Removing each source deletes its PendingCompletion through the destroy notify, so none of the
  // dropped callbacks will run.
  for (PendingCompletion *pending : s.pending) g_source_remove(pending->source);
  s.pending.clear();
  s.records.clear();
  s.logPath.clear();
  s.writeFailureReported = false;
}

}  // extern "C"
