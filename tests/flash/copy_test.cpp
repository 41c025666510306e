// F_cp in its four directions, with the exact count, the sectors a copy
// leaves behind, and what failures leave on either side.
#include "rdr/flash/copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "rdr/flash/sector.h"
#include "rdr/flash/stream.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

namespace fs = std::filesystem;

// A fresh host directory, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template
    // must be a writable buffer. Throwing on failure keeps a test from running without its
    // directory.
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "pvflash.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a directory that cannot be
        // removed is left behind silently.
        fs::remove_all(path_, ec);
    }
    // Returns a string rather than a path so the result feeds c_str() for F_cp and the host
    // helpers directly.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void WriteHost(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadHost(const std::string& path)
{
    // A missing file leaves the stream failed, so the result is an empty vector rather than an
    // error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each test gets the fixture's reader plus its own host directory, removed when the test object is
// destroyed.
class CopyTest : public FlashFixture {
protected:
    TempDir tmp_;
};

class CopyRoundTripTest : public CopyTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CopyRoundTripTest, HostToFlashAndBackCountsEveryByte)
{
    const std::size_t n = GetParam();
    const Bytes data = Pattern(n, 5);
    WriteHost(tmp_ / "src.bin", data);

    ASSERT_EQ(F_cp(hdl_, (tmp_ / "src.bin").c_str(), "0:rt.bin"), static_cast<int>(n))
        << CodeName(RDRGetLastError());
    const auto e = entry("rt.bin");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, n);
    // Each sector carries 1020 data bytes, so this rounds up: 1020 gives 1, 1021 gives
    // (1021+1019)/1020 = 2, 10201 gives 11. An empty file still owns one sector.
    const std::size_t sectorsNeeded = n == 0 ? 1 : (n + 1019) / 1020;
    EXPECT_EQ(chainOf(e->firstID).size(), sectorsNeeded);  // a last pass of 0 bytes allocates nothing
    EXPECT_EQ(reader_->readFile("rt.bin"), data);

    ASSERT_EQ(F_cp(hdl_, "0:rt.bin", (tmp_ / "back.bin").c_str()), static_cast<int>(n))
        << CodeName(RDRGetLastError());
    EXPECT_EQ(ReadHost(tmp_ / "back.bin"), data);
}

// The sizes sit on both sides of one sector (1020) and of ten sectors (10200), where the next test
// shows a copy ending with an empty second pass.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyRoundTripTest,
                         ::testing::Values(0, 1, 1020, 1021, 10199, 10200, 10201, 20400, 50000));

TEST_F(CopyTest, TenThousandTwoHundredBytesTakeTwoPassesTheSecondEmpty)
{
    WriteHost(tmp_ / "src.bin", Pattern(10200));
    ASSERT_EQ(F_cp(hdl_, (tmp_ / "src.bin").c_str(), "0:a.bin"), 10200);
    // Clears the trace of the first copy so that only the flash-to-flash copy's requests are
    // counted below.
    clearTrace();
    // Flash source: the second pass reads nothing but the last link (the
    // read steps past the tenth sector), then stops at the end of the file.
    ASSERT_EQ(F_cp(hdl_, "0:a.bin", "0:b.bin"), 10200) << CodeName(RDRGetLastError());
    const auto a = entry("a.bin");
    ASSERT_TRUE(a);
    const auto chainA = chainOf(a->firstID);
    int dataReadsOfA = 0;
    int linkReadsOfLast = 0;
    for (const auto& op : sectorOps(SECT_READ)) {
        if (op.chip != 0 || std::find(chainA.begin(), chainA.end(), op.logicalID) == chainA.end())
            continue;
        // A 2-byte read at offset 1020 reads only a link word; it is counted when it hits the last
        // sector of a.bin, link reads of other sectors are ignored, and every other read of
        // a.bin's sectors counts as a data read, one per sector of the ten-sector chain.
        if (op.offset == 1020 && op.length == 2)
            linkReadsOfLast += op.logicalID == chainA.back();
        else
            ++dataReadsOfA;
    }
    EXPECT_EQ(dataReadsOfA, 10);
    EXPECT_EQ(linkReadsOfLast, 1);
    // The destination's second pass wrote nothing: no empty write, no new sector.
    for (const auto& op : sectorOps(SECT_WRITE))
        EXPECT_NE(op.length, 0) << "empty write to sector " << op.logicalID;
    // Ten sectors of 1020 bytes hold exactly 10200, so an eleventh sector would mean the empty
    // second pass allocated one.
    EXPECT_EQ(chainOf(entry("b.bin")->firstID).size(), 10u);
    EXPECT_EQ(reader_->readFile("b.bin"), Pattern(10200));
}

