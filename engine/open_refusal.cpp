/*
 * Turns the calling thread's last recorded USB open failure into one line of advice. Only a
 * permission refusal (EACCES, EPERM) or a busy device (EBUSY) yields text: the device, the OS
 * error through ErrnoText, and a remedy. Anything else yields an empty string.
 */
#include "engine/open_refusal.h"

#include <cerrno>

#include "engine/outcome_text.h"
#include "engine/string_printf.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/device_path.h"

std::string LastOpenRefusal()
{
    UsbOpenFailure failure{};
    // No recorded failure means there is nothing to advise, so the result is empty.
    if (!USBLastOpenFailure(&failure))
        return {};
    const int error = static_cast<int>(failure.error);
    std::string remedy;
    switch (error) {
    case EACCES:
    case EPERM:
        remedy = std::string("the udev rule ") + kUdevRuleName + " is missing or not applied: the package installs it as " +
                 kInstalledUdevRulePath + " (without the package, copy " + kUdevRuleName +
                 " to /etc/udev/rules.d/); it lets the user at the seat and the group " + kReaderGroup +
                 " open the readers (anyone else: 'sudo usermod -aG " + kReaderGroup +
                 " USER', then log in again); apply it with "
                 "'sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb' "
                 "and plug the reader in again";
        break;
    case EBUSY:
        remedy = "another program holds the reader: close it, or unplug and plug in the reader, and try again";
        break;
    // Other errors have no remedy to offer here, so the result is empty and the device is not
    // formatted.
    default:
        return {};
    }
    std::string device;
    // A path that parses is shown as its device node, with vendor and product each as four hex
    // digits. A path that does not parse is shown as recorded.
    if (const auto parts = ParseDevicePath(failure.devicePath))
        device = StringPrintf("%s (USB %04x:%04x)", DeviceNodePath(*parts).c_str(),
                              static_cast<unsigned>(parts->vendorId), static_cast<unsigned>(parts->productId));
    else
        device = failure.devicePath;
    return "cannot open the reader " + device + ": " + ErrnoText(error) + "; " + remedy;
}
