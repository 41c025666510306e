// The stream functions: what each mode allows and where its writes land, the
// directory as a file, positions, the end-of-file indicator and bad pointers.
#include <cstring>

#include "rdr/flash/sector.h"
#include "rdr/flash/stream.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

// Every StreamTest starts with m.bin holding these 100 bytes.
const Bytes kOld = Pattern(100);       // the existing file's content
const Bytes kNew = Pattern(10, 7);     // what each mode test writes at position 0

// A mode string as part of a test name: "r+b" -> "rplusb", "" -> "empty".
std::string ModeName(const char* mode)
{
    std::string out;
    for (const char* c = mode; *c; ++c)
        out += *c == '+' ? std::string("plus") : std::string(1, *c);
    return out.empty() ? "empty" : out;
}

// Every stream test runs on a drive that already holds m.bin with the kOld content.
class StreamTest : public FlashFixture {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        cfg.flash.files.push_back({"m.bin", kOld});
        return cfg;
    }
};

struct ModeCase {
    const char* mode;
    bool canRead;
    bool canWrite;
    // Expected content both through the open file and on the simulated reader after close. It also
    // fixes the length a readable mode reads back.
    Bytes after;  // the file's content after writing kNew at position 0
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode \"" << c.mode << "\""; }


// Takes a by value, so the caller's vector is left alone and the extended copy is returned.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Content of an in-place update: kOld with its first ten bytes replaced by kNew, still 100 bytes
// long.
Bytes Overwritten()
{
    Bytes out = kOld;
    std::copy(kNew.begin(), kNew.end(), out.begin());
    return out;
}

class ModeTest : public StreamTest, public ::testing::WithParamInterface<ModeCase> {};

// Each mode is opened at position 0, with an explicit seek to 0 before both the write and the
// read. Where the write lands then depends only on the mode. Failing writes return 0, while
// failing reads return -1.
TEST_P(ModeTest, ModeDecidesAccessAndWhereWritesLand)
{
    FlashFile* f = F_fopen(hdl_, "0:m.bin", GetParam().mode);
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_ftell(f), 0);

    ASSERT_EQ(F_fseek(f, 0, 0), 0);
    const int written = F_fwrite(kNew.data(), 1, static_cast<int>(kNew.size()), f);
    if (GetParam().canWrite) {
        EXPECT_EQ(written, 10) << CodeName(RDRGetLastError());
    } else {
        EXPECT_EQ(written, 0);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_ACCESS);
        EXPECT_EQ(F_ferror(f), 1);
    }

    // 200 bytes is more than any expected content (at most 110 for append), so the read count
    // shows where the file ends.
    Bytes buf(200);
    ASSERT_EQ(F_fseek(f, 0, 0), 0);
    const int got = F_fread(buf.data(), 1, static_cast<int>(buf.size()), f);
    if (GetParam().canRead) {
        ASSERT_EQ(got, static_cast<int>(GetParam().after.size())) << CodeName(RDRGetLastError());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got), GetParam().after);
    } else {
        EXPECT_EQ(got, -1);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_ACCESS);
    }
    EXPECT_EQ(F_fclose(f), 0);
    // The simulator reads its own copy of the flash, so this check does not depend on the
    // library's read path.
    EXPECT_EQ(reader_->readFile("m.bin"), GetParam().after);
    // The directory entry's size must match the content, including after truncation by "w" and
    // after growth by "a".
    EXPECT_EQ(entry("m.bin")->size, GetParam().after.size());
}

// "r" modes leave kOld, "r+" overwrites in place, "w" truncates to kNew alone, and "a" appends
// kNew after kOld despite the seek to 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"r", true, false, kOld}, ModeCase{"rb", true, false, kOld},
                      ModeCase{"r+", true, true, Overwritten()}, ModeCase{"rb+", true, true, Overwritten()},
                      ModeCase{"w", false, true, kNew}, ModeCase{"wt", false, true, kNew},
                      ModeCase{"w+b", true, true, kNew}, ModeCase{"a", false, true, Concat(kOld, kNew)},
                      ModeCase{"ab", false, true, Concat(kOld, kNew)},
                      ModeCase{"a+", true, true, Concat(kOld, kNew)}),
    [](const auto& info) { return ModeName(info.param.mode); });

