#include "engine/bootloader_restore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "engine/reader_session.h"
#include "engine/string_printf.h"
#include "rdr/core/message.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/sector.h"

namespace {

constexpr std::uintmax_t kMaxSmallImageKiB = 512;
constexpr std::uintmax_t kLargeImageKiB = 2048;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ImageFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens the image for reading. Only a regular file is taken: a directory or a
// device would give a meaningless length, and a FIFO could block the open.
// Null with errno set when it cannot be had.
ImageFile OpenImage(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid())
        return nullptr;
    struct stat st {};
    int error = 0;
    if (::fstat(fd.get(), &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    ImageFile file(::fdopen(fd.get(), "rb"));
    if (file)
        static_cast<void>(fd.release());  // the stream closes it now
    return file;
}

// One raw sector command on the engine's reader. True when the exchange
// succeeded and the reader's result is 0; ret and result receive what the
// failure line shows. A reply too short to carry the result counts as a
// failed exchange: the command cannot be known to have been carried out.
bool SendRawSectorCommand(RdrHandle hdl, const SectReq& request, std::uint16_t requestSize,
                          std::uint16_t replyCapacity, int& ret, int& result)
{
    const MessageHeader ohdr{requestSize, CMD_SECTOR, 0};
    MessageHeader ihdr{replyCapacity, 0, 0};
    SectRep reply{};
    ret = RDRSendReceive(hdl, &ohdr, &request, &ihdr, &reply);
    if (ret != 0 && DecodeMessageSize(ihdr.Size) < sizeof reply.parm.Result)
        ret = 0;
    result = ret != 0 ? reply.parm.Result : 0;
    return ret != 0 && result == 0;
}

}  // namespace

bool BootloaderImageSizeAccepted(std::uintmax_t bytes)
{
    const std::uintmax_t kib = bytes / 1024;
    return kib <= kMaxSmallImageKiB || kib == kLargeImageKiB;
}

namespace {

// Why a restore failed, beside its result: the outcome of a refused open, or
// the OS error or result code of the failure.
struct RestoreFailure {
    Outcome open;
    std::uint32_t error = 0;
};

// The detail of a failed sector command: the exchange's result code, or the
// reader's flash status.
std::uint32_t CommandError(int ret, int result)
{
    return ret == 0 ? RDRGetLastError() : FlashStatusCode(static_cast<std::int16_t>(result));
}

// Erases the blocks of the bootloader area that sectors raw sectors span: 0,
// or kFlashEraseFailed with why.error set.
int EraseBootArea(ReaderSession& session, std::uint32_t sectors, RestoreFailure& why)
{
    SectReq request{};
    int ret = 0;
    int result = 0;
    request.Op = SECT_ERASE;
    request.offset = 1;
    request.length = 1;
    for (std::uint32_t first = 0; first < sectors; first += SECT_ERASE_BLOCK) {
        request.logicalID = static_cast<std::uint16_t>(first);
        if (!SendRawSectorCommand(session.handle(), request, SECT_REQ_PARM_SIZE, SECT_ERASE_REPLY_CAPACITY, ret, result)) {
            why.error = CommandError(ret, result);
            session.Log(StringPrintf("N5RestoreFlash::RDRSendReceive() Erase - ret = %d, SectRep.parm.Result = (%d)",
                                     ret, result));
            return kFlashEraseFailed;
        }
    }
    return 0;
}

int Restore(ReaderSession& session, const std::string& path,
            const std::function<void(std::uint64_t written, std::uint64_t total)>& progress, RestoreFailure& why)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        session.Log(StringPrintf("N5RestoreFlash::PathFileExists(path) - ret = false, path = (%s)", path.c_str()));
        return kImageFileProblem;
    }
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        size = 0;
    auto logTooLarge = [&] {
        session.Log(StringPrintf("N5RestoreFlash::FileSize(path) - larger than expected, path = (%s)", path.c_str()));
    };
    if (!BootloaderImageSizeAccepted(size)) {
        logTooLarge();
        return kImageFileProblem;
    }

    why.open = session.Open(UpdateStep::Bootloader);
    if (!why.open.ok()) {
        session.Log(StringPrintf("N5RestoreFlash::RdrOpen() - ret = %d", kReaderNotOpened));
        return kReaderNotOpened;
    }

