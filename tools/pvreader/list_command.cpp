#include "list_command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "engine/open_refusal.h"
#include "engine/outcome_text.h"
#include "engine/reader_lock.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "options.h"
#include "port_path.h"
#include "records/printable.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/udev_devices.h"
#include "line/advice.h"

namespace {

// One identity field of a listed reader: its text as it can be shown, or why
// it could not be read.
struct ListedField {
    const char* name;
    std::string text;
    std::string error;  // empty when read
};

// A reader as list shows it.
struct ListedReader {
    std::string port;
    std::string path;
    unsigned productId = 0;
    std::vector<ListedField> fields;
    std::string failure;  // why it could not be read at all; empty when opened
    std::string busy;     // "being updated by pid N (name)": not opened; empty otherwise
    std::string distrust; // why the reader's lock file is not believed; empty otherwise
};

// A field of the identity: its text, or why its query failed.
ListedField Field(const char* name, const std::string& text, std::uint32_t error)
{
    if (error != 0)
        return {name, {}, ResultCodeText(error)};
    return {name, Printable(text), {}};
}

ListedReader ReadListed(const UsbDeviceInfo& device)
{
    ListedReader listed;
    listed.port = device.port;
    listed.productId = device.productId;
    if (IsDisabledReaderFamilyDevice(device)) {
        listed.failure = DisabledReaderAdvice(device.port);
        return listed;
    }
    listed.path = MakeDevicePath({device.busnum, device.devnum, device.vendorId, device.productId});
    // A reader that another program is updating is not opened: even a brief
    // claim of it could break that update's next open.
    const ReaderLock::Look lock = ReaderLock::Inspect(device.port);
    if (lock.state == ReaderLock::Look::State::Held) {
        listed.busy = ReaderLock::BeingUpdatedText(lock.text);
        return listed;
    }
    // A lock file nobody trusted made says nothing about the reader.
    if (lock.state == ReaderLock::Look::State::Untrusted)
        listed.distrust = lock.text;
    // The identity read every program makes, on the reader's port; its log
    // lines have nowhere to go.
    SessionLog silent;
    ReaderSession session(silent, device.port);
    const ReaderIdentity identity = session.ReadIdentity();
    if (!identity.open.ok()) {
        const std::string refusal = LastOpenRefusal();
        listed.failure = refusal.empty() ? "cannot open " + listed.path + ": " + Reason(identity.open.error) : refusal;
        return listed;
    }
    listed.fields.push_back(Field("firmware", identity.firmware, identity.firmwareError));
    listed.fields.push_back(Field("boot", identity.boot, identity.bootError));
    listed.fields.push_back(Field("serial", identity.serial, identity.serialError));
    return listed;
}

bool Complete(const ListedReader& r)
{
    return r.failure.empty() &&
           std::all_of(r.fields.begin(), r.fields.end(), [](const ListedField& f) { return f.error.empty(); });
}

void PrintText(const std::vector<ListedReader>& readers)
{
    if (readers.empty())
        std::printf("no reader attached\n");
    for (const ListedReader& r : readers) {
        if (!r.distrust.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "pvreader: %s; it is ignored\n", r.distrust.c_str());
        }
        if (!r.failure.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "pvreader: %s\n", r.failure.c_str());
            continue;
        }
        std::printf("%s\n", r.path.c_str());
        std::printf("  %-9s %s\n", "port:", r.port.c_str());
        if (!r.busy.empty())
            std::printf("  %s\n", r.busy.c_str());
        for (const ListedField& f : r.fields) {
            const std::string label = std::string(f.name) + ":";
            std::printf("  %-9s %s\n", label.c_str(), f.error.empty() ? f.text.c_str() : ("? (" + f.error + ")").c_str());
        }
    }
}

void PrintJson(const std::vector<ListedReader>& readers)
{
    nlohmann::json list = nlohmann::json::array();
    for (const ListedReader& r : readers) {
        nlohmann::json entry = {{"port", r.port}, {"product_id", r.productId}};
        if (!r.failure.empty()) {
            entry["error"] = r.failure;
        } else {
            entry["path"] = r.path;
            if (!r.busy.empty())
                entry["busy"] = r.busy;
            if (!r.distrust.empty())
                entry["lock_not_trusted"] = r.distrust;
            for (const ListedField& f : r.fields) {
                entry[f.name] = f.error.empty() ? nlohmann::json(f.text) : nlohmann::json(nullptr);
                if (!f.error.empty())
                    entry["errors"][f.name] = f.error;
            }
        }
        list.push_back(std::move(entry));
    }
    std::printf("%s\n", list.dump(2).c_str());
}

}  // namespace

int ListCommand(bool json)
{
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return Fail("cannot list the attached readers");
    std::vector<ListedReader> readers;
    for (const UsbDeviceInfo& device : devices)
        if (device.vendorId == READER_VENDOR_ID || IsDisabledReaderFamilyDevice(device))
            readers.push_back(ReadListed(device));
    std::stable_sort(readers.begin(), readers.end(),
                     [](const ListedReader& a, const ListedReader& b) { return PortBefore(a.port, b.port); });
    if (json)
        PrintJson(readers);
    else
        PrintText(readers);
    return std::all_of(readers.begin(), readers.end(), Complete) ? kExitOk : kExitFailed;
}

