// One simulated reader on the testbed: its firmware (protocol, flash, faults)
// and its USB side, the usbdevfs requests that libusb makes on its /dev node.
//
// Each time the reader appears on the bus it gets an Attachment: a device
// number, a /dev node, a umockdev ioctl handler, and the endpoint queues.
// Programs that still hold a handle of an old attachment keep talking to that
// attachment, which answers ENODEV, as a vanished device does.
//
// Threads: the umockdev worker thread runs the ioctl handler; the Scheduler
// thread runs late replies and bus changes; test threads call the public
// methods. One mutex (mu_) guards everything below. The umockdev handlers hold
// the device weakly; the last holder may be a handler on the worker thread.
#pragma once

#include "sim/firmware.h"
#include "sim/scheduler.h"
#include "sim/simulator.h"
#include "sim/usb_records.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace pvsim {

class Testbed;

// The server side of one program's connection to a device node's ioctl socket.
struct ClientSocket {
    int fd = -1;
    ino_t ino = 0;
};

class ReaderDevice : public std::enable_shared_from_this<ReaderDevice> {
public:
    // Makes the reader and puts it on the bus.
    static std::shared_ptr<ReaderDevice> Create(Testbed& tb, int index, const ReaderConfig& cfg);
    ~ReaderDevice();
    ReaderDevice(const ReaderDevice&) = delete;
    ReaderDevice& operator=(const ReaderDevice&) = delete;

    int index() const { return index_; }
    bool attached() const;
    BusAddress address() const;
    void plug();
    void unplug();
    // Leaves the bus (if on it) and comes back on another port.
    void replugAt(unsigned port);
    bool waitAttached(bool attached, std::chrono::milliseconds timeout) const;
    // Leaves the bus for good and stops every pending task; before the testbed goes.
    void shutdown();

    // Faults of the USB side and raw IN data; see Reader.
    void refuseClaims(unsigned count);
    void refuseClaimsFor(std::chrono::milliseconds window);
    void refuseOpens(int error);
    void ignoreCancels(unsigned count);
    bool queueIn(const std::vector<std::uint8_t>& bytes);
    bool queueZeroLengthPacket();
    std::uint32_t overflows() const;

    // Everything else runs under the lock on the firmware.
    template <typename F>
    auto withFirmware(F&& f) const
    {
        std::lock_guard lock(mu_);
        return f(fw_);
    }
    template <typename F>
    auto withFirmware(F&& f)
    {
        std::lock_guard lock(mu_);
        return f(fw_);
    }

    struct Attachment;

private:
    ReaderDevice(Testbed& tb, int index, const ReaderConfig& cfg);

    struct Urb;
    // One USB packet, at most wMaxPacketSize bytes; empty for a zero-length packet.
    using Packet = std::vector<std::uint8_t>;

    static int OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* att);
    static void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* att);

    void plugLocked();
    void unplugLocked(Attachment& at);
    int handleIoctl(Attachment& at, UMockdevIoctlClient* client);
    bool claimRefused();
    void pruneClients(Attachment& at);
    static bool claimedByOther(const Attachment& at, UMockdevIoctlClient* client);
    int submit(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    int reap(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    int discard(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(Attachment& at, Urb& urb);
    void deliver(Attachment& at, Firmware::Outcome&& o);
    void enqueue(Attachment& at, const std::vector<std::uint8_t>& wire, bool reply);
    void pumpIn(Attachment& at);
    void halt(Attachment& at, std::uint8_t endpoint);
    void finish(Attachment& at, std::unique_ptr<Urb> urb, int status);
    void signal(Attachment& at);
    void note(TraceEvent::Kind kind, std::uint32_t length, std::uint8_t command = 0);
    Attachment* current() const;

    Testbed& tb_;
    const int index_;
    mutable std::mutex mu_;
    mutable std::condition_variable busChanged_;
    Firmware fw_;
    std::vector<std::unique_ptr<Attachment>> attachments_;  // every attachment ever made
    Attachment* current_ = nullptr;                         // the one on the bus, if any
    BusAddress last_;
    bool shutDown_ = false;
    // Pulled by the test (unplug()) and not plugged in since: a restart in
    // progress does not bring it back.
    bool pulled_ = false;
    unsigned claimsToRefuse_ = 0;
    std::chrono::steady_clock::time_point refuseClaimsUntil_{};
    int openRefusal_ = 0;
    unsigned cancelsToIgnore_ = 0;
    std::uint32_t overflows_ = 0;  // IN URBs ended by babble, every attachment
    Scheduler scheduler_;  // last member: its thread stops before the rest goes
};

}  // namespace pvsim
