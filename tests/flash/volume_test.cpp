// The file system's on-flash layout and its walks: sectors of new and removed
// files, names and drives, chain extension, directory growth, and what bad
// data from the reader does.
#include <algorithm>
#include <cstring>
#include <set>

#include "rdr/flash/sector.h"
#include "rdr/flash/stream.h"
#include "rdr/open/reader_open.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

// Little-endian bytes of a 32-bit value, as the directory stores sizes; for example, 50 gives {50,
// 0, 0, 0}.
Bytes Le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

class VolumeTest : public FlashFixture {
protected:
    // Places a directory entry's field behind the file system's back. Entries
    // of the first directory sector only.
    void patchEntry(std::uint32_t index, std::uint16_t offset, const Bytes& bytes)
    {
        // 51 entries of 20 bytes fill the 1020 data bytes of directory sector 1. Higher indexes
        // live in later sectors, which this helper cannot reach.
        ASSERT_LT(index, 51u);
        patch(1, static_cast<std::uint16_t>(index * 20 + offset), bytes);
    }
};

// Creating an empty file still allocates one sector, and that sector ends its chain. Removing the
// file deletes exactly that sector and frees the entry in place.
TEST_F(VolumeTest, NewEmptyFileOwnsOneSectorAndItsRemovalDeletesExactlyThatOne)
{
    const auto before = sectors();
    writeFile("0:new.bin", {});
    const auto e = entry("new.bin");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 0u);
    const auto after = sectors();
    ASSERT_EQ(after.size(), before.size() + 1);
    ASSERT_EQ(after.count(e->firstID), 1u);
    EXPECT_EQ(LinkWord(after.at(e->firstID)) & 0x7FFF, 0x7FFF);

    clearTrace();
    ASSERT_EQ(F_remove(hdl_, "0:new.bin"), 0) << CodeName(RDRGetLastError());
    const auto deletes = sectorOps(SECT_DELETE);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].logicalID, e->firstID);
    EXPECT_EQ(sectors().size(), before.size());

    // The entry is free: first name byte, first sector and size cleared, the
    // rest of the name left as it was.
    const Bytes dir = directoryBytes();
    // directoryBytes concatenates the directory sectors, so entry i starts at byte i * 20.
    const std::size_t at = e->index * 20;
    EXPECT_EQ(dir.at(at), 0);
    EXPECT_EQ(std::string(dir.begin() + at + 1, dir.begin() + at + 7), "ew.bin");
    EXPECT_EQ(Bytes(dir.begin() + at + 14, dir.begin() + at + 20), Bytes(6, 0));
}

// A 14-byte name fills bytes 0 to 13 of its entry with no terminator. A lookup must still find it,
// both through the library and through the simulator.
TEST_F(VolumeTest, FourteenCharacterNameIsStoredWithoutTerminatorAndFoundAgain)
{
    const std::string name = "abcdefghijklmn";
    const Bytes data = Pattern(1500);
    writeFile("0:" + name, data);
    const auto e = entry(name);
    ASSERT_TRUE(e);
    const Bytes dir = directoryBytes();
    EXPECT_EQ(std::string(dir.begin() + e->index * 20, dir.begin() + e->index * 20 + 14), name);
    EXPECT_EQ(readFile(name), data);
    EXPECT_EQ(reader_->readFile(name), data);
}

struct BadName {
    const char* name;
    std::uint32_t code;
};
// gtest prints the parameter of a failing case, and this one may hold a null name.
void PrintTo(const BadName& c, std::ostream* os) { *os << (c.name ? c.name : "null"); }


class BadNameTest : public FlashFixture, public ::testing::WithParamInterface<BadName> {};

