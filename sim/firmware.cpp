/*
 * Simulates a reader's firmware answering framed requests. receive buffers the host's bytes, cuts
 * out each whole request (16-bit Size, command byte, data, padded as PaddedLength gives), and
 * passes it to handle. handle logs a trace event and matches the configured faults against it,
 * then lets answerInfo, answerSh4Firmware or answerSector build the reply, which the faults then
 * patch before it is framed. The exchanges counter, the trace, the shrinking fault list and the
 * identity are shared by all calls. restarted refreshes the identity from flash contents after a
 * restart.
 */
#include "sim/firmware.h"

#include "sim/wire.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace pvsim {

namespace {

// The largest Size field receive accepts; anything larger makes it drop every byte it has
// buffered.
constexpr std::size_t kMaxRequestData = 2044;
constexpr std::size_t kHeadBytes = 16;
constexpr std::size_t kShortTextField = 32;    // selectors 6 and 21
// Caps the data of a header-text reply: 8 bytes of status and unused word, the text, and its NUL.
constexpr std::size_t kLongReplyData = 2044;   // selectors 23 and 24
constexpr std::size_t kSh4NameField = 20;
constexpr std::size_t kInfoQueryReply = 60;    // selector 4
// Set in byte 4 of the capabilities reply when the reader answers the header selectors.
constexpr std::uint8_t kHeaderQueriesBit = 0x80;

// Eight bytes: the status word followed by a zero word.
std::vector<std::uint8_t> StatusOnly32(std::uint32_t status)
{
    std::vector<std::uint8_t> d;
    Append32(d, status);
    Append32(d, 0);
    return d;
}

// Status, an unused word, then the text in a field of `field` bytes: NUL
// padded when shorter, cut without a NUL when it fills the field.
std::vector<std::uint8_t> TextReply(std::uint32_t status, const std::string& text, std::size_t field)
{
    std::vector<std::uint8_t> d = StatusOnly32(status);
    // The resize zero-fills, so with a 32-byte field the reply is always 40 bytes, whatever the
    // text's length.
    d.resize(8 + field, 0);
    std::memcpy(d.data() + 8, text.data(), std::min(text.size(), field));
    return d;
}

// The first part number of the form FWnnnnn-nn-nn within the first 256
// bytes of an image.
std::optional<std::string> PartNumberIn(const std::vector<std::uint8_t>& image)
{
    constexpr std::size_t kLength = 13;
    // Only the first 256 bytes are scanned. The loop's bound keeps every index below end, so an
    // image shorter than 13 bytes yields nothing.
    const std::size_t end = std::min<std::size_t>(image.size(), 256);
    auto digits = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i)
            if (image[i] < '0' || image[i] > '9')
                return false;
        return true;
    };
    // For example, an image starting "xxFW12345-67-89" yields "FW12345-67-89", found at offset 2.
    for (std::size_t at = 0; at + kLength <= end; ++at)
        if (image[at] == 'F' && image[at + 1] == 'W' && digits(at + 2, 5) && image[at + 7] == '-' &&
            digits(at + 8, 2) && image[at + 10] == '-' && digits(at + 11, 2))
            return std::string(image.begin() + static_cast<std::ptrdiff_t>(at),
                               image.begin() + static_cast<std::ptrdiff_t>(at + kLength));
    return std::nullopt;
}

}  // namespace

// With softBoot.keepsVersion set the identity is left unchanged. Otherwise the firmware version
// and application header follow app.bin's part number, and the boot header follows the boot
// area's. A part that has no part number keeps its old text.
void Firmware::restarted()
{
    if (softBoot.keepsVersion)
        return;
    if (const auto app = flash.readFile("app.bin"))
        if (const auto part = PartNumberIn(*app)) {
            identity.firmware = *part;
            identity.appHeader = "Application " + *part;
        }
    // For "FW12345-67-89" the pieces are "FW12345", "67" and "89".
    if (const auto part = PartNumberIn(flash.bootArea()))
        identity.bootHeader = MakeBootHeader(part->substr(0, 7), part->substr(8, 2), part->substr(11, 2));
}

// These names, joined with commas, fill TraceEvent::fault; a value no case names gives "?".
const char* FaultName(FaultKind k)
{
    switch (k) {
    case FaultKind::NoReply: return "no-reply";
    case FaultKind::LateReply: return "late-reply";
    case FaultKind::ShortReply: return "short-reply";
    case FaultKind::WrongCommand: return "wrong-command";
    case FaultKind::OversizedReply: return "oversized-reply";
    case FaultKind::StatusWord: return "status-word";
    case FaultKind::FlashStatus: return "flash-status";
    case FaultKind::EncodedSize: return "encoded-size";
    case FaultKind::LeaveBus: return "leave-bus";
    case FaultKind::StallIn: return "stall-in";
    case FaultKind::StallOut: return "stall-out";
    }
    return "?";
}

