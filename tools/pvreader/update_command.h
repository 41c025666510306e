// pvreader update: the firmware update of several readers at once, each
// followed by its USB port.
#pragma once

#include <string>
#include <vector>

#include "options.h"

// Runs "pvreader update" in the current directory, which holds the settings
// file. Exit status: 0 when every reader was updated, 1 when any failed (or
// nothing could start).
int UpdateCommand(const UpdateOptions& options);

// The session log of one reader: PVSeriesFirmwareUpdaterLog_<serial>_<port>.txt
// ("unknown" for a serial not read). Characters of the serial that do not
// belong in a file name become '-'.
std::string LogFileName(const std::string& serial, const std::string& port);
