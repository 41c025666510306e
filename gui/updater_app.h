// Program start of the dialog program: one copy per user, then the main
// dialog, run modally until it ends.
#pragma once

#include <string>

#include "engine/working_bundle.h"
#include "gui/message_boxes.h"

inline constexpr const char* kAlreadyRunningText =
    "Application is already running.  Only one instance is allowed, exiting program.";
inline constexpr const char* kUsbInitFailedText = "Fatal Error: USB initialization failed";

class PVSeriesFirmwareUpdaterApp {
public:
    explicit PVSeriesFirmwareUpdaterApp(MessageBoxes& boxes) : boxes_(boxes) {}

    // Runs the program once a QApplication exists; returns the exit status:
    // 0 when the dialog ran or another copy is running, 1 when the USB
    // library cannot be initialised or the bundle is refused. With a bundle
    // (a path), the bundle is opened and verified whole before the dialog
    // shows or any reader is looked at; a refusal is one message box.
    int Run(const std::string& bundle = {});

    // The message box of a bundle that cannot be used.
    static std::string BundleRefusedText(const std::string& bundle, const WorkingBundle& opened);

    // The name the single-instance lock is taken under: the program file's
    // base name.
    static std::string ProgramName();

private:
    MessageBoxes& boxes_;
};
