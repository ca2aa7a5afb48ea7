#pragma once

// Configuration texts of the program, as it writes them.

#include <string>

// What a new configuration file holds: the program's defaults.
inline const std::string kDefaultConfig =
    "2\n0\n0.5\n"
    "8\n0 0 1\n0 1 1\n0 2 1\n0 3 2\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n0 0 0 0 1 \n"
    "0 0 0 0 0 0 0 0 0 \n"
    "0\n";

// A schema-2 text away from every default: Standing active after 5 s, the arms rule on, the overlay
// resolution active with boxes and details, single aggressors allowed.
inline const std::string kChangedConfig =
    "2\n0\n1\n"
    "8\n0 0 1\n0 1 1\n0 2 1\n1 3 5\n0 4 1\n0 5 1\n0 6 1\n0 7 1\n1 0 1 2 3 \n"
    "1 1920 1080 0 640 360 1 0 1 \n"
    "1\n";