TEST_F(CopyTest, HostToHostCopiesTheExactCount)
{
    const Bytes data = Pattern(25000, 4);
    WriteHost(tmp_ / "a", data);
    EXPECT_EQ(F_cp(hdl_, (tmp_ / "a").c_str(), (tmp_ / "b").c_str()), 25000);
    EXPECT_EQ(ReadHost(tmp_ / "b"), data);
    // Host-to-host copies never reach the reader, so the trace stays empty.
    EXPECT_TRUE(sectorOps().empty());
}

TEST_F(CopyTest, MissingHostSourceLeavesTheFlashDestinationUntouched)
{
    writeFile("0:app.bin", Pattern(3000));
    const auto before = sectors();
    clearTrace();
    // The failed source open must come before the destination is opened; otherwise opening
    // 0:app.bin for writing would already have changed its sectors.
    EXPECT_EQ(F_cp(hdl_, (tmp_ / "missing.bin").c_str(), "0:app.bin"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_LOCAL_OPEN);
    // The code is checked both as the library's last error and on the handle itself.
    EXPECT_EQ(handleError(), RDR_ERR_LOCAL_OPEN);
    EXPECT_TRUE(sectorOps().empty());
    EXPECT_EQ(sectors(), before);
    EXPECT_EQ(reader_->readFile("app.bin"), Pattern(3000));
}

struct OpenFailCase {
    const char* what;
    const char* src;   // "HOST" stands for an existing host file
    const char* dest;
    std::uint32_t code;
};
void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.what; }


class CopyOpenFailTest : public CopyTest, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(CopyOpenFailTest, FailsWithTheCopysOwnCode)
{
    WriteHost(tmp_ / "host.bin", Pattern(10));
    auto resolve = [this](const char* name) {
        // A null name maps to an empty string that is never passed, because the call below
        // substitutes nullptr again.
        return name && std::string(name) == "HOST" ? tmp_ / "host.bin" : std::string(name ? name : "");
    };
    const std::string src = resolve(GetParam().src);
    const std::string dest = resolve(GetParam().dest);
    EXPECT_EQ(F_cp(hdl_, GetParam().src ? src.c_str() : nullptr, GetParam().dest ? dest.c_str() : nullptr), -1);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
}

// "abcdefghijklmno" is 15 characters, one more than the 14 that pvreader reports as the limit.
INSTANTIATE_TEST_SUITE_P(
    Opens, CopyOpenFailTest,
    ::testing::Values(OpenFailCase{"null_source", nullptr, "0:x", RDR_ERR_BAD_PARAM},
                      OpenFailCase{"empty_destination", "HOST", "", RDR_ERR_BAD_PARAM},
                      OpenFailCase{"missing_flash_source", "0:missing", "HOST", RDR_ERR_LOCAL_OPEN},
                      OpenFailCase{"flash_name_too_long", "HOST", "0:abcdefghijklmno", RDR_ERR_LOCAL_OPEN},
                      OpenFailCase{"host_directory_missing", "HOST", "/nonexistent-dir/x", RDR_ERR_LOCAL_OPEN}),
    [](const auto& info) { return std::string(info.param.what); });

// A file onto itself. "HOST" is a host file, "HOST_OTHER_PATH" the same file
// by another path, "HOST_LINK" a hard link to it.
struct SelfCopyCase {
    const char* what;
    const char* src;
    const char* dest;
};
void PrintTo(const SelfCopyCase& c, std::ostream* os) { *os << c.what; }

class SelfCopyTest : public CopyTest, public ::testing::WithParamInterface<SelfCopyCase> {};