Firmware::Firmware(const ReaderConfig& cfg)
    : identity(cfg.identity), softBoot(cfg.softBoot), flash(cfg.flash), faults(cfg.faults)
{
}

// Returns one Outcome per complete request. An incomplete tail stays in input_ until later calls
// bring the rest, and the loop needs the 4 header bytes before it can read Size.
std::vector<Firmware::Outcome> Firmware::receive(const std::uint8_t* bytes, std::size_t n)
{
    std::vector<Outcome> out;
    input_.insert(input_.end(), bytes, bytes + n);
    while (input_.size() >= 4) {
        const std::uint16_t size = Get16(input_.data());
        // The malformed event takes the current exchange number without incrementing it, and its
        // length is all the bytes buffered. The break also discards any requests that followed in
        // the same bytes.
        if (size > kMaxRequestData) {
            // No request is that long: the reader drops what it has and waits
            // for the next transfer to start a fresh request.
            TraceEvent ev;
            ev.kind = TraceEvent::Kind::Request;
            ev.exchange = exchanges;
            ev.length = static_cast<std::uint32_t>(input_.size());
            ev.size = size;
            ev.command = input_[2];
            ev.fault = "malformed";
            trace.push_back(std::move(ev));
            input_.clear();
            break;
        }
        const std::size_t need = PaddedLength(size);
        if (input_.size() < need)
            break;  // the rest of the request is still to come
        // Request points into input_, so handle must finish before erase, which would invalidate
        // that pointer.
        out.push_back(handle(Request{size, input_[2], input_.data() + 4}));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need));
    }
    return out;
}

// A fault fires only when every trigger field it sets matches the event. A selector trigger never
// matches a command other than GET_INFO. A fault with times 0 is skipped. A negative count is
// never decremented, so that fault fires on every match. Faults fire in the order of the list.
std::vector<Fault> Firmware::firingFaults(const TraceEvent& ev)
{
    std::vector<Fault> firing;
    for (Fault& f : faults) {
        const Trigger& t = f.when;
        if (t.times == 0)
            continue;
        if (t.exchange && *t.exchange != ev.exchange)
            continue;
        if (t.command && *t.command != ev.command)
            continue;
        if (t.selector && (ev.command != kCmdGetInfo || *t.selector != ev.selector))
            continue;
        if (t.sectorOp && (!ev.sector || ev.sector->op != *t.sectorOp))
            continue;
        if (t.sector && (!ev.sector || ev.sector->logicalID != *t.sector))
            continue;
        firing.push_back(f);
        if (f.when.times > 0)
            --f.when.times;
    }
    // Spent faults are removed after the loop, because erasing inside the range-for would
    // invalidate its iterators.
    std::erase_if(faults, [](const Fault& f) { return f.when.times == 0; });
    return firing;
}

