/*
 * Runs each reader's turn on a thread of its own and carries what the turn tells back to the
 * station's thread. The turn's callbacks post messages to a mutex-guarded queue and bump an
 * eventfd counter. The station's thread takes the whole queue once the fd polls readable, and
 * Deliver hands each message to the matching Station call. A turn's thread is joined when its
 * Finished message arrives, before a new turn on the same port, or in the destructor.
 */
#include "line/station_world.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "engine/reader_lock.h"
#include "rdr/usb/udev_devices.h"

Mailbox::Mailbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Mailbox::Post(Message message)
{
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    (void)!write(fd_.get(), &one, sizeof one);
}

std::deque<Message> Mailbox::Take()
{
    std::uint64_t count;
    (void)!read(fd_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
}

LiveWorld::~LiveWorld()
{
    for (auto& [port, worker] : workers_)
        if (worker.joinable())
            worker.join();
}

void LiveWorld::Join(const UsbPort& port)
{
    const auto it = workers_.find(port);
    if (it != workers_.end() && it->second.joinable())
        it->second.join();
}

std::optional<UsbDeviceInfo> LiveWorld::DeviceOnPort(const UsbPort& port) const { return ::DeviceOnPort(port); }

std::optional<std::string> LiveWorld::LockHolder(const UsbPort& port) const
{
    return ReaderLock::Holder(port.str());
}

void LiveWorld::StartTurn(const UsbPort& port, const std::atomic<bool>* abandon)
{
    // Assigning over a joinable std::thread would call std::terminate, so the port's earlier
    // thread must be joined first.
    Join(port);
    workers_[port] = std::thread([this, port, abandon] {
        TurnProgress progress;
        progress.abandon = abandon;
        progress.serial = [&](const std::string& serial) {
            mailbox_.Post({Message::Kind::Serial, port, serial, {}, 0, {}});
        };
        progress.phase = [&](TurnProgress::Phase phase) {
            mailbox_.Post({Message::Kind::Phase, port, {}, phase, 0, {}});
        };
        progress.percent = [&](int percent) { mailbox_.Post({Message::Kind::Percent, port, {}, {}, percent, {}}); };
        progress.soFar = [&](const ReaderRecord& soFar) {
            mailbox_.Post({Message::Kind::SoFar, port, {}, {}, 0, soFar});
        };
        ReaderRecord record = RunReaderTurn(port.str(), run_, progress);
        mailbox_.Post({Message::Kind::Finished, port, {}, {}, 0, std::move(record)});
    });
}

void LiveWorld::Deliver(Station& station, Message m)
{
    switch (m.kind) {
    case Message::Kind::Serial: station.TurnSerial(m.port, m.serial); break;
    case Message::Kind::Phase: station.TurnPhase(m.port, m.phase); break;
    case Message::Kind::Percent: station.TurnPercent(m.port, m.percent); break;
    case Message::Kind::SoFar: station.TurnSoFar(m.port, std::move(m.record)); break;
    case Message::Kind::Finished:
        // Finished is the thread's last post, so this join waits only for its lambda to return.
        Join(m.port);
        station.TurnEnded(m.port, std::move(m.record));
        break;
    }
}

