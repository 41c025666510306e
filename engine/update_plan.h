// What an update writes, in its order: the bootloader image, then the files
// copied into the reader's flash, with the texts each copy shows. The engine
// runs a plan; the dialog's progress range and pvreader's byte count read the
// same plan, so the three never disagree on what an update does.
#pragma once

#include <string>
#include <vector>

#include "engine/update_settings.h"

// One file the update copies into the reader's flash, and its texts.
struct CopyStep {
    std::string UpdateSettings::*localFile;
    const char* readerName;        // "0:app.bin"
    const char* erasingLine;       // shown before removing; null: the updating line is
    const char* updatingFormat;    // "%s": the local file name
    const char* removingStepText;  // step text while removing
    const char* copyingStepText;   // step text while copying; null: the removing one holds
    const char* failureFormat;     // "%d": the copy's result
    const char* successLine;

    // The name in the reader's flash without its drive: "app.bin".
    const char* fileName() const { return readerName + 2; }
};

// Every copy an update makes, in its order.
const std::vector<CopyStep>& CopySteps();

struct UpdatePlan {
    struct Copy {
        const CopyStep* step;
        std::string localFile;  // "" when the settings name no file for it
    };
    // The bootloader image the restore writes; "" for none.
    std::string bootloaderFile;
    // Every copy step, in order, with its local file.
    std::vector<Copy> copies;
    // Seconds the wait for a restarting reader lasts at most when the
    // settings give it no limit; 0: the settings decide alone.
    int restartWaitLimit = 0;

    // The local files the update writes, in its order.
    std::vector<std::string> Files() const;
    // What a local file of the plan is to the update, for messages:
    // "bootloader image", "application image" or "configuration file".
    std::string RoleOf(const std::string& localFile) const;
    // The progress steps of a complete update: one for the end, six for a
    // bootloader that is written (restore, restart, return), three for each
    // file copied.
    int ProgressSteps() const;
};

// The plan for settings, with the bootloader image the firmware match chose.
UpdatePlan PlanUpdate(const UpdateSettings& settings, const std::string& bootloaderFile, int restartWaitLimit);
