/*
 * Turns the settings into an update plan: a fixed table of four flash copies, each paired with the
 * local file the settings name for it, after an optional bootloader image. A plan points into the
 * table, and its Files, RoleOf and ProgressSteps read only that plan.
 */
#include "engine/update_plan.h"

const std::vector<CopyStep>& CopySteps()
{
    // Built once on first use and kept for the program's life, so a plan's step pointers stay
    // valid. Only the app.bin step has an erasing line and its own copying text.
    static const std::vector<CopyStep> steps = {
        {&UpdateSettings::m_ApplicationFile, "0:app.bin", "Erasing app.bin from unit",
         "Updating app.bin firmware file- %s", "Removing application firmware", "Updating application firmware",
         "Update of app.bin failed (res = %d), aborting Update", "Update of app.bin complete"},
        {&UpdateSettings::m_BootIniFile, "0:boot.ini", nullptr, "Updating boot.ini file- %s",
         "Updating boot.ini file", nullptr, "Update of boot.ini failed (res = %d), aborting Update",
         "Update of boot.ini complete"},
        {&UpdateSettings::m_N5OSFile, "0:N5OS.xml", nullptr, "Updating N5OS.xml file- %s", "Updating N5OS.xml file",
         nullptr, "Update of N5OS.xml failed (res = %d), aborting Update", "Update of N5OS.xml complete"},
        {&UpdateSettings::m_N5AppFile, "0:N5App.xml", nullptr, "Updating N5App.xml file- %s",
         "Updating N5App.xml file", nullptr, "Update of N5App.xml failed (res = %d), aborting Update",
         "Update of N5App.xml complete"},
    };
    return steps;
}

std::vector<std::string> UpdatePlan::Files() const
{
    std::vector<std::string> files;
    // Bootloader first, then copies in table order.
    if (!bootloaderFile.empty())
        files.push_back(bootloaderFile);
    for (const Copy& copy : copies)
        if (!copy.localFile.empty())
            files.push_back(copy.localFile);
    return files;
}

std::string UpdatePlan::RoleOf(const std::string& localFile) const
{
    // Checked before the copies, so a file named as both reads as the bootloader image.
    if (!bootloaderFile.empty() && localFile == bootloaderFile)
        return "bootloader image";
    for (const Copy& copy : copies)
        if (copy.localFile == localFile)
            return copy.step->localFile == &UpdateSettings::m_ApplicationFile ? "application image"
                                                                              : "configuration file";
    return "file";
}

int UpdatePlan::ProgressSteps() const
{
    // With a bootloader and only app.bin and boot.ini named: 1 + 6 + 3 + 3 = 13.
    int steps = 1;
    if (!bootloaderFile.empty())
        steps += 6;
    for (const Copy& copy : copies)
        if (!copy.localFile.empty())
            steps += 3;
    return steps;
}

UpdatePlan PlanUpdate(const UpdateSettings& settings, const std::string& bootloaderFile, int restartWaitLimit)
{
    UpdatePlan plan;
    plan.bootloaderFile = bootloaderFile;
    // Every step gets a Copy, even with an empty file name.
    for (const CopyStep& step : CopySteps())
        plan.copies.push_back({&step, settings.*step.localFile});
    plan.restartWaitLimit = restartWaitLimit;
    return plan;
}
