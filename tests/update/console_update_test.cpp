// The console program end to end: a child process updating a simulated reader
// that this test process owns. Each test checks what the console printed, the
// session log, and what the reader holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/session_log.h"
#include "update_support.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kVersion = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";
const std::string kSessionStart = "Session Start - Version " + kVersion + "\n\n";
const std::string kSessionEnd = "Session End -  Version " + kVersion + "\n\n";

// Standard output as the lines ShowStatus wrote ("Session Start" and
// "Session End" carry their own two line ends).
std::string Output(const Lines& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

bool Contains(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AllBytes(const Bytes& bytes, std::size_t from, std::size_t to, std::uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to), [&](std::uint8_t b) { return b == value; });
}

// The status lines of a complete update of a reader that holds an old app.bin.
const Lines kFullUpdate = {
    "Starting Firmware update",
    "Updating bootloader firmware file - FW31479-01-03.bin",
    "Update of bootloader complete",
    "Erasing app.bin from unit",
    "Updating app.bin firmware file- FW31484-01-03.bin",
    "Update of app.bin complete",
    "Updating boot.ini file- boot.ini",
    "Update of boot.ini complete",
    "Updating N5OS.xml file- N5OS.xml",
    "Update of N5OS.xml complete",
    "Updating N5App.xml file- N5App.xml",
    "Update of N5App.xml complete",
    "Update of unit Completed",
};
const Lines kIdentified = {"Unit Found - Firmware FW31484-01-02, Boot FW31479-01-02", "      Serial SN0001"};

class ConsoleUpdate : public testing::Test {
protected:
    // The local files of the settings, with contents of the given sizes; an
    // empty name is neither configured nor written.
    void WriteFiles(std::size_t bootloaderBytes, std::size_t applicationBytes)
    {
        if (!settings.bootloader.empty())
            WriteBytes(dir / settings.bootloader, bootloader = Image(bootloaderBytes, 1));
        if (!settings.application.empty())
            WriteBytes(dir / settings.application, application = Image(applicationBytes, 2));
        WriteBytes(dir / "boot.ini", bootIni);
        WriteBytes(dir / "N5OS.xml", n5os);
        WriteBytes(dir / "N5App.xml", n5app);
    }
    void Run(const std::vector<std::string>& args = {})
    {
        WriteSettings(dir.path(), settings);
        result = RunProgram(PV_CONSOLE_PATH, args, dir.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
        log = LogEntries(dir / kSessionLogName);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.errors, "");
    }
    // The settings lines the console shows for `settings`.
    Lines SettingsLines() const
    {
        return {"locateUSBTimeout - " + std::to_string(settings.locateUSBTimeout),
                "locateUSBTimeoutRest - 10000",
                "formatTimeout - 60000",
                "copyTimeout - 30000",
                "removeDevices - 0",
                "m_BootloaderFile - " + settings.bootloader,
                "m_ApplicationFile - " + settings.application,
                "m_BootIniFile - " + settings.bootIni,
                "m_N5OSFile - " + settings.n5os};
    }
    // Standard output up to the identification.
    Lines Opening() const { return Join({{kSessionStart}, SettingsLines(), kIdentified}); }
    // Status lines after `first` (the whole output when first is empty).
    Lines StatusLinesFrom(const std::string& first) const
    {
        Lines lines;
        const std::string& out = result.output;
        for (std::size_t pos = 0, end; pos < out.size(); pos = end + 1) {
            end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            lines.push_back(out.substr(pos, end - pos));
        }
        const auto from = std::find(lines.begin(), lines.end(), first);
        return from == lines.end() ? Lines{} : Lines(from, lines.end());
    }
    bool EndsWithSessionEnd() const { return result.output.ends_with("\n" + kSessionEnd + "\n"); }

    pvsim::Simulator sim;
    TempDir dir;
    Settings settings;
    Bytes bootloader;
    Bytes application;
    const Bytes bootIni = Image(150, 3);
    const Bytes n5os = Image(2500, 4);
    const Bytes n5app = Image(700, 5);
    ProgramResult result;
    Lines log;
};

