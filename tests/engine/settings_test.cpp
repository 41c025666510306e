/*
 * Feeds SettingsFromIni hand-written ini text and checks three things it leaves behind: the
 * engine's settings, the session log and the lines offered to the front end. Read writes the text
 * to settings.ini in a fresh temporary directory and passes that path to the engine. A table of
 * part-number cases checks which series is recognised, and which product ids and scan caption
 * follow from it. The other tests cover the order of logged lines, defaults for absent keys, an
 * absent file, the length cut on file names and a second read.
 */
#include <gtest/gtest.h>

#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "test_support.h"

namespace {

class Settings : public testing::Test {
protected:
    void SetUp() override
    {
        // A truncating open starts every test with an empty log, so Log() holds only the lines
        // this test caused.
        OpenSessionLog(dir.path(), true);
        EnableSessionLog();
    }
    // Returns whether a series was recognised; the file is rewritten on each call, so a second
    // Read replaces the first text.
    bool Read(const std::string& ini)
    {
        WriteFile(dir / "settings.ini", ini);
        return engine.SettingsFromIni((dir / "settings.ini").string());
    }
    std::vector<std::string> Log() { return LogEntries(dir / kSessionLogName); }

    TempDir dir;
    RecordingFrontEnd frontEnd;
    UpdateEngine engine{frontEnd};
};

struct SeriesCase {
    const char* what;
    const char* bootloader;
    const char* application;
    std::int32_t series;
    std::int32_t entry1;
    std::int32_t entry2;
    // The test fixes the first product-id entry at 0x0040 and compares the second and third with
    // entry1 and entry2.
    const char* caption;  // empty when no series is recognised
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.what; }

class SeriesRules : public Settings, public testing::WithParamInterface<SeriesCase> {};

TEST_P(SeriesRules, RecogniseTheSeriesFromThePartNumbers)
{
    const SeriesCase& c = GetParam();
    // bootloaderalt is set in every row, so the last row can show that it does not stand in for an
    // unrecognised bootloader.
    const bool recognised = Read(std::string("[Files]\nbootloader=") + c.bootloader +
                                "\napplication=" + c.application + "\nbootloaderalt=FW31479\n");
    EXPECT_EQ(recognised, c.series != 0);
    EXPECT_EQ(engine.settings().series, c.series);
    // The elements not listed are value-initialised to zero and all ten are compared, so a stale
    // id in any slot fails.
    const std::array<std::int32_t, 10> ids{0x0040, c.entry1, c.entry2};
    EXPECT_EQ(engine.settings().usbProductIds, ids);
    EXPECT_EQ(engine.settings().scanButtonCaption, c.caption);
}

// Traced by one row: an application naming both FW31484 and FW31505 yields series 4 with entry 1
// at 0x0047, while entry 2 keeps the 0x0046 set by the series-2 rule. The later rule overrides
// only what it sets itself. Matching is case-sensitive, as the lower-case row shows.
INSTANTIATE_TEST_SUITE_P(
    Table, SeriesRules,
    testing::Values(
        SeriesCase{"PV210, no bootloader", "", "FW31441-01.bin", 1, 0x0064, 0, "Scan for PV210 series"},
        SeriesCase{"PV210, first bootloader", "FW31463.bin", "FW31441.bin", 1, 0x0064, 0, "Scan for PV210 series"},
        SeriesCase{"PV210, second bootloader", "FW31513.bin", "FW31441.bin", 1, 0x0064, 0, "Scan for PV210 series"},
        SeriesCase{"LX2/HN", "FW31479.bin", "FW31484-01-02.bin", 2, 0x0047, 0x0046, "Scan for LX2/HN series"},
        SeriesCase{"WB", "FW31417.bin", "FW31436.bin", 3, 0x0048, 0, "Scan for WB series"},
        SeriesCase{"PV880", "FW31492.bin", "FW31505.bin", 4, 0x0047, 0, "Scan for PV880 series"},
        SeriesCase{"part number in a directory", "", "/opt/FW31436/app.bin", 3, 0x0048, 0, "Scan for WB series"},
        SeriesCase{"rules 2 and 4: 4 wins, entry 2 kept", "", "FW31484+FW31505.bin", 4, 0x0047, 0x0046, "Scan for PV880 series"},
        SeriesCase{"rules 1 and 3: 3 wins", "", "FW31441+FW31436.bin", 3, 0x0048, 0, "Scan for WB series"},
        SeriesCase{"bootloader of 1, application of 2", "FW31463.bin", "FW31484.bin", 0, 0, 0, ""},
        SeriesCase{"bootloader of another series", "FW31417.bin", "FW31441.bin", 0, 0, 0, ""},
        SeriesCase{"lower-case part numbers", "fw31479.bin", "fw31484.bin", 0, 0, 0, ""},
        SeriesCase{"no application", "FW31479.bin", "", 0, 0, 0, ""},
        SeriesCase{"alternative bootloader plays no part", "other.bin", "FW31484.bin", 0, 0, 0, ""}));

TEST_F(Settings, LogsAndShowsTheSettingsInOrder)
{
    ASSERT_TRUE(Read("[InitSettings]\nlocateUSBTimeout=3000\nlocateUSBTimeoutRest=-1\nFormatTimeout=5\n"
                   "CopyTimeout=6\nRemoveDevices=5\n"
                   "[Files]\nbootloader=FW31479.bin\nbootloaderalt=alt 100%s.bin\napplication=FW31484.bin\n"
                   "boot.ini=boot.ini\nN5OS.xml=os.xml\nN5App.xml=app.xml\n"));
    // removeDevices=5 is logged as 1, so the key is read as a flag; the percent sign in the
    // alternative name passes through untouched.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "SettingsFromIni", "locateUSBTimeout - 3000", "locateUSBTimeoutRest - -1",
                         "formatTimeout - 5", "copyTimeout - 6", "removeDevices - 1",
                         "m_BootloaderFile - FW31479.bin", "m_BootloaderAltFile - alt 100%s.bin",
                         "m_ApplicationFile - FW31484.bin", "m_BootIniFile - boot.ini",
                         "m_N5OSFile - os.xml", "m_N5AppFile - app.xml"}));
    // The front end is offered every line but the heading and the two lines
    // that only the log gets.
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{
                                  "Settings:locateUSBTimeout - 3000", "Settings:locateUSBTimeoutRest - -1",
                                  "Settings:formatTimeout - 5", "Settings:copyTimeout - 6",
                                  "Settings:removeDevices - 1", "Settings:m_BootloaderFile - FW31479.bin",
                                  "Settings:m_ApplicationFile - FW31484.bin", "Settings:m_BootIniFile - boot.ini",
                                  "Settings:m_N5OSFile - os.xml"}));
    EXPECT_EQ(engine.settings().m_BootloaderAltFile, "alt 100%s.bin");
    EXPECT_EQ(engine.settings().m_N5AppFile, "app.xml");
}

