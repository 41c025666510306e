// Opening a reader: its USB device (rdr/usb), then its identification
// (rdr/open/identify.h). The layer above both the core and the transport.
#pragma once

#include "rdr/core/handle.h"
#include "rdr/usb/device_open.h"

// Opens the first listed reader: its handle, or RDR_INVALID_HANDLE with the
// result code recorded (RDR_ERR_NOT_FOUND when none is attached).
RdrHandle RDROpenUSB();

// RDROpenUSB for the reader on one USB port (null: any port); the result code
// is RDR_ERR_NOT_FOUND when no reader is on that port.
RdrHandle RDROpenUSBOnPort(const char* port);

// Opens the reader at one listed path (USBOpenDevice), identifies it
// (IdentifyAtOpen) and returns its handle, or RDR_INVALID_HANDLE with the
// result code recorded: those of USBOpenDevice, the code of the last failed
// exchange when the firmware name cannot be read, or RDR_ERR_BAD_CONTENT when
// the name was read but gives firmware number 0. USBLastOpenFailure tells
// whether it was the device open that failed.
RdrHandle RDROpenUSBPath(const char* path);
