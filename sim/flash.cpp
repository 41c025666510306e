/*
 * Models drive 0 and the bootloader area of the reader's flash. Logical sectors live in a map from
 * ID to contents and current physical location; physUsed_ and a round-robin cursor hand out
 * locations, and each non-empty write moves a sector to a new one. Files are chains of sectors
 * joined by a 16-bit link after the data bytes. Sector 1 holds the directory as a chain of 20-byte
 * entries whose entry 0 describes the directory itself, so putFile, readFile and directory all go
 * through readChain and writeChain. rawWrite and erase work on a separate byte array under NOR
 * rules.
 */
#include "sim/flash.h"

#include "sim/wire.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pvsim {

namespace {

constexpr std::size_t kLinkOffset = kSectorDataBytes;  // 1020
// An entry holds up to 14 name bytes (no terminator when all 14 are used), the first sector ID at
// byte 14 and the byte size at byte 16.
constexpr std::size_t kDirEntryBytes = 20;
constexpr std::size_t kNameBytes = 14;
constexpr std::uint16_t kMaxRequestData = 1030;  // room of the sector request and reply records
// Spare physical locations beyond the logical capacity, so that a written
// sector always finds a fresh place to move to.
constexpr std::uint32_t kSparePhysical = 256;

}  // namespace

// Capacity is clamped to 1..kNoSector-1, so no logical ID can equal the end-of-chain marker; the
// boot area starts erased, all 0xFF.
Flash::Flash(const FlashConfig& cfg)
    : capacity_(static_cast<std::uint16_t>(std::clamp<std::uint32_t>(cfg.logicalSectors, 1, kNoSector - 1))),
      boot_(static_cast<std::size_t>(cfg.bootSectors) * kRawSectorBytes, 0xFF)
{
    // Locations are 16-bit, so there are at most 0xFFFF of them; the vector gets one extra slot
    // because index 0 is reserved.
    const std::uint32_t physCount = std::min<std::uint32_t>(0xFFFF, capacity_ + kSparePhysical);
    physUsed_.assign(physCount + 1, false);
    physUsed_[0] = true;  // 0 means "no location" in requests

    // A formatted drive 0: "_dir" in sector 1, listing itself.
    Sector dir;
    // Entry 0 describes the directory itself (first sector 1, size 20), so a fresh drive lists
    // exactly one entry.
    dir.phys = takePhysical();
    dir.bytes.fill(0);
    std::memcpy(dir.bytes.data(), "_dir", 4);
    Put16(dir.bytes.data() + 14, 1);
    Put32(dir.bytes.data() + 16, kDirEntryBytes);
    Put16(dir.bytes.data() + kLinkOffset, kNoSector);
    dir.bytes[1022] = dir.bytes[1023] = 0xFF;
    sectors_.emplace(1, dir);

    for (const auto& f : cfg.files)
        putFile(f.name, f.data);
}

// Scans round-robin from physCursor_, so successive takes walk on through the locations rather
// than reusing the lowest free one; slot 0 is marked used and is never returned.
std::uint16_t Flash::takePhysical()
{
    const std::size_t n = physUsed_.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t loc = (physCursor_ + i) % n;
        if (!physUsed_[loc]) {
            physUsed_[loc] = true;
            physCursor_ = static_cast<std::uint16_t>((loc + 1) % n);
            return static_cast<std::uint16_t>(loc);
        }
    }
    // Unreachable: there are more physical locations than logical sectors.
    throw std::logic_error("pvsim flash: no free physical location");
}

std::optional<std::uint16_t> Flash::newSector()
{
    // Sector 1 is always present and the search starts at 2, so with fewer than capacity_ sectors
    // the lowest free ID is at most capacity_.
    if (sectors_.size() >= capacity_)
        return std::nullopt;
    std::uint16_t id = 2;
    while (sectors_.count(id))
        ++id;
    Sector s;
    s.phys = takePhysical();
    s.bytes.fill(0xFF);
    Put16(s.bytes.data() + kLinkOffset, kNoSector);  // end of chain, bit 15 clear
    sectors_.emplace(id, s);
    return id;
}