// Each pass seeks to the start yet writes at the end. The position after each write is 100 + 10
// per write so far, giving 110, 120 and 130.
TEST_F(StreamTest, AppendWritesAtTheEndEvenAfterSeekingToTheStart)
{
    FlashFile* f = F_fopen(hdl_, "0:m.bin", "a");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(F_fseek(f, 0, 0), 0);
        ASSERT_EQ(F_fwrite(kNew.data(), 1, 10, f), 10);
        EXPECT_EQ(F_ftell(f), 110 + 10 * i);
    }
    EXPECT_EQ(F_fclose(f), 0);
    EXPECT_EQ(reader_->readFile("m.bin"), Concat(Concat(Concat(kOld, kNew), kNew), kNew));
}

struct BadModeCase {
    const char* mode;
    // True when the mode's valid first letter acted before the open failed on a later letter. With
    // "wq", the "w" has already emptied m.bin.
    bool fileEmptiedFirst;  // the first letter acted before the later ones were checked
};
void PrintTo(const BadModeCase& c, std::ostream* os) { *os << "mode \"" << c.mode << "\""; }


class BadModeTest : public StreamTest, public ::testing::WithParamInterface<BadModeCase> {};

// No file pointer is returned in any case. The check on m.bin shows whether the first letter
// truncated it before the rest of the mode was rejected.
TEST_P(BadModeTest, FailsWithFlashAccessAndLeavesNoRecord)
{
    EXPECT_EQ(F_fopen(hdl_, "0:m.bin", GetParam().mode), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_ACCESS) << CodeName(RDRGetLastError());
    EXPECT_EQ(reader_->readFile("m.bin"), GetParam().fileEmptiedFirst ? Bytes{} : kOld);
}

// "+r" fails because '+' cannot come first. "rz" and "wq" have a valid first letter followed by a
// bad one.
INSTANTIATE_TEST_SUITE_P(Modes, BadModeTest,
                         ::testing::Values(BadModeCase{"", false}, BadModeCase{"x", false},
                                           BadModeCase{"+r", false}, BadModeCase{"rz", false},
                                           BadModeCase{"wq", true}),
                         [](const auto& info) { return ModeName(info.param.mode); });

// A read-only open of a missing name must not create an entry, so the simulator's sector map is
// compared whole.
TEST_F(StreamTest, ReadOfAMissingFileFailsWithNotFoundAndCreatesNothing)
{
    const auto before = sectors();
    EXPECT_EQ(F_fopen(hdl_, "0:app.bin", "rb"), nullptr);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_FOUND);
    EXPECT_EQ(sectors(), before);
}

// 2500 bytes take three sectors (1020 each: 2040 < 2500 <= 3060). Reopening with "wb" deletes all
// three in chain order and allocates one fresh sector. The existing entry slot is reused, so the
// drive ends with two sectors fewer.
TEST_F(StreamTest, WriteModeOnAnExistingFileFreesItsChainAndReusesItsEntry)
{
    writeFile("0:big.bin", Pattern(2500));
    const auto old = entry("big.bin");
    ASSERT_TRUE(old);
    const auto oldChain = chainOf(old->firstID);
    ASSERT_EQ(oldChain.size(), 3u);
    const auto sectorsBefore = sectors().size();

    clearTrace();
    FlashFile* f = F_fopen(hdl_, "0:big.bin", "wb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_fclose(f), 0);

    std::vector<std::uint16_t> deleted;
    for (const auto& op : sectorOps(SECT_DELETE))
        deleted.push_back(op.logicalID);
    EXPECT_EQ(deleted, oldChain);
    EXPECT_EQ(sectorOps(SECT_NEW).size(), 1u);
    const auto now = entry("big.bin");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->index, old->index);
    EXPECT_EQ(now->size, 0u);
    EXPECT_EQ(chainOf(now->firstID).size(), 1u);
    EXPECT_EQ(sectors().size(), sectorsBefore - 2);
}

