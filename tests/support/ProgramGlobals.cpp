// Objects that libhalden expects the program to define; every test binary provides them too.
#include "Logger.h"

Velmor::SysloggingLogger g_Logger("halden_test", "halden_test.log");
