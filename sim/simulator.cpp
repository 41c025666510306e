// Public entry points of the simulated reader.
#include "sim/simulator.h"

#include "sim/reader_device.h"
#include "sim/testbed.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pvsim {

namespace {

// The capabilities that let root past file permissions.
constexpr unsigned kFileOverride = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Bundles the header and data arrays that capget and capset take. Version 3 uses two 32-bit words
// per set, so data[0] covers capabilities 0 to 31, where both file-override bits sit.
struct ThreadCapabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    // get fills all three sets of the calling thread, and set writes all three back. A set right
    // after a get therefore changes only the bits edited in between.
    bool get() { return ::syscall(SYS_capget, &header, data) == 0; }
    bool set() { return ::syscall(SYS_capset, &header, data) == 0; }
};

}  // namespace

// If capget fails, or neither capability is in the effective set, it returns with dropped_ false,
// so the destructor will not touch the thread's capabilities.
OrdinaryUserThread::OrdinaryUserThread()
{
    ThreadCapabilities caps;
    if (!caps.get() || (caps.data[0].effective & kFileOverride) == 0)
        return;
    // Kept in the permitted set, so that the destructor may take them back.
    caps.data[0].effective &= ~kFileOverride;
    // dropped_ is true only when capset succeeded, so only a guard that really cleared the bits
    // puts them back later.
    dropped_ = caps.set();
}

// Only bits still in the permitted set are restored, because capset rejects an effective set that
// is not a subset of the permitted one.
OrdinaryUserThread::~OrdinaryUserThread()
{
    ThreadCapabilities caps;
    if (!dropped_ || !caps.get())
        return;
    caps.data[0].effective |= kFileOverride & caps.data[0].permitted;
    caps.set();
}

