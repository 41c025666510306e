// The station's world on a real machine: udev's devices, the readers'
// locks, and a thread per turn whose news comes back to the station's
// thread through a mailbox that an eventfd wakes.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "line/station.h"
#include "line/turn.h"

// What a reader's turn tells the station's thread.
struct Message {
    enum class Kind { Serial, Phase, Percent, SoFar, Finished } kind;
    UsbPort port;
    std::string serial;
    TurnProgress::Phase phase = TurnProgress::Phase::Identifying;
    int percent = 0;
    ReaderRecord record;
};

// Messages from the readers' threads to the station's, which an eventfd wakes.
class Mailbox {
public:
    Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    int fd() const { return fd_.get(); }
    // From any thread.
    void Post(Message message);
    // On the station's thread, once fd() polls readable.
    std::deque<Message> Take();

private:
    UniqueFd fd_;
    std::mutex mutex_;
    std::deque<Message> messages_;
};

// The machine the station runs on: udev's devices, the readers' locks, and
// a thread per turn whose progress comes back through the mailbox.
class LiveWorld final : public StationWorld {
public:
    explicit LiveWorld(TurnSettings run) : run_(std::move(run)) {}
    ~LiveWorld() override;
    Mailbox& mailbox() { return mailbox_; }
    // What the turns that start from now run with (a new bundle's rules);
    // only while no turn is running.
    void Use(TurnSettings run) { run_ = std::move(run); }
    // The turn on port has ended: its thread is done.
    void Join(const UsbPort& port);
    // Hands a message to the station (joining a turn that has ended).
    void Deliver(Station& station, Message m);

    StationClock::time_point Now() const override { return StationClock::now(); }
    std::optional<UsbDeviceInfo> DeviceOnPort(const UsbPort& port) const override;
    std::optional<std::string> LockHolder(const UsbPort& port) const override;
    void StartTurn(const UsbPort& port, const std::atomic<bool>* abandon) override;

private:
    TurnSettings run_;
    Mailbox mailbox_;
    std::map<UsbPort, std::thread> workers_;
};

