// pvreader: service tool for PV Series readers.
//
//   pvreader [--device PATH] list | ls [DRIVE] | get NAME LOCALFILE |
//            put LOCALFILE NAME | rm NAME | fsck [--repair] [DRIVE]
//   pvreader update [--all | --port PORT ...] [-o] [--verify] [--jobs N] [--report FILE]
//   pvreader station [--verify] [--report FILE] [--labels FILE] [--force] [-o] [--jobs N]
//
// Built on the reader library's public operations: discovery and open, the
// identity queries, and the flash file functions; update and station run the
// update engine (update_command.cpp, station_command.cpp). Exit status 0 on
// success, 1 on any failure (with a message naming the result code), 2 for a
// usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/interruption.h"
#include "engine/open_refusal.h"
#include "engine/reader_lock.h"
#include "rdr/core/handle.h"
#include "rdr/core/identity.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/check.h"
#include "rdr/flash/copy.h"
#include "rdr/flash/stream.h"
#include "rdr/usb/device_path.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/udev_devices.h"
#include "port_path.h"
#include "printable.h"
#include "reader_advice.h"
#include "station_command.h"
#include "update_command.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "Usage: pvreader [--device PATH] COMMAND [ARGS]\n"
    "\n"
    "Service tool for PV Series readers attached by USB.\n"
    "\n"
    "Commands:\n"
    "  list [--json]           list the attached readers: device path, firmware,\n"
    "                          boot string and serial number; bytes of a text that\n"
    "                          do not print are shown as \\xHH. With --json, a JSON\n"
    "                          array of objects: port, product_id, path, firmware,\n"
    "                          boot, serial (null when unread, with the reason in\n"
    "                          errors), or error for a reader that cannot be opened\n"
    "  ls [DRIVE]              list the flash directory of DRIVE (a digit, default 0):\n"
    "                          name, size in bytes and first sector of every file;\n"
    "                          bytes of a name that do not print are shown as \\xHH\n"
    "  get NAME LOCALFILE      copy the flash file NAME to LOCALFILE; LOCALFILE is\n"
    "                          replaced only by a complete copy\n"
    "  put LOCALFILE NAME      copy LOCALFILE into the flash file NAME, replacing it\n"
    "  rm NAME                 remove the flash file NAME\n"
    "  fsck [--repair] [DRIVE] check the flash file system of DRIVE (default 0):\n"
    "                          list the sectors that are allocated but belong to\n"
    "                          no file, and every damaged chain of sectors; with\n"
    "                          --repair, free those sectors and write nothing else\n"
    "                          (exit status 1 while anything is left to mend)\n"
    "  update [OPTIONS]        update the firmware of several readers at once\n"
    "                          (pvreader update --help tells more)\n"
    "  station [OPTIONS]       update every reader as it is plugged in, with a live\n"
    "                          board and a record per reader, until stopped\n"
    "                          (pvreader station --help tells more)\n"
    "\n"
    "A flash file NAME is a plain name of 1 to 14 characters, optionally with a\n"
    "drive prefix such as \"0:\"; without one it is on drive 0.\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH       use the reader at PATH (as shown by list) rather\n"
    "                          than the first attached one\n"
    "  -h, --help              show this help\n"
    "\n"
    "The boot string is the 13-character form \"PPPPPPP-MM-NN\" taken from the\n"
    "boot header (characters 17-23, 51-52 and 54-55), as the updater shows it.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// "RDR_ERR_NOT_FOUND (0x20000016)", or the OS error's text for errno codes.
std::string CodeText(std::uint32_t code)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, code);
    if (const char* name = RDRErrorName(code))
        return std::string(name) + " (" + hex + ")";
    if (code != 0 && code < RDR_ERR_BASE)
        return std::string(std::strerror(static_cast<int>(code))) + " (" + hex + ")";
    return std::string("result code ") + hex;
}

