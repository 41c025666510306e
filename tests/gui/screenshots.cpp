// gui_screenshots OUTPUT_DIR
//
// Shows the dialog, with a simulated reader that arrives later, and saves a
// picture of each state a technician meets, after checking that the dialog
// shows it:
//   dialog-no-reader.png   no reader attached: "Not Found", buttons disabled
//   dialog-connected.png   the reader found and its link tested, and what an
//                          update would write ("firmware FW… → FW…")
//   dialog-updating.png    a copy in progress, its bytes in the step line
//   dialog-completed.png   the update's result, the reader back with its firmware
//   dialog-failed.png      a failed update's result, with what to do next
//   dialog-not-confirmed.png  the reader back with other versions than written
//   dialog-not-started.png    No at the firmware question: the update not started
//   dialog-bundle.png      started with a signed bundle: named with its signer,
//                          the reader found
//   dialog-bundle-completed.png  the reader updated from the bundle
//   dialog-bundle-refused.png  the message of a bundle with one byte of an image changed
// Exits 1 when a state is not reached or not shown. Runs under the umockdev
// preload (the simulated reader needs it) on any Qt platform; scripts/screenshots
// and the test gui_screenshots_xvfb run it on an X server of their own.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <QMessageBox>
#include <cstdlib>

#include "bundle/bundle.h"
#include "engine/reader_session.h"
#include "engine/working_bundle.h"
#include "gui/control_ids.h"
#include "gui/message_boxes.h"
#include "gui/processing_mutex.h"
#include "gui/updater_app.h"
#include "gui/updater_dialog.h"
#include "rdr/usb/platform.h"
#include "sim/simulator.h"
#include "tests/bundle/bundle_support.h"

namespace {

// Every question is answered Yes, unless answerNo is set.
class YesBoxes final : public MessageBoxes {
public:
    bool answerNo = false;
    void Inform(QWidget*, const std::string& caption, const std::string& text) override
    {
        std::fprintf(stderr, "gui_screenshots: message box %s: %s\n", caption.c_str(), text.c_str());
    }
    bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) override
    {
        Inform(owner, caption, text);
        return !answerNo;
    }
    std::string ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                             const std::string&) override
    {
        Inform(owner, caption, text);
        return {};
    }
};

// An image of size bytes; one named after a version (FW…-nn-nn.bin) carries
// that version at byte 16, where the simulated reader finds it after its
// restart.
void WriteFile(const std::filesystem::path& path, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7);
    if (const auto version = pvbundle::PartNumberIn(path.filename().string()))
        bytes.replace(16, version->size(), *version);
    std::ofstream(path, std::ios::binary) << bytes;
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
                                                          "application=FW31484-01-03.bin\n"
                                                          "boot.ini=boot.ini\n"
                                                          "N5OS.xml=N5OS.xml\n"
                                                          "N5App.xml=N5App.xml\n";
    WriteFile(dir / "FW31479-01-03.bin", 64 * 1024);
    WriteFile(dir / "FW31484-01-03.bin", 256 * 1024);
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

