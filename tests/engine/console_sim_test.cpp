// The console program end to end, with a simulated reader on the bus (or none).
#include <gtest/gtest.h>

#include <chrono>

#include "engine/session_log.h"
#include "sim/simulator.h"
#include "test_support.h"

namespace {

const std::string kSessionStart = "Session Start - Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n\n";
const std::string kSessionEnd = "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n\n";

class ConsoleWithSimulator : public testing::Test {
protected:
    // Settings for the LX2/HN series, and the two image files they name.
    void WriteSettings(int locateUSBTimeout)
    {
        WriteFile(dir / "FW31479-01-02.bin", std::string(2048, '\x5A'));
        WriteFile(dir / "FW31484-01-02.bin", std::string(3000, '\xA5'));
        WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
                  "[InitSettings]\nlocateUSBTimeout=" + std::to_string(locateUSBTimeout) +
                      "\n[Files]\nbootloader=FW31479-01-02.bin\napplication=FW31484-01-02.bin\n");
    }
    ProgramResult Run()
    {
        // The console runs under the preload it inherits and sees this testbed.
        return RunProgram(PV_CONSOLE_PATH, {}, dir.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
    }

    pvsim::Simulator sim;
    TempDir dir;
};

const std::string kSettingsLines =
    "locateUSBTimeout - 3000\n"
    "locateUSBTimeoutRest - 10000\n"
    "formatTimeout - 60000\n"
    "copyTimeout - 30000\n"
    "removeDevices - 0\n"
    "m_BootloaderFile - FW31479-01-02.bin\n"
    "m_ApplicationFile - FW31484-01-02.bin\n"
    "m_BootIniFile - \n"
    "m_N5OSFile - \n";

TEST_F(ConsoleWithSimulator, IdentifiesTheAttachedReader)
{
    pvsim::ReaderConfig config;
    config.identity.productId = 0x0047;
    config.identity.firmware = "FW31484-01-02";
    config.identity.bootHeader = pvsim::MakeBootHeader("FW31479", "01", "02");
    config.identity.serial = "SN0001";
    sim.plug(config);
    WriteSettings(3000);

    const ProgramResult result = Run();
    EXPECT_EQ(result.exitStatus, 0);
    // The update of the identified reader follows these lines.
    EXPECT_TRUE(result.output.starts_with(kSessionStart + kSettingsLines +
                                          "Unit Found - Firmware FW31484-01-02, Boot FW31479-01-02\n"
                                          "      Serial SN0001\n"))
        << result.output;
    EXPECT_TRUE(result.output.ends_with(kSessionEnd)) << result.output;
    EXPECT_EQ(result.errors, "");
}

TEST_F(ConsoleWithSimulator, WithoutReaderGivesUpAfterTheLocateLimit)
{
    WriteSettings(1000);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result = Run();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.output.ends_with("m_N5OSFile - \nNo PV Series Reader found\n" + kSessionEnd))
        << result.output;
    EXPECT_GT(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    const std::vector<std::string> log = LogEntries(dir / kSessionLogName);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "No PV Series Reader found");
}

TEST_F(ConsoleWithSimulator, PrintsTheSettingsOfARecognisedFile)
{
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
              "[InitSettings]\r\nlocateUSBTimeout=1000\r\n"
              "[Files]\r\nbootloader=./FW31479-01.bin\r\nbootloaderalt=./alt.bin\r\n"
              "application=./FW31484-01-02.bin\r\nN5App.xml=./N5App.xml\r\n");
    const ProgramResult result = Run();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.output.starts_with(kSessionStart +
                                          "locateUSBTimeout - 1000\n"
                                          "locateUSBTimeoutRest - 10000\n"
                                          "formatTimeout - 60000\n"
                                          "copyTimeout - 30000\n"
                                          "removeDevices - 0\n"
                                          "m_BootloaderFile - ./FW31479-01.bin\n"
                                          "m_ApplicationFile - ./FW31484-01-02.bin\n"
                                          "m_BootIniFile - \n"
                                          "m_N5OSFile - \n"))
        << result.output;
    const std::vector<std::string> log = LogEntries(dir / kSessionLogName);
    ASSERT_GE(log.size(), 13u);
    EXPECT_EQ(log[1], "SettingsFromIni");
    EXPECT_EQ(log[8], "m_BootloaderAltFile - ./alt.bin");
    EXPECT_EQ(log[12], "m_N5AppFile - ./N5App.xml");
}

}  // namespace
