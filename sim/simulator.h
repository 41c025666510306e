// Simulated PV Series readers on a umockdev testbed.
//
// Usage (the process must run under the umockdev preload, that is with
// LD_PRELOAD=libumockdev-preload.so.0; tests made with pv_add_sim_gtest() do):
//
//   pvsim::Simulator sim;                        // one testbed per process
//   pvsim::ReaderConfig cfg;                     // identity, flash, soft boot, faults
//   cfg.identity.productId = 0x0047;
//   cfg.identity.firmware = "FW31484-01-02";
//   cfg.flash.files.push_back({"boot.ini", {'a', 'b'}});
//   pvsim::Reader& reader = sim.plug(cfg);       // on the bus: sysfs, udev events, /dev node
//
//   ... libusb / libudev code (the product's, unchanged) talks to the reader ...
//
//   reader.addFault(pvsim::Fault::noReply(pvsim::Trigger::onCommand(14)));
//   reader.refuseClaims(1);  reader.ignoreCancels(1);  reader.queueIn(bytes);
//   reader.unplug();  reader.replug();          // new device number, like a real re-plug
//   reader.readFile("app.bin");                  // drive 0 contents, by name
//   reader.trace();                              // every request and IN transfer seen
//
// Every Reader method is thread-safe. The Simulator owns its readers; a Reader
// reference stays valid until the Simulator is destroyed. The testbed lives in
// a fresh temporary directory (see testbedDir()), so parallel test processes
// never share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pvsim {

// Wire values of the reader's message protocol, as the reader knows them.
inline constexpr std::uint16_t kVendorId = 0x0B7E;
inline constexpr std::uint8_t kCmdGetInfo = 14;
inline constexpr std::uint8_t kCmdSoftBoot = 122;
inline constexpr std::uint8_t kCmdSector = 0x7E;
inline constexpr std::uint8_t kCmdSh4Firmware = 127;

inline constexpr std::uint32_t kInfoCapabilities = 4;
inline constexpr std::uint32_t kInfoFirmware = 6;
inline constexpr std::uint32_t kInfoSerial = 21;
inline constexpr std::uint32_t kInfoAppHeader = 23;
inline constexpr std::uint32_t kInfoBootHeader = 24;

inline constexpr std::uint8_t kSectInit = 0;
inline constexpr std::uint8_t kSectRead = 2;
inline constexpr std::uint8_t kSectWrite = 3;
inline constexpr std::uint8_t kSectNew = 6;
inline constexpr std::uint8_t kSectDelete = 7;
inline constexpr std::uint8_t kSectRawWrite = 10;
inline constexpr std::uint8_t kSectErase = 11;

// Reader status words (32-bit in CMD_GET_INFO replies, 16-bit elsewhere).
inline constexpr std::uint32_t kStatusUnsupported = 0xFFFFFEF6;
// Flash statuses of sector replies.
inline constexpr std::int16_t kFlashBadParam = -127;
inline constexpr std::int16_t kFlashNoSector = -126;
inline constexpr std::int16_t kFlashBitCleared = -125;
inline constexpr std::int16_t kFlashDevice = -118;
inline constexpr std::int16_t kFlashFull = -116;

inline constexpr std::size_t kSectorDataBytes = 1020;  // file data per logical sector
inline constexpr std::size_t kSectorBytes = 1024;      // data + link word + 2 unused bytes
inline constexpr std::size_t kRawSectorBytes = 1024;   // bootloader area sector
inline constexpr std::size_t kEraseBlockSectors = 64;
inline constexpr std::uint16_t kNoSector = 0x7FFF;

enum class Variant {
    Normal,  // answers every identity query
    SH4,     // CMD_GET_INFO firmware reply carries status 0x0000FFFF; CMD_SH4_FIRMWARE answers
    FX2,     // the header queries (selectors 23, 24) answer "unsupported"
};