// Both open and remove refuse the name before anything is sent, not even the mount. That holds
// because the fixture starts with an empty trace.
TEST_P(BadNameTest, IsRefusedWithoutTouchingTheFlash)
{
    const auto before = sectors();
    EXPECT_EQ(F_fopen(hdl_, GetParam().name, "wb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_remove(hdl_, GetParam().name), -1);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_TRUE(sectorOps().empty());
    EXPECT_EQ(sectors(), before);
}

// 15 characters is one too many, with or without the drive prefix. A bare prefix, an empty string
// and null are bad parameters. Names are built from the length, so the two long cases stay
// distinct: len15 and len17.
INSTANTIATE_TEST_SUITE_P(Names, BadNameTest,
                         ::testing::Values(BadName{"abcdefghijklmno", RDR_ERR_FLASH_NAME_LONG},
                                           BadName{"0:abcdefghijklmno", RDR_ERR_FLASH_NAME_LONG},
                                           BadName{"0:", RDR_ERR_BAD_PARAM}, BadName{"", RDR_ERR_BAD_PARAM},
                                           BadName{nullptr, RDR_ERR_BAD_PARAM}),
                         [](const auto& info) {
                             const char* n = info.param.name;
                             return !n ? std::string("null") : *n ? "len" + std::to_string(std::strlen(n)) : "empty";
                         });

struct DriveCase {
    const char* name;
    std::uint8_t chip;
};
void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }


class DriveTest : public FlashFixture, public ::testing::WithParamInterface<DriveCase> {};

// The open's first sector command must be the mount, and every command after it must go to the
// drive the prefix chose; a name without a prefix uses drive 0. The second half shows that
// switching drives mounts again.
TEST_P(DriveTest, PrefixSelectsTheDriveAndAnotherDriveMountsAgain)
{
    FlashFile* f = F_fopen(hdl_, GetParam().name, "rb");  // whether it exists is the reader's matter
    if (f)
        F_fclose(f);
    auto ops = sectorOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].op, SECT_INIT);
    EXPECT_EQ(ops[0].chip, GetParam().chip);
    for (const auto& op : ops)
        EXPECT_EQ(op.chip, GetParam().chip);

    // Drive 0 is mounted again (SECT_INIT) unless it was the one just used.
    clearTrace();
    f = F_fopen(hdl_, "0:none", "rb");
    EXPECT_EQ(f, nullptr);
    ops = sectorOps(SECT_INIT);
    EXPECT_EQ(ops.size(), GetParam().chip == 0 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, DriveTest,
                         ::testing::Values(DriveCase{"0:app.bin", 0}, DriveCase{"app.bin", 0},
                                           DriveCase{"5:app.bin", 5}, DriveCase{"A:app.bin", 17}),
                         [](const auto& info) { return "drive" + std::to_string(info.param.chip) + "_" + std::to_string(info.index); });