// The directory opens without a drive prefix. Its length comes from entry 0's size field, 40 bytes
// for two 20-byte entries. Reads of 20 x 3 return 2 whole items, writes are refused, and the
// "0:_dir" form cannot be removed or recreated.
TEST_F(StreamTest, DirectoryOpensAsAReadOnlyFileOfItsOwnLength)
{
    // Entry 0's first sector field is not trusted: the directory starts at 1.
    patch(1, 14, {7, 0});
    FlashFile* f = F_fopen(hdl_, "_dir", "rb");
    ASSERT_NE(f, nullptr) << CodeName(RDRGetLastError());
    const Bytes dir = directoryBytes();
    // Entry 0's size field, little-endian at bytes 16 to 19.
    const std::uint32_t length = dir[16] | dir[17] << 8 | dir[18] << 16 | dir[19] << 24;
    EXPECT_EQ(length, 40u);  // entry 0 and m.bin
    ASSERT_EQ(F_fseek(f, 0, 2), 0);
    EXPECT_EQ(F_ftell(f), 40);
    ASSERT_EQ(F_fseek(f, 0, 0), 0);
    Bytes buf(64);
    ASSERT_EQ(F_fread(buf.data(), 20, 3, f), 2);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), Bytes(dir.begin(), dir.begin() + 40));
    EXPECT_EQ(F_fwrite(buf.data(), 1, 20, f), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_ACCESS);
    EXPECT_EQ(F_fclose(f), 0);

    // Through the prefixed path the directory is not a removable file. The byte check at the end
    // shows that neither call changed it.
    EXPECT_EQ(F_remove(hdl_, "0:_dir"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_FOUND);
    EXPECT_EQ(F_fopen(hdl_, "0:_dir", "wb"), nullptr);
    EXPECT_EQ(directoryBytes(), dir);
}

struct SeekCase {
    std::int32_t loc;
    int whence;
    int result;
    // Expected F_ftell afterwards: the target on success, the starting 40 on failure.
    int pos;         // position afterwards (unchanged on failure)
    std::uint32_t code;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << "seek " << c.loc << " whence " << c.whence; }


// Indexes whence straight into the table, so only whence values 0 to 3 can be named.
std::string SeekName(const SeekCase& c)
{
    static const char* const from[] = {"start", "current", "end", "whence3"};
    return (c.loc < 0 ? "minus" + std::to_string(-c.loc) : std::to_string(c.loc)) + "_from_" + from[c.whence];
}

class SeekTest : public StreamTest, public ::testing::WithParamInterface<SeekCase> {};

