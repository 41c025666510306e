// Helpers shared by the engine and console tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "engine/front_end.h"

// A fresh directory under the temp directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
// The whole file; empty when it does not exist.
std::string ReadFile(const std::filesystem::path& path);

// Seconds of the day of the entry stamp "\nHH:MM:SS - " at pos, if there is one.
std::optional<int> StampAt(std::string_view content, std::size_t pos);

// The texts of the session log entries in the file, time stamps removed.
// Fails the current test when an entry is not of the form "\nHH:MM:SS - text".
std::vector<std::string> LogEntries(const std::filesystem::path& logFile);

// Records every notification as a line: "ShowStatus:<text>", "Settings:<text>",
// "SetStatusText:<text>", "RefreshDisplay", "StepProgress", "AskContinue:<text>",
// "UpdateFinished". Status lines are also logged, as a front end does.
class RecordingFrontEnd : public UpdateFrontEnd {
public:
    void ShowStatus(const std::string& text) override;
    void SetStatusText(const std::string& text) override { calls.push_back("SetStatusText:" + text); }
    void RefreshDisplay() override { calls.push_back("RefreshDisplay"); }
    void StepProgress() override { calls.push_back("StepProgress"); }
    bool AskContinue(const std::string& question) override
    {
        calls.push_back("AskContinue:" + question);
        return answer;
    }
    void UpdateFinished() override { calls.push_back("UpdateFinished"); }
    void ShowSettingsLine(const std::string& text) override;

    bool answer = false;
    std::vector<std::string> calls;
};

// Runs program with args in workdir, with the environment of this process plus
// extraEnv ("NAME=value" entries, which replace variables of the same name);
// waits for it.
struct ProgramResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string output;   // standard output
    std::string errors;   // standard error
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workdir,
                         const std::vector<std::string>& extraEnv = {});

// Starts program as RunProgram does, with its standard output on outFd and its
// standard error on errFd (descriptors of this process; close-on-exec ones
// are fine); returns its process id without waiting.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workdir, const std::vector<std::string>& extraEnv, int outFd,
                   int errFd);
// Waits for a started program: its exit status, -1 when it did not exit normally.
int WaitProgram(pid_t pid);

// size bytes of a fixed pseudo-random pattern picked by seed: image contents
// that differ from seed to seed and never look like a part number.
std::string PatternImage(std::size_t size, unsigned seed);
// The same with the version the image carries at byte 16, where a reader
// (and the simulated one) finds the version it runs after its restart: an
// image as a release has it.
std::string NamedImage(const std::string& version, std::size_t size, unsigned seed);

// An update folder in dir: the settings file that names the five images, the
// bootloader and application images given, and the three small files as
// fixed patterns.
void WriteUpdateFolder(const std::filesystem::path& dir, const std::string& bootloader,
                       const std::string& application);

// pvreader-sim's options for a reader with this serial and the firmware and
// bootloader before an update, or (current) the ones an update installs.
std::vector<std::string> SimReaderOptions(const std::string& serial, bool current = false);