Firmware::Outcome Firmware::handle(const Request& req)
{
    // The event is built before the faults are checked, because the triggers match its exchange,
    // command, selector and sector fields.
    TraceEvent ev;
    ev.kind = TraceEvent::Kind::Request;
    // Only handled requests advance exchanges; the malformed case in receive reuses the last
    // number.
    ev.exchange = ++exchanges;
    ev.length = static_cast<std::uint32_t>(PaddedLength(req.size));
    ev.size = req.size;
    ev.command = req.command;
    ev.head.assign(req.data, req.data + std::min<std::size_t>(req.size, kHeadBytes));
    // The selector and the sector fields are filled only when the data is long enough (4 and 10
    // bytes), so triggers on them never match shorter requests.
    if (req.command == kCmdGetInfo && req.size >= 4)
        ev.selector = Get32(req.data);
    if (req.command == kCmdSector && req.size >= 10) {
        SectorFields s;
        s.op = req.data[0];
        s.chip = req.data[1];
        s.logicalID = Get16(req.data + 2);
        s.physicalLoc = Get16(req.data + 4);
        s.offset = Get16(req.data + 6);
        s.length = Get16(req.data + 8);
        ev.sector = s;
    }

    bool noReply = false, stallIn = false;
    std::optional<std::int64_t> delay, kept, command, oversize, status, flashStatus, unit;
    // Several faults can fire together. For valued kinds, a later fault of the same kind overrides
    // an earlier one's value. LeaveBus and StallOut return at once: no reply is built, no soft
    // boot happens, and faults listed after them are not named in the trace.
    for (const Fault& f : firingFaults(ev)) {
        if (!ev.fault.empty())
            ev.fault += ",";
        ev.fault += FaultName(f.kind);
        switch (f.kind) {
        case FaultKind::NoReply: noReply = true; break;
        case FaultKind::LeaveBus: {
            trace.push_back(std::move(ev));
            Outcome o;
            o.leaveBus = true;
            return o;
        }
        case FaultKind::StallOut: {
            // Refused on the wire: the reader never takes the request in.
            trace.push_back(std::move(ev));
            Outcome o;
            o.stallOut = true;
            return o;
        }
        case FaultKind::StallIn: stallIn = true; break;
        case FaultKind::LateReply: delay = f.value; break;
        case FaultKind::ShortReply: kept = f.value; break;
        case FaultKind::WrongCommand: command = f.value; break;
        case FaultKind::OversizedReply: oversize = f.value; break;
        case FaultKind::StatusWord: status = f.value; break;
        case FaultKind::FlashStatus: flashStatus = f.value; break;
        case FaultKind::EncodedSize: unit = f.value; break;
        }
    }

    Outcome out;
    Reply reply{req.command, {}};
    switch (req.command) {
    case kCmdGetInfo:
        reply = answerInfo(req);
        break;
    case kCmdSh4Firmware:
        reply = answerSh4Firmware();
        break;
    case kCmdSector:
        // A forced flash status replaces the operation's result, and answerSector then leaves the
        // flash untouched.
        reply = answerSector(req, flashStatus ? std::optional<std::int16_t>(static_cast<std::int16_t>(*flashStatus))
                                              : std::nullopt);
        break;
    case kCmdSoftBoot:
        // A soft-boot reply is only a zero 16-bit status.
        Append16(reply.data, 0);
        out.softBoot = true;
        break;
    default:
        reply.data = StatusOnly32(kStatusUnsupported);
        break;
    }

    if (status) {
        // GET_INFO and unknown commands carry a 32-bit status, the others 16 bits.
        const bool wide = req.command != kCmdSoftBoot && req.command != kCmdSh4Firmware &&
                          req.command != kCmdSector;
        // The resize makes room for the status even in a reply that had no data.
        reply.data.resize(std::max<std::size_t>(reply.data.size(), wide ? 4 : 2), 0);
        if (wide)
            Put32(reply.data.data(), static_cast<std::uint32_t>(*status));
        else
            Put16(reply.data.data(), static_cast<std::uint16_t>(*status));
        if (req.command == kCmdSoftBoot && static_cast<std::uint16_t>(*status) != 0)
            out.softBoot = false;  // a refusing reader does not restart
    }
    if (command)
        reply.command = static_cast<std::uint8_t>(*command);
    // The reply gets exactly this length: padded with zeros, or cut.
    if (oversize)
        reply.data.resize(static_cast<std::size_t>(*oversize), 0);

    std::size_t n = reply.data.size();
    std::uint16_t sizeField = static_cast<std::uint16_t>(n);
    // A plain Size holds at most 0x7FFF bytes. Longer replies are counted in 256-byte units, or in
    // 2048-byte units once they exceed 0x3FFF*256. For example, n = 40000 is rounded to 157 units
    // (40192 bytes) and sizeField becomes 0x809D. An EncodedSize fault forces units on any reply;
    // any value other than 2048 means 256.
    if (!unit && n > 0x7FFF)
        unit = n <= 0x3FFF * 256 ? 256 : 2048;  // too long for a plain Size
    if (unit) {
        const std::size_t u = *unit == 2048 ? 2048 : 256;
        n = (n + u - 1) / u * u;
        reply.data.resize(n, 0);
        sizeField = static_cast<std::uint16_t>((u == 256 ? 0x8000 : 0xC000) | ((n / u) & 0x3FFF));
    }

    std::vector<std::uint8_t> wire;
    wire.reserve(PaddedLength(n));
    Append16(wire, sizeField);
    wire.push_back(reply.command);
    wire.push_back(0);
    // A ShortReply fault sends only the first kept bytes while sizeField still announces n, so the
    // host sees a transfer shorter than its Size.
    const std::size_t sent = kept ? std::min<std::size_t>(static_cast<std::size_t>(*kept), n) : n;
    wire.insert(wire.end(), reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(sent));
    wire.resize(PaddedLength(sent), 0);

    // A soft boot adds a SoftBoot event after the request's event, with the same exchange number.
    if (out.softBoot) {
        ++softBoots;
        TraceEvent sb;
        sb.kind = TraceEvent::Kind::SoftBoot;
        sb.exchange = exchanges;
        trace.push_back(std::move(ev));
        trace.push_back(std::move(sb));
    } else {
        trace.push_back(std::move(ev));
    }
    // StallIn outranks NoReply, and either one leaves wire unsent; a LateReply delay still
    // applies.
    if (stallIn)
        out.stallIn = true;
    else if (!noReply)
        out.wire = std::move(wire);
    if (delay)
        out.delay = std::chrono::milliseconds(*delay);
    return out;
}

