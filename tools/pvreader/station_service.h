// pvreader station --config FILE: the station as the line's system
// service. Everything it runs with comes from the pinned configuration
// (station_config.h); it starts only on a bundle signed by a trusted key.
// It tells systemd when it is ready (the bundle verified, the arrivals
// watched), its totals (STATUS=) and that it is alive (WATCHDOG=1 from the
// main loop), offers the station on the system bus (station_bus.h), and on
// SIGHUP reads its configuration and bundle again, taken once no turn is in
// progress; a bad new bundle leaves the one in force.
#pragma once

#include <string>

// Exit status: 0 once stopped as asked (a stop signal, or Stop over the
// bus), 1 when it cannot start.
int RunService(const std::string& configPath);
