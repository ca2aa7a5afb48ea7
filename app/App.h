// The application's own record types.
#pragma once

#include "AppDetection.h"
#include "AppFindings.h"
#include "AppTracking.h"
#include "AppEvents.h"
#include "AppOverlay.h"
#include "AppConfig.h"
#include "AppFastCGIServer.h"