// After the first sector is full, the next 10 bytes trigger a sequence: an empty write at offset
// 1020, a read of the 2-byte link word stored after the 1020 data bytes, and a new sector with
// number and hint 0. Then come a link write and the data write at offset 0 of the new sector.
TEST_F(VolumeTest, WriteAtTheEndOfASectorSendsAnEmptyWriteThenExtendsTheChainKeepingBit15)
{
    FlashFile* f = F_fopen(hdl_, "0:grow.bin", "wb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    const auto first = static_cast<std::uint16_t>(f->firstID);
    const Bytes data = Pattern(1030);
    ASSERT_EQ(F_fwrite(data.data(), 1, 1020, f), 1020);
    patchLink(first, 0xFFFF);  // the reader's bit 15 set, still the end of the chain

    clearTrace();
    ASSERT_EQ(F_fwrite(data.data() + 1020, 1, 10, f), 10) << CodeName(RDRGetLastError());
    const auto ops = sectorOps();
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(ops[0].op, SECT_WRITE);
    EXPECT_EQ(ops[0].logicalID, first);
    EXPECT_EQ(ops[0].offset, 1020);
    EXPECT_EQ(ops[0].length, 0);
    EXPECT_EQ(ops[1].op, SECT_READ);
    EXPECT_EQ(ops[1].logicalID, first);
    EXPECT_EQ(ops[1].offset, 1020);
    EXPECT_EQ(ops[1].length, 2);
    EXPECT_EQ(ops[2].op, SECT_NEW);
    EXPECT_EQ(ops[2].logicalID, 0);
    EXPECT_EQ(ops[2].physicalLoc, 0);
    EXPECT_EQ(ops[3].op, SECT_WRITE);
    EXPECT_EQ(ops[3].logicalID, first);
    EXPECT_EQ(ops[3].offset, 1020);
    EXPECT_EQ(ops[3].length, 2);
    EXPECT_EQ(ops[4].op, SECT_WRITE);
    EXPECT_EQ(ops[4].offset, 0);
    EXPECT_EQ(ops[4].length, 10);
    EXPECT_EQ(F_fclose(f), 0);

    const auto chain = chainOf(first);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(ops[4].logicalID, chain[1]);
    // The new link keeps the bit 15 the reader had set, so it equals the new sector's number ORed
    // with 0x8000.
    EXPECT_EQ(LinkWord(sectors().at(first)), chain[1] | 0x8000);
    EXPECT_EQ(entry("grow.bin")->size, 1030u);
    EXPECT_EQ(reader_->readFile("grow.bin"), data);
}

// Entry 0 and 50 files make 51 entries of 20 bytes, which fills the directory's 1020-byte first
// sector exactly.
class FullFirstSectorTest : public VolumeTest {
protected:
    pvsim::ReaderConfig config() const override
    {
        // Entry 0 and 50 files fill the directory's first sector exactly.
        pvsim::ReaderConfig cfg;
        for (int i = 0; i < 50; ++i)
            cfg.flash.files.push_back({"f" + std::to_string(i), {static_cast<std::uint8_t>(i)}});
        return cfg;
    }
};

// The 52nd entry needs a second directory sector. Entry 0's length grows to 52 x 20 = 1040, and
// the new entry starts at byte 1020, index 51. The entry after it, index 52, fits in the same
// second sector without growing the chain.
TEST_F(FullFirstSectorTest, FiftySecondEntryGrowsTheDirectoryIntoASecondSector)
{
    ASSERT_EQ(chainOf(1).size(), 1u);
    writeFile("0:f50", Pattern(30));
    const auto chain = chainOf(1);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(LinkWord(sectors().at(chain[1])) & 0x7FFF, 0x7FFF);
    const Bytes dir = directoryBytes();
    EXPECT_EQ(std::string(dir.begin(), dir.begin() + 4), "_dir");
    EXPECT_EQ(dir[16] | dir[17] << 8 | dir[18] << 16 | dir[19] << 24, 1040);
    EXPECT_EQ(std::string(dir.begin() + 1020, dir.begin() + 1023), "f50");
    const auto e = entry("f50");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->index, 51u);

    // Both sectors are found again, and the next entry stays in the second.
    EXPECT_EQ(readFile("f50"), Pattern(30));
    EXPECT_EQ(readFile("f0"), Bytes{0});
    writeFile("0:f51", Pattern(5, 2));
    EXPECT_EQ(chainOf(1).size(), 2u);
    EXPECT_EQ(entry("f51")->index, 52u);
    EXPECT_EQ(readFile("f51"), Pattern(5, 2));
}

// Bad data from the reader: every case ends with its code, in bounded time.
struct CorruptDirCase {
    const char* what;
    // Offset into entry 0, so these cases damage the directory's own record.
    std::uint16_t offset;  // into entry 0
    Bytes bytes;
};
void PrintTo(const CorruptDirCase& c, std::ostream* os) { *os << c.what; }


// app.bin exists so that both lookup of an existing name and creation of a new one can be tried.
class CorruptDirectoryTest : public VolumeTest, public ::testing::WithParamInterface<CorruptDirCase> {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        cfg.flash.files.push_back({"app.bin", Pattern(100)});
        return cfg;
    }
};