TEST_F(ConsoleUpdate, FullUpdateOfRealSizes)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    reader.setBootArea(Bytes(2048 * 1024, 0x00));
    WriteFiles(512 * 1024, 1043968);
    Run();

    const Lines& update = kFullUpdate;
    EXPECT_EQ(result.output, Output(Join({Opening(), update, {kSessionEnd}})));

    // The log has every status line, the settings lines the console does not
    // show, and nothing else.
    Lines settingsLog = SettingsLines();
    settingsLog.insert(settingsLog.begin(), "SettingsFromIni");
    settingsLog.insert(settingsLog.begin() + 7, "m_BootloaderAltFile - ");
    settingsLog.push_back("m_N5AppFile - N5App.xml");
    EXPECT_EQ(log, Join({{kSessionStart}, settingsLog, kIdentified, update, {kSessionEnd}}));

    // The bootloader area: the image, then erased flash to the end of the
    // eight erase blocks it needed, then untouched.
    const Bytes area = reader.bootArea();
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
    EXPECT_TRUE(AllBytes(area, bootloader.size(), area.size(), 0x00));
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
    EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
    EXPECT_EQ(reader.readFile("N5App.xml"), n5app);

    // One restart after the restore, the files written after it, and the
    // final restart last.
    const std::vector<pvsim::TraceEvent> trace = reader.trace();
    std::vector<std::size_t> softBoots;
    std::size_t lastFileWrite = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].kind == pvsim::TraceEvent::Kind::SoftBoot)
            softBoots.push_back(i);
        if (trace[i].sector && trace[i].sector->op == pvsim::kSectWrite)
            lastFileWrite = i;
    }
    ASSERT_EQ(softBoots.size(), 2u);
    EXPECT_LT(softBoots[0], lastFileWrite);
    EXPECT_GT(softBoots[1], lastFileWrite);
}

// A full-speed reader (64-byte packets) ends every reply with a full packet;
// the update reads it in whole packets all the same, and stores every byte.
TEST_F(ConsoleUpdate, FullUpdateOfAFullSpeedReader)
{
    pvsim::ReaderConfig config = LxReader();
    config.identity.maxPacketSize = 64;
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(64 * 1024, 50000);
    Run();

    EXPECT_TRUE(Contains(StatusLinesFrom("Starting Firmware update"), "Update of unit Completed"));
    const Bytes area = reader.bootArea();
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
    EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
    EXPECT_EQ(reader.readFile("N5App.xml"), n5app);
    EXPECT_EQ(reader.overflows(), 0u);
}

