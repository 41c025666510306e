/*
 * Checks a drive's file system by walking each directory entry's sector chain with per-sector link
 * reads, then probing the sectors no chain reached to find allocated orphans. The orphans can then
 * be freed, each read again first. FlashCheck keeps owner, allocated and probed tables indexed by
 * sector number. The chain walk fills them, and the orphan scan reuses them so it skips sectors
 * the walk already read. Any read failure other than "no sector" aborts with the recorded code.
 */
#include "rdr/flash/check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rdr/core/result_codes.h"
#include "rdr/flash/sector.h"
#include "rdr/flash/volume.h"

namespace {

// Failed is a read that failed for a reason other than an unallocated sector; callers stop on it.
enum class Probe { Allocated, Free, Failed };

// Whether sector `id` is allocated, and its link word when it is.
Probe ReadLink(RdrHandle vhdl, std::uint8_t chip, std::uint16_t id, std::uint16_t& link)
{
    std::uint8_t bytes[2] = {0xFF, 0xFF};
    std::uint16_t loc = 0;
    if (SectorRead(vhdl, chip, id, FLASH_LINK_OFFSET, sizeof bytes, bytes, &loc)) {
        // The link word is little-endian: bytes {0x34, 0x12} give 0x1234.
        link = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        return Probe::Allocated;
    }
    // The recorded code tells an unallocated sector apart from a failing exchange.
    return RDRGetLastError() == RDR_ERR_FLASH_NO_SECTOR ? Probe::Free : Probe::Failed;
}

std::string EntryName(const DirEntry& e)
{
    // A stored name need not end in a NUL, so its length stops at FLASH_NAME_MAX.
    return std::string(e.name, ::strnlen(e.name, FLASH_NAME_MAX));
}

}  // namespace

int FlashCheck(RdrHandle vhdl, std::uint8_t chip, FlashCheckReport& report)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    report = FlashCheckReport{};
    std::vector<FlashListedEntry> entries;
    if (!FlashListDirectory(vhdl, chip, entries))
        return frame.exit(0);

    // owner[id]: 0 for no chain, else 1 + the index of the entry whose chain has it.
    std::vector<std::uint32_t> owner(FLASH_NO_SECTOR + 1, 0);
    std::vector<bool> allocated(FLASH_NO_SECTOR + 1, false);
    std::vector<bool> probed(FLASH_NO_SECTOR + 1, false);
    std::uint32_t highest = FLASH_DIR_SECTOR;
    for (const FlashListedEntry& listed : entries) {
        const DirEntry& e = listed.entry;
        // An empty name marks an unused slot with no chain.
        if (e.name[0] == '\0')
            continue;
        // Rounds up with a minimum of one: a size of 2*FLASH_SECTOR_DATA+1 needs 3 sectors, and a
        // size of 0 needs 1.
        const std::uint32_t needed = std::max<std::uint32_t>(1, (e.size + FLASH_SECTOR_DATA - 1) / FLASH_SECTOR_DATA);
        auto damage = [&](const std::string& why) {
            report.damaged.push_back({listed.index, EntryName(e), why});
        };
        // Entry 0 is the directory itself, whose chain starts at FLASH_DIR_SECTOR.
        std::uint16_t id = listed.index == 0 ? FLASH_DIR_SECTOR : e.firstID & FLASH_LINK_MASK;
        std::uint32_t length = 0;
        bool broken = false;
        while (id != FLASH_NO_SECTOR) {
            if (id == 0) {
                damage("its chain names sector 0");
                broken = true;
                break;
            }
            // owner holds index+1, so 0 means unclaimed. A claimed sector is a loop when this
            // entry holds it, else a cross-link.
            if (owner[id] != 0) {
                damage(owner[id] == listed.index + 1
                           ? "its chain loops at sector " + std::to_string(id)
                           : "its chain runs into the chain of entry " + std::to_string(owner[id] - 1) +
                                 " at sector " + std::to_string(id));
                broken = true;
                break;
            }
            std::uint16_t link = 0;
            const Probe p = ReadLink(vhdl, chip, id, link);
            probed[id] = true;
            // Any failure but "no sector" ends the whole check.
            if (p == Probe::Failed)
                return frame.exit(0);
            if (p == Probe::Free) {
                damage("its chain names sector " + std::to_string(id) + ", which is not allocated");
                broken = true;
                break;
            }
            allocated[id] = true;
            owner[id] = listed.index + 1;
            ++report.inFiles;
            highest = std::max<std::uint32_t>(highest, id);
            ++length;
            id = link & FLASH_LINK_MASK;
        }
        // A broken chain already has its reason, so only complete chains are checked for length.
        if (!broken && length < needed)
            damage("its chain holds " + std::to_string(length) + " sectors, its size needs " + std::to_string(needed));
    }

    // The sectors no chain reached.
    std::uint32_t freeRun = 0;
    // Stops only once past the highest sector seen and after FLASH_CHECK_FREE_RUN free numbers in
    // a row.
    for (std::uint32_t id = FLASH_DIR_SECTOR + 1; id < FLASH_NO_SECTOR; ++id) {
        if (id > highest && freeRun >= FLASH_CHECK_FREE_RUN)
            break;
        // Sectors the walk read are not read again. Those on a chain reset the free run, and free
        // ones extend it.
        if (probed[id]) {
            freeRun = allocated[id] ? 0 : freeRun + 1;
            continue;
        }
        std::uint16_t link = 0;
        const Probe p = ReadLink(vhdl, chip, static_cast<std::uint16_t>(id), link);
        if (p == Probe::Failed)
            return frame.exit(0);
        if (p == Probe::Free) {
            ++freeRun;
            continue;
        }
        freeRun = 0;
        allocated[id] = true;
        // An orphan above the highest raises it, so the scan continues past it.
        highest = std::max(highest, id);
        report.orphans.push_back(static_cast<std::uint16_t>(id));
    }
    // Adds one for FLASH_DIR_SECTOR when the walk did not mark it.
    report.allocated = static_cast<std::uint32_t>(std::count(allocated.begin(), allocated.end(), true)) +
                       (allocated[FLASH_DIR_SECTOR] ? 0 : 1);
    return frame.exit(1);
}

int FlashFreeSectors(RdrHandle vhdl, std::uint8_t chip, const std::vector<std::uint16_t>& orphans)
{
    CallFrame frame(vhdl);
    if (!frame)
        return -1;
    int freed = 0;
    for (const std::uint16_t id : orphans) {
        // The directory sector and the numbers from FLASH_NO_SECTOR up are skipped, so they are
        // never deleted here.
        if (id <= FLASH_DIR_SECTOR || id >= FLASH_NO_SECTOR)
            continue;
        std::uint16_t link = 0;
        const Probe p = ReadLink(vhdl, chip, id, link);
        if (p == Probe::Failed)
            return frame.exit(-1);
        // A sector already free is skipped, not counted.
        if (p == Probe::Free)
            continue;
        std::uint16_t loc = 0;
        if (!SectorDelete(vhdl, chip, id, &loc))
            return frame.exit(-1);
        ++freed;
    }
    return frame.exit(freed);
}