// Once entry 0 is damaged, lookup, create and remove all fail as a corrupt directory. The mount is
// sent only once across the three calls, and no sector is written, allocated or deleted.
TEST_P(CorruptDirectoryTest, LookupsCreatesAndRemovesFailWithoutWriting)
{
    patchEntry(0, GetParam().offset, GetParam().bytes);
    const Bytes dirBefore = directoryBytes();
    const auto sectorsBefore = sectors().size();
    clearTrace();

    EXPECT_EQ(F_fopen(hdl_, "0:app.bin", "rb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_DIR_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_fopen(hdl_, "0:new.bin", "wb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_DIR_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_remove(hdl_, "0:app.bin"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_DIR_CORRUPT) << CodeName(RDRGetLastError());

    // The mount itself went through; nothing was written or allocated.
    EXPECT_EQ(sectorOps(SECT_INIT).size(), 1u);
    EXPECT_TRUE(sectorOps(SECT_WRITE).empty());
    EXPECT_TRUE(sectorOps(SECT_NEW).empty());
    EXPECT_TRUE(sectorOps(SECT_DELETE).empty());
    EXPECT_EQ(directoryBytes(), dirBefore);
    EXPECT_EQ(sectors().size(), sectorsBefore);
}

// The name cases change "_dir" to "_dix", or append 'x' right after it. The size cases use 50 (not
// a whole number of 20-byte entries), 0, and a length far beyond any chain.
INSTANTIATE_TEST_SUITE_P(
    Entry0, CorruptDirectoryTest,
    ::testing::Values(CorruptDirCase{"name", 0, {'_', 'd', 'i', 'x'}},
                      CorruptDirCase{"name_longer", 4, {'x'}},
                      CorruptDirCase{"size_not_whole_entries", 16, Le32(50)},
                      CorruptDirCase{"size_zero", 16, Le32(0)},
                      CorruptDirCase{"size_beyond_any_chain", 16, Le32(0xFFFFFFF0)}),
    [](const auto& info) { return std::string(info.param.what); });

// A three-sector file whose chain or size is then broken.
enum class Break { LoopBackToFirst, SectorLinksToItself, SizeRunsPastChain, LinksToMissingSector };

// A logical sector the simulated drive never allocates in these tests.
constexpr std::uint16_t kMissingSector = 0x0ABC;

// Each case breaks the chain of a 3000-byte file, which spans three sectors of 1020, 1020 and 960
// bytes.
struct BrokenChainCase {
    const char* what;
    Break how;
    std::uint32_t claimedSize;  // the entry's size afterwards
    // Bytes delivered before the break is detected. A full sector counts 1020 bytes even when the
    // file held less.
    int readCount;              // bytes a read of claimedSize delivers before it stops
    std::uint32_t code;         // what stops reads, removes and appending writes
};
void PrintTo(const BrokenChainCase& c, std::ostream* os) { *os << c.what; }


class BrokenChainTest : public VolumeTest, public ::testing::WithParamInterface<BrokenChainCase> {
protected:
    // The base setup may fail an assertion, and then the fixture has no usable handle. The return
    // avoids building the file on it.
    void SetUp() override
    {
        VolumeTest::SetUp();
        if (HasFatalFailure())
            return;
        writeFile("0:chain.bin", Pattern(3000));
        const auto e = entry("chain.bin");
        ASSERT_TRUE(e);
        const auto chain = chainOf(e->firstID);
        ASSERT_EQ(chain.size(), 3u);
        switch (GetParam().how) {
        case Break::LoopBackToFirst: patchLink(chain[2], chain[0]); break;
        case Break::SectorLinksToItself: patchLink(chain[1], chain[1]); break;
        case Break::SizeRunsPastChain: break;
        case Break::LinksToMissingSector: patchLink(chain[2], kMissingSector); break;
        }
        // The size is patched after the link, so reads walk the chain as far as the claimed size
        // asks.
        patchEntry(e->index, 16, Le32(GetParam().claimedSize));
        clearTrace();
    }
};

// One read asks for the whole claimed size and must stop at the break with the case's byte count
// and code, leaving the error flag set.
TEST_P(BrokenChainTest, ReadStopsWithItsCode)
{
    FlashFile* f = F_fopen(hdl_, "0:chain.bin", "rb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    Bytes buf(GetParam().claimedSize);
    EXPECT_EQ(F_fread(buf.data(), 1, static_cast<int>(buf.size()), f), GetParam().readCount);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(f), 1);
    EXPECT_EQ(F_fclose(f), 0);
}

TEST_P(BrokenChainTest, ReadInSmallStepsStopsWhereOneLargeReadStops)
{
    // A loop that no single call walks twice is caught all the same.
    FlashFile* f = F_fopen(hdl_, "0:chain.bin", "rb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    Bytes item(20);
    int total = 0;
    int got = 0;
    // total < claimedSize bounds the loop even if no call ever fails. A final short read still
    // adds its bytes.
    while ((got = F_fread(item.data(), 1, 20, f)) == 20 && total < static_cast<int>(GetParam().claimedSize))
        total += got;
    total += got > 0 ? got : 0;
    EXPECT_EQ(total, GetParam().readCount);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(f), 1);
    EXPECT_EQ(F_fclose(f), 0);
}

// Whatever the break, each sector is deleted at most once and the entry is gone afterwards. Only
// the intact chain with an oversized size is freed completely and without error.
TEST_P(BrokenChainTest, RemoveDeletesEachSectorOnceAndStops)
{
    const int result = F_remove(hdl_, "0:chain.bin");
    std::set<std::uint16_t> deleted;
    for (const auto& op : sectorOps(SECT_DELETE))
        EXPECT_TRUE(deleted.insert(op.logicalID).second) << "sector " << op.logicalID << " deleted twice";
    EXPECT_FALSE(entry("chain.bin"));
    if (GetParam().how == Break::SizeRunsPastChain) {
        // The size plays no part in freeing a chain.
        EXPECT_EQ(result, 0) << CodeName(RDRGetLastError());
        EXPECT_EQ(deleted.size(), 3u);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    }
}

// An append must walk to the chain's end before writing, so every break stops the 5000-byte write
// at 0. No new sector is allocated.
TEST_P(BrokenChainTest, AppendingWriteFailsWithoutAllocating)
{
    FlashFile* f = F_fopen(hdl_, "0:chain.bin", "ab");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    const Bytes more = Pattern(5000, 3);
    EXPECT_EQ(F_fwrite(more.data(), 1, static_cast<int>(more.size()), f), 0);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(f), 1);
    EXPECT_EQ(F_fclose(f), 0);
    EXPECT_TRUE(sectorOps(SECT_NEW).empty());
    // Nothing reaches a sector of the file's own chain.
    for (const auto& op : sectorOps(SECT_WRITE))
        EXPECT_EQ(op.logicalID, kMissingSector);
}

// Reads stop after whole sectors: 3060 is three sectors and 2040 is two. A loop back to the first
// sector is caught after all three sectors have been read; a sector linking to itself is caught
// after two. A link to an unallocated sector fails with the reader's no-sector code instead.
INSTANTIATE_TEST_SUITE_P(
    Chains, BrokenChainTest,
    ::testing::Values(
        BrokenChainCase{"loop_back_to_first", Break::LoopBackToFirst, 5000, 3060, RDR_ERR_FLASH_FS_CORRUPT},
        BrokenChainCase{"sector_links_to_itself", Break::SectorLinksToItself, 100000, 2040, RDR_ERR_FLASH_FS_CORRUPT},
        BrokenChainCase{"size_runs_past_the_chain", Break::SizeRunsPastChain, 4000, 3060, RDR_ERR_FLASH_FS_CORRUPT},
        BrokenChainCase{"links_to_a_missing_sector", Break::LinksToMissingSector, 4000, 3060,
                        RDR_ERR_FLASH_NO_SECTOR}),
    [](const auto& info) { return std::string(info.param.what); });

// Entry 0 and 60 files make 61 entries, which is 51 in the first directory sector and 10 in a
// second.
class LoopingDirectoryTest : public VolumeTest {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        for (int i = 0; i < 60; ++i)
            cfg.flash.files.push_back({"f" + std::to_string(i), {}});
        return cfg;
    }
};

