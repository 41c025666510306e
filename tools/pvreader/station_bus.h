// The station's D-Bus face on the system bus (sd-bus): the name
// org.pvseries.Station1, the object /org/pvseries/Station1 and its
// interface of the same name. Properties and signals show what the board
// shows; methods do what an operator or the line's test equipment does.
// Every method that changes something is first checked with polkit's
// CheckAuthorization for the caller's bus name; reading is open to all.
// The adapter decides nothing itself: it asks a StationControl.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/board.h"
#include "line/station.h"

inline constexpr const char* kBusName = "org.pvseries.Station1";
inline constexpr const char* kBusPath = "/org/pvseries/Station1";
inline constexpr const char* kBusInterface = "org.pvseries.Station1";
inline constexpr const char* kReadAction = "org.pvseries.station.read";
inline constexpr const char* kManageAction = "org.pvseries.station.manage";

// The bus's errors, each with a sentence.
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kErrorUnknownPort = "org.pvseries.Station1.Error.UnknownPort";
inline constexpr const char* kErrorUnknownSerial = "org.pvseries.Station1.Error.UnknownSerial";
inline constexpr const char* kErrorBadDescriptor = "org.pvseries.Station1.Error.BadDescriptor";
inline constexpr const char* kErrorBundleRefused = "org.pvseries.Station1.Error.BundleRefused";
inline constexpr const char* kErrorStopping = "org.pvseries.Station1.Error.Stopping";

// The bundle in use, as the Bundle property gives it.
struct BusBundle {
    std::string name, sha256, signer, firmware, bootloader, workOrder;
    bool operator==(const BusBundle&) const = default;
};

// What a method call comes to: done, or an error's name and sentence.
struct BusAnswer {
    std::string error;  // empty: done
    std::string message;
    static BusAnswer Done() { return {}; }
    static BusAnswer Fail(std::string error, std::string message) { return {std::move(error), std::move(message)}; }
};

// What the bus asks of the program that runs the station.
class StationControl {
public:
    virtual ~StationControl() = default;
    virtual const Station& station() const = 0;
    // "starting", "running" or "stopping".
    virtual std::string StateName() const = 0;
    virtual BusBundle BundleInUse() const = 0;
    // The JSON line of the serial's last record, without its newline.
    virtual std::optional<std::string> LastRecord(const std::string& serial) const = 0;
    virtual BusAnswer Stop(bool now) = 0;
    virtual BusAnswer Pause() = 0;
    virtual BusAnswer Resume() = 0;
    virtual BusAnswer Start() = 0;
    // The bundle read from fd (checked already: a regular file of a size a
    // bundle may have, open for reading).
    virtual BusAnswer LoadBundle(int fd) = 0;
};

class StationBus {
public:
    explicit StationBus(StationControl& control);
    ~StationBus();
    StationBus(const StationBus&) = delete;
    StationBus& operator=(const StationBus&) = delete;

    // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), offers
    // the object and takes the name. The reason when it cannot.
    std::string Open();
    // The descriptor to poll, and what to poll it for.
    int fd() const;
    short events() const;
    // Milliseconds until the bus has something to do by itself; -1: none.
    int WakeIn() const;
    // Handles whatever the bus has for the station.
    void Process();
    // Sends every message queued, such as a reply before the program ends.
    void Flush();
    // Sends what changed since the last call: PropertiesChanged for the
    // state, bundle and totals, ReaderChanged for each port whose state or
    // percent changed.
    void Publish();
    // The record written, as its JSON Lines line says it.
    void RecordWritten(const std::string& json);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The largest bundle LoadBundle reads.
inline constexpr long long kMaxBusBundleBytes = 320ll << 20;
// The longest string argument taken.
inline constexpr std::size_t kMaxBusString = 256;
