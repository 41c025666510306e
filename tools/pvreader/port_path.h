// USB port paths as sysfs names devices: the bus, '-', then the port on each
// hub from the root down, joined by '.' ("1-4", "3-1.2.4").
#pragma once

#include <string>

// True for a port path whose every number has 1 to 3 digits (USB numbers its
// buses and hub ports far below 1000), so that any number in it fits an int.
bool IsPortPath(const std::string& text);

// Port paths in the order a person reads them: "1-2" before "1-10". Both must
// be port paths.
bool PortBefore(const std::string& a, const std::string& b);
