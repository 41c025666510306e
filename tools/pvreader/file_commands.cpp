/*
 * Carries out ls, fsck, get, put and rm on one reader's flash. FileCommand picks the reader and
 * takes its lock for commands that write, or refuses when another program holds it. It then opens
 * the handle, keeps the machine awake during writes, and hands over to one helper. The helpers
 * give flash names a drive prefix such as "0:" and keep host paths free of one, because the copy
 * routine tells the two sides apart by that prefix. Get writes through a temporary file so a
 * failed copy leaves the host file as it was; Put cannot do that on the reader, so it reports what
 * a failed copy left there.
 */
#include "file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "command_support.h"
#include "options.h"
#include "engine/reader_lock.h"
#include "engine/sleep_inhibitor.h"
#include "records/printable.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/check.h"
#include "rdr/flash/copy.h"
#include "rdr/flash/stream.h"
#include "rdr/usb/device_path.h"
#include "reader_choice.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/platform.h"

namespace {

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
    // A flash name starts with one digit and a colon, such as "0:a.bin" or "1:log".
    return name.size() >= 2 && name[0] >= '0' && name[0] <= '9' && name[1] == ':';
}

// The copy decides by the name which side is flash: a flash name without its
// drive prefix gets "0:", and a host path that looks like a flash name gets
// "./" so that it stays on the host.
std::string FlashSide(const std::string& name) { return IsFlashName(name) ? name : "0:" + name; }
// FlashSide("a.bin") gives "0:a.bin"; HostSide("1:log") gives "./1:log", which IsFlashName no
// longer matches.
std::string HostSide(const std::string& path) { return IsFlashName(path) ? "./" + path : path; }


// One directory entry as Ls reads it: a name of up to 14 bytes, then the first sector as 16 bits
// at offset 14 and the size as 32 bits at offset 16.
constexpr std::size_t ENTRY_SIZE = 20;
constexpr std::size_t NAME_SIZE = 14;

int Ls(const Reader& reader, const std::string& drive)
{
    // A drive's directory is read as the flash file "<drive>:_dir", such as "0:_dir".
    const std::string dirName = drive + ":_dir";
    FlashStream dir(reader.get(), dirName, "rb");
    if (!dir.get())
        return Fail("cannot open the directory of drive " + drive);
    std::printf("%-14s %10s %6s\n", "NAME", "SIZE", "FIRST");
    unsigned char entry[ENTRY_SIZE];
    // The loop stops at the first incomplete read; F_ferror below then tells a read failure apart
    // from the end of the directory.
    while (F_fread(entry, ENTRY_SIZE, 1, dir.get()) == 1) {
        if (entry[0] == 0)
            continue;  // free entry
        // strnlen stops at 14 bytes, since a name that fills the whole field has no zero byte
        // after it.
        const std::string name = Printable(
            std::string_view(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), NAME_SIZE)));
        std::uint16_t first;
        std::uint32_t size;
        // memcpy reads the fields at any offset without an unaligned access; their bytes are taken
        // in host byte order.
        std::memcpy(&first, entry + 14, sizeof first);
        std::memcpy(&size, entry + 16, sizeof size);
        std::printf("%-14s %10" PRIu32 " %6u\n", name.c_str(), size, static_cast<unsigned>(first));
    }
    if (F_ferror(dir.get()) != 0)
        return Fail("cannot read the directory of drive " + drive);
    return kExitOk;
}