TEST_P(SelfCopyTest, IsRefusedBeforeAnythingIsOpenedForWriting)
{
    writeFile("0:self.bin", Pattern(1500));
    WriteHost(tmp_ / "host.bin", Pattern(700));
    // The hard link makes link.bin the same file as host.bin, so refusing the copy needs more than
    // comparing path strings.
    ASSERT_EQ(::link((tmp_ / "host.bin").c_str(), (tmp_ / "link.bin").c_str()), 0);
    auto resolve = [this](const std::string& name) {
        if (name == "HOST")
            return tmp_ / "host.bin";
        if (name == "HOST_OTHER_PATH")
            return (tmp_.path() / "." / "host.bin").string();
        if (name == "HOST_LINK")
            return tmp_ / "link.bin";
        return name;
    };
    // Tracing starts here so the checks below see only what the refused copy sent: no write,
    // delete or new-sector request, and both files keep their contents.
    clearTrace();
    CopyFailure why;
    EXPECT_EQ(F_cpExplained(hdl_, resolve(GetParam().src).c_str(), resolve(GetParam().dest).c_str(), &why), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM) << CodeName(RDRGetLastError());
    EXPECT_EQ(ReadHost(tmp_ / "host.bin"), Pattern(700));
    EXPECT_EQ(reader_->readFile("self.bin"), Pattern(1500));
    EXPECT_TRUE(sectorOps(SECT_WRITE).empty());
    EXPECT_TRUE(sectorOps(SECT_DELETE).empty());
    EXPECT_TRUE(sectorOps(SECT_NEW).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SelfCopyTest,
    ::testing::Values(SelfCopyCase{"host_same_path", "HOST", "HOST"},
                      SelfCopyCase{"host_other_path", "HOST", "HOST_OTHER_PATH"},
                      SelfCopyCase{"host_hard_link", "HOST_LINK", "HOST"},
                      SelfCopyCase{"flash_same_name", "0:self.bin", "0:self.bin"}),
    [](const auto& info) { return std::string(info.param.what); });

// What lies under a failed copy: its side and the code the copy's own code
// replaced, so that a caller can name the real cause. "HOST" is a host file,
// "DIR" a host directory.
struct CauseCase {
    const char* what;
    const char* src;
    const char* dest;
    std::uint32_t code;
    bool source;
    std::uint32_t cause;
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.what; }

class CopyCauseTest : public CopyTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(CopyCauseTest, NamesTheSideAndTheCodeUnderneath)
{
    writeFile("0:here.bin", Pattern(100));
    WriteHost(tmp_ / "host.bin", Pattern(10));
    auto resolve = [this](const std::string& name) {
        return name == "HOST" ? tmp_ / "host.bin" : name == "DIR" ? tmp_.path().string() : name;
    };
    // Pre-filled with values no case expects, so each check proves F_cpExplained overwrote the
    // field. Host failures report errno values such as ENOENT or EISDIR as the cause, flash
    // failures report RDR codes, and the empty name reports 0.
    CopyFailure why{true, 12345};
    EXPECT_EQ(F_cpExplained(hdl_, resolve(GetParam().src).c_str(), resolve(GetParam().dest).c_str(), &why), -1);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(why.source, GetParam().source);
    EXPECT_EQ(why.cause, GetParam().cause) << CodeName(why.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CopyCauseTest,
    ::testing::Values(
        CauseCase{"missing_flash_source", "0:nothere", "HOST", RDR_ERR_LOCAL_OPEN, true, RDR_ERR_NOT_FOUND},
        CauseCase{"flash_name_too_long", "HOST", "0:abcdefghijklmno", RDR_ERR_LOCAL_OPEN, false,
                  RDR_ERR_FLASH_NAME_LONG},
        CauseCase{"missing_host_source", "/nonexistent-dir/x", "0:x", RDR_ERR_LOCAL_OPEN, true, ENOENT},
        CauseCase{"host_directory_missing", "0:here.bin", "/nonexistent-dir/x", RDR_ERR_LOCAL_OPEN, false, ENOENT},
        CauseCase{"host_destination_is_a_directory", "0:here.bin", "DIR", RDR_ERR_LOCAL_OPEN, false, EISDIR},
        CauseCase{"empty_name", "HOST", "", RDR_ERR_BAD_PARAM, false, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CopyTest, SuccessClearsTheFailureRecord)
{
    WriteHost(tmp_ / "host.bin", Pattern(10));
    // The same sentinel shows that a successful copy resets the record to false and 0.
    CopyFailure why{true, 12345};
    EXPECT_EQ(F_cpExplained(hdl_, (tmp_ / "host.bin").c_str(), "0:ok.bin", &why), 10);
    EXPECT_FALSE(why.source);
    EXPECT_EQ(why.cause, 0u);
}

TEST_F(CopyTest, DriveLetterIsAHostPathAndADigitAFlashDrive)
{
    writeFile("0:src.bin", Pattern(50));
    const fs::path cwd = fs::current_path();
    // The host name "A:out.bin" is relative, so the current directory is moved into the temp
    // directory and restored before any check can end the test.
    fs::current_path(tmp_.path());
    const int toHost = F_cp(hdl_, "0:src.bin", "A:out.bin");
    fs::current_path(cwd);
    EXPECT_EQ(toHost, 50) << CodeName(RDRGetLastError());
    EXPECT_EQ(ReadHost(tmp_ / "A:out.bin"), Pattern(50));

    clearTrace();
    // The result is ignored; the check only asks which chip the init request addressed.
    F_cp(hdl_, "0:src.bin", "7:out.bin");  // drive 7 is the reader's matter
    const auto inits = sectorOps(SECT_INIT);
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.back().chip, 7);
}

class SmallFlashCopyTest : public CopyTest {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        // At most five data sectors, 5100 bytes, are free for the 20000-byte file.
        cfg.flash.logicalSectors = 6;  // the directory and five more
        return cfg;
    }
};

TEST_F(SmallFlashCopyTest, FullFlashFailsTheCopyAndTheEntryRecordsTheSizeReached)
{
    WriteHost(tmp_ / "big.bin", Pattern(20000));
    CopyFailure why;
    EXPECT_EQ(F_cpExplained(hdl_, (tmp_ / "big.bin").c_str(), "0:big.bin", &why), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_LOCAL_WRITE) << CodeName(RDRGetLastError());
    EXPECT_FALSE(why.source);
    EXPECT_EQ(why.cause, RDR_ERR_FLASH_FS_FULL) << CodeName(why.cause);
    const auto e = entry("big.bin");
    ASSERT_TRUE(e);
    const auto chain = chainOf(e->firstID);
    // The recorded size is a whole number of sectors, and the check below asks that the stored
    // bytes be a prefix of the source.
    EXPECT_EQ(e->size, chain.size() * 1020);
    const auto stored = reader_->readFile("big.bin");
    ASSERT_TRUE(stored);
    const Bytes all = Pattern(20000);
    ASSERT_LE(stored->size(), all.size());
    EXPECT_EQ(*stored, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stored->size())));
}

