// The record of an open flash file. A reader handle carries one as the
// directory of the drive it mounted last.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr std::uint32_t FLASH_FILE_MAGIC = 0xC1B2C3D0;

inline constexpr std::uint32_t FF_READ = 0x01;
inline constexpr std::uint32_t FF_WRITE = 0x02;
inline constexpr std::uint32_t FF_UPDATE = 0x04;
inline constexpr std::uint32_t FF_APPEND = 0x08;
inline constexpr std::uint32_t FF_EOF = 0x10;
inline constexpr std::uint32_t FF_ERROR = 0x20;

struct FlashFile {
    std::uint32_t magic;     // FLASH_FILE_MAGIC in records made by F_fopen
    std::uint32_t flags;     // FF_* bits
    std::uint32_t firstID;   // first sector; 0xFFFF while the file has none
    void* hdl;               // the reader the file belongs to
    std::uint32_t chip;      // drive number
    std::uint32_t curID;     // logical number of the current sector
    std::uint32_t curLoc;    // physical location hint of the current sector
    std::uint32_t dirIndex;  // index of the file's directory entry
    std::uint32_t curStart;  // file position of the current sector's first byte
    std::uint32_t pos;       // current position
    std::uint32_t size;      // file size in bytes
    // Loop check of the chain walk, kept across calls: a sector of the chain
    // and its index in the chain (0: none marked yet).
    std::uint32_t markID;
    std::uint32_t markIndex;
};

// The mounted directory's chain as far as walks have seen it since the mount:
// its sectors in chain order, sector 1 first, and a bit per logical sector
// number for a quick membership test. Other files' writes and removes are
// checked against it, so that they never change a sector of the directory.
struct FlashDirChain {
    std::vector<std::uint16_t> order;
    std::vector<bool> member;
};