// A host file that replaces `path` only once it is complete: created beside
// it, renamed over it by commit(), removed otherwise.
class TempBeside {
public:
    explicit TempBeside(const std::string& path) : target_(path)
    {
        // mkstemp replaces the six X's with a unique suffix and creates the file in the target's
        // directory, so the later rename stays on one file system and replaces the target in one
        // step.
        std::string tmpl = path + ".pvreader-XXXXXX";
        const UniqueFd fd(mkstemp(tmpl.data()));
        if (!fd.isValid()) {
            error_ = errno;
            return;
        }
        // The finished file gets the mode a new file gets (or the one it replaces).
        struct stat old {};
        mode_t mode = 0;
        if (::stat(path.c_str(), &old) == 0) {
            mode = old.st_mode & 07777;
        } else {
            // The umask can only be read by setting it, so it is set to 0 and at once restored;
            // with a umask of 022 the new file gets 0666 & ~022 = 0644.
            mode = umask(0);
            umask(mode);
            mode = 0666 & ~mode;
        }
        // The descriptor closes when this constructor ends; the file stays under path_ until
        // commit renames it or the destructor removes it.
        fchmod(fd.get(), mode);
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
        // Clearing path_ keeps the destructor from unlinking the file that now has the target's
        // name.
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
    // An error from is_directory, such as a target that does not exist yet, counts as not a
    // directory.
    if (std::filesystem::is_directory(to, ec))
        return Fail("cannot write " + local, EISDIR);
    TempBeside temp(to);
    if (temp.error() != 0)
        return Fail("cannot write " + local, static_cast<std::uint32_t>(temp.error()));
    CopyFailure why;
    // The copy goes to the temporary file, so the host file is replaced only by the commit below
    // after a complete copy; on any failure the destructor removes the partial temporary.
    const int copied = F_cpExplained(reader.get(), from.c_str(), temp.path().c_str(), &why);
    if (copied < 0) {
        // Without a cause, the library's last error is reported; otherwise why.source tells
        // whether reading the flash or writing the host failed.
        if (why.cause == 0)
            return Fail("cannot copy " + from + " to " + local);
        const bool hostSide = !why.source;
        return Fail(std::string("cannot ") + (hostSide ? "write " + local : "read " + from), why.cause);
    }
    if (const int error = temp.commit(); error != 0)
        return Fail("cannot write " + local, static_cast<std::uint32_t>(error));
    std::printf("%s -> %s: %d bytes\n", from.c_str(), local.c_str(), copied);
    return kExitOk;
}

// What a failed put left on the reader under `name`.
std::string LeftOnReader(const Reader& reader, const std::string& name)
{
    // Opening the name again decides the message: not found means nothing is left, any other open
    // failure leaves the contents unknown, and an open file gives its size.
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
    // The host file's size is taken first, both to stop before the reader is touched when the file
    // cannot be read and to detect a short copy afterwards.
    const auto expected = std::filesystem::file_size(from, error);
    if (error) {
        std::fprintf(stderr, "pvreader: cannot read %s: %s\n", local.c_str(), error.message().c_str());
        return kExitFailed;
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
    // Any other failure may have changed the reader's file, so the message ends with what
    // LeftOnReader finds there.
    if (copied < 0) {
        const std::uint32_t code = why.cause != 0 ? why.cause : RDRGetLastError();
        std::fprintf(stderr, "pvreader: cannot copy %s to %s: %s; %s\n", local.c_str(), to.c_str(),
                     Reason(code).c_str(), LeftOnReader(reader, to).c_str());
        return kExitFailed;
    }
    // A copy can return success with fewer bytes than the file holds: 600 bytes copied of a
    // 1000-byte file prints "copied 600 of the 1000 bytes" and fails.
    if (static_cast<std::uintmax_t>(copied) != expected) {
        std::fprintf(stderr, "pvreader: copied %d of the %ju bytes of %s to %s; %s\n", copied, expected, local.c_str(),
                     to.c_str(), LeftOnReader(reader, to).c_str());
        return kExitFailed;
    }
    std::printf("%s -> %s: %d bytes\n", local.c_str(), to.c_str(), copied);
    return kExitOk;
}

int Rm(const Reader& reader, const std::string& name)
{
    const std::string target = FlashSide(name);
    if (F_remove(reader.get(), target.c_str()) != 0)
        return Fail("cannot remove " + target);
    return kExitOk;
}

int Fsck(const Reader& reader, const std::string& drive, bool repair)
{
    // The first character of the drive string gives the chip number: "1" gives chip 1.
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
    // Repair frees only the sectors in no file; damaged chains are only listed.
    if (repair && !report.orphans.empty()) {
        const int freed = FlashFreeSectors(reader.get(), chip, report.orphans);
        if (freed < 0)
            return Fail("cannot free the sectors in no file");
        std::printf("freed %d sectors\n", freed);
        left = 0;
    }
    // Success needs no orphans left and no damaged chain. "no problems found" is printed only when
    // there were no orphans at all, so a repair that freed sectors ends with its count instead.
    if (left == 0 && report.damaged.empty()) {
        if (report.orphans.empty())
            std::printf("no problems found\n");
        return kExitOk;
    }
    if (!report.damaged.empty())
        std::printf("damaged chains are left as they are: remove those files and copy them again\n");
    return kExitFailed;
}


}  // namespace

int FileCommand(const CommandLine& line)
{
    // Commands that write the reader hold its lock, as an update does.
    std::optional<ReaderLock> lock;
    // Only put, rm and fsck --repair change the reader; ls, get and plain fsck only read it.
    const bool writes = line.command == Command::Put || line.command == Command::Rm ||
                        (line.command == Command::Fsck && line.repair);
    const ReaderChoice choice = ChooseReader(line.device, line.serial, writes);
    if (!choice.error.empty()) {
        std::fprintf(stderr, "pvreader: %s%s", choice.error.c_str(), choice.error.ends_with('\n') ? "" : "\n");
        return choice.exitStatus;
    }
    if (!choice.note.empty())
        std::fprintf(stderr, "pvreader: %s\n", choice.note.c_str());
    // Without a chosen reader the device is null, and Reader then opens through RDROpenUSB instead
    // of a path.
    const char* device = choice.reader ? choice.reader->path.c_str() : nullptr;
    // Commands that only read it leave a reader alone while another program
    // updates it: even their brief claim could break that update's next open.
    if (const std::string port = choice.reader ? choice.reader->port : std::string(); !port.empty()) {
        ReaderLock::Refusal refusal;
        if (writes) {
            lock = ReaderLock::Take(port, refusal);
            if (!lock) {
                std::fprintf(stderr, "pvreader: %s\n", ReaderLock::RefusalText(port, refusal).c_str());
                return kExitFailed;
            }
        } else if (const std::optional<std::string> holder = ReaderLock::Holder(port)) {
            refusal.holder = *holder;
            std::fprintf(stderr, "pvreader: %s\n", ReaderLock::RefusalText(port, refusal).c_str());
            return kExitFailed;
        }
    }
    // Because it is declared after lock, the handle closes before the lock is released when the
    // function returns.
    Reader reader(device);
    if (!reader)
        return FailOpen(choice.reader && !choice.reader->port.empty() ? "cannot open the reader on port " + choice.reader->port
                        : device ? std::string("cannot open the reader at ") + device
                                 : std::string("cannot open a reader"));
    // A write cut by the machine's sleep or shutdown leaves a damaged file.
    SleepInhibitor awake;
    if (writes)
        awake = SleepInhibitor::Take(
            ProgramName(), "Writing the flash of the reader" +
                               (choice.reader && !choice.reader->port.empty() ? " on USB port " + choice.reader->port
                                                                               : std::string()));
    // Every command is listed, so the ones that do not work on a reader's files reach the usage
    // error below.
    switch (line.command) {
    case Command::Ls: return Ls(reader, line.drive);
    case Command::Fsck: return Fsck(reader, line.drive, line.repair);
    case Command::Get: return Get(reader, line.flashName, line.localFile);
    case Command::Put: return Put(reader, line.localFile, line.flashName);
    case Command::Rm: return Rm(reader, line.flashName);
    case Command::List:
    case Command::Update:
    case Command::Station:
    case Command::Status:
    case Command::BundleCreate:
    case Command::BundleShow:
    case Command::Report: break;
    }
    std::fprintf(stderr, "pvreader: not a command on a reader's files\n");
    return kExitUsage;
}
