// One reader's turn, for pvreader update and the station: identified on its
// port, passed through the gate (gate.h), updated once when the gate lets it,
// followed by its port across its restarts, checked to run the target after
// its final reboot and, when asked, verified.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "line/gate.h"
#include "engine/update_settings.h"
#include "records/record.h"

struct TurnSettings {
    bool verify = false;
    // force, allow-older, -o: what the gate allows beyond the rules.
    GatePolicy policy;
    // Where the session logs go; empty: the working directory.
    std::filesystem::path logDirectory;
    // The bundle's rules, passed at the gate once the reader is identified
    // and checked after its final reboot; null: no bundle.
    const BundleRules* bundle = nullptr;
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

// The session log of one reader: PVSeriesFirmwareUpdaterLog_<serial>_<port>.txt
// ("unknown" for a serial not read). Characters of the serial that do not
// belong in a file name become '-'.
std::string LogFileName(const std::string& serial, const std::string& port);

// A phase as a board shows it: "identifying", "updating 0%", "restarting",
// "verifying".
std::string PhaseText(TurnProgress::Phase phase);
