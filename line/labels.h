// The labels of USB ports: a file of lines "PORT=LABEL" (such as
// "1-1.4=Slot 3"); blank lines and lines that begin with '#' are skipped.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "rdr/usb/usb_port.h"

using PortLabels = std::map<UsbPort, std::string>;

// The labels in the file at path; nothing, with the reason in error ("FILE:
// LINE: ..."), when it cannot be read or a line is not "PORT=LABEL" with a
// USB port path that no other line names.
std::optional<PortLabels> ReadLabels(const std::string& path, std::string& error);
