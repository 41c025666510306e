// Finding attached readers and opening one as a USB reader handle.
#pragma once

#include <cstdint>

#include "rdr/core/handle.h"
#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_reader.h"

inline constexpr std::uint16_t READER_VENDOR_ID = 0x0B7E;

// Lists the device paths of the attached readers (vendor READER_VENDOR_ID) in
// libudev's enumeration order. 1 when the listing ran (the count may be 0, and
// an empty list is null); 0 with the result code recorded: RDR_ERR_BAD_PARAM
// for null arguments, RDR_ERR_DEVICE_DISABLED when a present device whose
// product name begins with "QN" is not authorized, RDR_ERR_NO_MEMORY, or the
// OS error of the listing. The caller releases the list with USBDeviceListFree
// (also after a failure, which may leave an empty array behind).
int USBDeviceList(std::uint32_t* device_count, char*** device_list);

// A device of the reader family that the system has disabled: its product
// name begins with "QN" and it is not authorized. One such device makes every
// listing above fail.
bool IsDisabledReaderFamilyDevice(const UsbDeviceInfo& device);

// USBDeviceList limited to the readers on one USB port, named by its port
// path ("1-1.4", see UsbDeviceInfo::port); a null port lists every reader. A
// reader keeps its port when it restarts and comes back as a new device, so
// this is how one reader is followed among several.
int USBDeviceListOnPort(const char* port, std::uint32_t* device_count, char*** device_list);

// Releases the entries, last to first, then the array.
void USBDeviceListFree(std::uint32_t device_count, char** device_list);

// Opens the first listed reader: its handle, or RDR_INVALID_HANDLE with the
// result code recorded (RDR_ERR_NOT_FOUND when none is attached).
RdrHandle RDROpenUSB();

// RDROpenUSB for the reader on one USB port (null: any port); the result code
// is RDR_ERR_NOT_FOUND when no reader is on that port.
RdrHandle RDROpenUSBOnPort(const char* port);

// Opens the reader at one listed path, identifies it (first read size, header
// capability, firmware name and number) and returns its handle, or
// RDR_INVALID_HANDLE with the result code recorded: RDR_ERR_BAD_PARAM for a
// null path, ENAMETOOLONG for a path of 100 characters or more, RDR_ERR_NO_MEMORY,
// the OS error of the open (ENOENT once that attachment is gone, EBUSY while
// another program holds the reader), the code of the last failed exchange when
// the firmware name cannot be read, or RDR_ERR_BAD_CONTENT when the name was
// read but gives firmware number 0.
RdrHandle RDROpenUSBPath(const char* path);

// A listed reader whose device the system would not open.
struct UsbOpenFailure {
    char devicePath[DEVICE_PATH_CAPACITY];  // the path that was opened
    std::uint32_t error;                   // the OS error of the open (EACCES, EBUSY, ...)
};

// 1 with *failure filled when the last RDROpenUSB, RDROpenUSBOnPort or
// RDROpenUSBPath on this thread failed because the reader's device could not
// be opened; 0 when that open succeeded or failed for another reason (no
// reader listed, a reader that did not identify itself). Front ends use it to
// say why a reader that is attached cannot be used; the result code alone
// does not name the device.
int USBLastOpenFailure(UsbOpenFailure* failure);
