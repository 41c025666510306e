// gui_screenshots OUTPUT_DIR
//
// Shows the dialog with a simulated reader attached and saves two pictures of
// it: OUTPUT_DIR/dialog-connected.png once the reader is connected, and
// OUTPUT_DIR/dialog-updating.png halfway through an update. Runs under the
// umockdev preload (the simulated reader needs it) on any Qt platform;
// scripts/screenshots runs it on an X server of its own.
#include <QAbstractButton>
#include <QApplication>
#include <QProgressBar>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/reader_session.h"
#include "gui/control_ids.h"
#include "gui/message_boxes.h"
#include "gui/processing_mutex.h"
#include "gui/updater_dialog.h"
#include "rdr/usb/platform.h"
#include "sim/simulator.h"

namespace {

// Every question is answered Yes; nothing is expected to ask.
class YesBoxes final : public MessageBoxes {
public:
    void Inform(QWidget*, const std::string& caption, const std::string& text) override
    {
        std::fprintf(stderr, "gui_screenshots: message box %s: %s\n", caption.c_str(), text.c_str());
    }
    bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) override
    {
        Inform(owner, caption, text);
        return true;
    }
};

void WriteFile(const std::filesystem::path& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
        out.put(static_cast<char>(i * 7));
}

// The settings and firmware files of an LX2/HN reader, in a fresh directory.
std::filesystem::path PrepareWorkDir()
{
    std::random_device random;
    const auto dir = std::filesystem::temp_directory_path() / ("pv-gui-screenshots-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "PVSeriesFirmwareUpdater.ini") << "[InitSettings]\n"
                                                          "locateUSBTimeout=5000\n"
                                                          "[Files]\n"
                                                          "bootloader=FW31479-01-03.bin\n"
                                                          "application=FW31484-01-02.bin\n"
                                                          "boot.ini=boot.ini\n"
                                                          "N5OS.xml=N5OS.xml\n"
                                                          "N5App.xml=N5App.xml\n";
    WriteFile(dir / "FW31479-01-03.bin", 64 * 1024);
    WriteFile(dir / "FW31484-01-02.bin", 256 * 1024);
    for (const char* name : {"boot.ini", "N5OS.xml", "N5App.xml"})
        WriteFile(dir / name, 2048);
    return dir;
}

bool Save(QWidget& dialog, const std::filesystem::path& file)
{
    if (!dialog.grab().save(QString::fromStdString(file.string()), "PNG")) {
        std::fprintf(stderr, "gui_screenshots: cannot write %s\n", file.c_str());
        return false;
    }
    std::printf("gui_screenshots: wrote %s\n", file.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const std::filesystem::path output = std::filesystem::absolute(argv[1]);
    QApplication application(argc, argv);
    if (!PlatformInit()) {
        std::fprintf(stderr, "gui_screenshots: USB initialisation failed\n");
        return 1;
    }

    const std::filesystem::path workDir = PrepareWorkDir();
    std::filesystem::current_path(workDir);
    int status = 1;
    {
        pvsim::Simulator sim;
        pvsim::ReaderConfig reader;
        reader.identity.serial = "PV1234567";
        sim.plug(reader);

        YesBoxes boxes;
        ProcessingMutex processing;
        PVSeriesFirmwareUpdaterDlg dialog(processing, boxes);
        dialog.show();

        auto button = [&](int id) { return qobject_cast<QAbstractButton*>(FindControl(&dialog, id)); };
        auto* progress = qobject_cast<QProgressBar*>(FindControl(&dialog, kProgressBarId));

        // The monitor's first tick finds the reader and tests its link.
        const bool connected = QTest::qWaitFor([&] { return dialog.connected(); }, 30000);
        QTest::qWait(200);
        if (connected && Save(dialog, output / "dialog-connected.png")) {
            button(kUpdateButtonId)->click();
            const bool halfway = QTest::qWaitFor(
                [&] { return dialog.updateRunning() && progress->value() * 2 >= progress->maximum(); }, 60000);
            QTest::qWait(100);
            if (halfway && Save(dialog, output / "dialog-updating.png"))
                status = 0;
            // Let the update end before the dialog and the reader go.
            if (!QTest::qWaitFor([&] { return !dialog.updateRunning(); }, 60000))
                std::fprintf(stderr, "gui_screenshots: the update did not end\n");
        } else if (!connected) {
            std::fprintf(stderr, "gui_screenshots: the simulated reader was not connected\n");
        }
        dialog.done(QDialog::Accepted);
    }
    std::filesystem::current_path(output.parent_path());
    std::filesystem::remove_all(workDir);
    return status;
}
