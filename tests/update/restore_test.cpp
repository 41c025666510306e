// N5RestoreFlash against a simulated reader: the commands it sends, what ends
// up in the bootloader area, and each failure's result and log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/bootloader_restore.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "update_support.h"

namespace {

// A sector is 1024 bytes and an erase block is 64 sectors, which is 65536 bytes. This is why erase
// requests step their logicalID by 64.
constexpr std::size_t kSector = 1024;
constexpr std::size_t kBlock = 64 * kSector;
// The whole area the simulated reader has (2048 sectors).
constexpr std::size_t kAreaBytes = 2048 * kSector;

class Restore : public testing::Test {
protected:
    // Each test gets its session log in its own temporary directory, which Log() reads back.
    void SetUp() override { OpenSessionLog(dir.path(), true); }
    // Closing here releases a reader that a failing restore left open.
    void TearDown() override { session.Close(); }
    // A reader whose bootloader area holds zeros: a sector written without
    // being erased first is refused, and an erase shows as 0xFF.
    pvsim::Reader& PlugZeroedReader()
    {
        // The trace is cleared after the area is set, so it holds only the restore's own
        // exchanges.
        pvsim::Reader& reader = sim.plug(LxReader());
        reader.setBootArea(Bytes(kAreaBytes, 0x00));
        reader.clearTrace();
        return reader;
    }
    // Writes size bytes to boot.bin and keeps a copy in image to compare with the reader's area
    // afterwards.
    std::string ImagePath(std::size_t size)
    {
        const std::string path = (dir / "boot.bin").string();
        image = Image(size, 7);
        WriteBytes(path, image);
        return path;
    }
    std::vector<std::string> Log() { return LogEntries(dir / kSessionLogName); }

    pvsim::Simulator sim;
    TempDir dir;
    Bytes image;
    ReaderSession session;
};

// An image size and the erases and writes it should cause. For example, 2500 bytes round up to 3
// sectors, and 3 sectors fit in 1 block.
struct SizeCase {
    std::size_t bytes;
    std::size_t erases;
    std::size_t writes;
};

// Test listings name a case by its size.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class RestoreSizes : public Restore, public testing::WithParamInterface<SizeCase> {};

TEST_P(RestoreSizes, ErasesEveryBlockThenWritesEverySector)
{
    const SizeCase c = GetParam();
    pvsim::Reader& reader = PlugZeroedReader();
    const std::string path = ImagePath(c.bytes);

    // ASSERT stops the test here, since the trace checks make no sense if the restore failed; 0
    // means success.
    ASSERT_EQ(N5RestoreFlash(session, path).result, 0);
    EXPECT_EQ(session.handle(), nullptr) << "the reader is closed after a restore";
    // A successful restore writes nothing to the session log.
    EXPECT_TRUE(Log().empty());

    const std::vector<pvsim::TraceEvent> trace = reader.trace();
    // Only requests that carry sector fields are kept, so other traffic with the reader is
    // ignored.
    std::vector<const pvsim::TraceEvent*> sectorRequests;
    for (const pvsim::TraceEvent& e : trace)
        if (e.kind == pvsim::TraceEvent::Kind::Request && e.sector)
            sectorRequests.push_back(&e);
    // The requests are checked in order: every erase comes before every write.
    ASSERT_EQ(sectorRequests.size(), c.erases + c.writes);
    for (std::size_t i = 0; i < sectorRequests.size(); ++i) {
        const pvsim::TraceEvent& e = *sectorRequests[i];
        const pvsim::SectorFields& s = *e.sector;
        SCOPED_TRACE("sector request " + std::to_string(i));
        EXPECT_EQ(e.command, pvsim::kCmdSector);
        EXPECT_EQ(s.chip, 0);
        EXPECT_EQ(s.physicalLoc, 0);
        if (i < c.erases) {
            EXPECT_EQ(e.size, 10);
            EXPECT_EQ(s.op, pvsim::kSectErase);
            EXPECT_EQ(s.logicalID, 64 * i);
            EXPECT_EQ(s.offset, 1);
            EXPECT_EQ(s.length, 1);
        } else {
            // A write request is 1034 bytes, 10 more than the erase's 10-byte request, carrying
            // one 1024-byte sector.
            EXPECT_EQ(e.size, 1034);
            EXPECT_EQ(s.op, pvsim::kSectRawWrite);
            EXPECT_EQ(s.logicalID, i - c.erases);
            EXPECT_EQ(s.offset, 0);
            EXPECT_EQ(s.length, 1024);
        }
    }

    // The image, then 0xFF to the end of its last sector and of the erased
    // blocks; the rest of the area as it was.
    const Bytes area = reader.bootArea();
    ASSERT_EQ(area.size(), kAreaBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), area.begin()));
    // For a 2500-byte image this is 65536. Bytes 2500 to 65535 must then read 0xFF, and everything
    // from 65536 on must still be zero.
    const std::size_t erasedEnd = c.erases * kBlock;
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(c.bytes),
                            area.begin() + static_cast<std::ptrdiff_t>(erasedEnd),
                            [](std::uint8_t b) { return b == 0xFF; }));
    // For the 0-byte case erasedEnd is 0, so the 0xFF range above is empty and the whole area must
    // stay zero.
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(erasedEnd), area.end(),
                            [](std::uint8_t b) { return b == 0x00; }));
}