// The packet size of the reader's bulk endpoints, and whether it ends a reply
// that fills its last packet with a zero-length packet.
struct PacketCase {
    const char* name;
    std::uint16_t packetSize;
    bool zeroLengthPackets;
    friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

const PacketCase kPacketCases[] = {
    {"At64", 64, false},   {"At64Zlp", 64, true},     {"At512", 512, false},
    {"At512Zlp", 512, true}, {"At1024", 1024, false}, {"At1024Zlp", 1024, true},
};

class ConsolePacketSize : public ConsoleUpdate, public testing::WithParamInterface<PacketCase> {};

// The whole update, byte for byte, whatever the packets; at 64 bytes every
// reply fills its last packet, so a zero-length packet follows each one.
TEST_P(ConsolePacketSize, FullUpdateByteForByte)
{
    pvsim::ReaderConfig config = LxReader();
    config.identity.maxPacketSize = GetParam().packetSize;
    config.identity.zeroLengthPacket = GetParam().zeroLengthPackets;
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(64 * 1024 + 480, 40 * 1020 + 480);
    Run();

    EXPECT_EQ(result.output, Output(Join({Opening(), kFullUpdate, {kSessionEnd}})));
    const Bytes area = reader.bootArea();
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
    EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
    EXPECT_EQ(reader.readFile("N5App.xml"), n5app);
    EXPECT_EQ(reader.overflows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Packets, ConsolePacketSize, testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleUpdate, WithoutBootloaderTheReaderIsOnlyRestartedAtTheEnd)
{
    settings.bootloader.clear();
    settings.n5app.clear();
    pvsim::Reader& reader = sim.plug(LxReader());
    const Bytes areaBefore = reader.bootArea();
    WriteFiles(0, 3000);
    Run();

    EXPECT_EQ(result.output, Output(Join({Opening(),
                                          {"Starting Firmware update", "Erasing app.bin from unit",
                                           "Updating app.bin firmware file- FW31484-01-03.bin",
                                           "Update of app.bin complete", "Updating boot.ini file- boot.ini",
                                           "Update of boot.ini complete", "Updating N5OS.xml file- N5OS.xml",
                                           "Update of N5OS.xml complete",
                                           // The console reports the row it skipped as done.
                                           "Update of N5App.xml complete", "Update of unit Completed"},
                                          {kSessionEnd}})));
    EXPECT_EQ(reader.softBoots(), 1u);
    EXPECT_EQ(reader.bootArea(), areaBefore);
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("N5App.xml"), std::nullopt);
}

TEST_F(ConsoleUpdate, EmptyApplicationIsCopiedAndLogged)
{
    settings.bootloader.clear();
    pvsim::Reader& reader = sim.plug(LxReader());
    reader.putFile("app.bin", Image(5000, 9));
    WriteFiles(0, 0);
    Run();

    EXPECT_TRUE(Contains(StatusLinesFrom("Starting Firmware update"), "Update of app.bin complete"));
    EXPECT_TRUE(Contains(StatusLinesFrom("Starting Firmware update"), "Update of unit Completed"));
    EXPECT_EQ(result.output.find("RdrCopyFile"), std::string::npos);
    EXPECT_TRUE(Contains(log, "RdrCopyFile::F_cp() - ret = 0"));
    EXPECT_EQ(reader.readFile("app.bin"), Bytes{});
}

TEST_F(ConsoleUpdate, Pv210ReaderGetsTheAlternativeBootloader)
{
    pvsim::ReaderConfig config = LxReader();
    config.identity.productId = 0x0064;
    config.identity.firmware = "FW31458-02-00";
    config.identity.bootHeader = pvsim::MakeBootHeader("FW31422", "01", "00");
    pvsim::Reader& reader = sim.plug(config);
    settings.bootloader = "FW31513-01-00.bin";
    settings.bootloaderAlt = "FW31463-01-00.bin";
    settings.application = "FW31441-02-01.bin";
    WriteFiles(4096, 3000);
    const Bytes alternative = Image(5000, 6);
    WriteBytes(dir / settings.bootloaderAlt, alternative);
    Run();

    const Lines update = StatusLinesFrom("Unit Found - Firmware FW31458-02-00, Boot FW31422-01-00");
    ASSERT_GE(update.size(), 4u);
    EXPECT_EQ(update[2], "Starting Firmware update");
    EXPECT_EQ(update[3], "Updating bootloader firmware file - FW31463-01-00.bin");
    EXPECT_TRUE(Contains(update, "Update of unit Completed"));
    const Bytes area = reader.bootArea();
    EXPECT_TRUE(std::equal(alternative.begin(), alternative.end(), area.begin()));
    EXPECT_EQ(reader.readFile("app.bin"), application);
}

// A reader whose firmware does not fit the files: the question, then the end
// of the run, unless "-o" (exactly, first) lets the update go on.
struct MismatchCase {
    const char* name;
    std::vector<std::string> args;
    const char* readerBootloader;
    const char* readerFirmware;
    const char* question;
    bool updates;
};

// Test listings name a case by its name.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class ConsoleMismatch : public ConsoleUpdate, public testing::WithParamInterface<MismatchCase> {};

TEST_P(ConsoleMismatch, StopsOrGoesOn)
{
    const MismatchCase& c = GetParam();
    pvsim::ReaderConfig config = LxReader();
    config.identity.bootHeader = pvsim::MakeBootHeader(c.readerBootloader, "01", "00");
    config.identity.firmware = c.readerFirmware;
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(3000, 3000);
    Run(c.args);

    const Lines fromQuestion = StatusLinesFrom(c.question);
    ASSERT_FALSE(fromQuestion.empty()) << result.output;
    if (!c.updates) {
        EXPECT_EQ(fromQuestion, Lines{c.question}) << "the run ends at the question, without Session End";
        EXPECT_TRUE(SectorRequests(reader.trace()).empty());
        EXPECT_EQ(reader.softBoots(), 0u);
        EXPECT_EQ(log.back(), c.question);
        return;
    }
    ASSERT_GE(fromQuestion.size(), 3u);
    EXPECT_EQ(fromQuestion[1], "Override option selected");
    EXPECT_EQ(fromQuestion[2], "Starting Firmware update");
    EXPECT_TRUE(Contains(fromQuestion, "Update of unit Completed"));
    EXPECT_TRUE(EndsWithSessionEnd());
    EXPECT_EQ(reader.readFile("app.bin"), application);
}

const MismatchCase kMismatchCases[] = {
    {"ApplicationMismatchStops", {}, "FW31479", "FW31505-01-00",
     "Application firmware FW31505-01-00 does not match file selected FW31484-01-03.bin. "
     "(Use -o command line param to override.)",
     false},
    {"UpperCaseOptionDoesNotOverride", {"-O"}, "FW31492", "FW31484-01-02",
     "Bootloader firmware FW31492-01-00 does not match file selected FW31479-01-03.bin. "
     "(Use -o command line param to override.)",
     false},
    {"OptionInSecondPlaceDoesNotOverride", {"x", "-o"}, "FW31479", "FW31505-01-00",
     "Application firmware FW31505-01-00 does not match file selected FW31484-01-03.bin. "
     "(Use -o command line param to override.)",
     false},
    {"OptionOverrides", {"-o"}, "FW31492", "FW31484-01-02",
     "Bootloader firmware FW31492-01-00 does not match file selected FW31479-01-03.bin. "
     "(Use -o command line param to override.)",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleMismatch, testing::ValuesIn(kMismatchCases),
                         [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

// A configured file that is missing ends the run before the reader is looked for.
struct MissingCase {
    const char* name;
    std::string Settings::*file;
    const char* missingName;  // still names the series
    const char* line;
};

// Test listings name a case by its name.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class ConsoleMissingFile : public ConsoleUpdate, public testing::WithParamInterface<MissingCase> {};

TEST_P(ConsoleMissingFile, EndsTheRunBeforeTheReader)
{
    const MissingCase& c = GetParam();
    pvsim::Reader& reader = sim.plug(LxReader());
    WriteFiles(3000, 3000);
    settings.*c.file = c.missingName;
    Run();
    EXPECT_EQ(result.output, Output(Join({{kSessionStart}, SettingsLines(), {c.line}})));
    EXPECT_EQ(log.back(), c.line);
    EXPECT_EQ(reader.exchanges(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConsoleMissingFile,
    testing::Values(MissingCase{"Bootloader", &Settings::bootloader, "FW31479-missing.bin",
                                "Bootloader File missing - FW31479-missing.bin"},
                    MissingCase{"Application", &Settings::application, "FW31484-missing.bin",
                                "Application File missing - FW31484-missing.bin"},
                    MissingCase{"BootIni", &Settings::bootIni, "missing.ini", "BootIni File missing - missing.ini"}),
    [](const testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

TEST_F(ConsoleUpdate, WithoutReaderEndsTheSessionAfterTheLocate)
{
    settings.locateUSBTimeout = 1000;
    WriteFiles(3000, 3000);
    Run();
    EXPECT_EQ(result.output,
              Output(Join({{kSessionStart}, SettingsLines(), {"No PV Series Reader found", kSessionEnd}})));
}

// A step of the update that fails: its failure line, no success line after
// it, no further step, and the session ended.
struct StepFailureCase {
    const char* name;
    // Changes the settings, the local files in dir, or the reader.
    std::function<void(Settings&, const std::filesystem::path& dir, pvsim::ReaderConfig&)> arrange;
    const char* failureLine;
    const char* logLine;  // the helper's line just before the failure line; null: none
};

// Test listings name a case by its name.
void PrintTo(const StepFailureCase& c, std::ostream* os) { *os << c.name; }

class ConsoleStepFails : public ConsoleUpdate, public testing::WithParamInterface<StepFailureCase> {};

TEST_P(ConsoleStepFails, ReportsTheStepAndEndsTheSession)
{
    const StepFailureCase& c = GetParam();
    pvsim::ReaderConfig config = LxReader();
    WriteFiles(130 * 1024, 12000);
    c.arrange(settings, dir.path(), config);
    pvsim::Reader& reader = sim.plug(config);
    Run();

    const Lines update = StatusLinesFrom("Starting Firmware update");
    EXPECT_TRUE(result.output.ends_with(std::string("\n") + c.failureLine + "\n" + kSessionEnd + "\n"))
        << result.output;
    EXPECT_FALSE(Contains(update, "Update of unit Completed"));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.end()[-2], c.failureLine);
    if (c.logLine) {
        EXPECT_EQ(log.end()[-3], c.logLine);
    }
    // No final restart after a failure; a bootloader step restarted once.
    const bool restarted = Contains(update, "Update of bootloader complete");
    EXPECT_EQ(reader.softBoots(), restarted ? 1u : 0u);
}

const StepFailureCase kStepFailures[] = {
    {"EraseRefused",
     [](Settings&, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         r.faults.push_back(
             pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectErase, 64), pvsim::kFlashDevice));
     },
     "Update of bootloader failed (res = 33), aborting Update",
     "N5RestoreFlash::RDRSendReceive() Erase - ret = 1, SectRep.parm.Result = (-118)"},
    {"WriteRefused",
     [](Settings&, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         r.faults.push_back(
             pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectRawWrite, 70), pvsim::kFlashDevice));
     },
     "Update of bootloader failed (res = 32), aborting Update",
     "N5RestoreFlash::RDRSendReceive() Write - ret = 1, SectRep.parm.Result = (-118)"},
    {"ReaderLeavesDuringTheRestore",
     [](Settings&, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         r.faults.push_back(pvsim::Fault::leaveBus(pvsim::Trigger::onSector(pvsim::kSectRawWrite, 5)));
     },
     "Update of bootloader failed (res = 32), aborting Update",
     "N5RestoreFlash::RDRSendReceive() Write - ret = 0, SectRep.parm.Result = (0)"},
    {"BootloaderIsADirectory",
     [](Settings& s, const std::filesystem::path& dir, pvsim::ReaderConfig&) {
         std::filesystem::remove(dir / s.bootloader);
         std::filesystem::create_directory(dir / s.bootloader);
     },
     "Update stopped before it changed the unit - FW31479-01-03.bin is a directory, not a file", nullptr},
    {"BootloaderTooLarge",
     [](Settings& s, const std::filesystem::path& dir, pvsim::ReaderConfig&) {
         WriteBytes(dir / s.bootloader, Image(600000, 1));
     },
     "Update of bootloader failed (res = 19), aborting Update",
     "N5RestoreFlash::FileSize(path) - larger than expected, path = (FW31479-01-03.bin)"},
    {"ApplicationIsADirectory",
     [](Settings& s, const std::filesystem::path& dir, pvsim::ReaderConfig&) {
         s.bootloader.clear();
         s.application = "FW31484-01-03";
         std::filesystem::create_directory(dir / s.application);
     },
     "Update stopped before it changed the unit - FW31484-01-03 is a directory, not a file", nullptr},
    {"ConfigurationFileMissing",
     [](Settings& s, const std::filesystem::path&, pvsim::ReaderConfig&) {
         s.bootloader.clear();
         s.n5os = "missing.xml";
     },
     "Update of N5OS.xml failed (res = -1), aborting Update", nullptr},
    {"FlashFillsUp",
     [](Settings& s, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         s.bootloader.clear();
         r.flash.logicalSectors = 8;
     },
     "Update of app.bin failed (res = -1), aborting Update", nullptr},
    {"ReaderLeavesDuringACopy",
     [](Settings& s, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         s.bootloader.clear();
         r.faults.push_back(pvsim::Fault::leaveBus(pvsim::Trigger::onSector(pvsim::kSectNew)));
     },
     "Update of app.bin failed (res = -1), aborting Update", nullptr},
    // The open after the wait is still tried, and its failure logged.
    {"ReaderNotBackAfterTheRestart",
     [](Settings& s, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         s.locateUSBTimeout = 1000;
         r.softBoot.comesBack = false;
     },
     "Bootloader update failed, aborting FirmareUpdater", "RdrOpen::RDROpenUSB() - rdrHdl = -1"},
    // Found by the shared product id, whose next locate would otherwise wait
    // without limit: the wait for the restarted reader still ends.
    {"SharedIdReaderNotBackAfterTheRestart",
     [](Settings& s, const std::filesystem::path&, pvsim::ReaderConfig& r) {
         s.locateUSBTimeout = 1000;
         r.identity.productId = 0x0040;
         r.softBoot.comesBack = false;
     },
     "Bootloader update failed, aborting FirmareUpdater", "RdrOpen::RDROpenUSB() - rdrHdl = -1"},
};

INSTANTIATE_TEST_SUITE_P(Steps, ConsoleStepFails, testing::ValuesIn(kStepFailures),
                         [](const testing::TestParamInfo<StepFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Nobody reads the console's output any more: the update still runs to its
// own end, and the session log has every line. Each case is a shell command
// line around the console ("$0").
struct LostOutputCase {
    const char* name;
    const char* script;
};

// Test listings name a case by its name.
void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class ConsoleLostOutput : public ConsoleUpdate, public testing::WithParamInterface<LostOutputCase> {};

TEST_P(ConsoleLostOutput, UpdateRunsToItsEndAndTheLogHasEveryLine)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    WriteFiles(3000, 3000);
    WriteSettings(dir.path(), settings);
    result = RunProgram("/bin/bash", {"-c", GetParam().script, PV_CONSOLE_PATH}, dir.path(),
                        {"UMOCKDEV_DIR=" + sim.testbedDir()});
    log = LogEntries(dir / kSessionLogName);

    EXPECT_EQ(result.exitStatus, 0) << "the console's own exit status; 141 is a death by SIGPIPE";
    const Lines& update = kFullUpdate;
    ASSERT_GE(log.size(), update.size() + 1);
    EXPECT_EQ(Lines(log.end() - static_cast<std::ptrdiff_t>(update.size() + 1), log.end()),
              Join({update, {kSessionEnd}}));
    const Bytes area = reader.bootArea();
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
    EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
    EXPECT_EQ(reader.readFile("N5App.xml"), n5app);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLostOutput,
    testing::Values(
        // The first line is all that is read; every later write finds the pipe closed.
        LostOutputCase{"PipeClosedAfterTheFirstLine", R"("$0" | head -n 1 >/dev/null; exit "${PIPESTATUS[0]}")"},
        // The terminal or ssh session goes away in the middle of the update.
        LostOutputCase{"HangupDuringTheUpdate", R"("$0" & console=$!
until grep -q "Update of bootloader complete" PVSeriesFirmwareUpdaterLog.txt 2>/dev/null ||
      ! kill -0 "$console" 2>/dev/null; do sleep 0.05; done
kill -HUP "$console"
wait "$console")"}),
    [](const testing::TestParamInfo<LostOutputCase>& info) { return std::string(info.param.name); });

// The reader comes back after the restore but cannot be opened: the console
// notices the failed open, not only a failed locate.
TEST_F(ConsoleUpdate, ReaderBackButNotOpenedAfterTheRestart)
{
    pvsim::ReaderConfig config = LxReader();
    config.softBoot.returnDelay = std::chrono::milliseconds(300);
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(3000, 3000);
    std::jthread breakFirmware([&reader](std::stop_token stop) {
        while (!stop.stop_requested() && reader.softBoots() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pvsim::Identity identity = reader.identity();
        identity.firmware = "";
        reader.setIdentity(identity);
    });
    Run();

    EXPECT_TRUE(result.output.ends_with(
        "\nUpdate of bootloader complete\nBootloader update failed, aborting FirmareUpdater\n" + kSessionEnd + "\n"))
        << result.output;
    EXPECT_TRUE(reader.attached());
    EXPECT_EQ(reader.readFile("app.bin"), std::nullopt);
}

// A restart that did not happen fails the bootloader step: the reader that
// refused its soft boot, or that never left the bus, is not taken for one
// that came back, and nothing more is written into it.
struct RestartFailureCase {
    const char* name;
    std::function<void(pvsim::ReaderConfig&)> arrange;
};

void PrintTo(const RestartFailureCase& c, std::ostream* os) { *os << c.name; }

class ConsoleRestartFails : public ConsoleUpdate, public testing::WithParamInterface<RestartFailureCase> {};

TEST_P(ConsoleRestartFails, FailsTheBootloaderStep)
{
    pvsim::ReaderConfig config = LxReader();
    GetParam().arrange(config);
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(3000, 3000);
    Run();

    EXPECT_TRUE(result.output.ends_with(
        "\nUpdate of bootloader complete\nBootloader update failed, aborting FirmareUpdater\n" + kSessionEnd + "\n"))
        << result.output;
    EXPECT_TRUE(Contains(log, "RdrSoftBoot::RdrSoftBoot() - ret = 0"));
    EXPECT_TRUE(reader.attached());
    EXPECT_EQ(reader.readFile("app.bin"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleRestartFails,
    testing::Values(
        RestartFailureCase{"SoftBootRefused",
                           [](pvsim::ReaderConfig& r) {
                               r.faults.push_back(pvsim::Fault::statusWord(
                                   pvsim::Trigger::onCommand(pvsim::kCmdSoftBoot).always(), static_cast<std::uint32_t>(-122)));
                           }},
        RestartFailureCase{"ReaderNeverLeavesTheBus", [](pvsim::ReaderConfig& r) { r.softBoot.leavesBus = false; }}),
    [](const testing::TestParamInfo<RestartFailureCase>& info) { return std::string(info.param.name); });

// Two readers attached, the one identified slow to come back from its
// restart: the whole update goes into the reader identified, the other one is
// never written to.
TEST_F(ConsoleUpdate, WithTwoReadersUpdatesTheOneIdentifiedOnly)
{
    pvsim::ReaderConfig first = LxReader();
    first.identity.serial = "SN0001";
    first.softBoot.returnDelay = std::chrono::milliseconds(3000);
    pvsim::ReaderConfig second = LxReader();
    second.identity.serial = "SN0002";
    second.softBoot.returnDelay = std::chrono::milliseconds(3000);
    pvsim::Reader& a = sim.plug(first);
    pvsim::Reader& b = sim.plug(second);
    a.clearTrace();
    b.clearTrace();
    WriteFiles(3000, 5000);
    Run();

    const bool firstIdentified = Contains(StatusLinesFrom(""), "      Serial SN0001");
    ASSERT_TRUE(firstIdentified || Contains(StatusLinesFrom(""), "      Serial SN0002")) << result.output;
    pvsim::Reader& updated = firstIdentified ? a : b;
    pvsim::Reader& other = firstIdentified ? b : a;
    EXPECT_TRUE(Contains(StatusLinesFrom(""), "Update of unit Completed")) << result.output;
    EXPECT_EQ(updated.readFile("app.bin"), application);
    EXPECT_EQ(updated.readFile("N5App.xml"), n5app);
    EXPECT_EQ(updated.softBoots(), 2u);
    EXPECT_TRUE(SectorRequests(other.trace()).empty()) << "nothing was written into the other reader";
    EXPECT_EQ(other.softBoots(), 0u);
    EXPECT_EQ(other.readFile("app.bin"), std::nullopt);
}

// An identity string whose query failed fits no file: the mismatch question,
// which "-o" still overrides.
struct UnreadIdentityCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(pvsim::ReaderConfig&)> arrange;
    const char* question;
    bool updates;
};

void PrintTo(const UnreadIdentityCase& c, std::ostream* os) { *os << c.name; }

class ConsoleUnreadIdentity : public ConsoleUpdate, public testing::WithParamInterface<UnreadIdentityCase> {};

TEST_P(ConsoleUnreadIdentity, IsAMismatch)
{
    const UnreadIdentityCase& c = GetParam();
    pvsim::ReaderConfig config = LxReader();
    c.arrange(config);
    pvsim::Reader& reader = sim.plug(config);
    WriteFiles(3000, 3000);
    Run(c.args);

    const Lines all = StatusLinesFrom("");
    EXPECT_TRUE(Contains(all, c.question)) << result.output;
    EXPECT_EQ(Contains(all, "Update of unit Completed"), c.updates) << result.output;
    if (!c.updates) {
        EXPECT_TRUE(SectorRequests(reader.trace()).empty());
        EXPECT_EQ(reader.softBoots(), 0u);
    }
}

const char* const kUnreadBootQuestion =
    "Bootloader firmware  does not match file selected FW31479-01-03.bin. (Use -o command line param to override.)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleUnreadIdentity,
    testing::Values(
        UnreadIdentityCase{"BootHeaderQueryFails",
                           {},
                           [](pvsim::ReaderConfig& r) {
                               r.faults.push_back(
                                   pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoBootHeader), 0xFFFFFEF1));
                           },
                           kUnreadBootQuestion,
                           false},
        UnreadIdentityCase{"BootHeaderQueryFailsOverridden",
                           {"-o"},
                           [](pvsim::ReaderConfig& r) {
                               r.faults.push_back(
                                   pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoBootHeader), 0xFFFFFEF1));
                           },
                           kUnreadBootQuestion,
                           true},
        UnreadIdentityCase{"ApplicationHeaderQueryFails",
                           {},
                           [](pvsim::ReaderConfig& r) {
                               r.faults.push_back(
                                   pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoAppHeader), 0xFFFFFEF1));
                           },
                           kUnreadBootQuestion,
                           false}),
    [](const testing::TestParamInfo<UnreadIdentityCase>& info) { return std::string(info.param.name); });

}  // namespace
