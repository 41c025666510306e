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