// Clears both capabilities from the bounding set. The && skips the second drop when the first
// fails. The running thread's effective set stays as it was; only later exec'd programs lose them.
bool DropFileOverrideForPrograms()
{
    return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// Worked example with "FW31479", "01", "03": the text is 24 characters, is padded with spaces to
// 51, and its last 20 (indexes 31 to 50) become the build text. "01" then lands at 51 and 52, "-"
// at 53 and "03" at 54 and 55, for 56 in all. A part number longer than 14 characters is
// overwritten from index 31 on.
std::string MakeBootHeader(const std::string& partNumber, const std::string& major,
                           const std::string& minor)
{
    // "Boot Loader Ver: " is 17 characters, so the part number starts at 17.
    std::string text = "Boot Loader Ver: " + partNumber;
    text.resize(51, ' ');
    text.replace(text.size() - 20, 20, " Built 2012-03-14 R:");
    return text + major + "-" + minor;
}

// Each factory sets one field and leaves the others unset, so they match anything. times stays 1,
// so the trigger fires once unless always() is called.
Trigger Trigger::atExchange(std::uint32_t n)
{
    Trigger t;
    t.exchange = n;
    return t;
}

Trigger Trigger::onCommand(std::uint8_t command)
{
    Trigger t;
    t.command = command;
    return t;
}

// Sets command as well as selector, so the trigger matches only GET_INFO requests with that
// selector.
Trigger Trigger::onInfo(std::uint32_t selector)
{
    Trigger t;
    t.command = kCmdGetInfo;
    t.selector = selector;
    return t;
}

// With no sector given, sector stays unset and any logicalID matches.
Trigger Trigger::onSector(std::uint8_t op, std::optional<std::uint16_t> sector)
{
    Trigger t;
    t.command = kCmdSector;
    t.sectorOp = op;
    t.sector = sector;
    return t;
}

// A negative count means the trigger fires on every match. It returns *this so it chains, as in
// Trigger::onCommand(14).always().
Trigger& Trigger::always()
{
    times = -1;
    return *this;
}

namespace {

// Two lowercase digits per byte, high nibble first: {0x0B, 0x7E} gives "0b7e", and an empty vector
// gives "".
std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

// Every line starts with "#" and the exchange count. Which fields follow depends on the kind, and
// Stall and ClearHalt read the endpoint from the command field.
std::string Describe(const TraceEvent& e)
{
    std::ostringstream o;
    o << "#" << e.exchange << " ";
    switch (e.kind) {
    case TraceEvent::Kind::Request:
        o << "request cmd=" << unsigned(e.command) << " size=" << e.size << " wire=" << e.length;
        if (e.command == kCmdGetInfo)
            o << " selector=" << e.selector;
        if (e.sector)
            o << " op=" << unsigned(e.sector->op) << " chip=" << unsigned(e.sector->chip)
              << " id=" << e.sector->logicalID << " loc=" << e.sector->physicalLoc << " offset=" << e.sector->offset
              << " length=" << e.sector->length;
        o << " head=" << Hex(e.head);
        if (!e.fault.empty())
            o << " fault=" << e.fault;
        break;
    case TraceEvent::Kind::OutTransfer: o << "out " << e.length; break;
    case TraceEvent::Kind::InTransfer: o << "in " << e.length; break;
    case TraceEvent::Kind::Overflow: o << "overflow in=" << e.length << " lost=" << e.lost; break;
    case TraceEvent::Kind::Stall:
        // Stream flags persist, so std::dec has to follow the hex endpoint or the length after it
        // would print in hex too.
        o << "stall ep=0x" << std::hex << unsigned(e.command) << std::dec << " length=" << e.length;
        break;
    case TraceEvent::Kind::Cancel: o << "cancel got=" << e.length; break;
    case TraceEvent::Kind::ClearHalt: o << "clear-halt ep=0x" << std::hex << unsigned(e.command) << std::dec; break;
    case TraceEvent::Kind::Plug: o << "plug devnum=" << e.length; break;
    case TraceEvent::Kind::Unplug: o << "unplug devnum=" << e.length; break;
    case TraceEvent::Kind::SoftBoot: o << "soft-boot"; break;
    }
    return o.str();
}

// Every Reader method forwards to the shared ReaderDevice. Firmware-state accessors go through
// withFirmware, which passes the lambda the firmware and returns its result.
Reader::Reader(std::shared_ptr<ReaderDevice> dev) : dev_(std::move(dev)) {}

Reader::~Reader() = default;

int Reader::index() const
{
    return dev_->index();
}

bool Reader::attached() const
{
    return dev_->attached();
}

unsigned Reader::busNumber() const
{
    return dev_->address().bus;
}

unsigned Reader::deviceNumber() const
{
    return dev_->address().devnum;
}

std::string Reader::sysPath() const
{
    return dev_->address().sysPath();
}

std::string Reader::devNode() const
{
    return dev_->address().devNode();
}

std::string Reader::portPath() const
{
    return dev_->address().portPath();
}

void Reader::replugAt(unsigned port)
{
    dev_->replugAt(port);
}

void Reader::unplug()
{
    dev_->unplug();
}

// Leaves and rejoins the bus on the same device object; the header says this yields a new device
// number.
void Reader::replug()
{
    dev_->unplug();
    dev_->plug();
}

bool Reader::waitAttached(bool attached, std::chrono::milliseconds timeout) const
{
    return dev_->waitAttached(attached, timeout);
}

unsigned Reader::softBoots() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.softBoots; });
}

Identity Reader::identity() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.identity; });
}

void Reader::setIdentity(const Identity& id)
{
    dev_->withFirmware([&](Firmware& fw) { fw.identity = id; });
}

void Reader::setSoftBoot(const SoftBootConfig& cfg)
{
    dev_->withFirmware([&](Firmware& fw) { fw.softBoot = cfg; });
}

void Reader::addFault(const Fault& f)
{
    dev_->withFirmware([&](Firmware& fw) { fw.faults.push_back(f); });
}

void Reader::clearFaults()
{
    dev_->withFirmware([](Firmware& fw) { fw.faults.clear(); });
}

// The lambda returns the trace by value, so the caller gets a copy that later requests do not
// change.
std::vector<TraceEvent> Reader::trace() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.trace; });
}

