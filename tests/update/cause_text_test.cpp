// The cause an update's outcome gives for records, tables and the dialog's
// result panel names the file and what it is to the update: which image or
// configuration file cannot be used, and which file an interrupted update
// was about to write. The reader is never changed in these cases.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "engine/interruption.h"
#include "engine/outcome_text.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "update_support.h"

namespace {

// Runs one planned update against a simulated reader from a temporary directory holding every
// configured file, and returns the cause text of the failure it must end in.
class UpdateCause : public testing::Test {
protected:
    void SetUp() override
    {
        // Saved so TearDown can go back; SetUp then moves into the temporary directory so the
        // settings' bare file names resolve to the files written below.
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        OpenSessionLog(dir.path(), true);
        reader = &sim.plug(LxReader());
        settings.usbProductIds = {0x0040, 0x0047, 0x0046};
        settings.locateUSBTimeout = 3000;
        settings.m_BootloaderFile = kBootloaderName;
        settings.m_ApplicationFile = kApplicationName;
        settings.m_BootIniFile = "boot.ini";
        settings.m_N5OSFile = "N5OS.xml";
        identity.serial = "SN0001";
        identity.firmware = "FW31484-01-02";
        identity.boot = "FW31479-01-02";
        WriteBytes(dir / kBootloaderName, Image(3000, 1));
        WriteBytes(dir / kApplicationName, Image(5000, 2));
        WriteBytes(dir / "boot.ini", Image(120, 3));
        WriteBytes(dir / "N5OS.xml", Image(400, 4));
    }
    void TearDown() override
    {
        // Runs whether or not the test's expectations held, so a SIGINT recorded in one test does
        // not reach the next.
        interruption::Reset();
        std::filesystem::current_path(previousDir);
    }
    std::string Cause(const std::string& bootloaderFile)
    {
        engine.UseSettings(settings);
        // The bootloader file passed here, not the one in settings, decides whether the plan
        // restores a bootloader; an empty name plans none, as the WithoutBootloader row expects.
        const Outcome outcome = engine.RunUpdate(PlanUpdate(settings, bootloaderFile, 0), identity);
        EXPECT_FALSE(outcome.ok());
        // Zero soft boots shows the reader was never restarted before the failure.
        EXPECT_EQ(reader->softBoots(), 0u);
        return CauseText(outcome);
    }

    std::filesystem::path previousDir;
    pvsim::Simulator sim;
    pvsim::Reader* reader = nullptr;
    TempDir dir;
    RecordingFrontEndOf frontEnd{kDialogPolicy};
    UpdateEngine engine{frontEnd};
    UpdateSettings settings;
    ReaderIdentity identity;
};

TEST_F(UpdateCause, AFileThatCannotBeSentIsNamedWithItsRole)
{
    struct Row {
        const char* file;
        const char* cause;
    };
    const Row rows[] = {
        {kBootloaderName, "the bootloader image FW31479-01-03.bin cannot be used: a directory, not a file"},
        {kApplicationName, "the application image FW31484-01-03.bin cannot be used: a directory, not a file"},
        {"N5OS.xml", "the configuration file N5OS.xml cannot be used: a directory, not a file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // The file is swapped for a directory of the same name, then put back as a regular file
        // after the check, so later rows fail only on their own file.
        std::filesystem::remove(dir / row.file);
        std::filesystem::create_directory(dir / row.file);
        EXPECT_EQ(Cause(kBootloaderName), row.cause);
        std::filesystem::remove(dir / row.file);
        WriteBytes(dir / row.file, Image(100, 7));
    }
}

TEST_F(UpdateCause, AnInterruptedUpdateNamesTheFileItWasAboutToWrite)
{
    struct Row {
        const char* name;
        std::string bootloaderFile;
        const char* cause;
    };
    const Row rows[] = {
        {"WithBootloader", kBootloaderName,
         "interrupted by signal 2 before restoring the bootloader FW31479-01-03.bin"},
        {"WithoutBootloader", "", "interrupted by signal 2 before writing app.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A SIGINT that came while an update was armed, before this one.
        interruption::Arm();
        interruption::OnSignal(SIGINT);
        EXPECT_EQ(Cause(row.bootloaderFile), row.cause);
        // Disarmed and reset inside the loop so the second row records its own signal rather than
        // keeping the first one's.
        interruption::Disarm();
        interruption::Reset();
    }
}

}  // namespace
