// The record of an open USB reader: the common head first, then the USB fields.
#pragma once

#include <cstddef>
#include <type_traits>

#include "rdr/core/handle.h"
#include "rdr/usb/platform.h"

// Room for a device path and its NUL. Longer paths are refused at open rather
// than cut, since a cut path would name another device or none.
inline constexpr std::size_t DEVICE_PATH_CAPACITY = 100;

struct UsbReader {
    ReaderHead head;                          // must stay first: a handle points here
    UsbIo io;
    char devicePath[DEVICE_PATH_CAPACITY] = {};  // the path opened; USBReconnect opens it again
    // A transfer timed out, so the reply it waited for may still come: the
    // input is drained before the next request, so that no later request
    // takes it for its own reply.
    bool lateReplyPossible = false;
};
static_assert(offsetof(UsbReader, head) == 0);

// The USB record of a handle that IsReaderHandle accepted (USB is the only
// transport, so every reader handle is a UsbReader).
inline UsbReader* AsUsbReader(RdrHandle vhdl) { return static_cast<UsbReader*>(vhdl); }
