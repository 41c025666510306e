// PVSeriesFirmwareUpdater: the dialog program. Watches for an attached PV
// Series reader, shows its identity and updates its firmware on request, with
// the files named in ./PVSeriesFirmwareUpdater.ini.
#include <QApplication>

#include "engine/front_end.h"
#include "engine/interruption.h"
#include "gui/message_boxes.h"
#include "gui/updater_app.h"

int main(int argc, char** argv)
{
    KeepRunningWhenOutputGoes();
    interruption::Install();
    QApplication application(argc, argv);
    QtMessageBoxes boxes;
    PVSeriesFirmwareUpdaterApp app(boxes);
    return app.Run();
}