// What a code means to the user of the tool, then the code itself.
std::string Reason(std::uint32_t code)
{
    if (code != 0 && code < RDR_ERR_BASE)
        return std::strerror(static_cast<int>(code));
    const char* meaning = nullptr;
    switch (code) {
    case RDR_ERR_NOT_FOUND: meaning = "no such file on the reader"; break;
    case RDR_ERR_FLASH_NAME_LONG: meaning = "name longer than 14 characters"; break;
    case RDR_ERR_FLASH_FS_FULL: meaning = "reader flash is full"; break;
    case RDR_ERR_FLASH_FS_CORRUPT:
        meaning = "the reader's flash file system is damaged (a chain of sectors loops or runs into another)";
        break;
    case RDR_ERR_FLASH_DIR_CORRUPT: meaning = "the reader's flash directory is damaged"; break;
    default: break;
    }
    return meaning ? std::string(meaning) + " (" + CodeText(code) + ")" : CodeText(code);
}

int Fail(const std::string& what, std::uint32_t code)
{
    std::fprintf(stderr, "pvreader: %s: %s\n", what.c_str(), Reason(code).c_str());
    return EXIT_FAILED;
}

int Fail(const std::string& what) { return Fail(what, RDRGetLastError()); }

// A reader that could not be opened: the advice when the system refused it
// for a reason the user can mend (permissions, another program), else what
// failed and the result code.
int FailOpen(const std::string& what)
{
    const std::string refusal = LastOpenRefusal();
    if (refusal.empty())
        return Fail(what);
    std::fprintf(stderr, "pvreader: %s\n", refusal.c_str());
    return EXIT_FAILED;
}

int Usage(const char* problem)
{
    std::fprintf(stderr, "pvreader: %s\n\n%s", problem, USAGE);
    return EXIT_USAGE;
}

// An open reader handle, closed when it goes out of scope.
class Reader {
public:
    explicit Reader(const char* path) : hdl_(path ? RDROpenUSBPath(path) : RDROpenUSB()) {}
    ~Reader()
    {
        if (*this)
            RDRClose(hdl_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    explicit operator bool() const { return hdl_ != RDR_INVALID_HANDLE && hdl_ != nullptr; }
    RdrHandle get() const { return hdl_; }

private:
    RdrHandle hdl_;
};

// An open flash file, closed when it goes out of scope.
class FlashStream {
public:
    FlashStream(RdrHandle hdl, const std::string& name, const char* mode) : file_(F_fopen(hdl, name.c_str(), mode)) {}
    ~FlashStream()
    {
        if (file_)
            F_fclose(file_);
    }
    FlashStream(const FlashStream&) = delete;
    FlashStream& operator=(const FlashStream&) = delete;
    FlashFile* get() const { return file_; }

private:
    FlashFile* file_;
};

bool IsFlashName(const std::string& name)
{
    return name.size() >= 2 && name[0] >= '0' && name[0] <= '9' && name[1] == ':';
}

// The copy decides by the name which side is flash: a flash name without its
// drive prefix gets "0:", and a host path that looks like a flash name gets
// "./" so that it stays on the host.
std::string FlashSide(const std::string& name) { return IsFlashName(name) ? name : "0:" + name; }
std::string HostSide(const std::string& path) { return IsFlashName(path) ? "./" + path : path; }

// The updater's 13-character boot string: characters 17-23, '-', 51-52, '-',
// 54-55 of the boot header; a shorter header gives a shorter string.
std::string BootString(const char* header)
{
    const std::string_view text(header);
    auto part = [&text](std::size_t from, std::size_t count) {
        return from < text.size() ? std::string(text.substr(from, count)) : std::string();
    };
    return part(17, 7) + "-" + part(51, 2) + "-" + part(54, 2);
}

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
};

template <typename Query>
ListedField ReadField(const char* name, RdrHandle hdl, Query query, std::size_t capacity)
{
    std::vector<char> text(capacity + 1, '\0');
    if (!query(hdl, text.data(), static_cast<int>(capacity)))
        return {name, {}, CodeText(RDRGetLastError())};
    return {name, Printable(std::string_view(text.data(), strnlen(text.data(), capacity))), {}};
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
    Reader reader(listed.path.c_str());
    if (!reader) {
        const std::string refusal = LastOpenRefusal();
        listed.failure = refusal.empty() ? "cannot open " + listed.path + ": " + Reason(RDRGetLastError()) : refusal;
        return listed;
    }
    listed.fields.push_back(ReadField("firmware", reader.get(), RDRFirmwareString, 31));
    std::vector<char> header(1024, '\0');
    if (RDRBootHeader(reader.get(), header.data(), static_cast<int>(header.size())))
        listed.fields.push_back({"boot", Printable(BootString(header.data())), {}});
    else
        listed.fields.push_back({"boot", {}, CodeText(RDRGetLastError())});
    listed.fields.push_back(ReadField("serial", reader.get(), RDRSerialString, 31));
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
        if (!r.failure.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "pvreader: %s\n", r.failure.c_str());
            continue;
        }
        std::printf("%s\n", r.path.c_str());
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

int List(bool json)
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
    return std::all_of(readers.begin(), readers.end(), Complete) ? EXIT_OK : EXIT_FAILED;
}

