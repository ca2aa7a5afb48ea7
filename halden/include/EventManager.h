// Stateful platform events: the declared events with their started states, and their binding to the
// camera's event service. Only changes of state are sent.
#pragma once

#include <glib.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "Logger.h"
#include "axsdk/axevent.h"

namespace Velmor {

// Keeps each event name's declaration id and whether it is started; a subclass declares and sends
// through createEvent and sendEvent, and this base decides when a send is needed.
template <typename FindingT>
class EventManagerBase {
public:
    using EventIDMap = std::map<std::string, int>;
    using EventStartedMap = std::map<std::string, bool>;

    explicit EventManagerBase(const std::string& applicationName) : m_applicationName(applicationName) {}
    virtual ~EventManagerBase() = default;
    EventManagerBase(const EventManagerBase&) = delete;
    EventManagerBase& operator=(const EventManagerBase&) = delete;

    // The base ignores the findings.
    virtual void updateEvents(const std::vector<FindingT>& findings) { (void)findings; }

    // An event is declared once; a failed declaration keeps the id 0 and is not retried.
    int addEvent(const std::string& name) {
        // Looking the name up first means a second addEvent for the same name returns the stored
        // id and declares nothing; a failed declaration is stored as 0 and returned as 0 from then
        // on.
        const auto known = m_eventIDs.find(name);
        if (known != m_eventIDs.end()) return known->second;
        const unsigned id = createEvent(name);
        registerEvent(name, id);
        return static_cast<int>(id);
    }

    // Overwrites any earlier id and resets the started state, so after re-registering a started
    // name the next sendEventStarted sends again.
    void registerEvent(const std::string& name, unsigned id) {
        m_eventIDs[name] = static_cast<int>(id);
        m_eventStarted[name] = false;
        m_eventStartedManually[name] = false;
    }

    // 0 stands both for a name never added and for a failed declaration; sendEvent treats both as
    // having no declaration.
    int getEventID(const std::string& name) const {
        const auto found = m_eventIDs.find(name);
        return found == m_eventIDs.end() ? 0 : found->second;
    }

    // A name never registered reads as stopped.
    bool isEventStarted(const std::string& name) const {
        const auto found = m_eventStarted.find(name);
        return found != m_eventStarted.end() && found->second;
    }

    // The state follows the request even when the send fails, so a failed send is not repeated.
    void sendEventStarted(const std::string& name) {
        // A second start in a row sends nothing; for a name never added the send is still tried,
        // and the name is then recorded as started.
        if (isEventStarted(name)) return;
        sendEvent(name, true);
        m_eventStarted[name] = true;
    }

    // A name never started is not reported stopped.
    void sendEventStopped(const std::string& name) {
        if (!isEventStarted(name)) return;
        sendEvent(name, false);
        m_eventStarted[name] = false;
    }

protected:
    // Returns the declaration id, or 0 on failure; addEvent stores whatever comes back.
    virtual unsigned createEvent(const std::string& name) = 0;
    virtual void sendEvent(const std::string& name, bool started) = 0;

    std::string m_applicationName;
    EventIDMap m_eventIDs;
    EventStartedMap m_eventStarted;
    EventStartedMap m_eventStartedManually;
};

template <typename FindingT>
class AxisEventManager : public EventManagerBase<FindingT> {
public:
    // The application key is worked out once here and used as topic1 of every declaration; the
    // handler may come back null, which the destructor and createEvent check.
    explicit AxisEventManager(const std::string& applicationName)
        : EventManagerBase<FindingT>(applicationName),
          m_applicationKey(friendlyToKey(applicationName)),
          m_pHandler(ax_event_handler_new()) {}

    // Each real declaration is undeclared before the handler is freed.
    ~AxisEventManager() override {
        if (m_pHandler == nullptr) return;
        for (const auto& event : this->m_eventIDs) {
            // Id 0 is a declaration that never happened.
            if (event.second != 0) ax_event_handler_undeclare(m_pHandler, static_cast<guint>(event.second), nullptr);
        }
        ax_event_handler_free(m_pHandler);
    }

