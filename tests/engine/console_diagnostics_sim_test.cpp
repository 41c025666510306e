// What the console says beside its status lines, on standard error only: the
// advice for a reader the system refuses to open, and the progress line on a
// terminal. Standard output and the session log stay exactly as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "engine/session_log.h"
#include "sim/simulator.h"
#include "test_support.h"

namespace {

const std::string kVersion = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";
const std::string kSessionStart = "Session Start - Version " + kVersion + "\n\n";
const std::string kSessionEnd = "Session End -  Version " + kVersion + "\n\n";
// As printed: the line's own two line ends and the one every status line gets.
const std::string kSessionEndShown = kSessionEnd + "\n";
const std::vector<std::string> kSettingsLines = {
    "locateUSBTimeout - 3000", "locateUSBTimeoutRest - 10000", "formatTimeout - 60000", "copyTimeout - 30000",
    "removeDevices - 0",       "m_BootloaderFile - FW31479-01-02.bin",   "m_ApplicationFile - FW31484-01-02.bin",
    "m_BootIniFile - ",        "m_N5OSFile - "};

std::string Output(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

class ConsoleDiagnostics : public testing::Test {
protected:
    ConsoleDiagnostics()
    {
        WriteFile(dir / "FW31479-01-02.bin", std::string(2048, '\x5A'));
        WriteFile(dir / "FW31484-01-02.bin", std::string(30000, '\xA5'));
        WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
                  "[InitSettings]\nlocateUSBTimeout=3000\n"
                  "[Files]\nbootloader=FW31479-01-02.bin\napplication=FW31484-01-02.bin\n");
    }
    pvsim::Reader& Plug(int openRefusal = 0)
    {
        pvsim::ReaderConfig config;
        config.identity.bootHeader = pvsim::MakeBootHeader("FW31479", "01", "02");
        config.identity.serial = "SN0001";
        config.openRefusal = openRefusal;
        return sim.plug(config);
    }
    std::vector<std::string> Env() const { return {"UMOCKDEV_DIR=" + sim.testbedDir()}; }

    pvsim::Simulator sim;
    TempDir dir;
};

struct RefusalCase {
    int error;
    std::vector<std::string> adviceParts;  // what the one line must say besides the device
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << strerrorname_np(c.error); }

class ConsoleRefusal : public ConsoleDiagnostics, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ConsoleRefusal, SaysOnceOnStandardErrorAndKeepsOutputAndLog)
{
    // The console runs as a user would: root passes the node's permissions.
    // (This test process starts no other program.)
    ASSERT_TRUE(geteuid() != 0 || pvsim::DropFileOverrideForPrograms());
    const pvsim::Reader& reader = Plug(GetParam().error);
    const ProgramResult result = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());

    EXPECT_EQ(result.exitStatus, 0);
    // What the console printed before it said anything on standard error:
    // an identity that could not be read fits no file, so the run stops at
    // the mismatch question.
    const std::vector<std::string> shown = {
        "Unit Found - Firmware , Boot ", "      Serial ",
        "Bootloader firmware  does not match file selected FW31479-01-02.bin. "
        "(Use -o command line param to override.)"};
    std::vector<std::string> lines = {kSessionStart};
    lines.insert(lines.end(), kSettingsLines.begin(), kSettingsLines.end());
    lines.insert(lines.end(), shown.begin(), shown.end());
    EXPECT_EQ(result.output, Output(lines));

    const std::string open = "RdrOpen::RDROpenUSB() - rdrHdl = -1";
    std::vector<std::string> log = {kSessionStart,
                                    "SettingsFromIni",
                                    "locateUSBTimeout - 3000",
                                    "locateUSBTimeoutRest - 10000",
                                    "formatTimeout - 60000",
                                    "copyTimeout - 30000",
                                    "removeDevices - 0",
                                    "m_BootloaderFile - FW31479-01-02.bin",
                                    "m_BootloaderAltFile - ",
                                    "m_ApplicationFile - FW31484-01-02.bin",
                                    "m_BootIniFile - ",
                                    "m_N5OSFile - ",
                                    "m_N5AppFile - "};
    log.insert(log.end(), {open, "RDRFirmwareString::RdrOpen() - failed", open, "RDRSerialString::RdrOpen() - failed",
                           shown[0], shown[1], shown[2]});
    EXPECT_EQ(LogEntries(dir / kSessionLogName), log);

    // One line, though every open was refused.
    const std::string prefix = "PVSeriesFirmwareUpdaterConsole: cannot open the reader " + reader.devNode() +
                               " (USB 0b7e:0047): ";
    EXPECT_TRUE(result.errors.starts_with(prefix)) << result.errors;
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_TRUE(result.errors.ends_with("\n"));
    for (const std::string& part : GetParam().adviceParts)
        EXPECT_NE(result.errors.find(part), std::string::npos) << part << " in " << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ConsoleRefusal,
    testing::Values(RefusalCase{EACCES,
                                {"Permission denied (EACCES)", "70-pv-series-readers.rules",
                                 "udevadm control --reload-rules && sudo udevadm trigger"}},
                    RefusalCase{EBUSY, {"Device or resource busy (EBUSY)", "another program holds the reader"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(strerrorname_np(info.param.error)); });

// The terminal a person watches: standard output and standard error on one
// pseudo-terminal, passing bytes through unchanged.
class Terminal {
public:
    Terminal()
    {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal()
    {
        CloseSlave();
        close(master_);
    }
    int slave() const { return slave_; }
    void CloseSlave()
    {
        if (slave_ >= 0)
            close(slave_);
        slave_ = -1;
    }
    // Everything written until the last writer has gone (the master reads EIO then).
    std::string ReadAll()
    {
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0)
                all.append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return all;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(ConsoleDiagnostics, OnATerminalTheProgressLineIsDrawnAndErasedBeforeEachStatusLine)
{
    Plug();
    Terminal terminal;
    const pid_t pid = StartProgram(PV_CONSOLE_PATH, {}, dir.path(), Env(), terminal.slave(), terminal.slave());
    terminal.CloseSlave();
    const std::string screen = terminal.ReadAll();
    EXPECT_EQ(WaitProgram(pid), 0);

    // A drawn line: carriage return, text, erase to the end of the line. An
    // erased one: carriage return and the erase alone.
    const std::string erase = "\r\x1b[K";
    // The text of a drawn line that starts at `at`, if one does.
    auto drawnText = [&](std::size_t at) -> std::optional<std::string> {
        if (screen[at] != '\r')
            return std::nullopt;
        const std::size_t end = screen.find_first_of("\r\n\x1b", at + 1);
        if (end == std::string::npos || end == at + 1 || screen.compare(end, 3, "\x1b[K") != 0)
            return std::nullopt;
        return screen.substr(at + 1, end - at - 1);
    };
    std::vector<std::string> texts;
    std::string rest;  // the screen without the progress line
    bool showing = false;
    for (std::size_t at = 0; at < screen.size();) {
        if (screen.compare(at, erase.size(), erase) == 0) {
            showing = false;
            at += erase.size();
        } else if (const std::optional<std::string> text = drawnText(at)) {
            texts.push_back(*text);
            showing = true;
            at += 1 + text->size() + 3;
        } else {
            ASSERT_FALSE(showing) << "printed over a progress line at " << at << ": " << screen.substr(at, 40);
            rest += screen[at++];
        }
    }
    EXPECT_FALSE(showing) << "left on the screen at the end";

    // The restore of the 2048-byte bootloader and the copy of the 30000-byte
    // application, each from its start to its end.
    auto drew = [&](const std::string& start) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(start); });
    };
    EXPECT_TRUE(drew("  0%  0 of 2048 bytes")) << testing::PrintToString(texts);
    EXPECT_TRUE(drew("100%  2048 of 2048 bytes")) << testing::PrintToString(texts);
    EXPECT_TRUE(drew("  0%  0 of 30000 bytes")) << testing::PrintToString(texts);
    EXPECT_TRUE(drew("100%  30000 of 30000 bytes")) << testing::PrintToString(texts);
    EXPECT_TRUE(rest.starts_with(kSessionStart + "\n")) << rest;
    EXPECT_NE(rest.find("Update of bootloader complete\n"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("Update of unit Completed\n" + kSessionEndShown)) << rest;
}

TEST_F(ConsoleDiagnostics, WithStandardErrorInAFileNothingIsWrittenThere)
{
    Plug();
    const std::string outPath = (dir / "out.txt").string();
    const std::string errPath = (dir / "err.txt").string();
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    EXPECT_EQ(WaitProgram(StartProgram(PV_CONSOLE_PATH, {}, dir.path(), Env(), out, err)), 0);
    close(out);
    close(err);

    EXPECT_TRUE(ReadFile(outPath).ends_with("Update of unit Completed\n" + kSessionEndShown)) << ReadFile(outPath);
    EXPECT_EQ(ReadFile(errPath), "");
}

}  // namespace
