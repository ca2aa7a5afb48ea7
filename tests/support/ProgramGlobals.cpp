// Objects that libhalden expects the program to define; every test binary provides them too.
#include "Logger.h"
#include "distance_controller.h"

Velmor::SysloggingLogger g_Logger("halden_test", "halden_test.log");
Velmor::Distance_Controller g_DistanceController;
