// PVSeriesFirmwareUpdater: the dialog program. Watches for an attached PV
// Series reader, shows its identity and updates its firmware on request, with
// the files named in ./PVSeriesFirmwareUpdater.ini.
#include <QApplication>
#include <QStringList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/front_end.h"
#include "engine/process_signals.h"
#include "engine/update_engine.h"
#include "gui/message_boxes.h"
#include "gui/updater_app.h"

namespace {

constexpr const char* kUsage =
    "Usage: PVSeriesFirmwareUpdater [BUNDLE]\n"
    "       PVSeriesFirmwareUpdater --help | --version\n"
    "\n"
    "Updates the firmware of an attached PV Series USB document reader in a dialog.\n"
    "It works in the folder that holds PVSeriesFirmwareUpdater.ini and the firmware\n"
    "files it names: the current one when the file is there, else the folder chosen\n"
    "at an earlier start, else it asks for one. The session log\n"
    "PVSeriesFirmwareUpdaterLog.txt is appended to in that folder.\n"
    "\n"
    "With BUNDLE, a firmware bundle made by pvreader bundle create, the settings and\n"
    "images are the bundle's, checked whole (each file's SHA-256, the signature\n"
    "against the trusted keys in /etc/pvreader/trusted-keys or\n"
    "$PVREADER_TRUSTED_KEYS_DIR) before any reader is looked at; a refused bundle\n"
    "is one message and exit status 1. The session log goes to the current folder.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// Qt's own report of a display it cannot reach, kept until the start-up
// either succeeds or gives up.
std::string gPlatformProblem;
QtMessageHandler gPreviousHandler = nullptr;

// Before the application exists, a platform that cannot start is reported in
// one line and ends the program with status 1, not with an abort.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const std::string text = message.toStdString();
    const bool platform = context.category != nullptr && std::strncmp(context.category, "qt.qpa", 6) == 0;
    if (type == QtFatalMsg) {
        std::string reason = gPlatformProblem.empty() ? text.substr(0, text.find('\n')) : gPlatformProblem;
        while (!reason.empty() && reason.back() == ' ')
            reason.pop_back();
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: cannot open a display (%s); run it in a desktop session\n",
                     reason.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (platform) {
        // Kept for the one line above, or shown once the application runs.
        if (gPlatformProblem.empty() && type != QtDebugMsg && type != QtInfoMsg)
            gPlatformProblem = text.substr(0, text.find('\n'));
        return;
    }
    if (gPreviousHandler != nullptr)
        gPreviousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!process_signals::Install())
        std::perror("PVSeriesFirmwareUpdater: cannot set up the signal handling");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", kVersionString);
            return 0;
        }
    }

    gPreviousHandler = qInstallMessageHandler(StartupMessageHandler);
    QApplication application(argc, argv);
    qInstallMessageHandler(gPreviousHandler);
    if (!gPlatformProblem.empty())
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: %s\n", gPlatformProblem.c_str());

    // What Qt has not taken for itself: at most the bundle.
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (arguments.size() > 1 || (arguments.size() == 1 && arguments[0].startsWith('-'))) {
        std::fprintf(stderr, "PVSeriesFirmwareUpdater: unexpected argument %s\n%s",
                     arguments[arguments.size() > 1 ? 1 : 0].toLocal8Bit().constData(), kUsage);
        return 2;
    }
    const std::string bundle = arguments.isEmpty() ? std::string() : arguments[0].toLocal8Bit().toStdString();

    QtMessageBoxes boxes;
    PVSeriesFirmwareUpdaterApp app(boxes);
    return app.Run(bundle);
}
