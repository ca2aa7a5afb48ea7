#pragma once

// Perspective math used by the chessboard calibration; its controller class is declared here too.
#include "PerspectiveTransform.h"
