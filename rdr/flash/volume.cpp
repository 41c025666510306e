#include "rdr/flash/volume.h"

#include <algorithm>
#include <vector>
#include <cstring>
#include <limits>

#include "rdr/core/result_codes.h"
#include "rdr/flash/sector.h"

namespace {

// Largest file a chain can carry, and so the largest sane directory length.
constexpr std::uint64_t MAX_CHAIN_BYTES = std::uint64_t{FLASH_MAX_CHAIN} * FLASH_SECTOR_DATA;

std::uint8_t Chip(const FlashFile& file) { return static_cast<std::uint8_t>(file.chip); }

// Records code on the file's handle and marks the file failed.
void FileError(FlashFile& file, std::uint32_t code)
{
    file.flags |= FF_ERROR;
    RDRSetError(code, file.hdl);
}

bool NameEquals(const char (&entryName)[FLASH_NAME_MAX], const char* plain)
{
    return std::strncmp(entryName, plain, FLASH_NAME_MAX) == 0;
}

// The directory's own records: the handle's mounted directory and a record
// opened on "_dir". Entry 0 never describes another file.
bool IsDirectory(const FlashFile& file) { return file.dirIndex == 0; }

bool Mounted(const FlashFile& file)
{
    const FlashFile& dir = Head(file.hdl)->directory;
    return dir.hdl == file.hdl && dir.chip == file.chip;
}

// Whether the sector id may stand at `index` of the file's chain, from what is
// known without asking the reader. A chain never holds a sector twice: meeting
// its first sector again, or the marked sector at another index, means that
// the chain loops. A file's chain never runs into the directory's: sector 1
// and the directory sectors seen since the mount are refused. The directory's
// own walk must agree with the chain seen so far.
enum class Fit { Yes, Loops, IntoDirectory };

Fit SectorFit(const FlashFile& file, std::uint32_t id, std::uint32_t index)
{
    if (id > FLASH_NO_SECTOR)
        return Fit::Loops;  // no sector at all; as damaged as a loop
    if (index > 0 && (id == file.firstID || (file.markIndex != 0 && id == file.markID && index != file.markIndex)))
        return Fit::Loops;
    const FlashDirChain& chain = Head(file.hdl)->directoryChain;
    const bool mounted = Mounted(file);
    if (IsDirectory(file)) {
        if (!mounted || index > chain.order.size())
            return Fit::Yes;
        if (index < chain.order.size())
            return chain.order[index] == id ? Fit::Yes : Fit::Loops;
        return chain.member[id] ? Fit::Loops : Fit::Yes;
    }
    if (id == FLASH_DIR_SECTOR || (mounted && chain.member[id]))
        return Fit::IntoDirectory;
    return Fit::Yes;
}

// Checks the sector a walk has just made current (curID at chain index
// curStart / 1020) and notes it: the loop mark moves on at indices 1, 2, 4,
// 8, ... (Brent's cycle detection), so a loop is found within about three
// times the chain's length however many calls the walk takes; a directory
// sector joins the mounted directory's known chain. Past the chain's end
// (FLASH_NO_SECTOR) there is nothing to check; a read or write that needs
// data there fails on its own.
bool EnterSector(FlashFile& file)
{
    const std::uint32_t id = file.curID;
    if (id == FLASH_NO_SECTOR)
        return true;
    const std::uint32_t index = file.curStart / FLASH_SECTOR_DATA;
    if (SectorFit(file, id, index) != Fit::Yes) {
        FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
        return false;
    }
    if (index > file.markIndex && (index & (index - 1)) == 0) {
        file.markID = id;
        file.markIndex = index;
    }
    FlashDirChain& chain = Head(file.hdl)->directoryChain;
    if (IsDirectory(file) && Mounted(file) && index == chain.order.size()) {
        chain.order.push_back(static_cast<std::uint16_t>(id));
        chain.member[id] = true;
    }
    return true;
}

// One step along the chain: reads the current sector's link and makes its
// successor current.
bool StepChain(FlashFile& file)
{
    if (file.curID >= FLASH_NO_SECTOR) {
        // The position lies beyond the last sector of the chain.
        FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
        return false;
    }
    if (file.curStart / FLASH_SECTOR_DATA + 1 >= FLASH_MAX_CHAIN) {
        FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
        return false;
    }
    std::uint16_t link = 0;
    auto loc = static_cast<std::uint16_t>(file.curLoc);
    if (!SectorRead(file.hdl, Chip(file), static_cast<std::uint16_t>(file.curID),
                    FLASH_LINK_OFFSET, sizeof link, &link, &loc)) {
        file.flags |= FF_ERROR;
        return false;
    }
    file.curLoc = loc;
    file.curID = link & FLASH_LINK_MASK;
    file.curStart += FLASH_SECTOR_DATA;
    return EnterSector(file);
}

// Makes the sector that holds the position current. A read stands in the
// next sector once the position reaches the end of the current one; a write
// stays at the end of the current one (so that it extends the chain there).
bool PositionChain(FlashFile& file, bool forWrite)
{
    // A position past the chain's last sector (left there by a read that
    // ended at a sector boundary) is walked to again from the start, so that
    // a write lands in the last sector rather than in "no sector".
    if (file.pos < file.curStart || (forWrite && file.curID == FLASH_NO_SECTOR)) {
        file.curStart = 0;
        file.curID = file.firstID;
        file.curLoc = file.firstID;
    }
    if (!EnterSector(file))
        return false;
    auto beyond = [&file, forWrite] {
        const std::uint64_t end = std::uint64_t{file.curStart} + FLASH_SECTOR_DATA;
        return forWrite ? file.pos > end : file.pos >= end;
    };
    while (beyond())
        if (!StepChain(file))
            return false;
    return true;
}

// Before another file changes or frees a sector, every sector of the
// directory of its drive must be known, so that none of them is taken for the
// file's: walks the part of the directory's chain that no walk has seen since
// the mount. Sends nothing for a directory of one sector, or one that a lookup
// has read to its end.
bool KnowDirectoryChain(RdrHandle vhdl, std::uint8_t chip)
{
    if (!FlashMount(vhdl, chip))
        return false;
    const FlashFile& dir = Head(vhdl)->directory;
    const std::vector<std::uint16_t>& order = Head(vhdl)->directoryChain.order;
    if (dir.size > MAX_CHAIN_BYTES || dir.size % FLASH_DIR_ENTRY_SIZE != 0) {
        RDRSetError(RDR_ERR_FLASH_DIR_CORRUPT, vhdl);
        return false;
    }
    const std::uint32_t sectors = std::max<std::uint32_t>(1, (dir.size + FLASH_SECTOR_DATA - 1) / FLASH_SECTOR_DATA);
    if (order.size() >= sectors)
        return true;
    // A copy walks on from the last sector known, so that the directory's own
    // position stays where its last access left it.
    FlashFile walk = dir;
    walk.curStart = static_cast<std::uint32_t>(order.size() - 1) * FLASH_SECTOR_DATA;
    walk.curID = order.back();
    walk.curLoc = 0;
    walk.pos = (sectors - 1) * FLASH_SECTOR_DATA;
    return PositionChain(walk, false);
}

// The data transfer of a write, with the size update of its directory entry.
struct WriteOutcome {
    std::int64_t bytes = 0;     // bytes transferred
    bool entryUpdated = true;   // false when the file grew and its entry could not be updated
};

bool UpdateEntrySize(FlashFile& file);

WriteOutcome WriteBytes(const std::uint8_t* buffer, std::int64_t n, FlashFile& file)
{
    WriteOutcome out;
    if (!IsDirectory(file) && !KnowDirectoryChain(file.hdl, Chip(file))) {
        file.flags |= FF_ERROR;
        return out;
    }
    if (!PositionChain(file, true))
        return out;
    while (n > 0) {
        const std::int64_t room = std::int64_t{file.curStart} + FLASH_SECTOR_DATA - file.pos;
        const auto chunk = static_cast<std::uint16_t>(std::min(n, room));
        if (file.curID >= FLASH_NO_SECTOR) {
            FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
            break;
        }
        if (buffer != nullptr) {
            // A chunk of 0 (the position at the very end of the sector) is
            // still sent: the reader sees the same requests as for any write.
            auto loc = static_cast<std::uint16_t>(file.curLoc);
            const bool ok = SectorWrite(file.hdl, Chip(file), static_cast<std::uint16_t>(file.curID),
                                        static_cast<std::uint16_t>(file.pos - file.curStart), chunk,
                                        buffer, &loc);
            file.curLoc = loc;
            if (!ok) {
                file.flags |= FF_ERROR;
                break;
            }
            buffer += chunk;
        }
        file.pos += chunk;
        n -= chunk;
        out.bytes += chunk;
        if (n == 0)
            break;

        // Move on to the next sector, allocating it at the end of the chain.
        if (file.curStart / FLASH_SECTOR_DATA + 1 >= FLASH_MAX_CHAIN) {
            FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
            break;
        }
        std::uint16_t link = 0;
        auto loc = static_cast<std::uint16_t>(file.curLoc);
        const bool linkRead = SectorRead(file.hdl, Chip(file), static_cast<std::uint16_t>(file.curID),
                                         FLASH_LINK_OFFSET, sizeof link, &link, &loc);
        file.curLoc = loc;
        if (!linkRead) {
            file.flags |= FF_ERROR;
            break;
        }
        if ((link & FLASH_LINK_MASK) == FLASH_NO_SECTOR) {
            std::uint16_t fresh = 0;
            std::uint16_t freshLoc = 0;
            if (!SectorNew(file.hdl, Chip(file), &fresh, &freshLoc)) {
                file.flags |= FF_ERROR;
                break;
            }
            if (fresh >= FLASH_NO_SECTOR) {
                // Not a number a link can carry.
                FileError(file, RDR_ERR_BAD_CONTENT);
                break;
            }
            // A sector that already belongs to this chain or to the
            // directory is not linked in, whatever the reader says.
            if (SectorFit(file, fresh, file.curStart / FLASH_SECTOR_DATA + 1) != Fit::Yes) {
                FileError(file, RDR_ERR_FLASH_FS_CORRUPT);
                break;
            }
            link = static_cast<std::uint16_t>(fresh | (link & FLASH_LINK_KEEP));
            loc = static_cast<std::uint16_t>(file.curLoc);
            const bool linked = SectorWrite(file.hdl, Chip(file), static_cast<std::uint16_t>(file.curID),
                                            FLASH_LINK_OFFSET, sizeof link, &link, &loc);
            file.curLoc = loc;
            if (!linked) {
                file.flags |= FF_ERROR;
                break;
            }
        }
        // The new current sector keeps the last location answered for the
        // previous one as its hint.
        file.curID = link & FLASH_LINK_MASK;
        file.curStart += FLASH_SECTOR_DATA;
        if (!EnterSector(file))
            break;
    }
    if (file.pos > file.size)
        out.entryUpdated = UpdateEntrySize(file);
    return out;
}

// Brings the file's directory entry up to the size the file has reached.
bool UpdateEntrySize(FlashFile& file)
{
    RdrHandle vhdl = file.hdl;
    // For the directory itself, file and dir are one record: the seeks below
    // move its position, so the size reached is taken first.
    const std::uint32_t reached = file.pos;
    if (!FlashMount(vhdl, Chip(file))) {
        file.flags |= FF_ERROR;
        return false;
    }
    FlashFile& dir = Head(vhdl)->directory;
    const auto at = static_cast<std::int64_t>(file.dirIndex) * FLASH_DIR_ENTRY_SIZE;
    // An entry beyond the directory's length cannot be this file's.
    if (at + FLASH_DIR_ENTRY_SIZE > dir.size || at > std::numeric_limits<std::int32_t>::max()) {
        FileError(file, RDR_ERR_FLASH_DIR_CORRUPT);
        return false;
    }
    DirEntry entry{};
    if (FlashSeek(&dir, static_cast<std::int32_t>(at), 0) != 0 || FlashRead(&dir, &entry, sizeof entry, 1) != 1) {
        file.flags |= FF_ERROR;
        return false;
    }
    // The directory's own size grows here, before entry 0 is written back,
    // so that this write stays inside it and does not recurse.
    file.size = reached;
    entry.size = reached;
    const bool written = FlashSeek(&dir, static_cast<std::int32_t>(at), 0) == 0 &&
                         FlashWrite(&entry, sizeof entry, 1, &dir) == 1;
    file.pos = reached;
    if (!written) {
        file.flags |= FF_ERROR;
        return false;
    }
    return true;
}

// Reads the mounted directory entry by entry from its start. Entry 0 must be
// "_dir" with a length that is a whole number of entries; it refreshes the
// directory's size. The walk over the directory's sectors is checked like any
// chain walk.
class DirectoryScan {
public:
    enum class Next { Entry, End, Failed };

