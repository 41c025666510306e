// The flash volume: the file system that the host runs on top of the reader's
// logical sectors. Internal to the library; the stream functions (stream.h)
// call these operations inside their own call frame.
//
// On-flash layout (the reader's firmware reads it too, so it is fixed):
//  - A logical sector holds 1020 data bytes at offsets 0..1019 and a
//    little-endian link word at 1020..1021. The low 15 bits of the link name
//    the next sector of the chain, 0x7FFF ends the chain; bit 15 belongs to
//    the reader and is kept whenever a link is rewritten.
//  - Byte p of a file lies at offset p % 1020 of sector p / 1020 of its chain.
//    Every file owns at least one sector, also when empty.
//  - Each drive's directory "_dir" is a file whose chain starts at sector 1.
//    It is an array of 20-byte DirEntry records; entry 0 describes "_dir"
//    itself and carries the directory's length. An entry whose first name
//    byte is 0 is free.
//
// Data from the reader is not trusted. Every walk along a chain is bounded:
// no chain can hold more than 0x7FFF sectors (logical numbers have 15 bits),
// so a walk that would need more, that meets a sector it already visited, or
// that has to read data from beyond the end of the chain fails with
// RDR_ERR_FLASH_FS_CORRUPT. A directory whose entry 0 is not "_dir", or whose
// length is not a whole number of entries, fails lookups, creates and removes
// with RDR_ERR_FLASH_DIR_CORRUPT.
#pragma once

#include <cstdint>
#include <vector>

#include "rdr/core/flash_file.h"
#include "rdr/core/handle.h"

inline constexpr std::uint32_t FLASH_SECTOR_DATA = 1020;   // data bytes per sector
inline constexpr std::uint16_t FLASH_LINK_OFFSET = 1020;   // link word inside a sector
inline constexpr std::uint16_t FLASH_LINK_MASK = 0x7FFF;   // next-sector bits of a link
inline constexpr std::uint16_t FLASH_NO_SECTOR = 0x7FFF;   // end of chain / no sector
inline constexpr std::uint16_t FLASH_LINK_KEEP = 0x8000;   // reader's bit, kept on rewrite
inline constexpr std::uint32_t FLASH_MAX_CHAIN = 0x7FFF;   // most sectors a chain can hold
inline constexpr std::uint32_t FLASH_DIR_SECTOR = 1;       // first sector of every directory
inline constexpr std::uint32_t FLASH_NAME_MAX = 14;        // plain name length limit
inline constexpr std::uint32_t FLASH_DIR_ENTRY_SIZE = 20;
inline constexpr char FLASH_DIR_NAME[] = "_dir";

#pragma pack(push, 1)
// One directory entry as it lies in the flash.
struct DirEntry {
    char name[FLASH_NAME_MAX];  // NUL-padded; a 14-character name has no terminator
    std::uint16_t firstID;      // first sector of the file
    std::uint32_t size;         // file size in bytes
};
#pragma pack(pop)
static_assert(sizeof(DirEntry) == FLASH_DIR_ENTRY_SIZE);

// A flash file name split into its drive and plain name. `plain` points into
// the parsed string.
struct FlashName {
    std::uint8_t chip = 0;
    const char* plain = nullptr;
};

// Splits "d:plain" (drive d - '0') or "plain" (drive 0). Fails with
// RDR_ERR_BAD_PARAM for a null name or an empty plain name and with
// RDR_ERR_FLASH_NAME_LONG for a plain name over 14 characters; the code is
// recorded on vhdl.
bool FlashParseName(RdrHandle vhdl, const char* name, FlashName& out);

// Mounts the directory of drive `chip` in the handle (SECT_INIT and entry 0)
// unless it is mounted already. 1 on success, 0 on failure.
int FlashMount(RdrHandle vhdl, std::uint8_t chip);

// Moves the position; whence 0 start, 1 current, 2 end. The target must lie in
// 0..size. Sends nothing. 0, or -1 with FF_ERROR set.
int FlashSeek(FlashFile* file, std::int32_t offset, int whence);

// Reads up to size * items bytes at the position. Returns whole items read;
// fewer at the end of the file (FF_EOF set), or after a failed sector
// operation (FF_ERROR set). -1 for a null file or buffer, a negative size or
// count, or a file not open for reading.
int FlashRead(FlashFile* file, void* buffer, int size, int items);

// Writes size * items bytes at the position (at the end for FF_APPEND),
// extending the chain as needed; a write that makes the file longer updates
// its directory entry before it returns. A null buffer moves the position as
// if it had written. Returns whole items written; -1 for a null file or a
// negative size or count; 0 for a file not open for writing.
int FlashWrite(const void* buffer, int size, int items, FlashFile* file);

// Where a directory lookup found a file.
struct FlashEntry {
    std::uint32_t index = 0;    // entry index (offset / 20)
    std::uint16_t firstID = 0;  // first sector
    std::uint32_t size = 0;     // size in bytes
};

enum class FindResult { Found, NotFound, Failed };

// Looks `plain` up in the mounted directory of vhdl. Entry 0 takes part, so
// "_dir" finds the directory's own entry. Failed has its code recorded;
// NotFound records nothing.
FindResult FlashFind(RdrHandle vhdl, const char* plain, FlashEntry& found);

// Gives `file` (hdl and chip set) a first sector and a directory entry named
// `plain`: the first free entry, or a new one appended. 1 on success, 0 on
// failure.
int FlashCreate(FlashFile* file, const char* plain);

// Removes the named file: clears its entry, then deletes its chain sector by
// sector. 0 when the file is gone, -1 on failure (RDR_ERR_NOT_FOUND when there
// was no such file; "_dir" is never removed).
int FlashRemove(RdrHandle vhdl, const char* name);

// Every entry of the directory of drive `chip`, free ones included, with the
// "_dir" check of a lookup. True when the whole directory was read.
struct FlashListedEntry {
    std::uint32_t index = 0;
    DirEntry entry{};
};
bool FlashListDirectory(RdrHandle vhdl, std::uint8_t chip, std::vector<FlashListedEntry>& entries);
