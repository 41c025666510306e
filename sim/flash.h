// The reader's flash as its firmware keeps it: logical sectors of drive 0 that
// move to a new physical location on every write, and the raw bootloader area
// of 1024-byte sectors erased in blocks of 64.
//
// Not thread-safe: the owning ReaderDevice serialises access.
#pragma once

#include "sim/simulator.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pvsim {

class Flash {
public:
    // What a sector operation answers: the fields of the sector reply.
    struct Answer {
        std::int16_t status = 0;
        std::uint16_t logicalID = 0;
        std::uint16_t physicalLoc = 0;
        std::vector<std::uint8_t> data;  // SECT_READ only
    };

    explicit Flash(const FlashConfig& cfg);

    // Sector commands. Only drive 0 exists; other drives answer kFlashDevice.
    Answer init(std::uint8_t chip) const;
    Answer read(std::uint8_t chip, std::uint16_t id, std::uint16_t offset, std::uint16_t length) const;
    Answer write(std::uint8_t chip, std::uint16_t id, std::uint16_t offset,
                 const std::uint8_t* data, std::uint16_t length);
    Answer allocate(std::uint8_t chip);
    Answer remove(std::uint8_t chip, std::uint16_t id);
    // Raw bootloader area. Programming can only clear bits: writing a sector
    // whose bytes would need a cleared bit set again answers kFlashBitCleared
    // and writes nothing, as NOR flash does until the block is erased.
    Answer rawWrite(std::uint16_t index, std::uint16_t offset, const std::uint8_t* data,
                    std::uint16_t length);
    Answer erase(std::uint16_t firstSector);
    // Where a logical sector lies now (0 when it is not allocated).
    std::uint16_t locationOf(std::uint16_t id) const;

    // Direct access for tests, through the same on-flash layout the host uses.
    void putFile(const std::string& name, const std::vector<std::uint8_t>& data);
    std::optional<std::vector<std::uint8_t>> readFile(const std::string& name) const;
    std::vector<DirEntry> directory() const;
    std::vector<SectorImage> sectors() const;
    std::uint32_t freeSectors() const;
    const std::vector<std::uint8_t>& bootArea() const { return boot_; }
    void setBootArea(const std::vector<std::uint8_t>& bytes);

private:
    struct Sector {
        std::uint16_t phys = 0;
        std::array<std::uint8_t, kSectorBytes> bytes{};
    };

    std::uint16_t takePhysical();
    std::optional<std::uint16_t> newSector();  // logical number, or none when full
    std::uint16_t linkOf(std::uint16_t id) const;
    std::vector<std::uint8_t> readChain(std::uint16_t first, std::size_t n) const;
    void writeChain(std::uint16_t first, std::size_t offset, const std::vector<std::uint8_t>& bytes);
    void freeChain(std::uint16_t first);
    std::uint32_t directorySize() const;

    std::uint16_t capacity_;  // logical sectors, numbered 1..capacity_
    std::map<std::uint16_t, Sector> sectors_;
    std::vector<bool> physUsed_;  // index = physical location; 0 is never used
    std::uint16_t physCursor_ = 1;
    std::vector<std::uint8_t> boot_;
};

}  // namespace pvsim
