// One reader's turn at the station: identified on its port, left alone when
// it already has the configured firmware and bootloader, else updated once,
// followed by its port across its restarts, and, when asked, verified.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "report.h"

struct StationSettings {
    bool verify = false;
    bool force = false;             // update also a reader that is already current
    bool overrideMismatch = false;  // -o
};

// What a turn tells while it runs, on its own thread.
struct StationProgress {
    enum class Phase { Identifying, Updating, Verifying };
    // The reader's serial, once read.
    std::function<void(const std::string& serial)> serial;
    std::function<void(Phase)> phase;
    // Percent of the bytes the update writes that have reached the reader.
    std::function<void(int percent)> percent;
};

// The turn of the reader on port; the record tells how it ended (host,
// label and product id are the caller's). Its status lines go to the
// reader's own session log, as pvreader update writes it.
ReaderRecord RunStationReader(const std::string& port, const StationSettings& settings,
                              const StationProgress& progress);