// The directory's second sector links back to the first, and entry 0 claims 500 entries. A lookup
// or remove of a missing name must end as corrupt, with no writes and far fewer than 300 sector
// commands.
TEST_F(LoopingDirectoryTest, ScanOfADirectoryWhoseChainLoopsEnds)
{
    const auto chain = chainOf(1);
    ASSERT_EQ(chain.size(), 2u);
    patchLink(chain[1], 1);            // second sector leads back to the first
    patchEntry(0, 16, Le32(20 * 500));  // and the length claims many more entries
    clearTrace();
    EXPECT_EQ(F_fopen(hdl_, "0:missing", "rb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_remove(hdl_, "0:missing"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_TRUE(sectorOps(SECT_WRITE).empty());
    // One pass over two sectors per scan, not 500 entries' worth.
    EXPECT_LT(sectorOps().size(), 300u);
}

// 200000 / 20 = 10000 entries are claimed. Reading one 20-byte entry per call yields 102 entries,
// the 51 slots of each of the two sectors, before the revisit of sector 1 fails the read.
TEST_F(LoopingDirectoryTest, ReadingTheDirectoryEntryByEntryStopsAtTheLoop)
{
    // As a listing reads it: one entry per call, over a length that claims
    // 10,000 entries.
    const auto chain = chainOf(1);
    ASSERT_EQ(chain.size(), 2u);
    patchLink(chain[1], 1);
    patchEntry(0, 16, Le32(200000));
    FlashFile* dir = F_fopen(hdl_, "0:_dir", "rb");
    ASSERT_NE(dir, nullptr) << CodeName(RDRGetLastError());
    unsigned char entryBytes[20];
    int items = 0;
    while (items <= 10000 && F_fread(entryBytes, 20, 1, dir) == 1)
        ++items;
    EXPECT_EQ(items, 102);  // both sectors once, then the loop
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(dir), 1);
    EXPECT_EQ(F_fclose(dir), 0);
}

// a.bin (one full sector, listed first) and 60 more files, so that the
// directory has two sectors; a.bin's chain is then made to run into the
// directory's.
enum class CrossAt { Link, FirstSector };
// Sector1 is the directory's first sector. SecondDirectorySector is the next one in its chain.
enum class CrossTo { Sector1, SecondDirectorySector };

struct CrossLinkCase {
    const char* what;
    CrossAt at;
    CrossTo to;
};
void PrintTo(const CrossLinkCase& c, std::ostream* os) { *os << c.what; }

// a.bin holds exactly one full sector and sits at entry index 1. The 60 empty files push the
// directory into a second sector. Setup then points a.bin's link, or its first-sector field, at
// one of the directory's sectors.
class CrossLinkTest : public VolumeTest, public ::testing::WithParamInterface<CrossLinkCase> {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        cfg.flash.files.push_back({"a.bin", Pattern(1020)});
        for (int i = 0; i < 60; ++i)
            cfg.flash.files.push_back({"f" + std::to_string(i), {}});
        return cfg;
    }
    void SetUp() override
    {
        VolumeTest::SetUp();
        if (HasFatalFailure())
            return;
        const auto dirChain = chainOf(1);
        ASSERT_EQ(dirChain.size(), 2u);
        const auto a = entry("a.bin");
        ASSERT_TRUE(a);
        ASSERT_EQ(a->index, 1u);
        // A FirstSector break writes the target little-endian into the entry's first-sector field
        // at offset 14.
        const std::uint16_t target = GetParam().to == CrossTo::Sector1 ? 1 : dirChain[1];
        if (GetParam().at == CrossAt::Link)
            patchLink(a->firstID, target);
        else
            patchEntry(a->index, 14, {static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(target >> 8)});
        // The directory's chain, bytes and the sector count are saved before reopening, so later
        // checks compare against the damaged but unwritten state.
        dirSectors_ = dirChain;
        dirBefore_ = directoryBytes();
        sectorsBefore_ = sectors().size();
        // A fresh mount, as a new session of the tool or the updater has.
        RDRClose(hdl_);
        hdl_ = RDROpenUSB();
        ASSERT_NE(hdl_, RDR_INVALID_HANDLE) << CodeName(RDRGetLastError());
        clearTrace();
    }
    // The directory must keep its chain and bytes, and no write or delete may address one of its
    // sectors. Nothing may be allocated, so the sector count stays the same.
    void ExpectDirectoryUntouched()
    {
        EXPECT_EQ(chainOf(1), dirSectors_);
        EXPECT_EQ(directoryBytes(), dirBefore_);
        for (const auto& op : sectorOps()) {
            if (op.op == SECT_WRITE || op.op == SECT_DELETE) {
                EXPECT_EQ(std::count(dirSectors_.begin(), dirSectors_.end(), op.logicalID), 0)
                    << "op " << int(op.op) << " on directory sector " << op.logicalID;
            }
        }
        EXPECT_TRUE(sectorOps(SECT_NEW).empty());
        EXPECT_EQ(sectors().size(), sectorsBefore_);
    }

    std::vector<std::uint16_t> dirSectors_;
    Bytes dirBefore_;
    std::size_t sectorsBefore_ = 0;
};

