/*
 * Tests port-path texts and orders them by their parsed UsbPort values.
 */
#include "port_path.h"

#include "rdr/usb/usb_port.h"

bool IsPortPath(const std::string& text) { return UsbPort::Parse(text).has_value(); }

bool PortBefore(const std::string& a, const std::string& b) { return UsbPort::Parse(a) < UsbPort::Parse(b); }