Firmware::Reply Firmware::answerInfo(const Request& req) const
{
    Reply r{kCmdGetInfo, {}};
    // A request without a full selector word is treated as selector 0xFFFFFFFF.
    const std::uint32_t selector = req.size >= 4 ? Get32(req.data) : 0xFFFFFFFF;
    switch (selector) {
    case kInfoCapabilities:
        if (!identity.answersInfoQuery) {
            r.data = StatusOnly32(kStatusUnsupported);
        } else {
            // 60 bytes: a zero status, and the header-queries bit in byte 4.
            r.data.assign(kInfoQueryReply, 0);
            r.data[4] = identity.headerQueries ? kHeaderQueriesBit : 0;
        }
        break;
    case kInfoFirmware:
        // An SH4 reader names its firmware only through CMD_SH4_FIRMWARE.
        r.data = identity.variant == Variant::SH4 ? TextReply(0x0000FFFF, "", kShortTextField)
                                                  : TextReply(0, identity.firmware, kShortTextField);
        break;
    case kInfoSerial:
        r.data = TextReply(0, identity.serial, kShortTextField);
        break;
    case kInfoAppHeader:
    case kInfoBootHeader: {
        if (identity.variant == Variant::FX2) {
            r.data = StatusOnly32(kStatusUnsupported);
            break;
        }
        const std::string& text = selector == kInfoAppHeader ? identity.appHeader : identity.bootHeader;
        // The text is cut to 2035 bytes, so that 8 + 2035 + its NUL fills at most kLongReplyData.
        const std::size_t len = std::min(text.size(), kLongReplyData - 9);
        r.data = TextReply(0, text, len + 1);  // the text and its NUL
        break;
    }
    default:
        r.data = StatusOnly32(kStatusUnsupported);
        break;
    }
    return r;
}

Firmware::Reply Firmware::answerSh4Firmware() const
{
    // 24 bytes: a 16-bit status and 2 bytes after it, then a 20-byte name field, all zero to begin
    // with.
    Reply r{kCmdSh4Firmware, std::vector<std::uint8_t>(4 + kSh4NameField, 0)};
    if (identity.variant != Variant::SH4) {
        Put16(r.data.data(), static_cast<std::uint16_t>(kStatusUnsupported));
        return r;
    }
    // The name is cut to 20 bytes with no NUL when it fills the field.
    std::memcpy(r.data.data() + 4, identity.firmware.data(), std::min(identity.firmware.size(), kSh4NameField));
    return r;
}

Firmware::Reply Firmware::answerSector(const Request& req, std::optional<std::int16_t> forcedStatus)
{
    Reply r{kCmdSector, {}};
    // Each non-init reply is a 16-bit status, the logical ID, the physical location, then any data
    // the flash returned.
    auto parm = [&r](const Flash::Answer& a) {
        Append16(r.data, static_cast<std::uint16_t>(a.status));
        Append16(r.data, a.logicalID);
        Append16(r.data, a.physicalLoc);
        r.data.insert(r.data.end(), a.data.begin(), a.data.end());
    };
    // A request too short for its 10 parameter bytes gets a bad-parameter status with zero IDs.
    if (req.size < 10) {
        Flash::Answer a;
        a.status = kFlashBadParam;
        parm(a);
        return r;
    }
    const std::uint8_t op = req.data[0];
    const std::uint8_t chip = req.data[1];
    const std::uint16_t id = Get16(req.data + 2);
    const std::uint16_t offset = Get16(req.data + 6);
    const std::uint16_t length = Get16(req.data + 8);
    const std::uint8_t* payload = req.data + 10;
    const bool carriesData = op == kSectWrite || op == kSectRawWrite;

    if (op == kSectInit) {
        // The init reply is the flash status alone.
        Append16(r.data, static_cast<std::uint16_t>(forcedStatus ? *forcedStatus : flash.init(chip).status));
        return r;
    }
    Flash::Answer a;
    // With a forced status no flash operation runs, but the sector's real location is still
    // reported.
    if (forcedStatus) {
        a.status = *forcedStatus;
        a.logicalID = id;
        a.physicalLoc = flash.locationOf(id);
    } else if (carriesData && req.size < 10u + length) {
        a.status = kFlashBadParam;
        a.logicalID = id;
    } else {
        switch (op) {
        case kSectRead: a = flash.read(chip, id, offset, length); break;
        case kSectWrite: a = flash.write(chip, id, offset, payload, length); break;
        case kSectNew: a = flash.allocate(chip); break;
        case kSectDelete: a = flash.remove(chip, id); break;
        case kSectRawWrite: a = flash.rawWrite(id, offset, payload, length); break;
        case kSectErase: a = flash.erase(id); break;
        default:
            a.status = kFlashBadParam;
            a.logicalID = id;
            break;
        }
    }
    parm(a);
    return r;
}

}  // namespace pvsim
