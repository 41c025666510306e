// The reader's flash through sector commands on the wire, and its on-flash
// layout as the host file system sees it.
#include "sim/flash.h"
#include "sim/simulator.h"
#include "usb_host.h"

#include <gtest/gtest.h>

namespace pvsim {
namespace {

// The decoded reply to one sector command. size is the reply's little-endian length, counted from
// byte 4 on. result is the signed status at bytes 4-5. logicalID, physicalLoc and data are filled
// only when size is at least 6; a size-2 reply carries the status alone.
struct SectReply {
    std::uint16_t size = 0;
    std::int16_t result = 0;
    std::uint16_t logicalID = 0, physicalLoc = 0;
    std::vector<std::uint8_t> data;
};

// Each test plugs one simulated reader and opens it with the host, then talks to its flash only
// through sect().
class Sectors : public ::testing::Test {
protected:
    // Plugs a reader and opens it by its bus and device number. A failed open is recorded as a
    // test failure, but the reader is still returned, so the test goes on.
    Reader& plug(const ReaderConfig& cfg = {})
    {
        Reader& r = sim.plug(cfg);
        EXPECT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
        return r;
    }

    // Builds the request as op, chip, then id, loc, offset and length, each as two little-endian
    // bytes, then the data. For example, id 0x0102 goes out as 0x02, 0x01, and the ten fixed bytes
    // always come before any data.
    SectReply sect(std::uint8_t op, std::uint8_t chip, std::uint16_t id, std::uint16_t loc, std::uint16_t offset,
                   std::uint16_t length, const std::vector<std::uint8_t>& data = {})
    {
        std::vector<std::uint8_t> req = {op, chip};
        for (std::uint16_t v : {id, loc, offset, length}) {
            req.push_back(static_cast<std::uint8_t>(v));
            req.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        req.insert(req.end(), data.begin(), data.end());
        // The first read takes up to 2048 bytes, so a full 1020-byte sector read and its 10 header
        // bytes arrive in one read.
        const std::vector<std::uint8_t> raw = host.exchange(kCmdSector, req, 2048);
        SectReply r;
        r.size = static_cast<std::uint16_t>(raw.at(0) | (raw.at(1) << 8));
        EXPECT_EQ(raw.at(2), kCmdSector);
        // Reads a little-endian 16-bit value at byte i; raw.at throws if the reply is shorter than
        // the field.
        auto at16 = [&](std::size_t i) { return static_cast<std::uint16_t>(raw.at(i) | (raw.at(i + 1) << 8)); };
        r.result = static_cast<std::int16_t>(at16(4));
        // Data runs from byte 10 up to byte 4 + size. For example, a 1020-byte read answers size
        // 1026, and its data is bytes 10 to 1029.
        if (r.size >= 6) {
            r.logicalID = at16(6);
            r.physicalLoc = at16(8);
            r.data.assign(raw.begin() + 10, raw.begin() + 4 + r.size);
        }
        return r;
    }

    Simulator sim;
    test::UsbHost host;
};

// Two little-endian bytes, low byte first; 0x7FFF gives {0xFF, 0x7F}, the end-of-chain link read
// below.
std::vector<std::uint8_t> Le16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Walks one sector through init, new, write, read, a directory entry naming it, and delete, then
// checks that the reader's own file view agrees.
TEST_F(Sectors, AFileWrittenSectorBySectorIsTheFileTheReaderHolds)
{
    Reader& r = plug();
    const SectReply init = sect(kSectInit, 0, 0, 0, 0, 0);
    EXPECT_EQ(init.size, 2);  // the flash status alone
    EXPECT_EQ(init.result, 0);
    // Initialising chip 1 answers kFlashDevice.
    EXPECT_EQ(sect(kSectInit, 1, 0, 0, 0, 0).result, kFlashDevice);

    // A new sector ends its chain (link 0x7FFF, bit 15 clear).
    const SectReply fresh = sect(kSectNew, 0, 0, 0, 0, 0);
    ASSERT_EQ(fresh.result, 0);
    // New sectors are expected from ID 2 up; ID 1 is the directory, which is written below.
    EXPECT_GE(fresh.logicalID, 2);
    // The link is stored after the 1020 data bytes, at offset 1020 of the sector.
    EXPECT_EQ(sect(kSectRead, 0, fresh.logicalID, fresh.physicalLoc, 1020, 2).data, Le16(0x7FFF));

    // Every write moves the sector; its bytes stay readable by number.
    std::vector<std::uint8_t> body(1020);
    // The pattern i * 7, cut to a byte, does not repeat every 256 bytes the way i alone would. A
    // byte put at a wrong offset would therefore show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7);
    const SectReply w = sect(kSectWrite, 0, fresh.logicalID, fresh.physicalLoc, 0, 1020, body);
    ASSERT_EQ(w.result, 0);
    EXPECT_NE(w.physicalLoc, fresh.physicalLoc);
    // Location 0 is passed as the hint; the reply still reports the sector's real new location.
    const SectReply rd = sect(kSectRead, 0, fresh.logicalID, 0, 0, 1020);
    EXPECT_EQ(rd.physicalLoc, w.physicalLoc);  // a wrong hint does not matter
    EXPECT_EQ(rd.data, body);

    // List it in the directory as the host does: entry 1, then entry 0's size.
    std::vector<std::uint8_t> entry(20, 0);
    std::copy_n("app.bin", 7, entry.begin());
    entry[14] = static_cast<std::uint8_t>(fresh.logicalID);
    entry[15] = static_cast<std::uint8_t>(fresh.logicalID >> 8);
    entry[16] = 1020 & 0xFF;
    entry[17] = 1020 >> 8;
    // Entry 1 starts at offset 20 of directory sector 1, right after entry 0.
    ASSERT_EQ(sect(kSectWrite, 0, 1, 1, 20, 20, entry).result, 0);
    // Entry 0's size field is set to 40, which is two entries of 20 bytes. This makes the new
    // entry part of the directory.
    ASSERT_EQ(sect(kSectWrite, 0, 1, 1, 16, 4, {40, 0, 0, 0}).result, 0);

    EXPECT_EQ(r.readFile("app.bin"), body);
    const std::vector<DirEntry> dir = r.directory();
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir[0].name, "_dir");
    EXPECT_EQ(dir[0].size, 40u);
    EXPECT_EQ(dir[1].firstID, fresh.logicalID);