constexpr std::size_t ENTRY_SIZE = 20;
constexpr std::size_t NAME_SIZE = 14;

int Ls(const Reader& reader, const std::string& drive)
{
    const std::string dirName = drive + ":_dir";
    FlashStream dir(reader.get(), dirName, "rb");
    if (!dir.get())
        return Fail("cannot open the directory of drive " + drive);
    std::printf("%-14s %10s %6s\n", "NAME", "SIZE", "FIRST");
    unsigned char entry[ENTRY_SIZE];
    while (F_fread(entry, ENTRY_SIZE, 1, dir.get()) == 1) {
        if (entry[0] == 0)
            continue;  // free entry
        const std::string name = Printable(
            std::string_view(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), NAME_SIZE)));
        std::uint16_t first;
        std::uint32_t size;
        std::memcpy(&first, entry + 14, sizeof first);
        std::memcpy(&size, entry + 16, sizeof size);
        std::printf("%-14s %10" PRIu32 " %6u\n", name.c_str(), size, static_cast<unsigned>(first));
    }
    if (F_ferror(dir.get()) != 0)
        return Fail("cannot read the directory of drive " + drive);
    return EXIT_OK;
}

// A host file that replaces `path` only once it is complete: created beside
// it, renamed over it by commit(), removed otherwise.
class TempBeside {
public:
    explicit TempBeside(const std::string& path) : target_(path)
    {
        std::string tmpl = path + ".pvreader-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            error_ = errno;
            return;
        }
        // The finished file gets the mode a new file gets (or the one it replaces).
        struct stat old {};
        mode_t mode = 0;
        if (::stat(path.c_str(), &old) == 0) {
            mode = old.st_mode & 07777;
        } else {
            mode = umask(0);
            umask(mode);
            mode = 0666 & ~mode;
        }
        fchmod(fd, mode);
        close(fd);
        path_ = tmpl;
    }
    ~TempBeside()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;

    int error() const { return error_; }
    const std::string& path() const { return path_; }
    // 0, or the errno of the rename.
    int commit()
    {
        if (std::rename(path_.c_str(), target_.c_str()) != 0)
            return errno;
        path_.clear();
        return 0;
    }

private:
    std::string target_;
    std::string path_;
    int error_ = 0;
};

int Get(const Reader& reader, const std::string& name, const std::string& local)
{
    const std::string from = FlashSide(name);
    const std::string to = HostSide(local);
    std::error_code ec;
    if (std::filesystem::is_directory(to, ec))
        return Fail("cannot write " + local, EISDIR);
    TempBeside temp(to);
    if (temp.error() != 0)
        return Fail("cannot write " + local, static_cast<std::uint32_t>(temp.error()));
    CopyFailure why;
    const int copied = F_cpExplained(reader.get(), from.c_str(), temp.path().c_str(), &why);
    if (copied < 0) {
        if (why.cause == 0)
            return Fail("cannot copy " + from + " to " + local);
        const bool hostSide = !why.source;
        return Fail(std::string("cannot ") + (hostSide ? "write " + local : "read " + from), why.cause);
    }
    if (const int error = temp.commit(); error != 0)
        return Fail("cannot write " + local, static_cast<std::uint32_t>(error));
    std::printf("%s -> %s: %d bytes\n", from.c_str(), local.c_str(), copied);
    return EXIT_OK;
}

