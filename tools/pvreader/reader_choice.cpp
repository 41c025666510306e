/*
 * Picks the reader that a single-reader command opens. ChooseReader parses --device with
 * ParseDeviceName, lists the USB devices, and keeps those with the reader vendor id that the name
 * matches. It sorts them by port. It then decides by the name, by the serial (read through
 * SerialOf under each reader's lock), or by how many readers there are. It returns a reader with
 * an optional note, or an error with its exit status; ReaderLines formats the candidates for those
 * messages.
 */
#include "reader_choice.h"

#include <algorithm>
#include <cstdio>

#include "engine/reader_lock.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "port_path.h"
#include "records/printable.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"

namespace {

constexpr char kNodePrefix[] = "/dev/bus/usb/";

// "BBB/DDD" after the node prefix: one to three digits each.
std::optional<std::pair<int, int>> NodeNumbers(const std::string& rest)
{
    const std::size_t slash = rest.find('/');
    // At most three digits keeps stoi within range, so any value is 0 to 999; "1" and "001" give
    // the same number.
    auto number = [](const std::string& digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoi(digits);
    };
    if (slash == std::string::npos)
        return std::nullopt;
    const auto bus = number(rest.substr(0, slash));
    // Everything after the first slash must be digits: "001/003/x" fails because "003/x" is not
    // all digits.
    const auto dev = number(rest.substr(slash + 1));
    if (!bus || !dev)
        return std::nullopt;
    return std::make_pair(*bus, *dev);
}

// The serial of the reader on port, read as list reads it; "" when it
// cannot be read. A reader whose lock another program holds may be in the
// middle of an update and is not opened.
std::string SerialOf(const std::string& port)
{
    ReaderLock::Refusal refusal;
    const std::optional<ReaderLock> lock = ReaderLock::Take(port, refusal);
    if (!lock)
        return {};
    SessionLog silent;
    ReaderSession session(silent, port);
    // Only a successful open that also reports the serial as known yields a serial.
    const ReaderIdentity identity = session.ReadIdentity();
    return identity.open.ok() && identity.serialKnown() ? identity.serial : std::string();
}

}  // namespace

std::optional<DeviceName> ParseDeviceName(const std::string& text)
{
    // A port path is tried first, then a usbfs node. A text that starts with the node prefix but
    // has bad numbers is refused outright and never tried as a device path.
    if (IsPortPath(text))
        return DeviceName{DeviceName::Kind::Port, text};
    if (text.starts_with(kNodePrefix)) {
        // sizeof counts the terminating null, hence the minus one: "/dev/bus/usb/001/003" gives
        // bus 1, device 3.
        if (const auto numbers = NodeNumbers(text.substr(sizeof kNodePrefix - 1)))
            return DeviceName{DeviceName::Kind::Node, {}, numbers->first, numbers->second};
        return std::nullopt;
    }
    if (const auto parts = ParseDevicePath(text.c_str()))
        return DeviceName{DeviceName::Kind::Path, {}, parts->busnum, parts->devnum};
    return std::nullopt;
}

bool Names(const DeviceName& name, const std::string& port, int busnum, int devnum)
{
    // A port compares as exact text; a node or a path compares by bus and device numbers alone.
    if (name.kind == DeviceName::Kind::Port)
        return name.port == port;
    return name.busnum == busnum && name.devnum == devnum;
}

std::string ReaderLines(const std::vector<AttachedReader>& readers)
{
    // The serial column starts two spaces after the longest port: with "1-2" and "1-10" the width
    // is 4, so "1-2" gets 3 spaces and "1-10" gets 2.
    std::size_t width = 0;
    for (const AttachedReader& r : readers)
        width = std::max(width, r.port.size());
    std::string lines;
    for (const AttachedReader& r : readers)
        lines += "  " + r.port + std::string(width - r.port.size() + 2, ' ') +
                 (r.serial.empty() ? "(serial not read)" : Printable(r.serial)) + "\n";
    return lines;
}

