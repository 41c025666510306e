#include "gui/updater_app.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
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

int PVSeriesFirmwareUpdaterApp::Run()
{
    SingleInstanceLock instance(ProgramName());
    if (instance.heldElsewhere()) {
        boxes_.Inform(nullptr, kMessageBoxCaption, kAlreadyRunningText);
        return 0;
    }
    if (!instance.acquired())
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: running without the single-instance guard: %s\n",
                     instance.error().c_str());

    if (!PlatformInit()) {
        boxes_.Inform(nullptr, kMessageBoxCaption, kUsbInitFailedText);
        return 1;
    }

    // Taken by the scan and by the start of an update.
    ProcessingMutex processing;
    PVSeriesFirmwareUpdaterDlg dialog(processing, boxes_);
    // Once the window has closed, the program may be started again, even if
    // this copy still finishes a step with the reader. (The reader itself is
    // claimed by one program at a time.)
    QObject::connect(&dialog, &QDialog::finished, [&instance] { instance.Release(); });
    dialog.exec();
    if (const int sig = interruption::Requested(); sig != 0)
        return process_signals::ExitStatus(sig);  // an update stopped by SIGINT or SIGTERM
    return 0;
}
