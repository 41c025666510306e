// USB port paths given as text, as sysfs names devices: the bus, '-', then
// the port on each hub from the root down, joined by '.' ("1-4", "3-1.2.4").
// The text forms of UsbPort (rdr/usb/usb_port.h).
#pragma once

#include <string>

// True for a text that UsbPort::Parse takes.
bool IsPortPath(const std::string& text);

// Port paths in the order a person reads them: "1-2" before "1-10". Texts
// that are no port paths come first.
bool PortBefore(const std::string& a, const std::string& b);
