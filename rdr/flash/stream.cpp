/*
 * Stream-style calls over the flash volume. Each call checks the record's magic before it reads
 * the handle stored in the record, runs inside a CallFrame on that handle, and hands the work to
 * the Flash* volume functions. F_fopen builds the record under a RecordPtr, so every failing path
 * frees it with its magic cleared, and it gives up ownership only on success. F_fclose, or a
 * failing open, is the only thing that frees a record.
 */
#include "rdr/flash/stream.h"

#include <climits>
#include <cstring>
#include <memory>

#include "rdr/core/alloc.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/volume.h"

namespace {

// Largest position F_ftell can report in its int.
constexpr std::uint32_t MAX_TELL = INT_MAX;

// Reads the record's leading four bytes as its magic. A record freed through ReleaseRecord has had
// those bytes zeroed.
bool IsFlashFile(const FlashFile* file)
{
    if (file == nullptr || static_cast<const void*>(file) == RDR_INVALID_HANDLE)
        return false;
    std::uint32_t magic;
    std::memcpy(&magic, file, sizeof magic);
    return magic == FLASH_FILE_MAGIC;
}

// Releases a record made by F_fopen. The magic goes first, so that a pointer
// kept by mistake is refused rather than trusted.
struct ReleaseRecord {
    void operator()(FlashFile* file) const
    {
        file->magic = 0;
        RDRAlloc(file, 0, nullptr);
    }
};
using RecordPtr = std::unique_ptr<FlashFile, ReleaseRecord>;

// The check that opens every function taking a file. A bad pointer records
// its code without touching any handle.
bool CheckFile(const FlashFile* file)
{
    if (IsFlashFile(file))
        return true;
    RDRSetError(RDR_ERR_BAD_PARAM, nullptr);
    return false;
}

}  // namespace

FlashFile* F_fopen(RdrHandle hdl, const char* name, const char* mode)
{
    CallFrame frame(hdl);
    if (!frame)
        return nullptr;
    // Leaves the frame with 0 and yields null. The record is still owned by RecordPtr, so
    // returning through here frees it.
    auto fail = [&frame] {
        frame.exit(0);
        return nullptr;
    };
    if (mode == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, hdl);
        return fail();
    }
    FlashName parsed;
    if (!FlashParseName(hdl, name, parsed) || !FlashMount(hdl, parsed.chip))
        return fail();

    RecordPtr file(static_cast<FlashFile*>(RDRAlloc(nullptr, sizeof(FlashFile), hdl)));
    if (!file)
        return fail();
    *file = FlashFile{};
    file->magic = FLASH_FILE_MAGIC;
    file->firstID = 0xFFFF;
    file->hdl = hdl;
    file->chip = parsed.chip;

    FlashEntry entry;
    const FindResult found = FlashFind(hdl, parsed.plain, entry);
    if (found == FindResult::Failed)
        return fail();
    bool exists = found == FindResult::Found;
    if (exists) {
        // The directory's own chain starts at its fixed sector whatever
        // entry 0 says.
        const std::uint32_t first = entry.index == 0 ? FLASH_DIR_SECTOR : entry.firstID;
        file->firstID = first;
        file->curID = first;
        file->curLoc = first;
        file->size = entry.size;
        file->dirIndex = entry.index;
    }

    // An empty mode reaches default through its terminator and fails with RDR_ERR_FLASH_ACCESS.
    // For "rb+", 'r' sets FF_READ, 'b' is skipped and '+' adds FF_UPDATE.
    switch (mode[0]) {
    case 'r':
        file->flags = FF_READ;
        if (!exists) {
            RDRSetError(RDR_ERR_NOT_FOUND, hdl);
            return fail();
        }
        break;
    case 'w':
        file->flags = FF_WRITE;
        if (exists) {
            // Removes by the full name, drive prefix included. Clearing exists then makes
            // FlashCreate below write a fresh, empty entry.
            if (FlashRemove(hdl, name) != 0)
                return fail();
            exists = false;
        }
        break;
    case 'a':
        file->flags = FF_APPEND;
        break;
    default:
        RDRSetError(RDR_ERR_FLASH_ACCESS, hdl);
        return fail();
    }
    // Reached for 'w' and for a missing file under 'a'. FlashCreate sets the record's first
    // sector, entry index and size 0.
    if (!exists && !FlashCreate(file.get(), parsed.plain))
        return fail();

    for (const char* letter = mode + 1; *letter != '\0'; ++letter) {
        if (*letter == '+') {
            file->flags |= FF_UPDATE;
        } else if (*letter != 'b' && *letter != 't') {
            RDRSetError(RDR_ERR_FLASH_ACCESS, hdl);
            return fail();
        }
    }
    frame.exit(1);
    return file.release();
}

int F_fread(void* buf, int size, int items, FlashFile* file)
{
    // The pointer is checked before the frame, because the frame needs the handle read from the
    // record itself.
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    return frame.exit(FlashRead(file, buf, size, items));
}

int F_fwrite(const void* buf, int size, int items, FlashFile* file)
{
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    return frame.exit(FlashWrite(buf, size, items, file));
}

int F_fseek(FlashFile* file, std::int32_t loc, int whence)
{
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    // Any nonzero result from FlashSeek becomes -1.
    return frame.exit(FlashSeek(file, loc, whence) == 0 ? 0 : -1);
}

int F_ftell(FlashFile* file)
{
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    // MAX_TELL is INT_MAX, so any pos up to that fits the int cast below.
    if (file->pos > MAX_TELL) {
        // Only a corrupt size lets a seek go this far; an int cannot tell it.
        RDRSetError(RDR_ERR_FLASH_EOF, file->hdl);
        return frame.exit(-1);
    }
    return frame.exit(static_cast<int>(file->pos));
}

int F_feof(FlashFile* file)
{
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    return frame.exit((file->flags & FF_EOF) ? 1 : 0);
}

int F_ferror(FlashFile* file)
{
    if (!CheckFile(file))
        return -1;
    CallFrame frame(file->hdl);
    if (!frame)
        return -1;
    return frame.exit((file->flags & FF_ERROR) ? 1 : 0);
}

int F_fclose(FlashFile* file)
{
    if (!CheckFile(file))
        return -1;
    {
        CallFrame frame(file->hdl);
        if (!frame)
            return -1;
        frame.exit(0);
    }
    ReleaseRecord{}(file);
    return 0;
}

int F_remove(RdrHandle hdl, const char* name)
{
    CallFrame frame(hdl);
    if (!frame)
        return -1;
    // FlashRemove records the code itself, such as RDR_ERR_NOT_FOUND. Here only its result is
    // reduced to 0 or -1.
    return frame.exit(FlashRemove(hdl, name) == 0 ? 0 : -1);
}
