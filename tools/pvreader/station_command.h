// pvreader station: updates every reader of the configured series as it is
// plugged in, until it is told to stop.
#pragma once

#include <string>
#include <vector>

#include "options.h"

// Runs "pvreader station" in the current directory, which holds the settings
// file. Exit status: 0 when no reader failed, 1 when any did (or the station
// could not start); 128 + N when a third stop signal N ended it at once.
// With --config it runs as the service (station_service.h); --stop and
// --attach are clients of a running service (station_client.h).
int StationCommand(const StationOptions& options);
