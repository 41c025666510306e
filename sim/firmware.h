// The reader's side of the message protocol: takes the bytes the host writes
// to the OUT pipe, answers each complete request, and applies the faults a
// test asked for. Knows nothing of USB; ReaderDevice carries its replies.
//
// Not thread-safe: the owning ReaderDevice serialises access.
#pragma once

#include "sim/flash.h"
#include "sim/simulator.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace pvsim {

class Firmware {
public:
    // What the reader does about one request.
    struct Outcome {
        std::optional<std::vector<std::uint8_t>> wire;  // reply bytes, padded; none: no reply
        std::chrono::milliseconds delay{0};             // before the reply is queued
        bool softBoot = false;  // restart once the reply is out
        bool leaveBus = false;  // leave the bus now, without a reply
        bool stallIn = false;   // halt the IN endpoint instead of replying
        bool stallOut = false;  // halt the OUT endpoint: the request was refused
    };

    explicit Firmware(const ReaderConfig& cfg);

    // Takes the bytes of one OUT transfer; answers every request they complete.
    std::vector<Outcome> receive(const std::uint8_t* bytes, std::size_t n);
    // The reader restarted or left the bus: a half-received request is lost.
    void resetLink() { input_.clear(); }
    // The reader started again after a soft boot: it reports the firmware
    // named by the first part number (such as FW31484-01-03) within the first
    // 256 bytes of drive 0's app.bin, and the boot string of the first one
    // within the first 256 bytes of the bootloader area. An image without one
    // leaves that name as it was; softBoot.keepsVersion leaves both.
    void restarted();

    Identity identity;
    SoftBootConfig softBoot;
    Flash flash;
    std::vector<Fault> faults;
    std::vector<TraceEvent> trace;
    std::uint32_t exchanges = 0;
    unsigned softBoots = 0;

private:
    struct Request {
        std::uint16_t size;
        std::uint8_t command;
        const std::uint8_t* data;  // size bytes
    };
    struct Reply {
        std::uint8_t command;
        std::vector<std::uint8_t> data;
    };

    Outcome handle(const Request& req);
    Reply answerInfo(const Request& req) const;
    Reply answerSh4Firmware() const;
    Reply answerSector(const Request& req, std::optional<std::int16_t> forcedStatus);
    std::vector<Fault> firingFaults(const TraceEvent& ev);

    std::vector<std::uint8_t> input_;
};

const char* FaultName(FaultKind k);

}  // namespace pvsim
