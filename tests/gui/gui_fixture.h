// The dialog under test: a Qt application on the offscreen platform, a fresh
// working directory with a settings file, simulated readers, and message
// boxes that answer by script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/message_boxes.h"
#include "gui/updater_dialog.h"
#include "sim/simulator.h"

class QWidget;

// Records every box and answers the questions from a script.
class ScriptedBoxes final : public MessageBoxes {
public:
    struct Shown {
        std::string caption;
        std::string text;
        bool question = false;
        bool ownerless = false;
    };

    void Inform(QWidget* owner, const std::string& caption, const std::string& text) override;
    bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) override;
    // Recorded as a question; answered from folders (empty: gives up).
    std::string ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                             const std::string& startFolder) override;

    std::vector<Shown> shown;
    std::deque<std::string> folders;  // taken in order; when empty, the user gives up
    std::deque<bool> answers;  // taken in order; when empty, defaultAnswer
    bool defaultAnswer = true;
};

// The settings file and the firmware files it names. Names are relative to
// the working directory; an empty name stays out of the file.
struct GuiSettings {
    int locateUSBTimeout = 1000;
    std::string bootloader = "FW31479-01-03.bin";
    std::string application = "FW31484-01-02.bin";
    std::string bootIni = "boot.ini";
    std::string n5os = "N5OS.xml";
    std::string n5app = "N5App.xml";
};

// A reader of the series GuiSettings configures: product id 0x0047, the
// default firmware and boot header of the simulator.
pvsim::ReaderConfig MatchingReader(const std::string& serial = "PV1234567");

class GuiTest : public testing::Test {
protected:
    GuiTest();
    ~GuiTest() override;

    // Writes the settings file and creates the firmware files it names, each
    // of the given size with a recognisable pattern.
    void WriteSettings(const GuiSettings& settings = {}, std::size_t fileSize = 3000);

    // Creates and shows the dialog (the start-up runs in its constructor).
    PVSeriesFirmwareUpdaterDlg& OpenDialog();

    QWidget* Control(int id) const;
    std::string ControlText(int id) const;
    bool Enabled(int id) const;
    // The three governed buttons: scan, update, reset.
    std::vector<bool> Buttons() const;
    std::vector<std::string> StatusLines() const;
    // How many status lines equal text.
    int CountLines(const std::string& text) const;
    // Entries of the session log, time stamps removed.
    std::vector<std::string> LogEntries() const;

    // Handles the dialog's events until done() holds or timeout passes.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Until a status line equal to text has appeared count times.
    bool WaitForLine(const std::string& text, int count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Presses the scan button; returns when the scan has ended.
    void PressScan();
    // Scans until a reader is connected; fails the test if none is.
    void Connect();

    std::filesystem::path dir;
    pvsim::Simulator sim;
    ScriptedBoxes boxes;
    ProcessingMutex processing;
    std::unique_ptr<PVSeriesFirmwareUpdaterDlg> dialog;

private:
    std::filesystem::path oldDir_;
};

// Expects `lines` to hold `expected` as a contiguous run, starting at or
// after index `from`; returns the index after the run, or lines.size() + 1.
std::size_t FindRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                    std::size_t from = 0);
