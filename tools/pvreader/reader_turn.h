// One reader's turn, for pvreader update and the station: identified on its
// port, left alone when it already has the configured firmware and bootloader
// (the station without --force), else updated once, followed by its port
// across its restarts, and, when asked, verified.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "bundle_interlock.h"
#include "engine/update_settings.h"
#include "report.h"

struct TurnSettings {
    bool verify = false;
    bool force = false;             // update also a reader that is already current
    bool overrideMismatch = false;  // -o
    // Where the session logs go; empty: the working directory.
    std::filesystem::path logDirectory;
    // The bundle's demands on the reader, checked once it is identified and
    // after its final reboot; null: no bundle.
    const BundleInterlock* bundle = nullptr;
};

// What a turn tells while it runs, on its own thread.
struct TurnProgress {
    // Restarting: every image is written; the reader restarts into its new
    // firmware and the turn waits for its return.
    enum class Phase { Identifying, Updating, Restarting, Verifying };
    // Every status line, as it is also written to the reader's log.
    std::function<void(const std::string& line)> status;
    // The advice, once, when the system refuses to open the reader.
    std::function<void(const std::string& advice)> refused;
    // The reader's serial, once read.
    std::function<void(const std::string& serial)> serial;
    std::function<void(Phase)> phase;
    // Percent of the bytes the update writes that have reached the reader.
    std::function<void(int percent)> percent;
    // The turn's record as it stands, each time it gains something (the
    // turn's start, the reader's identity, an image written whole): what a
    // caller that cannot wait for the turn's end writes instead.
    std::function<void(const ReaderRecord& soFar)> soFar;
    // Set by the caller once the reader has turned up elsewhere: the turn
    // stops waiting for it to come back on its port. Null: never set.
    const std::atomic<bool>* abandon = nullptr;
};

// The turn of the reader on port; the record tells how it ended (host,
// label and product id are the caller's). Its status lines go to the
// reader's own session log, PVSeriesFirmwareUpdaterLog_SERIAL_PORT.txt.
ReaderRecord RunReaderTurn(const std::string& port, const TurnSettings& settings,
                              const TurnProgress& progress);

// The checks every reader's update makes first, made once before any reader is
// touched: the settings file names a series and the files it names are there.
// A failure is told on standard error and returns false; settings receives
// what the file says.
bool CheckSettingsAndFiles(UpdateSettings& settings);

// The session log of one reader: PVSeriesFirmwareUpdaterLog_<serial>_<port>.txt
// ("unknown" for a serial not read). Characters of the serial that do not
// belong in a file name become '-'.
std::string LogFileName(const std::string& serial, const std::string& port);
