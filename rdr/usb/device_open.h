// Opening the USB device of a reader as a handle, without asking the reader
// anything: the transport half of an open. Identifying the reader is the
// open's other half, in rdr/open.
#pragma once

#include <cstdint>

#include "rdr/core/handle.h"
#include "rdr/usb/usb_reader.h"

// Opens the device at one listed path (see rdr/usb/device_path.h) as a reader
// handle whose transport is USB: the device connection is open, its pipes
// reset and its input drained; the exchange timeout, the largest read and the
// first read size have their USB defaults. RDR_INVALID_HANDLE with the result
// code recorded: RDR_ERR_BAD_PARAM for a null path, ENAMETOOLONG for a path
// of DEVICE_PATH_CAPACITY characters or more, RDR_ERR_NO_MEMORY, or the OS
// error of the open (ENOENT once that attachment is gone, EBUSY while another
// program holds the reader); the last is also kept for USBLastOpenFailure.
// RDRClose releases the handle.
RdrHandle USBOpenDevice(const char* path);

// A listed reader whose device the system would not open.
struct UsbOpenFailure {
    char devicePath[DEVICE_PATH_CAPACITY];  // the path that was opened
    std::uint32_t error;                   // the OS error of the open (EACCES, EBUSY, ...)
};

// Forgets the failed device open of this thread, if any: an open of a reader
// calls it first, so that USBLastOpenFailure speaks of that open only.
void USBForgetOpenFailure();

// 1 with *failure filled when the last RDROpenUSB, RDROpenUSBOnPort or
// RDROpenUSBPath on this thread failed because the reader's device could not
// be opened; 0 when that open succeeded or failed for another reason (no
// reader listed, a reader that did not identify itself). Front ends use it to
// say why a reader that is attached cannot be used; the result code alone
// does not name the device.
int USBLastOpenFailure(UsbOpenFailure* failure);
