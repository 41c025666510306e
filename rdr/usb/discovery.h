// Finding attached readers: the device paths of the readers on the bus.
#pragma once

#include <cstdint>

#include "rdr/usb/udev_devices.h"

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
// path ("1-1.4", see rdr/usb/usb_port.h); a null port lists every reader, a
// text that is no port path fails with RDR_ERR_BAD_PARAM. A reader keeps its
// port when it restarts and comes back as a new device, so this is how one
// reader is followed among several.
int USBDeviceListOnPort(const char* port, std::uint32_t* device_count, char*** device_list);

// Releases the entries, last to first, then the array.
void USBDeviceListFree(std::uint32_t device_count, char** device_list);