    explicit DirectoryScan(RdrHandle vhdl) : vhdl_(vhdl), dir_(Head(vhdl)->directory) {}

    Next next(DirEntry& entry)
    {
        if (offset_ == 0) {
            // Entry 0 is read whatever the old size said, so that a size of 0
            // can never hide the "_dir" check (nor let a create overwrite it).
            const std::uint32_t oldSize = dir_.size;
            dir_.size = FLASH_DIR_ENTRY_SIZE;
            if (!readAt(entry)) {
                dir_.size = oldSize;
                return Next::Failed;
            }
        } else if (offset_ >= dir_.size) {
            return Next::End;
        } else if (!readAt(entry)) {
            return Next::Failed;
        }
        if (offset_ == 0) {
            const std::uint64_t size = entry.size;
            if (!NameEquals(entry.name, FLASH_DIR_NAME) || size < FLASH_DIR_ENTRY_SIZE ||
                size % FLASH_DIR_ENTRY_SIZE != 0 || size > MAX_CHAIN_BYTES) {
                RDRSetError(RDR_ERR_FLASH_DIR_CORRUPT, vhdl_);
                return Next::Failed;
            }
            dir_.size = entry.size;
        }
        index_ = offset_ / FLASH_DIR_ENTRY_SIZE;
        offset_ += FLASH_DIR_ENTRY_SIZE;
        return Next::Entry;
    }