ReaderChoice ChooseReader(const std::string& device, const std::string& serial, bool writes)
{
    ReaderChoice choice;
    std::optional<DeviceName> name;
    if (!device.empty()) {
        name = ParseDeviceName(device);
        if (!name) {
            choice.error = "--device " + device +
                           ": not a USB port (1-4), a /dev/bus/usb/BBB/DDD node or a device path as list shows it";
            choice.exitStatus = 2;
            return choice;
        }
        // A device path opens as it is, whether or not it is still attached:
        // the open says what became of it.
        if (name->kind == DeviceName::Kind::Path)
            choice.reader = AttachedReader{{}, device, {}};
    }

    std::vector<UsbDeviceInfo> devices;
    // If listing fails, a device path given by the user still goes back to be opened; otherwise
    // the listing failure is the error, with status 1.
    if (!PlatformListUsbDevices(devices)) {
        if (choice.reader)
            return choice;
        choice.error = "cannot list the USB devices";
        choice.exitStatus = 1;
        return choice;
    }
    std::vector<AttachedReader> readers;
    for (const UsbDeviceInfo& d : devices) {
        if (d.vendorId != READER_VENDOR_ID)
            continue;
        if (name && !Names(*name, d.port, d.busnum, d.devnum))
            continue;
        readers.push_back({d.port, MakeDevicePath({d.busnum, d.devnum, d.vendorId, d.productId}), {}});
    }
    // The sort puts the lowest port first, so "1-2" comes before "1-10", and front() is the first
    // reader by port.
    std::sort(readers.begin(), readers.end(),
              [](const AttachedReader& a, const AttachedReader& b) { return PortBefore(a.port, b.port); });

    if (name) {
        // When nothing listed matches the name, a device path is still returned as given; any
        // other name is an error.
        if (readers.empty()) {
            if (!choice.reader) {
                choice.error = "no reader at " + device;
                choice.exitStatus = 1;
            }
            return choice;
        }
        // A named device path keeps the user's text as the path to open, while the port comes from
        // the listed match.
        const std::string path = choice.reader ? choice.reader->path : readers.front().path;
        choice.reader = readers.front();
        choice.reader->path = path;
        return choice;
    }
    // Serials are read only when a serial is asked for or several readers are attached, so a lone
    // reader is not opened here.
    if (!serial.empty() || readers.size() > 1)
        for (AttachedReader& r : readers)
            r.serial = SerialOf(r.port);
    if (!serial.empty()) {
        // If two readers share a serial, the one on the lower port wins.
        const auto it = std::find_if(readers.begin(), readers.end(),
                                     [&](const AttachedReader& r) { return r.serial == serial; });
        if (it == readers.end()) {
            choice.error = "no attached reader has the serial " + Printable(serial) +
                           (readers.empty() ? std::string("; no reader is attached") : "; attached:\n" + ReaderLines(readers));
            choice.exitStatus = 1;
            return choice;
        }
        choice.reader = *it;
        return choice;
    }
    // With no reader and nothing named, the choice has no reader, no error and status 0.
    if (readers.empty())
        return choice;  // the open says that there is no reader
    // A command that writes refuses to guess among several readers; one that only reads takes the
    // first and explains this in the note.
    if (readers.size() > 1 && writes) {
        choice.error = std::to_string(readers.size()) +
                       " readers are attached; name one with --device PORT or --serial TEXT:\n" + ReaderLines(readers);
        choice.exitStatus = 1;
        return choice;
    }
    choice.reader = readers.front();
    if (readers.size() > 1)
        choice.note = std::to_string(readers.size()) + " readers are attached; reading the one on port " +
                      readers.front().port +
                      (readers.front().serial.empty() ? std::string() : ", serial " + Printable(readers.front().serial)) +
                      "; --device PORT or --serial TEXT names another";
    return choice;
}