    const ImageFile image = OpenImage(path);
    if (!image) {
        why.error = static_cast<std::uint32_t>(errno);
        session.Log(StringPrintf("N5RestoreFlash::fopen_s(path) - ret = %d, path = (%s)", errno, path.c_str()));
        return kImageFileProblem;
    }
    // The length that counts is the open file's: the file may have changed
    // since its size was checked, and the sector count must stay within the
    // sizes the bootloader area takes.
    if (::fseeko(image.get(), 0, SEEK_END) != 0) {
        session.Log(StringPrintf("N5RestoreFlash::fopen_s(path) - ret = %d, path = (%s)", errno, path.c_str()));
        return kImageFileProblem;
    }
    const off_t length = ::ftello(image.get());
    std::rewind(image.get());
    if (length < 0 || !BootloaderImageSizeAccepted(static_cast<std::uintmax_t>(length))) {
        logTooLarge();
        return kImageFileProblem;
    }
    const std::uint32_t sectors = static_cast<std::uint32_t>((length + SECT_RAW_SIZE - 1) / SECT_RAW_SIZE);

    SectReq request{};
    int ret = 0;
    int result = 0;
    const auto total = static_cast<std::uint64_t>(length);
    if (progress)
        progress(0, total);

    if (const int erased = EraseBootArea(session, sectors, why); erased != 0)
        return erased;

    request.Op = SECT_RAW_WRITE;
    request.offset = 0;
    request.length = SECT_RAW_SIZE;
    for (std::uint32_t i = 0; i < sectors; ++i) {
        request.logicalID = static_cast<std::uint16_t>(i);
        // A short read at the end of the file leaves the rest of the sector
        // 0xFF. Any other short count is a read error (an I/O error, the
        // medium pulled out, the file cut short or grown meanwhile): writing
        // on would fill the rest of the area with 0xFF and boot the reader
        // into it, so the restore ends here, before the reader is restarted.
        std::memset(request.data, 0xFF, SECT_RAW_SIZE);
        const std::size_t expected =
            static_cast<std::size_t>(std::min<off_t>(SECT_RAW_SIZE, length - off_t{i} * SECT_RAW_SIZE));
        errno = 0;
        const std::size_t got = std::fread(request.data, 1, SECT_RAW_SIZE, image.get());
        if (got != expected) {
            const int error = std::ferror(image.get()) ? errno : 0;
            session.Log(StringPrintf("N5RestoreFlash::fread(path) - ret = %zu, expected = %zu, sector = %u, "
                                     "errno = %d, path = (%s)",
                                     got, expected, i, error, path.c_str()));
            return kImageFileProblem;
        }
        if (!SendRawSectorCommand(session.handle(), request, SECT_REQ_PARM_SIZE + SECT_RAW_SIZE, SECT_REP_PARM_SIZE, ret,
                                  result)) {
            why.error = CommandError(ret, result);
            session.Log(StringPrintf("N5RestoreFlash::RDRSendReceive() Write - ret = %d, SectRep.parm.Result = (%d)",
                                 ret, result));
            return kFlashWriteFailed;
        }
        if (progress)
            progress(std::min<std::uint64_t>(std::uint64_t{i + 1} * SECT_RAW_SIZE, total), total);
    }

    session.Close();
    return 0;
}

}  // namespace

RestoreResult N5RestoreFlash(ReaderSession& session, const std::string& path,
                             const std::function<void(std::uint64_t written, std::uint64_t total)>& progress)
{
    RestoreFailure why;
    RestoreResult restored;
    restored.result = Restore(session, path, progress, why);
    switch (restored.result) {
    case 0:
        restored.outcome = Succeeded(UpdateStep::Bootloader);
        break;
    case kReaderNotOpened:
        restored.outcome = why.open;
        break;
    case kImageFileProblem:
        restored.outcome = FailedWith(UpdateStep::Bootloader, OutcomeKind::ImageFile, why.error);
        restored.outcome.role = "bootloader image";
        break;
    default:
        restored.outcome = FromResultCode(UpdateStep::Bootloader, why.error);
        break;
    }
    if (!restored.outcome.ok())
        restored.outcome.file = path;
    return restored;
}