// A boot header text whose characters 17-23 are the bootloader part number
// and 51-52, 54-55 its two version numbers, the places the updater reads.
std::string MakeBootHeader(const std::string& partNumber, const std::string& major,
                           const std::string& minor);

struct Identity {
    std::uint16_t vendorId = kVendorId;
    std::uint16_t productId = 0x0047;
    std::uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "PV Series";
    std::string product = "PV Series Document Reader";  // "QN..." plus authorized=false: disabled
    std::string serial = "PV1234567";
    std::string firmware = "FW31484-01-02";               // selector 6 (or CMD_SH4_FIRMWARE) text
    std::string appHeader = "Application FW31484-01-02";  // selector 23
    std::string bootHeader = MakeBootHeader("FW31479", "01", "03");  // selector 24
    Variant variant = Variant::Normal;
    bool answersInfoQuery = true;  // selector 4: status 0 when true, 0xFFFFFEF6 when false
    bool headerQueries = true;     // bit 7 of byte 4 of the selector 4 reply
    bool zeroLengthPacket = false;  // a reply that fills its last packet is followed by a
                                    // zero-length packet (none by default, as the reader sends)
    bool authorized = true;        // sysfs "authorized"; a disabled reader has false here
                                   // and a product string that begins with "QN"
    std::uint8_t inEndpoint = 0x81;
    std::uint8_t outEndpoint = 0x02;
    // Bulk wMaxPacketSize: 512 high speed (480), 1024 super speed (5000), 64 or
    // less full speed (12). Replies leave in packets of this size; at full
    // speed every reply (padded to 64) ends with a full packet, so an IN
    // transfer longer than the reply waits for more until it is cancelled.
    std::uint16_t maxPacketSize = 512;
};

struct FlashConfig {
    // Logical sectors that drive 0 can hold, the directory's sector 1 included;
    // SECT_NEW beyond that answers flash status -116 (full).
    std::uint16_t logicalSectors = 4096;
    std::uint32_t bootSectors = 2048;  // raw 1024-byte sectors of the bootloader area
    struct File {
        std::string name;  // plain name on drive 0, 1 to 14 characters
        std::vector<std::uint8_t> data;
    };
    std::vector<File> files;  // written to drive 0 at creation, in this order
};

struct SoftBootConfig {
    bool leavesBus = true;  // false: accepts the command and stays on the bus as it was
    std::chrono::milliseconds leaveDelay{50};    // after the reply, until it leaves the bus
    std::chrono::milliseconds returnDelay{300};  // off the bus, until it is back
    bool comesBack = true;
    std::optional<std::uint16_t> returnProductId;  // product id after the restart
    // After a restart the reader reports the versions named in the images it
    // boots (Firmware::restarted); true: it keeps reporting its configured
    // names, as a reader whose update did not take.
    bool keepsVersion = false;
};

// When a fault fires. Unset fields match anything; every set field must match.
struct Trigger {
    std::optional<std::uint32_t> exchange;  // 1-based request number of this reader (lifetime)
    std::optional<std::uint8_t> command;
    std::optional<std::uint32_t> selector;  // CMD_GET_INFO selector
    std::optional<std::uint8_t> sectorOp;   // CMD_SECTOR Op
    std::optional<std::uint16_t> sector;    // CMD_SECTOR logicalID field
    int times = 1;                          // firings left; negative: every match

    static Trigger atExchange(std::uint32_t n);
    static Trigger onCommand(std::uint8_t command);
    static Trigger onInfo(std::uint32_t selector);
    static Trigger onSector(std::uint8_t op, std::optional<std::uint16_t> sector = {});
    Trigger& always();
};