    // Index of the entry the last successful next() returned.
    std::uint32_t index() const { return index_; }

private:
    bool readAt(DirEntry& entry)
    {
        return FlashSeek(&dir_, static_cast<std::int32_t>(offset_), 0) == 0 &&
               FlashRead(&dir_, &entry, sizeof entry, 1) == 1;
    }

    RdrHandle vhdl_;
    FlashFile& dir_;
    std::uint32_t offset_ = 0;
    std::uint32_t index_ = 0;
};

}  // namespace

bool FlashParseName(RdrHandle vhdl, const char* name, FlashName& out)
{
    if (name == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return false;
    }
    FlashName parsed;
    parsed.plain = name;
    if (name[0] != '\0' && name[1] == ':') {
        parsed.chip = static_cast<std::uint8_t>(name[0] - '0');
        parsed.plain = name + 2;
    }
    const std::size_t length = strnlen(parsed.plain, FLASH_NAME_MAX + 1);
    if (length > FLASH_NAME_MAX) {
        RDRSetError(RDR_ERR_FLASH_NAME_LONG, vhdl);
        return false;
    }
    if (length == 0) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return false;
    }
    out = parsed;
    return true;
}

int FlashMount(RdrHandle vhdl, std::uint8_t chip)
{
    FlashFile& dir = Head(vhdl)->directory;
    if (dir.hdl == vhdl && dir.chip == chip)
        return 1;
    // The reader switches drives with SECT_INIT: the old mount is gone from
    // here on, whatever the outcome.
    dir.hdl = nullptr;
    if (!SectorInit(vhdl, chip))
        return 0;
    dir = FlashFile{};
    FlashDirChain& chain = Head(vhdl)->directoryChain;
    chain.order.assign(1, FLASH_DIR_SECTOR);
    chain.member.assign(FLASH_NO_SECTOR + 1, false);
    chain.member[FLASH_DIR_SECTOR] = true;
    dir.chip = chip;
    dir.flags = FF_READ | FF_UPDATE;
    dir.firstID = FLASH_DIR_SECTOR;
    dir.hdl = vhdl;
    dir.curID = FLASH_DIR_SECTOR;
    dir.curLoc = FLASH_DIR_SECTOR;
    dir.size = FLASH_DIR_ENTRY_SIZE;
    DirEntry entry{};
    if (FlashRead(&dir, &entry, sizeof entry, 1) != 1) {
        dir.hdl = nullptr;
        return 0;
    }
    dir.size = entry.size;
    return 1;
}