// 65536 fills exactly one block; one byte more needs a 65th sector and a second block. 525311
// rounds up to 513 sectors in 9 blocks. 2097152 fills the whole area.
INSTANTIATE_TEST_SUITE_P(Sizes, RestoreSizes,
                         testing::Values(SizeCase{0, 0, 0}, SizeCase{2500, 1, 3}, SizeCase{65536, 1, 64},
                                         SizeCase{65537, 2, 65}, SizeCase{525311, 9, 513},
                                         SizeCase{2097152, 32, 2048}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             // Yields names such as "2500Bytes".
                             return std::to_string(info.param.bytes) + "Bytes";
                         });

class RestoreRefusesSize : public Restore, public testing::WithParamInterface<std::size_t> {};

// These sizes are refused before any exchange with the reader. 525312 is 513 full sectors, one
// byte above the accepted 525311. 2096128 and 2098176 are refused, while 2097152 is accepted by
// RestoreSizes.
TEST_P(RestoreRefusesSize, WithoutOpeningTheReader)
{
    pvsim::Reader& reader = PlugZeroedReader();
    const std::string path = ImagePath(GetParam());
    EXPECT_EQ(N5RestoreFlash(session, path).result, kImageFileProblem);
    EXPECT_EQ(reader.exchanges(), 0u);
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "N5RestoreFlash::FileSize(path) - larger than expected, path = (" + path + ")"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, RestoreRefusesSize, testing::Values(525312, 600000, 1048576, 2096128, 2098176));

// The existence check fails first, so the reader is never contacted.
TEST_F(Restore, MissingImageIsNotLookedForOnTheReader)
{
    pvsim::Reader& reader = PlugZeroedReader();
    const std::string path = (dir / "gone.bin").string();
    EXPECT_EQ(N5RestoreFlash(session, path).result, kImageFileProblem);
    EXPECT_EQ(reader.exchanges(), 0u);
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "N5RestoreFlash::PathFileExists(path) - ret = false, path = (" + path + ")"});
}

// A directory passes the existence check and fails only when opened. The test requires only that
// no sector request was sent.
TEST_F(Restore, DirectoryNamedAsImageIsRefusedAtTheOpen)
{
    pvsim::Reader& reader = PlugZeroedReader();
    const std::string path = (dir / "images").string();
    std::filesystem::create_directory(path);
    EXPECT_EQ(N5RestoreFlash(session, path).result, kImageFileProblem);
    EXPECT_EQ(Log(), std::vector<std::string>{"N5RestoreFlash::fopen_s(path) - ret = 21, path = (" + path + ")"});
    EXPECT_TRUE(SectorRequests(reader.trace()).empty());
}

// No reader is plugged, so the open fails and both the open's and the restore's log lines appear
// in that order.
TEST_F(Restore, WithoutReaderReportsTheOpen)
{
    const std::string path = ImagePath(2048);
    EXPECT_EQ(N5RestoreFlash(session, path).result, kReaderNotOpened);
    EXPECT_EQ(Log(), (std::vector<std::string>{"RdrOpen::RDROpenUSB() - rdrHdl = -1", "N5RestoreFlash::RdrOpen() - ret = 21"}));
}