    // Deleting frees the sector for good; the directory's sector stays.
    const std::uint32_t free = r.freeSectors();
    EXPECT_EQ(sect(kSectDelete, 0, fresh.logicalID, 0, 0, 0).result, 0);
    EXPECT_EQ(r.freeSectors(), free + 1);
    EXPECT_EQ(sect(kSectRead, 0, fresh.logicalID, 0, 0, 2).result, kFlashNoSector);
    // Deleting the directory's sector is refused with kFlashBadParam.
    EXPECT_EQ(sect(kSectDelete, 0, 1, 0, 0, 0).result, kFlashBadParam);
}

// With three logical sectors, two kSectNew calls succeed. The third answers kFlashFull, and its
// reply carries kNoSector as the logical ID.
TEST_F(Sectors, AFullDriveAnswersMinus116)
{
    ReaderConfig cfg;
    cfg.flash.logicalSectors = 3;  // the directory and two more
    plug(cfg);
    EXPECT_EQ(sect(kSectNew, 0, 0, 0, 0, 0).result, 0);
    EXPECT_EQ(sect(kSectNew, 0, 0, 0, 0, 0).result, 0);
    const SectReply full = sect(kSectNew, 0, 0, 0, 0, 0);
    EXPECT_EQ(full.result, kFlashFull);
    EXPECT_EQ(full.logicalID, kNoSector);
}

TEST_F(Sectors, AFlashStatusFaultLeavesTheSectorAsItWas)
{
    ReaderConfig cfg;
    cfg.flash.files.push_back({"boot.ini", {'o', 'l', 'd'}});
    Reader& r = plug(cfg);
    // Entry 0 is the directory, so entry 1 is the single file given in the config.
    const std::uint16_t id = r.directory().at(1).firstID;
    // The status fault on this sector's write fires once. The retry below succeeds, and the file's
    // bytes are unchanged in between.
    r.addFault(Fault::flashStatus(Trigger::onSector(kSectWrite, id), -122));
    EXPECT_EQ(sect(kSectWrite, 0, id, 0, 0, 3, {'n', 'e', 'w'}).result, -122);
    EXPECT_EQ(r.readFile("boot.ini"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(sect(kSectWrite, 0, id, 0, 0, 3, {'n', 'e', 'w'}).result, 0);
    EXPECT_EQ(r.readFile("boot.ini"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));

    // The failing reply is the parm alone, also for a read that would bring data.
    r.addFault(Fault::flashStatus(Trigger::onSector(kSectRead, id), kFlashDevice));
    const SectReply failed = sect(kSectRead, 0, id, 0, 0, 3);
    EXPECT_EQ(failed.size, 6);
    EXPECT_EQ(failed.result, kFlashDevice);
    EXPECT_EQ(failed.logicalID, id);
    EXPECT_TRUE(failed.data.empty());
    EXPECT_EQ(sect(kSectRead, 0, id, 0, 0, 3).data, (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

// The boot area is raw sectors of 1024 bytes, written and erased by sector number with no chain
// link. Here there are 128 of them.
TEST_F(Sectors, TheBootloaderAreaIsProgrammedLikeNorFlash)
{
    ReaderConfig cfg;
    cfg.flash.bootSectors = 128;
    Reader& r = plug(cfg);
    std::vector<std::uint8_t> image(1024, 0x5A);
    // Erased flash takes any bytes; programmed flash only clears bits.
    EXPECT_EQ(sect(kSectRawWrite, 0, 65, 0, 0, 1024, image).result, 0);
    // 0x50 only clears bits of 0x5A (0x5A & 0x50 is 0x50), so it is accepted. Writing 0x5A back
    // would set bits 0x0A again, so it is refused.
    EXPECT_EQ(sect(kSectRawWrite, 0, 65, 0, 0, 1024, std::vector<std::uint8_t>(1024, 0x50)).result, 0);
    EXPECT_EQ(sect(kSectRawWrite, 0, 65, 0, 0, 1024, image).result, kFlashBitCleared);
    // An erase at sector 64 makes sector 65 writable again, and sector 64 reads 0xFF afterwards.
    // The erase reply is six bytes, with no data.
    const SectReply erase = sect(kSectErase, 0, 64, 0, 1, 1);
    EXPECT_EQ(erase.size, 6);
    EXPECT_EQ(erase.result, 0);
    EXPECT_EQ(sect(kSectRawWrite, 0, 65, 0, 0, 1024, image).result, 0);

    const std::vector<std::uint8_t> area = r.bootArea();
    ASSERT_EQ(area.size(), 128u * 1024);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + 65 * 1024, area.begin() + 66 * 1024), image);
    EXPECT_EQ(area[64 * 1024], 0xFF);

    struct Bad {
        const char* what;
        std::uint8_t op;
        std::uint16_t sector;
    };
    // Sector 128 is one past the last of the 128 boot sectors. Erases are sent with offset 1 and
    // length 1 and no data; raw writes are sent with the full 1024-byte image.
    for (const Bad& b : {Bad{"erase off a block start", kSectErase, 65}, Bad{"erase past the end", kSectErase, 128},
                         Bad{"write past the end", kSectRawWrite, 128}}) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(sect(b.op, 0, b.sector, 0, b.op == kSectErase ? 1 : 0, b.op == kSectErase ? 1 : 1024,
                       b.op == kSectErase ? std::vector<std::uint8_t>{} : image)
                      .result,
                  kFlashBadParam);
    }
}

// Works on a Flash object directly, with no USB. Each sector holds 1020 data bytes followed by a
// two-byte link.
TEST(FlashLayout, FilesAndTheDirectoryGrowAcrossSectors)
{
    FlashConfig cfg;
    Flash flash(cfg);
    const std::uint32_t free0 = flash.freeSectors();
    std::vector<std::uint8_t> big(2500);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i);
    flash.putFile("app.bin", big);
    // 2500 bytes need three sectors: 1020, 1020 and 460.
    EXPECT_EQ(flash.freeSectors(), free0 - 3);  // 1020 + 1020 + 460
    EXPECT_EQ(flash.readFile("app.bin"), big);

    // 52 entries (the directory's own included) fill more than one sector.
    for (int i = 0; i < 51; ++i)
        flash.putFile("f" + std::to_string(i), {static_cast<std::uint8_t>(i)});
    const std::vector<DirEntry> dir = flash.directory();
    // The directory's 53 entries of 20 bytes make 1060 bytes, more than one sector's 1020. So the
    // directory needs a second sector.
    ASSERT_EQ(dir.size(), 53u);
    EXPECT_EQ(dir[0].size, 53u * 20);
    EXPECT_EQ(flash.readFile("f50"), (std::vector<std::uint8_t>{50}));
    // Reads the link at bytes 1020-1021 of the first sector in the list, the directory's. Low bits
    // other than 0x7FFF mean another sector follows.
    const std::uint16_t dirLink = static_cast<std::uint16_t>(flash.sectors().front().bytes[1020] |
                                                             (flash.sectors().front().bytes[1021] << 8));
    EXPECT_NE(dirLink & 0x7FFF, 0x7FFF);

    // Replacing a file gives its old chain back.
    flash.putFile("app.bin", {1, 2, 3});
    EXPECT_EQ(flash.readFile("app.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
    // app.bin now takes one sector, each of the 51 small files takes one, and the directory takes
    // one more. free0 was taken after the directory's first sector was already in use.
    EXPECT_EQ(flash.freeSectors(), free0 - 1 - 51 - 1);  // app.bin, 51 files, 2nd directory sector
}

}  // namespace
}  // namespace pvsim