int FlashSeek(FlashFile* file, std::int32_t offset, int whence)
{
    if (file == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, nullptr);
        return -1;
    }
    std::int64_t base = 0;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = file->pos; break;
    case 2: base = file->size; break;
    default:
        FileError(*file, RDR_ERR_BAD_PARAM);
        return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > file->size) {
        FileError(*file, RDR_ERR_FLASH_EOF);
        return -1;
    }
    file->pos = static_cast<std::uint32_t>(target);
    return 0;
}

int FlashRead(FlashFile* file, void* buffer, int size, int items)
{
    if (file == nullptr || buffer == nullptr || size < 0 || items < 0) {
        RDRSetError(RDR_ERR_BAD_PARAM, file ? file->hdl : nullptr);
        return -1;
    }
    if ((file->flags & (FF_READ | FF_UPDATE)) == 0) {
        FileError(*file, RDR_ERR_FLASH_ACCESS);
        return -1;
    }
    std::int64_t n = std::int64_t{size} * items;
    if (!PositionChain(*file, false))
        return 0;
    if (file->pos + n > file->size) {
        file->flags |= FF_EOF;
        n = file->size > file->pos ? file->size - file->pos : 0;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (n > 0) {
        const std::int64_t room = std::int64_t{file->curStart} + FLASH_SECTOR_DATA - file->pos;
        const auto chunk = static_cast<std::uint16_t>(std::min(n, room));
        if (file->curID >= FLASH_NO_SECTOR) {
            // The size runs past the end of the chain.
            FileError(*file, RDR_ERR_FLASH_FS_CORRUPT);
            break;
        }
        auto loc = static_cast<std::uint16_t>(file->curLoc);
        const bool ok = SectorRead(file->hdl, Chip(*file), static_cast<std::uint16_t>(file->curID),
                                   static_cast<std::uint16_t>(file->pos - file->curStart), chunk, out, &loc);
        file->curLoc = loc;
        if (!ok) {
            file->flags |= FF_ERROR;
            break;
        }
        file->pos += chunk;
        n -= chunk;
        out += chunk;
        done += chunk;
        if (n > 0 && !StepChain(*file))
            break;
    }
    return size == 0 ? 0 : static_cast<int>(done / size);
}

int FlashWrite(const void* buffer, int size, int items, FlashFile* file)
{
    if (file == nullptr || size < 0 || items < 0) {
        RDRSetError(RDR_ERR_BAD_PARAM, file ? file->hdl : nullptr);
        return -1;
    }
    if (file->flags & FF_APPEND) {
        file->pos = file->size;
    } else if ((file->flags & (FF_WRITE | FF_UPDATE)) == 0) {
        FileError(*file, RDR_ERR_FLASH_ACCESS);
        return 0;
    }
    const std::int64_t n = std::int64_t{size} * items;
    if (n == 0)
        return 0;
    const WriteOutcome out = WriteBytes(static_cast<const std::uint8_t*>(buffer), n, *file);
    return static_cast<int>(out.bytes / size);
}

bool FlashListDirectory(RdrHandle vhdl, std::uint8_t chip, std::vector<FlashListedEntry>& entries)
{
    entries.clear();
    if (!FlashMount(vhdl, chip))
        return false;
    DirectoryScan scan(vhdl);
    FlashListedEntry listed;
    for (;;) {
        switch (scan.next(listed.entry)) {
        case DirectoryScan::Next::End:
            return true;
        case DirectoryScan::Next::Failed:
            return false;
        case DirectoryScan::Next::Entry:
            listed.index = scan.index();
            entries.push_back(listed);
            break;
        }
    }
}

FindResult FlashFind(RdrHandle vhdl, const char* plain, FlashEntry& found)
{
    DirectoryScan scan(vhdl);
    DirEntry entry{};
    for (;;) {
        switch (scan.next(entry)) {
        case DirectoryScan::Next::End:
            return FindResult::NotFound;
        case DirectoryScan::Next::Failed:
            return FindResult::Failed;
        case DirectoryScan::Next::Entry:
            if (NameEquals(entry.name, plain)) {
                found.index = scan.index();
                found.firstID = entry.firstID;
                found.size = entry.size;
                return FindResult::Found;
            }
            break;
        }
    }
}

int FlashCreate(FlashFile* file, const char* plain)
{
    if (file == nullptr || plain == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, file ? file->hdl : nullptr);
        return 0;
    }
    RdrHandle vhdl = file->hdl;
    if (!FlashMount(vhdl, Chip(*file)))
        return 0;
    FlashFile& dir = Head(vhdl)->directory;

    // The first free entry, or a new one behind the last.
    DirectoryScan scan(vhdl);
    DirEntry entry{};
    std::uint32_t index = 0;
    bool haveFree = false;
    while (!haveFree) {
        const auto next = scan.next(entry);
        if (next == DirectoryScan::Next::Failed)
            return 0;
        if (next == DirectoryScan::Next::End)
            break;
        if (entry.name[0] == '\0') {
            index = scan.index();
            haveFree = true;
        }
    }
    if (!haveFree)
        index = dir.size / FLASH_DIR_ENTRY_SIZE;
    if (!KnowDirectoryChain(vhdl, Chip(*file)))
        return 0;

    std::uint16_t first = 0;
    std::uint16_t firstLoc = 0;
    if (!SectorNew(vhdl, Chip(*file), &first, &firstLoc))
        return 0;
    if (first >= FLASH_NO_SECTOR) {
        RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
        return 0;
    }
    file->firstID = first;
    file->curID = first;
    file->curLoc = firstLoc;
    file->curStart = 0;
    file->dirIndex = index;
    file->size = 0;
    file->markID = 0;
    file->markIndex = 0;
    // A "new" sector of the directory's would give the file the directory.
    if (SectorFit(*file, first, 0) != Fit::Yes) {
        RDRSetError(RDR_ERR_FLASH_FS_CORRUPT, vhdl);
        return 0;
    }

    entry = DirEntry{};
    // NUL-padded, no terminator for a 14-character name.
    std::memcpy(entry.name, plain, strnlen(plain, FLASH_NAME_MAX));
    entry.firstID = first;
    entry.size = 0;
    if (FlashSeek(&dir, static_cast<std::int32_t>(index * FLASH_DIR_ENTRY_SIZE), 0) != 0)
        return 0;
    // An appended entry grows the directory; the entry only counts once
    // entry 0 carries the new length, so that write must succeed too.
    const WriteOutcome out = WriteBytes(reinterpret_cast<const std::uint8_t*>(&entry), sizeof entry, dir);
    if (out.bytes != static_cast<std::int64_t>(sizeof entry) || !out.entryUpdated)
        return 0;
    return 1;
}