// Appending to a.bin would have to walk into or through directory sectors. The write must refuse
// it as corrupt and leave the entry's size at 1020.
TEST_P(CrossLinkTest, AppendingWriteStopsBeforeTheDirectory)
{
    FlashFile* f = F_fopen(hdl_, "0:a.bin", "ab");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    const Bytes more = Pattern(40, 5);
    EXPECT_EQ(F_fwrite(more.data(), 1, static_cast<int>(more.size()), f), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(f), 1);
    EXPECT_EQ(F_fclose(f), 0);
    ExpectDirectoryUntouched();
    EXPECT_EQ(entry("a.bin")->size, 1020u);
}

// Remove and "wb" both need to free a.bin's chain, which now runs into the directory. Both are
// refused, the entry survives, and other files stay readable.
TEST_P(CrossLinkTest, RemoveAndReplaceAreRefusedAndChangeNothing)
{
    EXPECT_EQ(F_remove(hdl_, "0:a.bin"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_fopen(hdl_, "0:a.bin", "wb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_FS_CORRUPT) << CodeName(RDRGetLastError());
    EXPECT_TRUE(sectorOps(SECT_WRITE).empty());
    EXPECT_TRUE(sectorOps(SECT_DELETE).empty());
    ExpectDirectoryUntouched();
    EXPECT_TRUE(entry("a.bin"));
    // Every other file is still there to be read.
    EXPECT_EQ(readFile("f59"), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CrossLinkTest,
    ::testing::Values(CrossLinkCase{"link_to_sector_1", CrossAt::Link, CrossTo::Sector1},
                      CrossLinkCase{"link_to_second_directory_sector", CrossAt::Link, CrossTo::SecondDirectorySector},
                      CrossLinkCase{"first_sector_is_sector_1", CrossAt::FirstSector, CrossTo::Sector1},
                      CrossLinkCase{"first_sector_is_second_directory_sector", CrossAt::FirstSector,
                                    CrossTo::SecondDirectorySector}),
    [](const auto& info) { return std::string(info.param.what); });

// A flash status on one sector operation of a growing write.
struct WriteFaultCase {
    const char* what;
    std::uint8_t op;
    std::int16_t status;
    std::uint32_t code;
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.what; }


class WriteFaultTest : public VolumeTest, public ::testing::WithParamInterface<WriteFaultCase> {};

// 1020 bytes fill the first sector cleanly. The fault then hits the next command of the given kind
// during the 1980-byte write. The write returns 0, and the entry keeps the 1020 bytes already
// stored.
TEST_P(WriteFaultTest, WriteStopsAndTheEntryKeepsTheSizeReached)
{
    FlashFile* f = F_fopen(hdl_, "0:w.bin", "wb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    const Bytes data = Pattern(3000);
    ASSERT_EQ(F_fwrite(data.data(), 1, 1020, f), 1020);
    reader_->addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(GetParam().op), GetParam().status));
    EXPECT_EQ(F_fwrite(data.data() + 1020, 1, 1980, f), 0);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ferror(f), 1);
    EXPECT_EQ(F_fclose(f), 0);
    EXPECT_EQ(entry("w.bin")->size, 1020u);
    EXPECT_EQ(reader_->readFile("w.bin"), Bytes(data.begin(), data.begin() + 1020));
}

// Each case fails a different step of extending the chain: a sector write, the link read and the
// allocation. Each status maps to its own result code.
INSTANTIATE_TEST_SUITE_P(Faults, WriteFaultTest,
                         ::testing::Values(WriteFaultCase{"program", SECT_WRITE, -122, RDR_ERR_FLASH_PROGRAM},
                                           WriteFaultCase{"link_read", SECT_READ, -126, RDR_ERR_FLASH_NO_SECTOR},
                                           WriteFaultCase{"full", SECT_NEW, -116, RDR_ERR_FLASH_FS_FULL}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace flashtest