// What a failed put left on the reader under `name`.
std::string LeftOnReader(const Reader& reader, const std::string& name)
{
    FlashFile* file = F_fopen(reader.get(), name.c_str(), "rb");
    if (!file)
        return RDRGetLastError() == RDR_ERR_NOT_FOUND ? "the reader now holds no file " + name
                                                       : "what the reader now holds as " + name + " is unknown";
    const std::string left = "the reader now holds a partial " + name + " of " + std::to_string(file->size) + " bytes";
    F_fclose(file);
    return left;
}

int Put(const Reader& reader, const std::string& local, const std::string& name)
{
    const std::string from = HostSide(local);
    const std::string to = FlashSide(name);
    std::error_code error;
    const auto expected = std::filesystem::file_size(from, error);
    if (error) {
        std::fprintf(stderr, "pvreader: cannot read %s: %s\n", local.c_str(), error.message().c_str());
        return EXIT_FAILED;
    }
    CopyFailure why;
    const int copied = F_cpExplained(reader.get(), from.c_str(), to.c_str(), &why);
    if (copied < 0 && why.source) {
        // Nothing was opened for writing: the reader's file is as it was.
        if (why.cause == 0)
            return Fail("cannot copy " + local + " to " + to);
        return Fail("cannot read " + local, why.cause);
    }
    if (copied < 0 && (why.cause == RDR_ERR_FLASH_NAME_LONG || why.cause == RDR_ERR_BAD_PARAM))
        return Fail("cannot copy " + local + " to " + to, why.cause);  // refused before any change
    if (copied < 0) {
        const std::uint32_t code = why.cause != 0 ? why.cause : RDRGetLastError();
        std::fprintf(stderr, "pvreader: cannot copy %s to %s: %s; %s\n", local.c_str(), to.c_str(),
                     Reason(code).c_str(), LeftOnReader(reader, to).c_str());
        return EXIT_FAILED;
    }
    if (static_cast<std::uintmax_t>(copied) != expected) {
        std::fprintf(stderr, "pvreader: copied %d of the %ju bytes of %s to %s; %s\n", copied, expected, local.c_str(),
                     to.c_str(), LeftOnReader(reader, to).c_str());
        return EXIT_FAILED;
    }
    std::printf("%s -> %s: %d bytes\n", local.c_str(), to.c_str(), copied);
    return EXIT_OK;
}

int Rm(const Reader& reader, const std::string& name)
{
    const std::string target = FlashSide(name);
    if (F_remove(reader.get(), target.c_str()) != 0)
        return Fail("cannot remove " + target);
    return EXIT_OK;
}

// The USB port of the reader at path (as list shows it), or of the first
// attached reader; empty when there is none.
std::string PortOf(const char* path)
{
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return {};
    const std::optional<DevicePathParts> parts = path ? ParseDevicePath(path) : std::nullopt;
    for (const UsbDeviceInfo& d : devices) {
        const bool match = parts ? d.busnum == parts->busnum && d.devnum == parts->devnum : d.vendorId == READER_VENDOR_ID;
        if (match)
            return d.port;
    }
    return {};
}

