// gui_screenshots OUTPUT_DIR
//
// Shows the dialog, with a simulated reader that arrives later, and saves a
// picture of each state a technician meets, after checking that the dialog
// shows it:
//   dialog-no-reader.png   no reader attached: "Not Found", buttons disabled
//   dialog-connected.png   the reader found and its link tested
//   dialog-updating.png    a copy in progress, its bytes in the step line
//   dialog-completed.png   the update's result, the reader back with its firmware
//   dialog-failed.png      a failed update's result, with what to do next
// Exits 1 when a state is not reached or not shown. Runs under the umockdev
// preload (the simulated reader needs it) on any Qt platform; scripts/screenshots
// and the test gui_screenshots_xvfb run it on an X server of their own.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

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
    std::string ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                             const std::string&) override
    {
        Inform(owner, caption, text);
        return {};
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
                                                          "locateUSBTimeout=1000\n"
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
    bool ok = true;
    {
        pvsim::Simulator sim;
        YesBoxes boxes;
        ProcessingMutex processing;
        PVSeriesFirmwareUpdaterDlg dialog(processing, boxes);
        dialog.show();

        auto button = [&](int id) { return qobject_cast<QAbstractButton*>(FindControl(&dialog, id)); };
        auto text = [&](int id) {
            QWidget* control = FindControl(&dialog, id);
            if (auto* edit = qobject_cast<QLineEdit*>(control))
                return edit->text().toStdString();
            if (auto* label = qobject_cast<QLabel*>(control))
                return label->isVisible() ? label->text().toStdString() : std::string();
            return std::string();
        };
        auto has = [&](int id, const std::string& part) { return text(id).find(part) != std::string::npos; };
        // Waits for a state, checks it and takes its picture; after a miss
        // the later states are not tried.
        auto state = [&](const char* name, const std::function<bool()>& reached, int timeoutMs) {
            if (!ok)
                return;
            if (!QTest::qWaitFor(reached, timeoutMs)) {
                std::fprintf(stderr, "gui_screenshots: %s: not shown; step line \"%s\", result \"%s\"\n", name,
                             text(kStepLabelId).c_str(), text(kResultLabelId).c_str());
                ok = false;
                return;
            }
            QTest::qWait(100);
            ok = Save(dialog, output / (std::string("dialog-") + name + ".png"));
        };

        state("no-reader", [&] {
            return dialog.scans() >= 1 && !dialog.connected() && text(kSerialEditId) == "Not Found" &&
                   !button(kUpdateButtonId)->isEnabled();
        }, 30000);

        pvsim::ReaderConfig config;
        config.identity.serial = "PV1234567";
        pvsim::Reader& reader = sim.plug(config);
        state("connected", [&] {
            return dialog.connected() && text(kStepLabelId) == "Unit Found - Serial PV1234567" &&
                   button(kUpdateButtonId)->isEnabled();
        }, 30000);

        if (ok)
            button(kUpdateButtonId)->click();
        state("updating", [&] {
            const std::string step = text(kStepLabelId);
            return dialog.updateRunning() && step.starts_with("Updating application firmware - ") &&
                   step.find(" 0%") == std::string::npos && text(kWarningLabelId) != "";
        }, 60000);

        state("completed", [&] {
            return !dialog.updateRunning() && dialog.connected() && has(kResultLabelId, "UPDATE COMPLETED") &&
                   has(kResultLabelId, "Reader PV1234567 is back");
        }, 60000);

        // A flash that refuses every write: the copy of app.bin fails.
        reader.addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectWrite).always(),
                                                  pvsim::kFlashDevice));
        if (ok)
            button(kUpdateButtonId)->click();
        state("failed", [&] {
            return !dialog.updateRunning() && has(kResultLabelId, "UPDATE FAILED");
        }, 60000);

        // Let an update end before the dialog and the reader go.
        if (!QTest::qWaitFor([&] { return !dialog.updateRunning(); }, 60000))
            std::fprintf(stderr, "gui_screenshots: the update did not end\n");
        dialog.done(QDialog::Accepted);
    }
    std::filesystem::current_path(output.parent_path());
    std::filesystem::remove_all(workDir);
    return ok ? 0 : 1;
}
