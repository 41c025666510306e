/*
 * Opens a reader in two steps. RDROpenUSBOnPort lists the reader paths on a port and takes the
 * first, copying it out before the list is freed. RDROpenUSBPath then opens that device and
 * identifies it, closing the handle again when identification fails.
 */
#include "rdr/open/reader_open.h"

#include <cerrno>
#include <cstring>

#include "rdr/core/result_codes.h"
#include "rdr/open/identify.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/usb_reader.h"

RdrHandle RDROpenUSB()
{
    return RDROpenUSBOnPort(nullptr);
}

RdrHandle RDROpenUSBOnPort(const char* port)
{
    USBForgetOpenFailure();
    std::uint32_t count = 0;
    char** list = nullptr;
    if (!USBDeviceListOnPort(port, &count, &list)) {
        // A failed listing may still hand back an array with no entries, so it is freed here too.
        USBDeviceListFree(count, list);
        return RDR_INVALID_HANDLE;
    }
    if (count == 0) {
        RDRSetError(RDR_ERR_NOT_FOUND, nullptr);
        return RDR_INVALID_HANDLE;
    }
    char path[DEVICE_PATH_CAPACITY];
    const bool fits = std::strlen(list[0]) < sizeof path;
    if (fits)
        std::strcpy(path, list[0]);
    USBDeviceListFree(count, list);
    if (!fits) {
        RDRSetError(ENAMETOOLONG, nullptr);
        return RDR_INVALID_HANDLE;
    }
    return RDROpenUSBPath(path);
}

RdrHandle RDROpenUSBPath(const char* path)
{
    USBForgetOpenFailure();
    const RdrHandle reader = USBOpenDevice(path);
    if (reader == RDR_INVALID_HANDLE)
        return RDR_INVALID_HANDLE;
    if (!IdentifyAtOpen(reader)) {
        RDRClose(reader);
        return RDR_INVALID_HANDLE;
    }
    return reader;
}