int Fsck(const Reader& reader, const std::string& drive, bool repair)
{
    const auto chip = static_cast<std::uint8_t>(drive[0] - '0');
    FlashCheckReport report;
    if (!FlashCheck(reader.get(), chip, report))
        return Fail("cannot check drive " + drive);
    std::printf("drive %s: %" PRIu32 " sectors allocated, %" PRIu32 " of them in files\n", drive.c_str(),
                report.allocated, report.inFiles);
    for (const std::uint16_t id : report.orphans)
        std::printf("sector %u: allocated, in no file\n", static_cast<unsigned>(id));
    for (const FlashDamagedChain& d : report.damaged)
        std::printf("entry %" PRIu32 " \"%s\": %s\n", d.index, Printable(d.name).c_str(), d.reason.c_str());
    std::size_t left = report.orphans.size();
    if (repair && !report.orphans.empty()) {
        const int freed = FlashFreeSectors(reader.get(), chip, report.orphans);
        if (freed < 0)
            return Fail("cannot free the sectors in no file");
        std::printf("freed %d sectors\n", freed);
        left = 0;
    }
    if (left == 0 && report.damaged.empty()) {
        if (report.orphans.empty())
            std::printf("no problems found\n");
        return EXIT_OK;
    }
    if (!report.damaged.empty())
        std::printf("damaged chains are left as they are: remove those files and copy them again\n");
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* device = nullptr;
    std::size_t at = 0;
    while (at < args.size() && !args[at].empty() && args[at][0] == '-') {
        if (args[at] == "-h" || args[at] == "--help") {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (args[at] == "-d" || args[at] == "--device") {
            if (at + 1 >= args.size())
                return Usage("--device needs a PATH");
            device = argv[1 + at + 1];
            at += 2;
            continue;
        }
        return Usage(("unknown option " + args[at]).c_str());
    }
    if (at >= args.size())
        return Usage("no command given");
    const std::string command = args[at];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
    if (command == "update" || command == "station") {
        const bool update = command == "update";
        if (device)
            return Usage(("--device does not apply to " + command + (update ? "; name readers with --port" : "")).c_str());
        if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
            std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
            std::fputs(update ? UPDATE_USAGE : STATION_USAGE, stdout);
            return EXIT_OK;
        }
        if (!PlatformInit()) {
            std::fprintf(stderr, "pvreader: USB initialization failed\n");
            return EXIT_FAILED;
        }
        if (!update)
            return StationCommand(rest);
        interruption::Install();
        const int status = UpdateCommand(rest);
        // An update stopped by SIGINT or SIGTERM ends as a shell expects.
        if (const int sig = interruption::Requested(); sig != 0)
            return 128 + sig;
        return status;
    }

    struct Arity {
        const char* name;
        std::size_t min, max;
    };
    static constexpr Arity commands[] = {{"list", 0, 1}, {"ls", 0, 1}, {"get", 2, 2}, {"put", 2, 2}, {"rm", 1, 1}, {"fsck", 0, 2}};
    const Arity* known = nullptr;
    for (const Arity& c : commands)
        if (command == c.name)
            known = &c;
    if (!known)
        return Usage(("unknown command " + command).c_str());
    if (rest.size() < known->min || rest.size() > known->max)
        return Usage(("wrong number of arguments for " + command).c_str());
    if (command == "list" && !rest.empty() && rest[0] != "--json")
        return Usage(("list: unknown argument " + rest[0]).c_str());
    std::string drive = "0";
    bool repair = false;
    std::vector<std::string> operands = rest;
    if (command == "fsck") {
        const auto flag = std::find(operands.begin(), operands.end(), "--repair");
        if (flag != operands.end()) {
            repair = true;
            operands.erase(flag);
        }
        if (operands.size() > 1 || (!operands.empty() && operands[0].starts_with("-")))
            return Usage("fsck takes --repair and a DRIVE");
    }
    if ((command == "ls" || command == "fsck") && !operands.empty()) {
        drive = operands[0];
        if (drive.size() == 2 && drive[1] == ':')
            drive.pop_back();
        if (drive.size() != 1 || drive[0] < '0' || drive[0] > '9')
            return Usage("DRIVE is a digit, such as 0");
    }

    if (!PlatformInit()) {
        std::fprintf(stderr, "pvreader: USB initialization failed\n");
        return EXIT_FAILED;
    }
    if (command == "list")
        return List(!rest.empty());

    // Commands that write the reader hold its lock, as an update does.
    std::optional<ReaderLock> lock;
    if (command == "put" || command == "rm" || (command == "fsck" && repair)) {
        if (const std::string port = PortOf(device); !port.empty()) {
            ReaderLock::Refusal refusal;
            lock = ReaderLock::Take(port, refusal);
            if (!lock) {
                std::fprintf(stderr, "pvreader: %s\n", ReaderLock::RefusalText(port, refusal).c_str());
                return EXIT_FAILED;
            }
        }
    }
    Reader reader(device);
    if (!reader)
        return FailOpen(device ? std::string("cannot open the reader at ") + device : "cannot open a reader");
    if (command == "ls")
        return Ls(reader, drive);
    if (command == "fsck")
        return Fsck(reader, drive, repair);
    if (command == "get")
        return Get(reader, rest[0], rest[1]);
    if (command == "put")
        return Put(reader, rest[0], rest[1]);
    return Rm(reader, rest[0]);
}
