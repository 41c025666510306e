/*
 * Turns the pvreader-sim command line into an Options value that describes one or more simulated
 * readers, the output paths and the command to run. ParseOptions walks argv once and sends each
 * identity, flash, soft-boot and fault option to the reader group opened last. The first group is
 * already present, so options before any --reader describe reader 0. Numeric values go through
 * Number, which takes decimal, 0x hex and leading-0 octal, and each option checks its value
 * against an inclusive range. --fault text is handed to ParseFault, everything after "--" becomes
 * the command, and HelpText holds the usage text for the same options.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace pvsim::tool {

namespace {

// Accepts the whole string or nothing. strtoll with base 0 reads "42", "0x2A" and "052" all as 42,
// and a sign is allowed, so "-122" gives -122.
std::optional<long long> Number(const std::string& s)
{
    // Without this check an empty string would pass, since strtoll leaves end at the terminating
    // null and returns 0.
    if (s.empty())
        return std::nullopt;
    // Cleared first so that an ERANGE left by an earlier call is not mistaken for overflow of this
    // one. A value too large for long long, such as a 30-digit number, sets errno and is refused.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // A non-null *end means trailing text, so "12ms" is refused rather than read as 12.
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

// Reads the whole file as raw bytes, and binary mode keeps line endings untranslated. It returns
// nothing only when the file cannot be opened.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Always yields at least one part and keeps empty ones: "" gives {""}, "a::b" gives {"a", "",
// "b"}, and "a:" gives {"a", ""}.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        // When no separator is left, at is npos, so at - start is a huge count and substr takes
        // the rest of the string.
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Maps each KIND spelling accepted by --fault to its FaultKind. The table is built once, on the
// first call.
const std::map<std::string, FaultKind>& FaultKinds()
{
    static const std::map<std::string, FaultKind> kinds = {
        {"no-reply", FaultKind::NoReply},
        {"late-reply", FaultKind::LateReply},
        {"short-reply", FaultKind::ShortReply},
        {"wrong-command", FaultKind::WrongCommand},
        {"oversized-reply", FaultKind::OversizedReply},
        {"status-word", FaultKind::StatusWord},
        {"flash-status", FaultKind::FlashStatus},
        {"encoded-size", FaultKind::EncodedSize},
        {"leave-bus", FaultKind::LeaveBus},
        {"stall-in", FaultKind::StallIn},
        {"stall-out", FaultKind::StallOut},
    };
    return kinds;
}

}  // namespace

// Peels the spec from the right. The last '#' and what follows give TIMES, then the first '@' in
// what remains gives the trigger, and the rest is KIND with an optional =VALUE. For
// "flash-status=-122@sector:3:17", the trigger splits to {"sector", "3", "17"}, giving command
// kCmdSector, sectorOp 3 and sector 17. The rest gives kind flash-status with value -122. Each
// mistake fills error with the full spec and returns nothing.
std::optional<Fault> ParseFault(const std::string& spec, std::string& error)
{
    std::string rest = spec;
    // The trigger and times start at the defaults of their type. The kind is overwritten below,
    // and value stays 0 when no =VALUE is given.
    Fault f{FaultKind::NoReply, {}, 0};

    if (const std::size_t hash = rest.rfind('#'); hash != std::string::npos) {
        const std::string times = rest.substr(hash + 1);
        rest.erase(hash);
        // 'all' is stored as -1. A number must be 1 or more, so "#0" and "#-2" are refused.
        if (times == "all") {
            f.when.times = -1;
        } else {
            auto n = Number(times);
            if (!n || *n < 1) {
                error = "fault '" + spec + "': #TIMES must be a count of at least 1 or 'all'";
                return std::nullopt;
            }
            f.when.times = static_cast<int>(*n);
        }
    }
    if (const std::size_t at = rest.find('@'); at != std::string::npos) {
        // Split returns at least one part, so t[0] exists even for a bare '@'.
        const std::vector<std::string> t = Split(rest.substr(at + 1), ':');
        rest.erase(at);
        // Yields nothing for a missing part as well as for one that is not a number, so each
        // branch below checks count and value together.
        auto arg = [&](std::size_t i) { return i < t.size() ? Number(t[i]) : std::nullopt; };
        bool ok = true;
        // Each trigger needs its exact number of parts: "exchange:3" matches, while "exchange:3:4"
        // and "exchange" fall through to the error.
        if (t[0] == "exchange" && t.size() == 2 && arg(1)) {
            f.when.exchange = static_cast<std::uint32_t>(*arg(1));
        } else if (t[0] == "command" && t.size() == 2 && arg(1)) {
            f.when.command = static_cast<std::uint8_t>(*arg(1));
        } else if (t[0] == "info" && t.size() == 2 && arg(1)) {
            // An info trigger is a GET_INFO command narrowed to one selector, so it fills both
            // fields.
            f.when.command = kCmdGetInfo;
            f.when.selector = static_cast<std::uint32_t>(*arg(1));
        } else if (t[0] == "sector" && (t.size() == 2 || t.size() == 3) && arg(1)) {
            f.when.command = kCmdSector;
            f.when.sectorOp = static_cast<std::uint8_t>(*arg(1));
            // The optional third part narrows a sector trigger to one logical sector. When present
            // it must be a number, so "sector:3:x" is refused.
            if (t.size() == 3) {
                ok = arg(2).has_value();
                if (ok)
                    f.when.sector = static_cast<std::uint16_t>(*arg(2));
            }
        } else {
            ok = false;
        }
        if (!ok) {
            error = "fault '" + spec + "': the trigger must be exchange:N, command:N, info:SELECTOR or sector:OP[:ID]";
            return std::nullopt;
        }
    }
    std::string kind = rest;
    // Only the first '=' splits kind from value. With no '=', the whole rest is the kind and value
    // stays 0.
    if (const std::size_t eq = rest.find('='); eq != std::string::npos) {
        kind = rest.substr(0, eq);
        auto v = Number(rest.substr(eq + 1));
        if (!v) {
            error = "fault '" + spec + "': VALUE must be a number";
            return std::nullopt;
        }
        f.value = *v;
    }
    // The kind is looked up only after =VALUE is cut off, so "late-reply=200" looks up
    // "late-reply".
    auto it = FaultKinds().find(kind);
    if (it == FaultKinds().end()) {
        error = "fault '" + spec + "': unknown kind '" + kind + "'";
        return std::nullopt;
    }
    f.kind = it->second;
    // Because value defaults to 0, a bare "encoded-size" with no =VALUE is refused here too.
    if (f.kind == FaultKind::EncodedSize && f.value != 256 && f.value != 2048) {
        error = "fault '" + spec + "': encoded-size takes 256 or 2048";
        return std::nullopt;
    }
    return f;
}

// Arguments are read left to right through the index i, which the value and number helpers advance
// when they consume an option's argument; the loop's own ++i then steps past that argument.
// Options with help set is returned as soon as -h or --help is seen. Otherwise a command after
// "--" is required.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error)
{
    Options o;
    o.readers.emplace_back();
    int i = 1;
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        // No argument follows the option name, as with "--trace" given as the last word.
        if (i + 1 >= argc) {
            error = "option " + name + " needs a value";
            return std::nullopt;
        }
        // The next word is taken whatever it looks like, so "--trace --" uses "--" as the file
        // name.
        return std::string(argv[++i]);
    };
    // Inclusive range check: "--max-packet 4" fails against 8..1024 with a message naming both
    // bounds and the text given.
    auto number = [&](const std::string& name, long long lo, long long hi) -> std::optional<long long> {
        auto v = value(name);
        if (!v)
            return std::nullopt;
        auto n = Number(*v);
        if (!n || *n < lo || *n > hi) {
            error = "option " + name + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    ", not '" + *v + "'";
            return std::nullopt;
        }
        return n;
    };

    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetched anew on each pass because --reader appends to readers, which can move its
        // elements. The references are not used after that append.
        ReaderConfig& r = o.readers.back();
        Identity& id = r.identity;
        // Words after "--" are copied as given, even if they look like options, and parsing stops.
        if (a == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
        // Returns at once, so no command is needed and later words, even unknown ones, are not
        // looked at.
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        std::optional<long long> n;
        std::optional<std::string> s;
        // Later options describe the new reader, which starts from a default-constructed
        // ReaderConfig.
        if (a == "--reader") {
            o.readers.emplace_back();
        } else if (a == "--vendor") {
            // Every valued option follows this pattern: when the helper returns nothing, it has
            // already set error.
            if (!(n = number(a, 0, 0xFFFF)))
                return std::nullopt;
            id.vendorId = static_cast<decltype(id.vendorId)>(*n);
        } else if (a == "--product") {
            if (!(n = number(a, 0, 0xFFFF)))
                return std::nullopt;
            id.productId = static_cast<decltype(id.productId)>(*n);
        } else if (a == "--bcd-device") {
            if (!(n = number(a, 0, 0xFFFF)))
                return std::nullopt;
            id.bcdDevice = static_cast<decltype(id.bcdDevice)>(*n);
        } else if (a == "--product-string") {
            if (!(s = value(a)))
                return std::nullopt;
            id.product = *s;
        } else if (a == "--manufacturer") {
            if (!(s = value(a)))
                return std::nullopt;
            id.manufacturer = *s;
        } else if (a == "--serial") {
            if (!(s = value(a)))
                return std::nullopt;
            id.serial = *s;
        } else if (a == "--firmware") {
            if (!(s = value(a)))
                return std::nullopt;
            id.firmware = *s;
        } else if (a == "--app-header") {
            if (!(s = value(a)))
                return std::nullopt;
            id.appHeader = *s;
        } else if (a == "--boot-header") {
            if (!(s = value(a)))
                return std::nullopt;
            id.bootHeader = *s;
        } else if (a == "--bootloader") {
            if (!(s = value(a)))
                return std::nullopt;
            // Needs exactly three dash-separated parts: "FW31479-01-03" gives "FW31479", "01" and
            // "03". A part that itself holds a dash makes the count wrong and is refused.
            const std::vector<std::string> p = Split(*s, '-');
            if (p.size() != 3) {
                error = "option --bootloader needs PART-MAJOR-MINOR, such as FW31479-01-03";
                return std::nullopt;
            }
            // Writes the same field as --boot-header, so of the two, the one given later wins.
            id.bootHeader = MakeBootHeader(p[0], p[1], p[2]);
        } else if (a == "--variant") {
            if (!(s = value(a)))
                return std::nullopt;
            static const std::map<std::string, Variant> variants = {
                {"normal", Variant::Normal}, {"sh4", Variant::SH4}, {"fx2", Variant::FX2}};
            auto v = variants.find(*s);
            if (v == variants.end()) {
                error = "option --variant takes normal, sh4 or fx2";
                return std::nullopt;
            }
            id.variant = v->second;
        } else if (a == "--no-info-query") {
            id.answersInfoQuery = false;
        } else if (a == "--no-header-queries") {
            id.headerQueries = false;
        } else if (a == "--zlp") {
            id.zeroLengthPacket = true;
        } else if (a == "--disabled") {
            // What makes a reader disabled: authorized 0 and a "QN" product.
            id.authorized = false;
            // rfind at position 0 is a prefix test. Order matters: a --product-string given after
            // --disabled replaces the product and loses the added "QN " prefix.
            if (id.product.rfind("QN", 0) != 0)
                id.product = "QN " + id.product;
        } else if (a == "--in-endpoint") {
            // The ranges keep the direction bit: IN endpoints run from 0x81 to 0x8F and OUT
            // endpoints from 0x01 to 0x0F.
            if (!(n = number(a, 0x81, 0x8F)))
                return std::nullopt;
            id.inEndpoint = static_cast<decltype(id.inEndpoint)>(*n);
        } else if (a == "--out-endpoint") {
            if (!(n = number(a, 0x01, 0x0F)))
                return std::nullopt;
            id.outEndpoint = static_cast<decltype(id.outEndpoint)>(*n);
        } else if (a == "--max-packet") {
            if (!(n = number(a, 8, 1024)))
                return std::nullopt;
            id.maxPacketSize = static_cast<decltype(id.maxPacketSize)>(*n);
        } else if (a == "--file") {
            if (!(s = value(a)))
                return std::nullopt;
            // The first '=' separates NAME from PATH, so the path may itself hold '='. eq is the
            // name length: 0 means an empty name, and above 14 means a name too long.
            const std::size_t eq = s->find('=');
            if (eq == std::string::npos || eq == 0 || eq > 14) {
                error = "option --file needs NAME=LOCALPATH with a name of 1 to 14 characters";
                return std::nullopt;
            }
            // The file is read now, while parsing, so its bytes at this moment are what the reader
            // holds.
            auto bytes = ReadFile(s->substr(eq + 1));
            if (!bytes) {
                error = "option --file: cannot read '" + s->substr(eq + 1) + "'";
                return std::nullopt;
            }
            // Appended to the current reader's drive-0 file list. A repeated NAME is not rejected
            // here.
            r.flash.files.push_back({s->substr(0, eq), std::move(*bytes)});
        } else if (a == "--sectors") {
            if (!(n = number(a, 2, kNoSector - 1)))
                return std::nullopt;
            r.flash.logicalSectors = static_cast<decltype(r.flash.logicalSectors)>(*n);
        } else if (a == "--boot-sectors") {
            if (!(n = number(a, 64, 0xFFFF)))
                return std::nullopt;
            r.flash.bootSectors = static_cast<decltype(r.flash.bootSectors)>(*n);
        } else if (a == "--leave-delay") {
            // Delays are in milliseconds, up to 3600000 (one hour).
            if (!(n = number(a, 0, 3600000)))
                return std::nullopt;
            r.softBoot.leaveDelay = std::chrono::milliseconds(*n);
        } else if (a == "--return-delay") {
            if (!(n = number(a, 0, 3600000)))
                return std::nullopt;
            r.softBoot.returnDelay = std::chrono::milliseconds(*n);
        } else if (a == "--no-return") {
            r.softBoot.comesBack = false;
        } else if (a == "--keeps-version") {
            r.softBoot.keepsVersion = true;
        } else if (a == "--return-product") {
            if (!(n = number(a, 0, 0xFFFF)))
                return std::nullopt;
            r.softBoot.returnProductId = static_cast<std::uint16_t>(*n);
        } else if (a == "--refuse-open") {
            if (!(s = value(a)))
                return std::nullopt;
            // The accepted names map to the host's errno values, which the reader config stores as
            // a plain int.
            static const std::map<std::string, int> refusals = {{"EACCES", EACCES}, {"EBUSY", EBUSY}};
            auto e = refusals.find(*s);
            if (e == refusals.end()) {
                error = "option --refuse-open takes EACCES or EBUSY";
                return std::nullopt;
            }
            r.openRefusal = e->second;
        } else if (a == "--fault") {
            if (!(s = value(a)))
                return std::nullopt;
            // ParseFault fills error itself. Faults accumulate per reader in the order given.
            auto f = ParseFault(*s, error);
            if (!f)
                return std::nullopt;
            r.faults.push_back(*f);
        } else if (a == "--trace") {
            if (!(s = value(a)))
                return std::nullopt;
            // Trace, dump and control belong to the whole run, not to a reader. When one is given
            // twice, the later value wins.
            o.traceFile = *s;
        } else if (a == "--dump") {
            if (!(s = value(a)))
                return std::nullopt;
            o.dumpDir = *s;
        } else if (a == "--control") {
            if (!(s = value(a)))
                return std::nullopt;
            o.controlFifo = *s;
        } else {
            // Any word not matched above, including a stray positional argument before "--", ends
            // parsing with this error.
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        }
    }
    // Reached both when "--" never came and when nothing followed it.
    if (o.command.empty()) {
        error = "no command given: pvreader-sim [options] -- COMMAND [ARGS...]";
        return std::nullopt;
    }
    return o;
}

// The raw string literal is returned as written, line breaks and all. The options it lists are the
// ones ParseOptions accepts.
std::string HelpText()
{
    return R"(Usage: pvreader-sim [options] -- COMMAND [ARGS...]

Runs COMMAND with simulated PV Series readers attached and exits with its
status (128 + N when it died of signal N, 127 when it could not be started).
COMMAND sees the readers through the umockdev preload: pvreader-sim passes
UMOCKDEV_DIR and LD_PRELOAD on to it, and restarts itself under the preload
when it was started without it.

Readers
  --reader               start the options of another reader; the options
                         before the first --reader describe reader 0
Identity (each applies to the reader being described)
  --vendor ID            USB vendor id (default 0x0B7E)
  --product ID           USB product id (default 0x0047)
  --bcd-device BCD       device release (default 0x0100)
  --product-string TEXT  sysfs "product" (a disabled reader's begins "QN")
  --manufacturer TEXT    sysfs "manufacturer"
  --serial TEXT          serial string (sysfs and GET_INFO selector 21)
  --firmware TEXT        firmware name (default FW31484-01-02)
  --app-header TEXT      application header text (selector 23)
  --boot-header TEXT     boot header text (selector 24)
  --bootloader P-MA-MI   boot header naming bootloader part P, version MA-MI
  --variant KIND         normal, sh4 (firmware name only by command 127) or
                         fx2 (no header queries)
  --no-info-query        selector 4 answers "unsupported"
  --no-header-queries    selector 4 reply has bit 7 of byte 4 clear
  --zlp                  send a zero-length packet after a reply that fills
                         its last packet
  --disabled             disabled: sysfs "authorized" 0, and "QN " before the
                         product string unless it begins with "QN" already
  --in-endpoint EP       bulk IN endpoint (default 0x81)
  --out-endpoint EP      bulk OUT endpoint (default 0x02)
  --max-packet N         bulk packet size (default 512 high speed; 1024 super
                         speed; 64 full speed, where a reply never ends with a
                         short packet, so a read longer than it waits)
Flash
  --file NAME=PATH       put the local file PATH on drive 0 as NAME
  --sectors N            logical sectors of drive 0 (default 4096)
  --boot-sectors N       1024-byte sectors of the bootloader area (default 2048)
Soft boot
  --leave-delay MS       after the reply, until the reader leaves (default 50)
  --return-delay MS      off the bus, until it is back (default 300)
  --no-return            never comes back after a soft boot
  --keeps-version        after a restart reports the configured firmware and
                         bootloader, not those named in the images it boots
  --return-product ID    comes back with this product id
Faults
  --refuse-open ERRNO    every open of the reader fails: EACCES (its device
                         node has no permissions; COMMAND then runs without
                         root's CAP_DAC_OVERRIDE) or EBUSY (another program
                         holds the reader)
  --fault KIND[=VALUE][@TRIGGER][#TIMES]
      KIND: no-reply, late-reply=MS, short-reply=BYTES_SENT,
            wrong-command=CMD, oversized-reply=BYTES, status-word=STATUS,
            flash-status=STATUS, encoded-size=256|2048, leave-bus,
            stall-in (carried out, then the IN endpoint halts instead of
            replying), stall-out (the OUT endpoint halts on the request);
            a halted endpoint fails transfers with EPIPE until cleared
      TRIGGER: exchange:N (Nth request, from 1), command:CMD, info:SELECTOR,
            sector:OP[:LOGICAL_ID]; none: every request
      TIMES: how often it fires (default 1), or 'all'
      e.g. --fault no-reply@info:6  --fault flash-status=-122@sector:3:17
Control while COMMAND runs
  SIGUSR1                reader 0 leaves the bus
  SIGUSR2                reader 0 comes back (as a new device)
  --control FIFO         make FIFO and take lines from it:
                         "unplug [N]", "plug [N]", "replug [N]",
                         "move N PORT" (replug reader N on port 1-PORT)
  SIGINT, SIGTERM, SIGHUP sent to pvreader-sim alone (kill PID) are passed
                         on to COMMAND; one the terminal raises (Ctrl-C)
                         reaches COMMAND itself and is not passed on again
  Reader N sits on USB port 1-(N+1) and keeps it across restarts.
Output, written when COMMAND has ended
  --trace FILE           every request and transfer of every reader
  --dump DIR             per reader: DIR/readerN/directory.txt, sectors.txt,
                         files/NAME (drive 0) and bootloader.bin
  -h, --help             this text
)";
}

}  // namespace pvsim::tool