int FlashRemove(RdrHandle vhdl, const char* name)
{
    FlashName parsed;
    if (!FlashParseName(vhdl, name, parsed) || !FlashMount(vhdl, parsed.chip))
        return -1;
    FlashFile& dir = Head(vhdl)->directory;

    DirectoryScan scan(vhdl);
    DirEntry entry{};
    bool found = false;
    while (!found) {
        const auto next = scan.next(entry);
        if (next == DirectoryScan::Next::Failed)
            return -1;
        if (next == DirectoryScan::Next::End)
            break;
        // Entry 0 is the directory itself and is never removed.
        found = scan.index() != 0 && NameEquals(entry.name, parsed.plain);
    }
    if (!found) {
        RDRSetError(RDR_ERR_NOT_FOUND, vhdl);
        return -1;
    }

    // Read the chain before anything changes. A chain that runs into the
    // directory is refused whole, so that the directory and the entry stay as
    // they are. Otherwise the entry is cleared and the sectors reached are
    // freed in chain order, with the locations their link reads answered; a
    // walk that stopped early (a loop, a link that could not be read) fails
    // the remove with its code once those sectors are freed.
    if (!KnowDirectoryChain(vhdl, parsed.chip))
        return -1;
    FlashFile chain{};
    chain.hdl = vhdl;
    chain.chip = parsed.chip;
    chain.dirIndex = scan.index();
    chain.firstID = entry.firstID;
    chain.curID = entry.firstID;
    struct Reached {
        std::uint16_t id;
        std::uint16_t loc;
    };
    std::vector<Reached> reached;
    std::uint32_t walkError = 0;
    for (;;) {
        if (chain.curID >= FLASH_NO_SECTOR) {
            // An entry without a first sector.
            walkError = RDR_ERR_FLASH_FS_CORRUPT;
            break;
        }
        const Fit fit = SectorFit(chain, chain.curID, chain.curStart / FLASH_SECTOR_DATA);
        if (fit == Fit::IntoDirectory) {
            RDRSetError(RDR_ERR_FLASH_FS_CORRUPT, vhdl);
            return -1;
        }
        if (fit != Fit::Yes || reached.size() >= FLASH_MAX_CHAIN) {
            walkError = RDR_ERR_FLASH_FS_CORRUPT;
            break;
        }
        EnterSector(chain);
        std::uint16_t link = 0;
        std::uint16_t loc = 0;
        if (!SectorRead(vhdl, parsed.chip, static_cast<std::uint16_t>(chain.curID), FLASH_LINK_OFFSET,
                        sizeof link, &link, &loc)) {
            walkError = RDRGetLastError();
            break;
        }
        reached.push_back({static_cast<std::uint16_t>(chain.curID), loc});
        if ((link & FLASH_LINK_MASK) == FLASH_NO_SECTOR)
            break;
        chain.curID = link & FLASH_LINK_MASK;
        chain.curStart += FLASH_SECTOR_DATA;
    }

    entry.name[0] = '\0';
    entry.firstID = 0;
    entry.size = 0;
    if (FlashSeek(&dir, static_cast<std::int32_t>(scan.index() * FLASH_DIR_ENTRY_SIZE), 0) != 0 ||
        FlashWrite(&entry, sizeof entry, 1, &dir) != 1)
        return -1;
    for (Reached& sector : reached)
        if (!SectorDelete(vhdl, parsed.chip, sector.id, &sector.loc))
            return -1;
    if (walkError != 0) {
        RDRSetError(walkError, vhdl);
        return -1;
    }
    return 0;
}
