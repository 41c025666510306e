// pvreader station: updates every reader of the configured series as it is
// plugged in, until it is told to stop.
#pragma once

#include <string>
#include <vector>

// Runs "pvreader station ARGS" in the current directory, which holds the
// settings file. Exit status: 0 when no reader failed, 1 when any did (or
// the station could not start), 2 for a usage error.
int StationCommand(const std::vector<std::string>& args);

extern const char STATION_USAGE[];