// The image file is cut short while the restore reads it (a medium pulled
// out, a copy still being written): the restore stops at the first sector it
// cannot read in full, instead of writing 0xFF for the rest of the image.
TEST_F(Restore, ImageCutShortMeanwhileEndsTheRestoreAtTheMissingSector)
{
    // The sector whose write reply is held back for 300 ms, giving the cutting thread time to act.
    constexpr std::uint16_t kCutAt = 20;
    pvsim::Reader& reader = PlugZeroedReader();
    // The write of sector kCutAt waits for its reply; the file is cut then.
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onSector(pvsim::kSectRawWrite, kCutAt),
                                            std::chrono::milliseconds(300)));
    // 64 sectors, so exactly one erase block.
    const std::string path = ImagePath(64 * kSector);
    // Polls the trace every millisecond until the write of sector kCutAt appears, then truncates
    // the file to 10 sectors. The truncation lands below every sector already sent. The stop token
    // ends the polling if the thread is destroyed before that write is seen.
    std::jthread cut([&](std::stop_token stop) {
        auto sent = [&] {
            for (const pvsim::SectorFields& s : SectorRequests(reader.trace()))
                if (s.op == pvsim::kSectRawWrite && s.logicalID == kCutAt)
                    return true;
            return false;
        };
        while (!stop.stop_requested() && !sent())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::filesystem::resize_file(path, 10 * kSector);
    });

    // This blocks through the delayed reply, so the truncation happens while the restore is still
    // running.
    EXPECT_EQ(N5RestoreFlash(session, path).result, kImageFileProblem);
    cut.join();

    // What the restore had already buffered of the file went out; the first
    // sector it found missing was not written.
    const std::vector<pvsim::SectorFields> sent = SectorRequests(reader.trace());
    ASSERT_FALSE(sent.empty());
    // How much the restore had buffered is not fixed, so only bounds are checked: at least kCutAt,
    // and below the block's last sector 63.
    const std::size_t lastWritten = sent.back().logicalID;
    EXPECT_EQ(sent.back().op, pvsim::kSectRawWrite);
    EXPECT_GE(lastWritten, kCutAt);
    EXPECT_LT(lastWritten, 63u);
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 1u);
    // The failing sector is the one after the last write. If sector 31 was the last written, the
    // log names sector 32.
    EXPECT_EQ(log[0], "N5RestoreFlash::fread(path) - ret = 0, expected = 1024, sector = " +
                          std::to_string(lastWritten + 1) + ", errno = 0, path = (" + path + ")");
    const Bytes area = reader.bootArea();
    // For a last written sector of 31 this is 32768 bytes.
    const std::size_t written = (lastWritten + 1) * kSector;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(written), area.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(written),
                            area.begin() + static_cast<std::ptrdiff_t>(kBlock),
                            [](std::uint8_t b) { return b == 0xFF; }))
        << "erased, and nothing written after the missing sector";
    // Unlike success, a failure leaves the handle open; TearDown closes it.
    EXPECT_NE(session.handle(), nullptr) << "the reader stays open after a failure";
}

// A fault injected into the reader, the result and single log line it should produce, and how many
// leading image sectors should then be in the area.
struct FaultCase {
    const char* name;
    pvsim::Fault fault;
    int result;
    const char* logLine;
    std::size_t sectorsWritten;  // the image's first sectors found in the area
};

// Test listings name a case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RestoreFault : public Restore, public testing::WithParamInterface<FaultCase> {};

TEST_P(RestoreFault, StopsAtTheFirstFailedCommand)
{
    const FaultCase& c = GetParam();
    pvsim::Reader& reader = PlugZeroedReader();
    reader.addFault(c.fault);
    // 200 sectors need 4 erases, at logicalID 0, 64, 128 and 192, before 200 writes.
    const std::string path = ImagePath(200 * kSector);

    EXPECT_EQ(N5RestoreFlash(session, path).result, c.result);
    EXPECT_EQ(Log(), std::vector<std::string>{c.logLine});
    EXPECT_NE(session.handle(), nullptr) << "the reader stays open after a failure";

    // Nothing is sent after the failed command.
    const std::vector<pvsim::SectorFields> sent = SectorRequests(reader.trace());
    ASSERT_FALSE(sent.empty());
    // The last request sent must be the exact operation and sector the fault was triggered on.
    EXPECT_EQ(sent.back().op, c.fault.when.sectorOp);
    EXPECT_EQ(sent.back().logicalID, c.fault.when.sector);
    const Bytes area = reader.bootArea();
    const std::size_t written = c.sectorsWritten * kSector;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(written), area.begin()));
    // The sector after the failed one was never written.
    const std::size_t next = written + kSector;
    EXPECT_FALSE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(next),
                            image.begin() + static_cast<std::ptrdiff_t>(next + kSector),
                            area.begin() + static_cast<std::ptrdiff_t>(next)));
}

// Erases all come before writes, so an erase fault leaves no image sector written. A write fault
// at sector n leaves sectors 0 to n-1. A reader leaving the bus is logged with ret and Result both
// 0.
const FaultCase kFaultCases[] = {
    {"EraseRefused", pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectErase, 64), pvsim::kFlashDevice),
     kFlashEraseFailed, "N5RestoreFlash::RDRSendReceive() Erase - ret = 1, SectRep.parm.Result = (-118)", 0},
    {"WriteRefused",
     pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectRawWrite, 3), pvsim::kFlashBitCleared),
     kFlashWriteFailed, "N5RestoreFlash::RDRSendReceive() Write - ret = 1, SectRep.parm.Result = (-125)", 3},
    {"ReaderLeavesDuringErase", pvsim::Fault::leaveBus(pvsim::Trigger::onSector(pvsim::kSectErase, 128)),
     kFlashEraseFailed, "N5RestoreFlash::RDRSendReceive() Erase - ret = 0, SectRep.parm.Result = (0)", 0},
    {"ReaderLeavesDuringWrite", pvsim::Fault::leaveBus(pvsim::Trigger::onSector(pvsim::kSectRawWrite, 150)),
     kFlashWriteFailed, "N5RestoreFlash::RDRSendReceive() Write - ret = 0, SectRep.parm.Result = (0)", 150},
};

// Each instance is named by its case name.
INSTANTIATE_TEST_SUITE_P(Faults, RestoreFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
