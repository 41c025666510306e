// Why an attached reader cannot be used because the system will not open it,
// and what the user can do about it.
//
// The session log and the status lines keep their fixed texts; this advice is
// for the front ends to show beside them (standard error, a message box).
#pragma once

#include <string>

class UpdateFrontEnd;

// The udev rule that gives users access to the readers.
inline constexpr const char* kUdevRuleName = "70-pv-series-readers.rules";

// One line of advice for the last RDROpenUSB or RDROpenUSBPath on this thread,
// when it failed because the system refused to open an attached reader for a
// reason the user can mend: EACCES or EPERM (the user may not open the device
// node: the udev rule is missing or not applied) or EBUSY (another program
// holds the reader). It names the device, the OS error and what to do. Empty
// after a successful open and after any other failure.
std::string LastOpenRefusal();

// The front end that RdrOpen tells about refusals (UpdateFrontEnd::
// ReaderOpenRefused), on the thread of the open. UpdateEngine sets it to its
// own front end for its lifetime. Null: nobody is told.
void SetOpenRefusalListener(UpdateFrontEnd* frontEnd);
// Clears the listener when it is still frontEnd.
void ClearOpenRefusalListener(UpdateFrontEnd* frontEnd);

// Tells the listener when the last open on this thread was refused (see
// LastOpenRefusal). Called by RdrOpen after a failed open.
void ReportOpenRefusal();
