/*
 * Builds the shared flash fixture: SetUp plugs a simulated reader made from config(), opens it
 * through the library and clears the trace, so each test sees only its own requests. The
 * inspection helpers read the simulator's sectors, directory and trace directly, while writeFile,
 * readFile and patch go through the open handle. Sectors hold 1020 data bytes followed by a
 * little-endian link word at 1020, and chainOf, directoryBytes, LinkWord and patchLink all rely on
 * that layout.
 */
#include "tests/flash/flash_fixture.h"

#include <cstring>
#include <set>

#include "rdr/flash/sector.h"
#include "rdr/flash/stream.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/platform.h"

namespace flashtest {

Bytes Pattern(std::size_t n, unsigned seed)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 7 + i / 1020 * 13 + seed * 101) & 0xFF);
    return out;
}

std::string CodeName(std::uint32_t code)
{
    const char* name = RDRErrorName(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    // RDRErrorName can return null for an unknown code, in which case only the hex form, such as
    // 0x0000000C, is printed.
    return name ? std::string(name) + " " + hex : std::string(hex);
}

void FlashFixture::SetUp()
{
    // The simulated reader must be plugged before PlatformInit and RDROpenUSB, which open it over
    // USB.
    reader_ = &sim_.plug(config());
    ASSERT_TRUE(PlatformInit());
    hdl_ = RDROpenUSB();
    ASSERT_NE(hdl_, RDR_INVALID_HANDLE) << CodeName(RDRGetLastError());
    clearTrace();
}

void FlashFixture::TearDown()
{
    if (hdl_ != RDR_INVALID_HANDLE)
        RDRClose(hdl_);
}

std::map<std::uint16_t, Bytes> FlashFixture::sectors() const
{
    std::map<std::uint16_t, Bytes> out;
    for (const auto& s : reader_->flashSectors())
        out[s.logicalID] = s.bytes;
    return out;
}

std::uint16_t FlashFixture::LinkWord(const Bytes& sector)
{
    // The link word is stored little-endian in the two bytes after the 1020 data bytes; at()
    // throws on a shorter sector.
    return static_cast<std::uint16_t>(sector.at(1020) | sector.at(1021) << 8);
}

std::vector<std::uint16_t> FlashFixture::chainOf(std::uint16_t first) const
{
    const auto all = sectors();
    std::vector<std::uint16_t> chain;
    std::set<std::uint16_t> seen;
    std::uint16_t id = first;
    // The seen set stops a looping chain, and an unallocated id ends the chain without throwing.
    while (id != pvsim::kNoSector && all.count(id) && seen.insert(id).second) {
        chain.push_back(id);
        // The top bit is dropped before the value is used as the next sector number.
        id = LinkWord(all.at(id)) & 0x7FFF;
    }
    return chain;
}

std::optional<pvsim::DirEntry> FlashFixture::entry(const std::string& name) const
{
    for (const auto& e : reader_->directory())
        if (e.name == name)
            return e;
    return std::nullopt;
}

Bytes FlashFixture::directoryBytes() const
{
    const auto all = sectors();
    Bytes out;
    for (std::uint16_t id : chainOf(1))
        out.insert(out.end(), all.at(id).begin(), all.at(id).begin() + 1020);
    return out;
}

std::vector<pvsim::TraceEvent> FlashFixture::requests() const
{
    std::vector<pvsim::TraceEvent> out;
    for (const auto& ev : reader_->trace())
        if (ev.kind == pvsim::TraceEvent::Kind::Request)
            out.push_back(ev);
    return out;
}

std::vector<pvsim::SectorFields> FlashFixture::sectorOps() const
{
    std::vector<pvsim::SectorFields> out;
    for (const auto& ev : requests())
        if (ev.sector)
            out.push_back(*ev.sector);
    return out;
}

std::vector<pvsim::SectorFields> FlashFixture::sectorOps(std::uint8_t op) const
{
    std::vector<pvsim::SectorFields> out;
    for (const auto& s : sectorOps())
        if (s.op == op)
            out.push_back(s);
    return out;
}

void FlashFixture::writeFile(const std::string& name, const Bytes& data, const char* mode)
{
    FlashFile* f = F_fopen(hdl_, name.c_str(), mode);
    ASSERT_NE(f, nullptr) << name << ": " << CodeName(RDRGetLastError());
    if (!data.empty()) {
        EXPECT_EQ(F_fwrite(data.data(), 1, static_cast<int>(data.size()), f), static_cast<int>(data.size()))
            << CodeName(RDRGetLastError());
    }
    EXPECT_EQ(F_fclose(f), 0);
}

Bytes FlashFixture::readFile(const std::string& name)
{
    FlashFile* f = F_fopen(hdl_, name.c_str(), "rb");
    EXPECT_NE(f, nullptr) << name << ": " << CodeName(RDRGetLastError());
    if (!f)
        return {};
    // The buffer is sized from the size the open handle reports.
    Bytes out(f->size);
    if (!out.empty()) {
        EXPECT_EQ(F_fread(out.data(), 1, static_cast<int>(out.size()), f), static_cast<int>(out.size()));
    }
    EXPECT_EQ(F_fclose(f), 0);
    return out;
}

void FlashFixture::patch(std::uint16_t sector, std::uint16_t offset, const Bytes& bytes)
{
    ASSERT_EQ(SectorWrite(hdl_, 0, sector, offset, static_cast<std::uint16_t>(bytes.size()), bytes.data(), nullptr), 1)
        << CodeName(RDRGetLastError());
}

void FlashFixture::patchLink(std::uint16_t sector, std::uint16_t link)
{
    // Low byte first, the order LinkWord reads.
    patch(sector, 1020, {static_cast<std::uint8_t>(link & 0xFF), static_cast<std::uint8_t>(link >> 8)});
}

}  // namespace flashtest