TEST_F(Settings, MissingKeysGiveTheDefaults)
{
    ASSERT_TRUE(Read("[Files]\napplication=FW31441.bin\n"));
    EXPECT_EQ(engine.settings().locateUSBTimeout, 30000);
    EXPECT_EQ(engine.settings().locateUSBTimeoutRest, 10000);
    EXPECT_EQ(engine.settings().formatTimeout, 60000);
    EXPECT_EQ(engine.settings().copyTimeout, 30000);
    EXPECT_FALSE(engine.settings().removeDevices);
    EXPECT_EQ(engine.settings().m_BootloaderFile, "");
    EXPECT_EQ(engine.settings().m_N5AppFile, "");
}

TEST_F(Settings, UnrecognisedFilesLogNothing)
{
    // A read that recognises no series writes neither the heading nor any setting line, although
    // the file itself was read.
    EXPECT_FALSE(Read("[Files]\nbootloader=FW31463.bin\napplication=FW31484.bin\n"));
    EXPECT_EQ(Log(), std::vector<std::string>{});
    EXPECT_EQ(frontEnd.calls, std::vector<std::string>{});
}

TEST_F(Settings, MissingFileIsUnrecognised)
{
    EXPECT_FALSE(engine.SettingsFromIni((dir / "absent.ini").string()));
    EXPECT_EQ(engine.settings().series, 0);
    EXPECT_EQ(engine.settings().m_ApplicationFile, "");
    EXPECT_EQ(engine.settings().locateUSBTimeout, 30000);
}

TEST_F(Settings, LongFileNameIsCutTo999Characters)
{
    // 7 + 1193 = 1200 characters, so the cut drops the last 201.
    const std::string name = "FW31441" + std::string(1193, 'a');
    ASSERT_TRUE(Read("[Files]\napplication=" + name + "\n"));
    EXPECT_EQ(engine.settings().m_ApplicationFile, name.substr(0, 999));
}

TEST_F(Settings, ASecondReadDoesNotKeepAnEarlierSeries)
{
    // The second read must reset the series and entries 1 and 2 to zero rather than keep what
    // FW31484 set.
    ASSERT_TRUE(Read("[Files]\napplication=FW31484.bin\n"));
    EXPECT_FALSE(Read("[Files]\napplication=unknown.bin\n"));
    EXPECT_EQ(engine.settings().series, 0);
    EXPECT_EQ(engine.settings().usbProductIds[1], 0);
    EXPECT_EQ(engine.settings().usbProductIds[2], 0);
}

}  // namespace
