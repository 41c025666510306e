// pvreader update and station without a settings file they can read: the
// file is named with the system's reason, not taken for one that names no
// known firmware, and no reader is looked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

struct SettingsCase {
    const char* name;
    const char* command;
    const char* fault;  // "missing", "directory" or "unreadable"
    const char* reason;
    friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsFile : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFile, IsNamedWithTheReasonAndExits1)
{
    const SettingsCase& c = GetParam();
    TempDir dir;
    const std::filesystem::path settings = dir / "PVSeriesFirmwareUpdater.ini";
    if (std::string(c.fault) == "directory") {
        std::filesystem::create_directory(settings);
    } else if (std::string(c.fault) == "unreadable") {
        if (geteuid() == 0)
            GTEST_SKIP() << "root reads a file whatever its mode";
        WriteFile(settings, "[Files]\nbootloader=FW31479-01-03.bin\napplication=FW31484-01-03.bin\n");
        chmod(settings.c_str(), 0);
    }
    const ProgramResult result = RunProgram(PVREADER, {c.command}, dir.path());
    EXPECT_EQ(result.exitStatus, 1) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, std::string("pvreader: ./PVSeriesFirmwareUpdater.ini: ") + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SettingsFile,
    testing::Values(SettingsCase{"UpdateMissing", "update", "missing", "No such file or directory"},
                    SettingsCase{"UpdateDirectory", "update", "directory", "Is a directory"},
                    SettingsCase{"UpdateUnreadable", "update", "unreadable", "Permission denied"},
                    SettingsCase{"StationMissing", "station", "missing", "No such file or directory"},
                    SettingsCase{"StationDirectory", "station", "directory", "Is a directory"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

}  // namespace
