// Why an attached reader cannot be used because the system will not open it,
// and what the user can do about it.
//
// The session log and the status lines keep their fixed texts; this advice is
// for the front ends to show beside them (standard error, a message box).
#pragma once

#include <string>

// The udev rule that gives users access to the readers.
inline constexpr const char* kUdevRuleName = "70-pv-series-readers.rules";
// Where the package installs it, and the group it gives the readers to.
inline constexpr const char* kInstalledUdevRulePath = "/usr/lib/udev/rules.d/70-pv-series-readers.rules";
inline constexpr const char* kReaderGroup = "plugdev";

// One line of advice for the last RDROpenUSB or RDROpenUSBPath on this thread,
// when it failed because the system refused to open an attached reader for a
// reason the user can mend: EACCES or EPERM (the user may not open the device
// node: the udev rule is missing or not applied) or EBUSY (another program
// holds the reader). It names the device, the OS error and what to do. Empty
// after a successful open and after any other failure.
std::string LastOpenRefusal();