std::uint16_t Flash::locationOf(std::uint16_t id) const
{
    auto it = sectors_.find(id);
    return it == sectors_.end() ? 0 : it->second.phys;
}

Flash::Answer Flash::init(std::uint8_t chip) const
{
    Answer a;
    if (chip != 0)
        a.status = kFlashDevice;
    return a;
}

Flash::Answer Flash::read(std::uint8_t chip, std::uint16_t id, std::uint16_t offset,
                          std::uint16_t length) const
{
    Answer a;
    a.logicalID = id;
    if (chip != 0) {
        a.status = kFlashDevice;
        return a;
    }
    auto it = sectors_.find(id);
    if (it == sectors_.end()) {
        a.status = kFlashNoSector;
        return a;
    }
    a.physicalLoc = it->second.phys;
    // The sum is computed in int, so a large offset plus length is refused rather than wrapping;
    // the reply still carries the physical location.
    if (length > kMaxRequestData || offset + length > kSectorBytes) {
        a.status = kFlashBadParam;
        return a;
    }
    a.data.assign(it->second.bytes.begin() + offset, it->second.bytes.begin() + offset + length);
    return a;
}

Flash::Answer Flash::write(std::uint8_t chip, std::uint16_t id, std::uint16_t offset,
                           const std::uint8_t* data, std::uint16_t length)
{
    Answer a;
    a.logicalID = id;
    if (chip != 0) {
        a.status = kFlashDevice;
        return a;
    }
    auto it = sectors_.find(id);
    if (it == sectors_.end()) {
        a.status = kFlashNoSector;
        return a;
    }
    Sector& s = it->second;
    if (length > kMaxRequestData || offset + length > kSectorBytes) {
        a.physicalLoc = s.phys;
        a.status = kFlashBadParam;
        return a;
    }
    // A zero-length write leaves the sector at its location.
    if (length > 0) {
        // The firmware programs the new contents into a fresh location and
        // releases the old one, so the sector moves with every write.
        std::uint16_t fresh = takePhysical();
        physUsed_[s.phys] = false;
        s.phys = fresh;
        std::memcpy(s.bytes.data() + offset, data, length);
    }
    a.physicalLoc = s.phys;
    return a;
}

Flash::Answer Flash::allocate(std::uint8_t chip)
{
    Answer a;
    if (chip != 0) {
        a.status = kFlashDevice;
        return a;
    }
    auto id = newSector();
    if (!id) {
        a.status = kFlashFull;
        // A full drive answers kNoSector as the ID and location 0.
        a.logicalID = kNoSector;
        return a;
    }
    a.logicalID = *id;
    a.physicalLoc = sectors_.at(*id).phys;
    return a;
}

Flash::Answer Flash::remove(std::uint8_t chip, std::uint16_t id)
{
    Answer a;
    a.logicalID = id;
    if (chip != 0) {
        a.status = kFlashDevice;
        return a;
    }
    auto it = sectors_.find(id);
    if (it == sectors_.end()) {
        a.status = kFlashNoSector;
        return a;
    }
    a.physicalLoc = it->second.phys;
    // Only this one sector is freed; the rest of any chain it starts stays allocated.
    if (id == 1) {  // the directory's sector stays
        a.status = kFlashBadParam;
        return a;
    }
    physUsed_[it->second.phys] = false;
    sectors_.erase(it);
    return a;
}

Flash::Answer Flash::rawWrite(std::uint16_t index, std::uint16_t offset, const std::uint8_t* data,
                              std::uint16_t length)
{
    Answer a;
    a.logicalID = index;
    const std::size_t base = static_cast<std::size_t>(index) * kRawSectorBytes;
    if (base >= boot_.size() || offset + length > kRawSectorBytes) {
        a.status = kFlashBadParam;
        return a;
    }
    std::uint8_t* dst = boot_.data() + base + offset;
    for (std::uint16_t i = 0; i < length; ++i) {
        // Every bit a byte sets must still be 1 in flash: 0xF0 then 0x0F gives 0xF0 & 0x0F = 0x00,
        // not 0x0F, so it is refused, while 0xFF accepts anything. All bytes are checked before
        // any is copied.
        if ((dst[i] & data[i]) != data[i]) {
            a.status = kFlashBitCleared;
            return a;
        }
    }
    std::memcpy(dst, data, length);
    return a;
}

