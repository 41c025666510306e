// The record of an open USB reader: the common head first, then the USB fields.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // The handle is out of step with the reader: an exchange ended before its
    // reply was known to be whole and its own (a time-out, a short or refused
    // reply, babble, a stall), or a drain found bytes nobody asked for. Every
    // exchange then drains the input before its request and after its reply;
    // only one that finds it quiet both times puts the handle back in step.
    bool outOfStep = false;
    // A request was given up on a time-out, so its reply may still come. The
    // next exchange drains until one exchange allowance has passed since then
    // (replyOwedSince, a wrapping millisecond tick) before it sends anything.
    bool replyOwed = false;
    std::uint32_t replyOwedSince = 0;
};
static_assert(offsetof(UsbReader, head) == 0);

// What the core reaches a USB reader through (rdr/core/transport.h): the
// exchange, the drain and the reconnect of rdr/usb/exchange.h, and the
// release of the record. Every UsbReader's head points to it.
extern const ReaderTransport USB_TRANSPORT;

// The USB record of a handle that IsReaderHandle accepted (USB is the only
// transport, so every reader handle is a UsbReader).
inline UsbReader* AsUsbReader(RdrHandle vhdl) { return static_cast<UsbReader*>(vhdl); }
