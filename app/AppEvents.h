// The application's platform events and the alert rules that raise them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ActionClasses.h"
#include "ActionManager.h"
#include "EventManager.h"

namespace Kinetra {

// Only referred to here, so that this header can be included from anywhere in App.h.
struct Finding;
class FindingsHistory;

// One stateful event per action class. Each pass collects which titles are raised; sendEvents turns
// the collected flags into started and stopped events.
class EventManager : public Velmor::AxisEventManager<Finding> {
public:
    using AlertMap = std::map<std::string, bool>;

    EventManager();

    void updateEvents(const std::vector<Finding>& findings) override { (void)findings; }

    // The names are constants: the pass asks for them many times per pass.
    const std::string& getEventName(Velmor::Kinetra action) const;
    void resetAlertStatus();
    void raiseAlertStatus(const std::string& title);
    void sendEvents();
    void stopAllAlerts();

private:
    AlertMap _alertStatus;
};

}  // namespace Kinetra

extern Velmor::ActionManager g_ActionManager;
extern Kinetra::EventManager g_EventManager;

// The action rule of the person's recorded action.
void raiseActionAlerts(const Kinetra::FindingsHistory& history);
// The arms rule against the person's recorded arm positions.
void raiseArmPositionAlerts(const Kinetra::FindingsHistory& history);
void raiseAlerts(const Kinetra::FindingsHistory& history);