Flash::Answer Flash::erase(std::uint16_t firstSector)
{
    Answer a;
    a.logicalID = firstSector;
    const std::size_t base = static_cast<std::size_t>(firstSector) * kRawSectorBytes;
    // Only the first sector of a block is accepted; the last block is clipped at the end of the
    // area when the area is not a whole number of blocks.
    if (firstSector % kEraseBlockSectors != 0 || base >= boot_.size()) {
        a.status = kFlashBadParam;
        return a;
    }
    const std::size_t end = std::min(boot_.size(), base + kEraseBlockSectors * kRawSectorBytes);
    std::fill(boot_.begin() + static_cast<std::ptrdiff_t>(base), boot_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
    return a;
}

std::uint16_t Flash::linkOf(std::uint16_t id) const
{
    return Get16(sectors_.at(id).bytes.data() + kLinkOffset);
}

std::vector<std::uint8_t> Flash::readChain(std::uint16_t first, std::size_t n) const
{
    std::vector<std::uint8_t> out;
    std::uint16_t id = first;
    // A chain can visit each sector once; a longer walk means a loop.
    for (std::size_t steps = 0; out.size() < n && steps <= sectors_.size(); ++steps) {
        auto it = sectors_.find(id);
        if (it == sectors_.end())
            break;
        const std::size_t take = std::min(kSectorDataBytes, n - out.size());
        out.insert(out.end(), it->second.bytes.begin(), it->second.bytes.begin() + static_cast<std::ptrdiff_t>(take));
        // Bit 15 of the link is masked away here (writeChain keeps it when relinking); reaching
        // kNoSector ends the chain.
        id = linkOf(id) & kNoSector;
        if (id == kNoSector)
            break;
    }
    return out;
}

void Flash::writeChain(std::uint16_t first, std::size_t offset, const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t id = first;
    std::size_t start = 0;
    std::size_t done = 0;
    // Moves to the next sector, appending a fresh 0xFF-filled sector when the link ends or names a
    // missing sector; the new link keeps bit 15 of the old one. start is the chain offset of the
    // current sector's first data byte.
    auto step = [&] {
        std::uint16_t link = linkOf(id);
        std::uint16_t next = link & kNoSector;
        if (next == kNoSector || !sectors_.count(next)) {
            auto fresh = newSector();
            if (!fresh)
                throw std::runtime_error("pvsim flash: drive 0 is full");
            Put16(sectors_.at(id).bytes.data() + kLinkOffset, static_cast<std::uint16_t>(*fresh | (link & 0x8000)));
            next = *fresh;
        }
        id = next;
        start += kSectorDataBytes;
    };
    // Skips whole sectors before offset: offset 2040 steps twice and starts at byte 0 of the third
    // sector; sectors added on the way stay 0xFF.
    while (offset >= start + kSectorDataBytes)
        step();
    while (done < bytes.size()) {
        std::size_t pos = offset + done;
        if (pos >= start + kSectorDataBytes)
            step();
        const std::size_t at = pos - start;
        const std::size_t take = std::min(kSectorDataBytes - at, bytes.size() - done);
        std::memcpy(sectors_.at(id).bytes.data() + at, bytes.data() + done, take);
        done += take;
    }
}

void Flash::freeChain(std::uint16_t first)
{
    std::uint16_t id = first;
    // Stops at the end marker, a missing sector, the directory's sector 1 (never freed), or after
    // capacity_+1 steps when the links loop.
    for (std::size_t steps = 0; id != kNoSector && steps <= capacity_; ++steps) {
        auto it = sectors_.find(id);
        if (it == sectors_.end() || id == 1)
            break;
        std::uint16_t next = linkOf(id) & kNoSector;
        physUsed_[it->second.phys] = false;
        sectors_.erase(it);
        id = next;
    }
}

std::uint32_t Flash::directorySize() const
{
    // The size field of entry 0, the directory's own entry.
    return Get32(sectors_.at(1).bytes.data() + 16);
}

void Flash::putFile(const std::string& name, const std::vector<std::uint8_t>& data)
{
    if (name.empty() || name.size() > kNameBytes)
        throw std::invalid_argument("pvsim flash: file name must have 1 to 14 characters: " + name);
    const std::uint32_t dirSize = directorySize();
    const std::vector<std::uint8_t> dir = readChain(1, dirSize);
    const std::size_t entries = dir.size() / kDirEntryBytes;

    std::optional<std::size_t> index;
    // Entry 0 is the directory itself and is skipped; a file of the same name has its old chain
    // freed and its slot reused.
    for (std::size_t i = 1; i < entries && !index; ++i) {
        const std::uint8_t* e = dir.data() + i * kDirEntryBytes;
        if (e[0] != 0 && std::string(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), kNameBytes)) == name) {
            freeChain(Get16(e + 14));
            index = i;
        }
    }
    // Otherwise the first slot whose name byte is 0, and failing that a new slot after the last.
    for (std::size_t i = 1; i < entries && !index; ++i) {
        if (dir[i * kDirEntryBytes] == 0)
            index = i;
    }
    if (!index)
        index = entries;

    // Even empty data takes one sector, so every entry written here names an allocated first
    // sector.
    auto first = newSector();
    if (!first)
        throw std::runtime_error("pvsim flash: drive 0 is full");
    writeChain(*first, 0, data);

    std::vector<std::uint8_t> entry(kDirEntryBytes, 0);
    std::memcpy(entry.data(), name.data(), name.size());
    Put16(entry.data() + 14, *first);
    Put32(entry.data() + 16, static_cast<std::uint32_t>(data.size()));
    writeChain(1, *index * kDirEntryBytes, entry);
    // On a fresh drive the directory is 20 bytes, the file goes to slot 1 at bytes 20..39, and
    // entry 0's size becomes 40; reusing a slot inside the directory leaves the size as it was.
    if ((*index + 1) * kDirEntryBytes > dirSize) {
        std::vector<std::uint8_t> size(4);
        Put32(size.data(), static_cast<std::uint32_t>((*index + 1) * kDirEntryBytes));
        writeChain(1, 16, size);
    }
}