enum class FaultKind {
    NoReply,         // the request is carried out, but no reply is ever queued
    LateReply,       // value: delay in ms before the reply is queued
    ShortReply,      // value: data bytes actually sent (the header announces the full size)
    WrongCommand,    // value: Command byte of the reply
    OversizedReply,  // value: data bytes sent and announced, whatever the normal reply size:
                     // more than the host asked for, or fewer (a truncated reply; 0: no data)
    StatusWord,      // value: the reply's reader status (GET_INFO 32-bit, others 16-bit)
    FlashStatus,     // value: flash status of a sector reply; the operation is not carried out
                     // and the reply is the 6-byte parm alone (status, logicalID, physicalLoc),
                     // without data even for SECT_READ; SECT_INIT answers its 2-byte status
    EncodedSize,     // value: 256 or 2048; data padded to that unit, Size in 0x8000/0xC000 form
    LeaveBus,        // the reader takes the request and leaves the bus without a reply
    StallIn,         // the request is carried out, but the reader halts its IN endpoint
                     // instead of replying: IN transfers fail with -EPIPE until a clear-halt
    StallOut,        // the reader halts its OUT endpoint on the request: the OUT transfer that
                     // completes it fails with -EPIPE, the request is not carried out, and
                     // OUT transfers fail until a clear-halt
};

struct Fault {
    FaultKind kind;
    Trigger when;
    std::int64_t value = 0;

    static Fault noReply(Trigger t) { return {FaultKind::NoReply, t, 0}; }
    static Fault lateReply(Trigger t, std::chrono::milliseconds d) { return {FaultKind::LateReply, t, d.count()}; }
    static Fault shortReply(Trigger t, std::uint32_t keptBytes) { return {FaultKind::ShortReply, t, keptBytes}; }
    static Fault wrongCommand(Trigger t, std::uint8_t cmd) { return {FaultKind::WrongCommand, t, cmd}; }
    static Fault oversizedReply(Trigger t, std::uint32_t bytes) { return {FaultKind::OversizedReply, t, bytes}; }
    static Fault statusWord(Trigger t, std::uint32_t status) { return {FaultKind::StatusWord, t, status}; }
    static Fault flashStatus(Trigger t, std::int16_t status) { return {FaultKind::FlashStatus, t, status}; }
    static Fault encodedSize(Trigger t, std::uint32_t unit) { return {FaultKind::EncodedSize, t, unit}; }
    static Fault leaveBus(Trigger t) { return {FaultKind::LeaveBus, t, 0}; }
    static Fault stallIn(Trigger t) { return {FaultKind::StallIn, t, 0}; }
    static Fault stallOut(Trigger t) { return {FaultKind::StallOut, t, 0}; }
};

struct ReaderConfig {
    Identity identity;
    FlashConfig flash;
    SoftBootConfig softBoot;
    std::vector<Fault> faults;  // active from the first request
    int openRefusal = 0;        // EACCES or EBUSY: every open is refused so; 0: none (see Reader::refuseOpens)
};

struct SectorFields {
    std::uint8_t op = 0, chip = 0;
    std::uint16_t logicalID = 0, physicalLoc = 0, offset = 0, length = 0;
};

struct TraceEvent {
    enum class Kind {
        Request,      // a complete request arrived (exchange, command, size, head, ...)
        OutTransfer,  // an OUT transfer arrived (length: its bytes)
        InTransfer,   // an IN transfer was submitted (length)
        Overflow,     // a packet larger than the room left in an IN transfer (babble): the
                      // transfer completed with -EOVERFLOW and the rest of the packet was
                      // lost (length: the transfer's; lost: bytes of the packet dropped)
        Stall,        // a transfer failed with -EPIPE on a halted endpoint (in `command`)
        Cancel,      // an IN transfer was cancelled (length: bytes it had received;
                     // fault "cancel-ignored" when it stayed on the endpoint)
        ClearHalt,   // endpoint in `command`
        Plug,        // the reader appeared on the bus (deviceNumber in `length`)
        Unplug,      // the reader left the bus
        SoftBoot,    // a soft boot was accepted
    };
    Kind kind = Kind::Request;
    std::uint32_t exchange = 0;  // Request: its number; others: requests seen so far
    std::uint32_t length = 0;    // Request: bytes on the wire; InTransfer: bytes asked
    std::uint32_t lost = 0;      // Overflow: bytes of the packet that did not fit
    std::uint16_t size = 0;      // Request: header Size
    std::uint8_t command = 0;
    std::uint32_t selector = 0;  // CMD_GET_INFO selector
    std::optional<SectorFields> sector;
    std::vector<std::uint8_t> head;  // first data bytes of the request (up to 16)
    std::string fault;               // name of the fault that fired on it, if any
};