void Reader::clearTrace()
{
    dev_->withFirmware([](Firmware& fw) { fw.trace.clear(); });
}

std::uint32_t Reader::exchanges() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.exchanges; });
}

std::uint32_t Reader::overflows() const
{
    return dev_->overflows();
}

void Reader::refuseClaims(unsigned count)
{
    dev_->refuseClaims(count);
}

// Only forwards to the testbed; the header asks for this before any reader is asked.
void Simulator::useClock(base::Clock& clock) { testbed_->useClock(clock); }

void Reader::refuseClaimsFor(std::chrono::milliseconds window)
{
    dev_->refuseClaimsFor(window);
}

void Reader::refuseOpens(int error)
{
    dev_->refuseOpens(error);
}

void Reader::ignoreCancels(unsigned count)
{
    dev_->ignoreCancels(count);
}

bool Reader::queueIn(const std::vector<std::uint8_t>& bytes)
{
    return dev_->queueIn(bytes);
}

bool Reader::queueZeroLengthPacket() { return dev_->queueZeroLengthPacket(); }

void Reader::putFile(const std::string& name, const std::vector<std::uint8_t>& data)
{
    dev_->withFirmware([&](Firmware& fw) { fw.flash.putFile(name, data); });
}

std::optional<std::vector<std::uint8_t>> Reader::readFile(const std::string& name) const
{
    return dev_->withFirmware([&](const Firmware& fw) { return fw.flash.readFile(name); });
}

std::vector<DirEntry> Reader::directory() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.flash.directory(); });
}

std::vector<SectorImage> Reader::flashSectors() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.flash.sectors(); });
}

std::uint32_t Reader::freeSectors() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.flash.freeSectors(); });
}

std::vector<std::uint8_t> Reader::bootArea() const
{
    return dev_->withFirmware([](const Firmware& fw) { return fw.flash.bootArea(); });
}

void Reader::setBootArea(const std::vector<std::uint8_t>& bytes)
{
    dev_->withFirmware([&](Firmware& fw) { fw.flash.setBootArea(bytes); });
}

// The overwrite flag of 1 replaces any PV_READER_LOCK_DIR already set in the environment.
Simulator::Simulator(unsigned ioWorkers) : testbed_(std::make_unique<Testbed>(ioWorkers))
{
    // The simulated bus is a machine of its own: the readers' update locks
    // (keyed by port, and every testbed has a port 1-1) live beside it, so
    // that test runs side by side never see each other's locks.
    ::setenv("PV_READER_LOCK_DIR", testbed_->root().c_str(), 1);
}

// Overflow counts are reported first, while every reader still exists. Then each device is shut
// down before the readers and the testbed are released.
Simulator::~Simulator()
{
    // A host whose IN transfers end inside a packet loses data on a real USB
    // stack; say so wherever the simulator ran.
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        // Readers with zero overflows print nothing. i is the same 0-based index that plug
        // assigned.
        if (const std::uint32_t n = readers_[i]->overflows())
            std::fprintf(stderr, "pvsim: reader %zu: %u IN transfer(s) overflowed\n", i, static_cast<unsigned>(n));
    }
    for (auto& r : readers_)
        r->dev_->shutdown();
    readers_.clear();
    testbed_.reset();
}

Reader& Simulator::plug(const ReaderConfig& cfg)
{
    // The index is the count before the push, so the first reader gets 0. Readers are removed only
    // in the destructor, so indexes never repeat.
    const int index = static_cast<int>(readers_.size());
    readers_.push_back(std::make_unique<Reader>(ReaderDevice::Create(*testbed_, index, cfg)));
    return *readers_.back();
}

std::size_t Simulator::readerCount() const
{
    return readers_.size();
}

// at() throws std::out_of_range for an index at or past readerCount().
Reader& Simulator::reader(std::size_t i)
{
    return *readers_.at(i);
}

std::string Simulator::testbedDir() const
{
    return testbed_->root();
}

// Static, so it can be checked before a Simulator is made, whose testbed needs the preload.
bool Simulator::UnderPreload()
{
    return PreloadActive();
}

}  // namespace pvsim
