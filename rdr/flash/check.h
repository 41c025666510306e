// A check of a drive's file system against the sectors the reader holds: the
// sectors that are allocated but belong to no file (left by an update that was
// stopped between allocating a sector and linking it, or by a removal that
// stopped while freeing a chain), and the chains that are damaged.
//
// The reader tells only, sector by sector, whether a logical number is
// allocated (a read of its link word answers, or fails with "no sector"). The
// reader hands out numbers from the bottom, so the scan goes up from sector 2
// until it has passed the highest number any chain names and then
// FLASH_CHECK_FREE_RUN numbers in a row that are free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rdr/core/handle.h"

inline constexpr std::uint32_t FLASH_CHECK_FREE_RUN = 256;

struct FlashDamagedChain {
    std::uint32_t index = 0;  // directory entry
    std::string name;         // its name, up to 14 bytes as stored
    std::string reason;       // what is wrong, one line
};

struct FlashCheckReport {
    std::vector<std::uint16_t> orphans;     // allocated, in no file's chain, ascending
    std::vector<FlashDamagedChain> damaged;
    std::uint32_t allocated = 0;            // allocated sectors found, sector 1 included
    std::uint32_t inFiles = 0;              // sectors on some chain, the directory's included
};

// Reads the directory of drive `chip`, walks every chain and scans the
// allocated sectors. 1 on success; 0 on failure with the code recorded.
int FlashCheck(RdrHandle vhdl, std::uint8_t chip, FlashCheckReport& report);

// Frees the sectors of `orphans` (as FlashCheck found them), and nothing else:
// each is read once more first, and skipped unless it is still allocated.
// Returns how many were freed, or -1 when a sector operation failed (those
// before it are freed).
int FlashFreeSectors(RdrHandle vhdl, std::uint8_t chip, const std::vector<std::uint16_t>& orphans);