// Every seek starts from position 40 in the 100-byte file. Targets from 0 through 100 succeed; for
// example, -40 from the current position gives 0, and 60 from it gives 100. Failures leave the
// position alone and set the error flag.
TEST_P(SeekTest, TargetMustLieInsideTheFile)
{
    FlashFile* f = F_fopen(hdl_, "0:m.bin", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(F_fseek(f, 40, 0), 0);
    clearTrace();
    EXPECT_EQ(F_fseek(f, GetParam().loc, GetParam().whence), GetParam().result);
    EXPECT_EQ(F_ftell(f), GetParam().pos);
    EXPECT_EQ(F_ferror(f), GetParam().result == 0 ? 0 : 1);
    if (GetParam().result != 0) {
        EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    }
    EXPECT_TRUE(sectorOps().empty());  // seeking sends nothing
    EXPECT_EQ(F_fclose(f), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, SeekTest,
                         ::testing::Values(SeekCase{0, 2, 0, 100, 0}, SeekCase{100, 0, 0, 100, 0},
                                           SeekCase{-40, 1, 0, 0, 0}, SeekCase{60, 1, 0, 100, 0},
                                           SeekCase{101, 0, -1, 40, RDR_ERR_FLASH_EOF},
                                           SeekCase{-1, 0, -1, 40, RDR_ERR_FLASH_EOF},
                                           SeekCase{1, 2, -1, 40, RDR_ERR_FLASH_EOF},
                                           SeekCase{-41, 1, -1, 40, RDR_ERR_FLASH_EOF},
                                           SeekCase{0, 3, -1, 40, RDR_ERR_BAD_PARAM}),
                         [](const auto& info) { return SeekName(info.param); });

// 2040 bytes fill two 1020-byte sectors exactly. A read that ends right at the end of the file
// does not set the end-of-file flag. Only the next read, which wants one more byte, sets it, and
// that read is not an error.
TEST_F(StreamTest, EndOfFileIsSetOnlyByTheReadThatAsksForMoreThanIsLeft)
{
    const Bytes data = Pattern(2040);  // exactly two sectors
    writeFile("0:two.bin", data);
    FlashFile* f = F_fopen(hdl_, "0:two.bin", "rb");
    ASSERT_NE(f, nullptr);
    Bytes buf(2040);
    ASSERT_EQ(F_fread(buf.data(), 1020, 2, f), 2);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(F_feof(f), 0);
    EXPECT_EQ(F_fread(buf.data(), 1, 1, f), 0);
    EXPECT_EQ(F_feof(f), 1);
    EXPECT_EQ(F_ferror(f), 0);
    // A partial last item is not counted.
    ASSERT_EQ(F_fseek(f, 2030, 0), 0);
    // From 2030 only 10 bytes remain: two whole 4-byte items are counted. The position still moves
    // to 2040, so the two bytes of the partial item are consumed.
    EXPECT_EQ(F_fread(buf.data(), 4, 3, f), 2);
    EXPECT_EQ(F_ftell(f), 2040);
    EXPECT_EQ(F_fclose(f), 0);
}

// A one-sector file is read to its end and then one byte further, which steps past the last
// sector. The following write must still extend the chain from the real last sector and never
// address kNoSector.
TEST_F(StreamTest, WriteAfterReadingToTheEndOfAFullSectorExtendsTheChain)
{
    const Bytes data = Pattern(1020);
    writeFile("0:one.bin", data);
    FlashFile* f = F_fopen(hdl_, "0:one.bin", "r+");
    ASSERT_NE(f, nullptr);
    Bytes buf(1020);
    ASSERT_EQ(F_fread(buf.data(), 1, 1020, f), 1020);
    ASSERT_EQ(F_fread(buf.data(), 1, 1, f), 0);  // stepped past the last sector looking for more
    const Bytes more = Pattern(10, 9);
    EXPECT_EQ(F_fwrite(more.data(), 1, 10, f), 10) << CodeName(RDRGetLastError());
    EXPECT_EQ(F_fclose(f), 0);
    for (const auto& op : sectorOps())
        EXPECT_NE(op.logicalID, pvsim::kNoSector) << "request for sector 0x7FFF, op " << int(op.op);
    EXPECT_EQ(reader_->readFile("one.bin"), Concat(data, more));
    EXPECT_EQ(chainOf(entry("one.bin")->firstID).size(), 2u);
}

TEST_F(StreamTest, ReadIntoANullBufferSendsNothing)
{
    FlashFile* f = F_fopen(hdl_, "0:m.bin", "rb");
    ASSERT_NE(f, nullptr);
    clearTrace();
    // A null buffer is refused as a bad parameter before any sector read goes out.
    EXPECT_EQ(F_fread(nullptr, 1, 10, f), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_TRUE(sectorOps().empty());
    EXPECT_EQ(F_fclose(f), 0);
}

// Three pointers that are not valid open files: null, the invalid-handle value, and a copy of a
// real file whose magic field is changed. The handle's error is set to not-found first, so the end
// check shows that refusals update only the thread and library errors.
TEST_F(StreamTest, BadFilePointersAreRefusedWithoutTouchingTheHandle)
{
    FlashFile* good = F_fopen(hdl_, "0:m.bin", "r+");
    ASSERT_NE(good, nullptr);
    FlashFile forged = *good;
    forged.magic = 0xC1B2C3D1;
    std::vector<FlashFile*> bad = {nullptr, static_cast<FlashFile*>(RDR_INVALID_HANDLE), &forged};

    RDRSetError(RDR_ERR_NOT_FOUND, hdl_);
    clearTrace();
    Bytes buf(10);
    for (FlashFile* f : bad) {
        EXPECT_EQ(F_fread(buf.data(), 1, 10, f), -1);
        EXPECT_EQ(F_fwrite(buf.data(), 1, 10, f), -1);
        EXPECT_EQ(F_fseek(f, 0, 0), -1);
        EXPECT_EQ(F_ftell(f), -1);
        EXPECT_EQ(F_feof(f), -1);
        EXPECT_EQ(F_ferror(f), -1);
        EXPECT_EQ(F_fclose(f), -1);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
        EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_BAD_PARAM);
    }
    EXPECT_EQ(handleError(), RDR_ERR_NOT_FOUND);
    EXPECT_TRUE(sectorOps().empty());
    // The forged copy was never accepted, so the real file still closes normally.
    EXPECT_EQ(F_fclose(good), 0);
}

}  // namespace
}  // namespace flashtest