class ReplaceCopyTest : public CopyTest {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        // x.bin exists before the test with 500 bytes, seed 8.
        cfg.flash.files.push_back({"x.bin", Pattern(500, 8)});
        return cfg;
    }
};

TEST_F(ReplaceCopyTest, CopyWhoseLastSizeUpdateFailsIsNotCountedAsGood)
{
    // Replacing x.bin by a file of the same size leaves the flash as it found
    // it, so two copies send the same requests. The first finds the request
    // that stores the final size in x.bin's entry (the last write of the
    // directory's sector); the second fails exactly that one.
    WriteHost(tmp_ / "src.bin", Pattern(500));
    // Mounting drive 0 here keeps the mount requests out of both traced copies, so their request
    // sequences can match.
    FlashFile* mount = F_fopen(hdl_, "0:x.bin", "rb");  // both copies find drive 0 mounted
    ASSERT_NE(mount, nullptr);
    ASSERT_EQ(F_fclose(mount), 0);
    clearTrace();
    ASSERT_EQ(F_cp(hdl_, (tmp_ / "src.bin").c_str(), "0:x.bin"), 500) << CodeName(RDRGetLastError());
    const auto dry = requests();
    std::size_t last = 0;
    // last becomes the 1-based position of the final write to logical sector 1, where the
    // directory chain starts. For example, a final such write at dry[17] gives last = 18.
    for (std::size_t i = 0; i < dry.size(); ++i)
        if (dry[i].sector && dry[i].sector->op == SECT_WRITE && dry[i].sector->logicalID == 1)
            last = i + 1;
    ASSERT_GT(last, 0u);

    clearTrace();
    const std::uint32_t before = reader_->exchanges();
    // The fault fires at the last-th exchange of the second copy, and the checks below confirm it
    // struck that same directory write.
    reader_->addFault(pvsim::Fault::flashStatus(pvsim::Trigger::atExchange(before + static_cast<std::uint32_t>(last)), -122));
    EXPECT_EQ(F_cp(hdl_, (tmp_ / "src.bin").c_str(), "0:x.bin"), -1);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_LOCAL_WRITE) << CodeName(RDRGetLastError());

    const auto run = requests();
    ASSERT_EQ(run.size(), last);  // the copy ended with the failed request
    ASSERT_TRUE(run.back().sector);
    EXPECT_EQ(run.back().sector->op, SECT_WRITE);
    EXPECT_EQ(run.back().sector->logicalID, 1);
    EXPECT_FALSE(run.back().fault.empty());
    // The entry's size stayed 0 because the write that would have stored 500 is the one that
    // failed.
    EXPECT_EQ(entry("x.bin")->size, 0u);  // the entry as the open created it
}

}  // namespace
}  // namespace flashtest