// One line of text for a trace event, as pvreader-sim writes it.
std::string Describe(const TraceEvent& e);

struct DirEntry {
    std::uint32_t index;
    std::string name;  // up to 14 characters
    std::uint16_t firstID;
    std::uint32_t size;
};

struct SectorImage {
    std::uint16_t logicalID;
    std::uint16_t physicalLoc;
    std::vector<std::uint8_t> bytes;  // kSectorBytes: data, link word at 1020, 2 unused
};

class ReaderDevice;  // internal
class Testbed;       // internal

class Reader {
public:
    int index() const;  // 0 for the first plugged reader

    // Bus state.
    bool attached() const;
    unsigned busNumber() const;
    unsigned deviceNumber() const;  // of the current (or last) attachment
    std::string sysPath() const;    // /sys/devices/... of the current attachment
    std::string devNode() const;    // /dev/bus/usb/BBB/DDD
    // The port it is plugged into, as sysfs names it ("1-2": bus 1, port 2).
    // Reader i starts on port i + 1 and keeps its port across soft boots and
    // replugs, as a real reader does on a real hub.
    std::string portPath() const;
    void unplug();  // leaves the bus now: in-flight transfers fail, later requests ENODEV
    void replug();  // comes back as a new device (next device number)
    // Unplugged and plugged into port `port` of bus 1 (a port no other reader
    // uses): a new device number and a new port path.
    void replugAt(unsigned port);
    // Waits until the reader is (or is not) on the bus; false on timeout.
    bool waitAttached(bool attached, std::chrono::milliseconds timeout) const;
    unsigned softBoots() const;  // soft boots accepted so far

    // Identity and behaviour. The answers to requests follow a new identity at
    // once; what the bus shows (ids, strings, endpoints, packet size, the
    // zero-length packets, "authorized") changes with the next plug.
    Identity identity() const;
    void setIdentity(const Identity& id);
    void setSoftBoot(const SoftBootConfig& cfg);
    void addFault(const Fault& f);
    void clearFaults();

    // Faults of the USB side, on whatever attachment the reader has.
    // The next `count` interface claims (CLAIMINTERFACE, DISCONNECT_CLAIM) fail
    // with EBUSY, as when another program holds the reader; the reader stays
    // on the bus, so a reopen of the same attachment fails and a later one works.
    void refuseClaims(unsigned count);
    // Every claim fails with EBUSY until `window` from now has passed.
    void refuseClaimsFor(std::chrono::milliseconds window);
    // Every open of the reader fails with `error` until this is called again
    // with 0, as the Linux USB stack refuses it:
    //   EACCES  the device node has no permissions for the user (mode 0000),
    //           as without the udev rule; libusb's open of the node fails.
    //           Root passes file permissions: a program run as root sees the
    //           refusal only without CAP_DAC_OVERRIDE (OrdinaryUserThread,
    //           DropFileOverrideForPrograms below).
    //   EBUSY   another program holds the reader: the interface claim that
    //           follows the open is refused.
    // Other values throw std::invalid_argument.
    void refuseOpens(int error);
    // The next `count` cancellations of IN transfers (DISCARDURB) are answered
    // as accepted, but the transfer is not taken off the endpoint, so its
    // completion as cancelled never comes. It still takes the bytes the reader
    // sends and completes with them, as a transfer whose cancellation came too
    // late does; closing the file ends it without a completion, leaving the
    // bus with -ESHUTDOWN, as the kernel does.
    void ignoreCancels(unsigned count);

