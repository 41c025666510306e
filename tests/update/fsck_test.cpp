// pvreader fsck on a flash that stopped updates and failed removals left
// behind: sectors allocated but in no file, and a damaged chain. The damage is
// made the way a stopped program leaves it, through the reader's own sector
// commands; then pvreader looks, mends, and a full update follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rdr/core/handle.h"
#include "rdr/flash/sector.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/platform.h"
#include "update_support.h"

namespace {

std::map<std::uint16_t, Bytes> Sectors(const pvsim::Reader& reader)
{
    std::map<std::uint16_t, Bytes> all;
    for (const pvsim::SectorImage& s : reader.flashSectors())
        all[s.logicalID] = s.bytes;
    return all;
}

class Fsck : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PlatformInit());
        pvsim::ReaderConfig config = LxReader();
        config.flash.files.push_back({"app.bin", Image(5000, 9)});
        config.flash.files.push_back({"keep.dat", Image(900, 8)});
        reader = &sim.plug(config);
        WriteSettings(dir.path(), settings);
        WriteBytes(dir / kBootloaderName, NamedImageBytes("FW31479-01-03", 8 * 1024, 1));
        WriteBytes(dir / kApplicationName, application);
        WriteBytes(dir / "boot.ini", Image(150, 3));
        WriteBytes(dir / "N5OS.xml", Image(2500, 4));
        WriteBytes(dir / "N5App.xml", Image(700, 5));
    }

    // Sector commands straight to the reader, as a program sends them.
    std::uint16_t NewSector(RdrHandle hdl)
    {
        std::uint16_t id = 0, loc = 0;
        EXPECT_EQ(SectorNew(hdl, 0, &id, &loc), 1);
        return id;
    }
    void Link(RdrHandle hdl, std::uint16_t from, std::uint16_t to)
    {
        const std::uint8_t link[2] = {static_cast<std::uint8_t>(to), static_cast<std::uint8_t>(to >> 8)};
        std::uint16_t loc = 0;
        EXPECT_EQ(SectorWrite(hdl, 0, from, 1020, 2, link, &loc), 1);
    }

    ProgramResult Pvreader(const std::vector<std::string>& args)
    {
        return RunProgram(PV_PVREADER_PATH, args, dir.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
    }

    pvsim::Simulator sim;
    pvsim::Reader* reader = nullptr;
    TempDir dir;
    Settings settings;
    const Bytes application = NamedImageBytes("FW31484-01-03", 30000, 2);
};

TEST_F(Fsck, RepairFreesExactlyTheOrphanedSectorsAndAFullUpdateFollows)
{
    std::vector<std::uint16_t> orphans;
    {
        RdrHandle hdl = RDROpenUSB();
        ASSERT_NE(hdl, nullptr);
        // A create stopped after its sector was allocated.
        orphans.push_back(NewSector(hdl));
        // The rest of a chain whose removal stopped after the entry was cleared.
        const std::uint16_t a = NewSector(hdl), b = NewSector(hdl);
        Link(hdl, a, b);
        orphans.push_back(a);
        orphans.push_back(b);
        RDRClose(hdl);
    }
    std::sort(orphans.begin(), orphans.end());
    const auto before = Sectors(*reader);

    ProgramResult check = Pvreader({"fsck"});
    EXPECT_EQ(check.exitStatus, 1) << check.output << check.errors;
    for (const std::uint16_t id : orphans)
        EXPECT_NE(check.output.find("sector " + std::to_string(id) + ": allocated, in no file\n"), std::string::npos)
            << check.output;
    EXPECT_EQ(Sectors(*reader), before) << "a check writes nothing";

    reader->clearTrace();
    ProgramResult repair = Pvreader({"fsck", "--repair"});
    EXPECT_EQ(repair.exitStatus, 0) << repair.output << repair.errors;
    EXPECT_NE(repair.output.find("freed 3 sectors\n"), std::string::npos) << repair.output;
    // Exactly the orphans are gone; every other sector is as it was, byte for byte.
    auto expected = before;
    for (const std::uint16_t id : orphans)
        expected.erase(id);
    EXPECT_EQ(Sectors(*reader), expected);
    for (const pvsim::SectorFields& s : SectorRequests(reader->trace())) {
        EXPECT_NE(s.op, pvsim::kSectWrite) << "sector " << s.logicalID;
        EXPECT_NE(s.op, pvsim::kSectNew);
        if (s.op == pvsim::kSectDelete) {
            EXPECT_TRUE(std::binary_search(orphans.begin(), orphans.end(), s.logicalID)) << s.logicalID;
        }
    }

    const ProgramResult update = Pvreader({"update", "--verify"});
    EXPECT_EQ(update.exitStatus, 0) << update.output << update.errors;
    EXPECT_EQ(reader->readFile("app.bin"), application);
    EXPECT_EQ(reader->readFile("keep.dat"), Image(900, 8));
    const ProgramResult clean = Pvreader({"fsck"});
    EXPECT_EQ(clean.exitStatus, 0) << clean.output;
    EXPECT_NE(clean.output.find("no problems found\n"), std::string::npos) << clean.output;
}

TEST_F(Fsck, ADamagedChainIsListedAndLeftAlone)
{
    const pvsim::DirEntry keep = [&] {
        for (const pvsim::DirEntry& e : reader->directory())
            if (e.name == "keep.dat")
                return e;
        return pvsim::DirEntry{};
    }();
    ASSERT_EQ(keep.name, "keep.dat");
    std::uint16_t orphan = 0;
    {
        RdrHandle hdl = RDROpenUSB();
        ASSERT_NE(hdl, nullptr);
        Link(hdl, keep.firstID, 4000);  // its one sector links to one never allocated
        orphan = NewSector(hdl);
        RDRClose(hdl);
    }
    const auto before = Sectors(*reader);

    const ProgramResult repair = Pvreader({"fsck", "--repair"});
    EXPECT_EQ(repair.exitStatus, 1) << repair.output << repair.errors;
    EXPECT_NE(repair.output.find("entry " + std::to_string(keep.index) + " \"keep.dat\": its chain names sector 4000, which is not allocated\n"),
              std::string::npos)
        << repair.output;
    EXPECT_NE(repair.output.find("freed 1 sectors\n"), std::string::npos) << repair.output;
    auto expected = before;
    expected.erase(orphan);
    EXPECT_EQ(Sectors(*reader), expected) << "the damaged chain keeps its sectors";
}

}  // namespace
