/*
 * Shows what an update would do to each attached reader without changing any of them. USB devices
 * are listed, kept when they carry the reader vendor ID or belong to the disabled reader family,
 * and limited to the named ports when any are given, then sorted by port. RowOf takes each
 * reader's lock, reads its identity in a silent session, and lets PreviewOf give firmware and
 * bootloader now and after plus the action. PrintRows prints the aligned table. Exit status is 1
 * when devices cannot be listed or no reader matches, and 0 otherwise.
 */
#include "update_preview.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "engine/outcome_text.h"
#include "engine/reader_lock.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "bundle_command.h"
#include "line/preview.h"
#include "port_path.h"
#include "records/printable.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"

namespace {

struct PreviewRow {
    std::string port, serial, firmware, bootloader, action;
};

PreviewRow RowOf(const UsbDeviceInfo& device, const UpdateSettings& settings, const BundleRules* rules,
                 const PreviewOptions& opt)
{
    // "-" and "?" remain in the row when no identity is read.
    PreviewRow row{device.port, "-", "?", "?", {}};
    if (IsDisabledReaderFamilyDevice(device)) {
        row.action = "refused: disabled by the system";
        return row;
    }
    // Only readers whose product ID is in the settings show a now -> after change; other readers
    // show their current versions only.
    const bool configured =
        std::find(settings.usbProductIds.begin(), settings.usbProductIds.end(), device.productId) !=
        settings.usbProductIds.end();
    // A reader another program holds may be in the middle of an update: it
    // is not opened.
    ReaderLock::Refusal refusal;
    // The lock lives in this optional until RowOf returns, so it is held across the identity read.
    const std::optional<ReaderLock> lock = ReaderLock::Take(device.port, refusal);
    if (!lock) {
        row.action = "refused: " + (refusal.error.empty()
                                        ? "another program holds it" +
                                              (refusal.holder.empty() ? std::string() : " (" + refusal.holder + ")")
                                        : "cannot take its lock: " + refusal.error);
        return row;
    }
    SessionLog silent;
    ReaderSession session(silent, device.port);
    const ReaderIdentity identity = session.ReadIdentity();
    session.Close();
    if (!identity.open.ok()) {
        // A busy open (EBUSY) is reported like a held lock; other open failures give their cause.
        const bool busy = identity.open.kind == OutcomeKind::RefusedOpen && identity.open.error == EBUSY;
        row.action = busy ? "refused: another program holds it (EBUSY)" : "refused: " + CauseText(identity.open);
        return row;
    }
    if (identity.serialRead)
        row.serial = identity.serial.empty() ? std::string("\"\"") : Printable(identity.serial);
    const Preview shown = PreviewOf(identity, settings, rules, opt.policy);
    if (!configured) {
        row.firmware = shown.firmwareNow;
        row.bootloader = shown.bootNow;
        // The product ID is printed as four hex digits; for example 0x1a2 shows as 0x01a2.
        row.action = StringPrintf("other series (product 0x%04x): not updated", device.productId);
        return row;
    }
    row.firmware = shown.firmwareNow + " -> " + shown.firmwareAfter;
    row.bootloader = shown.bootNow + " -> " + shown.bootAfter;
    row.action = shown.action;
    return row;
}

void PrintRows(const std::vector<PreviewRow>& rows)
{
    // The header row takes part in the width pass, so every column is at least as wide as its
    // heading. The action column is last and is not padded.
    std::vector<PreviewRow> all = {{"PORT", "SERIAL", "FIRMWARE", "BOOTLOADER", "WOULD"}};
    all.insert(all.end(), rows.begin(), rows.end());
    std::size_t width[4] = {};
    for (const PreviewRow& r : all) {
        width[0] = std::max(width[0], r.port.size());
        width[1] = std::max(width[1], r.serial.size());
        width[2] = std::max(width[2], r.firmware.size());
        width[3] = std::max(width[3], r.bootloader.size());
    }
    for (const PreviewRow& r : all) {
        const std::string cells[4] = {r.port, r.serial, r.firmware, r.bootloader};
        std::string line;
        for (int c = 0; c < 4; ++c)
            line += cells[c] + std::string(width[c] - cells[c].size() + 2, ' ');
        std::printf("%s%s\n", line.c_str(), r.action.c_str());
    }
}

}  // namespace

int PreviewCommand(const UpdateSettings& settings, const BundleInUse& bundle, const PreviewOptions& opt)
{
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices)) {
        std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
        return 1;
    }
    std::vector<UsbDeviceInfo> readers;
    for (const UsbDeviceInfo& d : devices) {
        // An empty port list means every port.
        const bool named = opt.ports.empty() || std::find(opt.ports.begin(), opt.ports.end(), d.port) != opt.ports.end();
        if (named && (d.vendorId == READER_VENDOR_ID || IsDisabledReaderFamilyDevice(d)))
            readers.push_back(d);
    }
    std::sort(readers.begin(), readers.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return PortBefore(a.port, b.port); });
    if (readers.empty()) {
        std::fprintf(stderr, "pvreader: no reader is attached%s\n", opt.ports.empty() ? "" : " on the ports named");
        return 1;
    }
    if (const std::string line = bundle.Description(); !line.empty())
        std::printf("%s\n", line.c_str());
    std::vector<PreviewRow> rows;
    for (const UsbDeviceInfo& d : readers)
        rows.push_back(RowOf(d, settings, bundle.rules(), opt));
    PrintRows(rows);
    std::fflush(stdout);
    return 0;
}
