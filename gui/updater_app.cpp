#include "gui/updater_app.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <mutex>

#include "gui/single_instance.h"
#include "gui/updater_dialog.h"
#include "rdr/usb/platform.h"

std::string PVSeriesFirmwareUpdaterApp::ProgramName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

int PVSeriesFirmwareUpdaterApp::Run()
{
    const SingleInstanceLock instance(ProgramName());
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
    dialog.exec();
    return 0;
}