std::optional<std::vector<std::uint8_t>> Flash::readFile(const std::string& name) const
{
    for (const DirEntry& e : directory()) {
        if (!e.name.empty() && e.name == name)
            return readChain(e.index == 0 ? 1 : e.firstID, e.size);
    }
    return std::nullopt;
}

std::vector<DirEntry> Flash::directory() const
{
    const std::vector<std::uint8_t> dir = readChain(1, directorySize());
    std::vector<DirEntry> out;
    // Lists every whole entry, entry 0 and empty slots included.
    for (std::size_t i = 0; (i + 1) * kDirEntryBytes <= dir.size(); ++i) {
        const std::uint8_t* e = dir.data() + i * kDirEntryBytes;
        DirEntry d;
        d.index = static_cast<std::uint32_t>(i);
        d.name.assign(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), kNameBytes));
        d.firstID = Get16(e + 14);
        d.size = Get32(e + 16);
        out.push_back(d);
    }
    return out;
}

std::vector<SectorImage> Flash::sectors() const
{
    std::vector<SectorImage> out;
    out.reserve(sectors_.size());
    // The map yields the images in ascending logical ID.
    for (const auto& [id, s] : sectors_)
        out.push_back({id, s.phys, std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end())});
    return out;
}

std::uint32_t Flash::freeSectors() const
{
    // The directory's sector counts as allocated.
    return capacity_ - static_cast<std::uint32_t>(sectors_.size());
}

void Flash::setBootArea(const std::vector<std::uint8_t>& bytes)
{
    // A shorter image leaves the rest of the area as it was; bytes past the area's end are
    // dropped.
    std::copy_n(bytes.begin(), std::min(bytes.size(), boot_.size()), boot_.begin());
}

}  // namespace pvsim
