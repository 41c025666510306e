#include "gui/updater_app.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "engine/interruption.h"
#include "engine/process_signals.h"
#include "gui/single_instance.h"
#include "gui/updater_dialog.h"
#include "rdr/usb/platform.h"

std::string PVSeriesFirmwareUpdaterApp::ProgramName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

std::string PVSeriesFirmwareUpdaterApp::BundleRefusedText(const std::string& bundle, const WorkingBundle& opened)
{
    const std::string name = std::filesystem::path(bundle).filename().string();
    if (opened.problem() == WorkingBundle::Problem::Refused)
        return "The firmware bundle " + name + " is refused: " + opened.problemText() +
               ".\n\nNo reader was looked at. Get the bundle again from its source.";
    return "The firmware bundle " + name + " cannot be opened: " + opened.problemText() +
           ".\n\nNo reader was looked at.";
}

int PVSeriesFirmwareUpdaterApp::Run(const std::string& bundle)
{
    SingleInstanceLock instance(ProgramName());
    if (instance.heldElsewhere()) {
        boxes_.Inform(nullptr, kMessageBoxCaption, kAlreadyRunningText);
        return 0;
    }
    if (!instance.acquired())
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: running without the single-instance guard: %s\n",
                     instance.error().c_str());

    // Verified whole before the USB library starts; it outlives the dialog,
    // which works in its folder.
    WorkingBundle working;
    if (!bundle.empty() && !working.Start(bundle, TrustedKeys({}))) {
        for (const std::string& ignored : working.ignoredKeys())
            std::fprintf(stderr, "PVSeriesFirmwareUpdater: %s\n", ignored.c_str());
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: bundle %s %s: %s\n", bundle.c_str(),
                     working.problem() == WorkingBundle::Problem::Refused ? "refused" : "cannot be opened",
                     working.problemText().c_str());
        boxes_.Inform(nullptr, kMessageBoxCaption, BundleRefusedText(bundle, working));
        return 1;
    }

    if (!PlatformInit()) {
        boxes_.Inform(nullptr, kMessageBoxCaption, kUsbInitFailedText);
        return 1;
    }

    // Taken by the scan and by the start of an update.
    ProcessingMutex processing;
    PVSeriesFirmwareUpdaterDlg dialog(processing, boxes_, nullptr, working.active() ? &working : nullptr);
    // Once the window has closed, the program may be started again, even if
    // this copy still finishes a step with the reader. (The reader itself is
    // claimed by one program at a time.)
    QObject::connect(&dialog, &QDialog::finished, [&instance] { instance.Release(); });
    dialog.exec();
    if (const int sig = interruption::Requested(); sig != 0)
        return process_signals::ExitStatus(sig);  // an update stopped by SIGINT or SIGTERM
    return 0;
}