    // The name's ASCII letters and digits, in order.
    static std::string friendlyToKey(const std::string& friendlyName) {
        std::string key;
        for (const char c : friendlyName) {
            const unsigned char u = static_cast<unsigned char>(c);
            // The u < 128 test keeps locale-dependent letters out; e.g. "Zone A-1" becomes
            // "ZoneA1".
            if (u < 128 && std::isalnum(u)) key += c;
        }
        return key;
    }

protected:
    // Builds the three-level topic (platform, application key, event key), adds the boolean active
    // as the event's data, then declares the set.
    unsigned createEvent(const std::string& name) override {
        AXEventKeyValueSet* set = ax_event_key_value_set_new();
        const std::string topic2 = friendlyToKey(name);
        // The value active carries at declaration: stopped.
        const gboolean inactive = FALSE;
        // The data key and its nice names belong to the event's description: without them it is not usable.
        const bool built = set != nullptr &&
                           ax_event_key_value_set_add_key_value(set, "topic0", "tnsaxis", "CameraApplicationPlatform",
                                                                AX_VALUE_TYPE_STRING, nullptr) &&
                           ax_event_key_value_set_add_key_value(set, "topic1", "tnsaxis", m_applicationKey.c_str(),
                                                                AX_VALUE_TYPE_STRING, nullptr) &&
                           ax_event_key_value_set_add_key_value(set, "topic2", "tnsaxis", topic2.c_str(),
                                                                AX_VALUE_TYPE_STRING, nullptr) &&
                           ax_event_key_value_set_add_key_value(set, "active", nullptr, &inactive, AX_VALUE_TYPE_BOOL,
                                                                nullptr) &&
                           ax_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr) &&
                           ax_event_key_value_set_add_nice_names(set, "topic2", "tnsaxis",
                                                                 this->m_applicationName.c_str(), name.c_str(),
                                                                 nullptr);
        if (!built) {
            g_haldenLogger.error("createEvent: Error creating key value set for event " + name);
            if (set != nullptr) ax_event_key_value_set_free(set);
            return 0;
        }

        guint id = 0;
        const bool declared = m_pHandler != nullptr &&
                              ax_event_handler_declare(m_pHandler, set, FALSE, &id, nullptr, nullptr, nullptr);
        // The set is freed whether or not the declaration succeeded.
        ax_event_key_value_set_free(set);
        if (!declared) {
            g_haldenLogger.error("createEvent: Failed to declare event " + name);
            return 0;
        }
        g_haldenLogger.info("createEvent: Successfully declared event " + name + ". Declaration ID=" +
                            std::to_string(id));
        return id;
    }

    void sendEvent(const std::string& name, bool started) override {
        const int id = this->getEventID(name);
        // Also reached for a name whose declaration failed; the caller's started state still
        // changes.
        if (id == 0) {
            g_haldenLogger.error("sendEvent: No declaration for event " + name);
            return;
        }
        AXEventKeyValueSet* set = ax_event_key_value_set_new();
        const gboolean active = started ? TRUE : FALSE;
        // Only active is set here; the topics belong to the declaration that the id names.
        if (set == nullptr ||
            !ax_event_key_value_set_add_key_value(set, "active", nullptr, &active, AX_VALUE_TYPE_BOOL, nullptr)) {
            g_haldenLogger.error("sendEvent: Failed to add active key value to event " + name);
            if (set != nullptr) ax_event_key_value_set_free(set);
            return;
        }
        // The time stamp is the camera's local time.
        GDateTime* timeStamp = g_date_time_new_now_local();
        AXEvent* event = ax_event_new2(set, timeStamp);
        // The event holds its own reference to the time stamp.
        if (timeStamp != nullptr) g_date_time_unref(timeStamp);
        // A null event counts as a failed send, and the failure is only logged: the started state
        // in the base has already been decided.
        const bool sent = event != nullptr &&
                          ax_event_handler_send_event(m_pHandler, static_cast<guint>(id), event, nullptr);
        if (sent) {
            g_haldenLogger.bareInfo((started ? "Starting event " : "Stopping event ") + name);
        } else {
            g_haldenLogger.error("sendEvent: Failed to send event " + name + " activeValue=" + (started ? "1" : "0"));
        }
        // Both the event and the set built for this send are released here, on success and on
        // failure alike.
        if (event != nullptr) ax_event_free(event);
        ax_event_key_value_set_free(set);
    }

    std::string m_applicationKey;
    // Owned: created in the constructor and freed in the destructor, which is why copying is
    // deleted in the base.
    AXEventHandler* m_pHandler;
};

}  // namespace Velmor