// The release folder workDir made into a bundle signed with a new key that
// is the only trusted one; the dialog started with it updates a reader. Then
// the same bundle with one byte of an image changed: the
// message that ends the program before any reader is looked at.
bool BundleStates(const std::filesystem::path& workDir, const std::filesystem::path& output)
{
    namespace fs = std::filesystem;
    fs::create_directories(workDir / "keys");
    const bundletest::KeyPair key = bundletest::MakeKey(workDir / "keys", "release");
    fs::rename(key.privatePem, workDir / "release.key");
    setenv("PVREADER_TRUSTED_KEYS_DIR", (workDir / "keys").c_str(), 1);
    pvbundle::CreateOptions options;
    options.series = 2;
    options.files = {{pvbundle::Role::Settings, workDir / "PVSeriesFirmwareUpdater.ini"},
                     {pvbundle::Role::Bootloader, workDir / "FW31479-01-03.bin"},
                     {pvbundle::Role::Application, workDir / "FW31484-01-03.bin"},
                     {pvbundle::Role::BootIni, workDir / "boot.ini"},
                     {pvbundle::Role::N5OS, workDir / "N5OS.xml"},
                     {pvbundle::Role::N5App, workDir / "N5App.xml"}};
    options.privateKey = workDir / "release.key";
    const fs::path bundle = workDir / "FW31484-01-03.pvb";
    if (const auto made = pvbundle::Create(bundle, options); !made) {
        std::fprintf(stderr, "gui_screenshots: cannot make the bundle: %s\n", made.error().Message().c_str());
        return false;
    }

    bool ok = true;
    {
        pvsim::Simulator sim;
        sim.plug();
        YesBoxes boxes;
        ProcessingMutex processing;
        WorkingBundle working;
        if (!working.Start(bundle, TrustedKeys({}))) {
            std::fprintf(stderr, "gui_screenshots: bundle refused: %s\n", working.problemText().c_str());
            return false;
        }
        PVSeriesFirmwareUpdaterDlg dialog(processing, boxes, nullptr, &working);
        dialog.show();
        auto* result = qobject_cast<QLabel*>(FindControl(&dialog, kResultLabelId));
        auto* update = qobject_cast<QAbstractButton*>(FindControl(&dialog, kUpdateButtonId));
        auto* list = qobject_cast<QListWidget*>(FindControl(&dialog, kStatusListId));
        if (!QTest::qWaitFor([&] { return dialog.connected(); }, 30000) ||
            !list->item(0)->text().startsWith("Firmware bundle FW31484-01-03.pvb: signed by trusted key ") ||
            !result->text().startsWith("Update: firmware FW31484-01-02")) {
            std::fprintf(stderr, "gui_screenshots: bundle: no reader connected, or the bundle not named\n");
            ok = false;
        }
        if (ok) {
            QTest::qWait(100);
            ok = Save(dialog, output / "dialog-bundle.png");
        }
        if (ok)
            update->click();
        if (ok && !QTest::qWaitFor([&] {
                return !dialog.updateRunning() && dialog.connected() &&
                       result->text().contains("UPDATE COMPLETED") &&
                       result->text().contains("is back: firmware FW31484-01-03");
            }, 90000)) {
            std::fprintf(stderr, "gui_screenshots: bundle: not updated; result \"%s\"\n",
                         result->text().toStdString().c_str());
            ok = false;
        }
        if (ok) {
            QTest::qWait(100);
            ok = Save(dialog, output / "dialog-bundle-completed.png");
        }
        dialog.done(QDialog::Accepted);
    }
    if (!ok)
        return false;

    // One byte of an image, inside the archive.
    std::string bytes;
    {
        std::ifstream in(bundle, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Bytes of the pattern WriteFile writes, which no manifest holds.
    std::string only(64, '\0');
    for (std::size_t i = 0; i < only.size(); ++i)
        only[i] = static_cast<char>((100000 + i) * 7);
    const std::size_t at = bytes.find(only);
    if (at == std::string::npos) {
        std::fprintf(stderr, "gui_screenshots: no image is in the bundle\n");
        return false;
    }
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << bytes;
    WorkingBundle tampered;
    if (tampered.Start(bundle, TrustedKeys({}))) {
        std::fprintf(stderr, "gui_screenshots: a changed bundle was accepted\n");
        return false;
    }
    QMessageBox box(QMessageBox::NoIcon, kMessageBoxCaption,
                    QString::fromStdString(PVSeriesFirmwareUpdaterApp::BundleRefusedText(bundle.string(), tampered)),
                    QMessageBox::Ok);
    box.show();
    QTest::qWait(300);
    return Save(box, output / "dialog-bundle-refused.png");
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
                   button(kUpdateButtonId)->isEnabled() && has(kResultLabelId, "Update: firmware FW31484-01-02 \u2192 FW31484-01-03");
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
                   has(kResultLabelId, "Reader PV1234567 is back: firmware FW31484-01-03");
        }, 60000);

        // A flash that refuses every write: the copy of app.bin fails.
        reader.addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectWrite).always(),
                                                  pvsim::kFlashDevice));
        if (ok)
            button(kUpdateButtonId)->click();
        state("failed", [&] {
            return !dialog.updateRunning() && has(kResultLabelId, "UPDATE FAILED");
        }, 60000);

        // The flash works again, but the reader runs its old firmware and its
        // restart does not take the new images: it comes back with the old.
        reader.clearFaults();
        reader.setIdentity(config.identity);
        pvsim::SoftBootConfig keeps;
        keeps.keepsVersion = true;
        reader.setSoftBoot(keeps);
        if (ok && !QTest::qWaitFor([&] { return dialog.connected(); }, 60000)) {
            std::fprintf(stderr, "gui_screenshots: the reader did not come back after the failure\n");
            ok = false;
        }
        if (ok)
            button(kUpdateButtonId)->click();
        state("not-confirmed", [&] {
            return !dialog.updateRunning() && dialog.connected() && has(kResultLabelId, "UPDATE NOT CONFIRMED");
        }, 90000);

        // A reader of another firmware, rescanned; No at the question.
        pvsim::Identity other = config.identity;
        other.firmware = "FW31999-01-02";
        reader.setIdentity(other);
        boxes.answerNo = true;
        if (ok) {
            button(kScanButtonId)->click();
            if (dialog.connected())
                button(kUpdateButtonId)->click();
        }
        auto* list = qobject_cast<QListWidget*>(FindControl(&dialog, kStatusListId));
        state("not-started", [&] {
            return !dialog.updateRunning() && dialog.connected() && list->count() > 0 &&
                   list->item(list->count() - 1)->text().toStdString() == kUpdateNotStartedText;
        }, 30000);

        // Let an update end before the dialog and the reader go.
        if (!QTest::qWaitFor([&] { return !dialog.updateRunning(); }, 60000))
            std::fprintf(stderr, "gui_screenshots: the update did not end\n");
        dialog.done(QDialog::Accepted);
    }
    if (ok)
        ok = BundleStates(workDir, output);
    std::filesystem::current_path(output.parent_path());
    std::filesystem::remove_all(workDir);
    return ok ? 0 : 1;
}