    // Raw bytes the reader has queued outside any reply, after whatever is
    // queued already. They reach the next IN transfers as a device sends them
    // under usbfs: in packets of wMaxPacketSize, the last one short unless the
    // count is a multiple of it (no zero-length packet follows); a transfer
    // takes whole packets and ends when it is full or at a short packet; a
    // packet larger than the room left completes the transfer with -EOVERFLOW
    // and the rest of that packet is lost (traced as Overflow). False when the
    // reader is not on the bus (nothing is queued).
    bool queueIn(const std::vector<std::uint8_t>& bytes);
    // A zero-length packet alone, after whatever is queued: it ends the IN
    // transfer it lands in with what that transfer holds (possibly nothing).
    bool queueZeroLengthPacket();

    // Trace of what the host did.
    std::vector<TraceEvent> trace() const;
    void clearTrace();
    std::uint32_t exchanges() const;  // requests received so far (lifetime)
    std::uint32_t overflows() const;  // IN transfers ended by babble (lifetime, not cleared)

    // Flash: drive 0 file system and the raw bootloader area.
    void putFile(const std::string& name, const std::vector<std::uint8_t>& data);
    std::optional<std::vector<std::uint8_t>> readFile(const std::string& name) const;
    std::vector<DirEntry> directory() const;       // every entry, free ones included
    std::vector<SectorImage> flashSectors() const;  // allocated logical sectors, by number
    std::uint32_t freeSectors() const;
    std::vector<std::uint8_t> bootArea() const;     // bootSectors * 1024 bytes
    void setBootArea(const std::vector<std::uint8_t>& bytes);  // from offset 0

    explicit Reader(std::shared_ptr<ReaderDevice> dev);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

private:
    friend class Simulator;
    std::shared_ptr<ReaderDevice> dev_;
};

// Root opens any file whatever its permissions (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH). A test run as root that wants to see a device node the
// user may not open, as an ordinary user would, gives them up:

// For the calling thread (and the threads it starts from now on) while the
// guard lives. Does nothing for a process without them.
class OrdinaryUserThread {
public:
    OrdinaryUserThread();
    ~OrdinaryUserThread();
    OrdinaryUserThread(const OrdinaryUserThread&) = delete;
    OrdinaryUserThread& operator=(const OrdinaryUserThread&) = delete;

private:
    bool dropped_ = false;
};

// For every program this process starts from now on (the capability bounding
// set; for good). Async-signal-safe, so also for a child between fork and
// exec. False when they could not be given up (a process that never had them
// needs nothing).
bool DropFileOverrideForPrograms();

class Simulator {
public:
    // Creates the testbed. Throws std::runtime_error when the process does not
    // run under the umockdev preload (uevents and /dev redirection need it).
    // Sets PV_READER_LOCK_DIR to the testbed's directory, for this process and
    // the programs it starts: the readers' update locks belong to this bus.
    // ioWorkers: threads that answer the readers' USB requests, reader i on
    // thread i modulo ioWorkers. One serves a few readers that take turns;
    // readers updated side by side each want their own (see Testbed). Make
    // the Simulator before any other thread of the process uses the testbed.
    explicit Simulator(unsigned ioWorkers = 1);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    Reader& plug(const ReaderConfig& cfg = {});
    std::size_t readerCount() const;
    Reader& reader(std::size_t i);

    // The clock of the readers' timed refusals (refuseClaimsFor): a test that
    // runs the engine on a clock of its own gives the readers the same one.
    // Set it before any reader is asked.
    void useClock(base::Clock& clock);

    std::string testbedDir() const;  // the UMOCKDEV_DIR a child process needs
    static bool UnderPreload();      // libumockdev-preload is loaded in this process

private:
    std::unique_ptr<Testbed> testbed_;
    std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace pvsim
