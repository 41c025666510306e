// What the station's front ends share: the sink that prints the station's
// words (a board on a terminal, else one stamped line per event) and keeps
// its records, and the poll loop that feeds the station its events.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "line/board.h"
#include "line/labels.h"
#include "line/station.h"
#include "line/station_world.h"
#include "rdr/usb/arrivals.h"
#include "records/report_file.h"

// Where the station's words go: on a terminal the board, drawn in place;
// otherwise one stamped line per event. Records go to the report and the
// journal, then to whoever watches (kept).
class TerminalSink final : public StationSink {
public:
    TerminalSink(std::string reportPath, ReportFile* report);
    void Watch(const Station& station) { station_ = &station; }
    bool board() const { return board_; }
    void SetReport(std::string reportPath, ReportFile* report)
    {
        reportPath_ = std::move(reportPath);
        report_ = report;
    }
    // Called with each record kept and each change of the board's state.
    std::function<void(const ReaderRecord&)> kept;
    std::function<void()> changed;

    void Event(const std::string& where, const std::string& text) override;
    void Notice(const std::string& text) override;
    bool Keep(const ReaderRecord& record) override;
    void Changed(bool force) override;
    // The totals at the end, with the journal entries that did not get
    // through in the time the end allows them: on a terminal the board's
    // last drawing ends with them.
    void Totals(BoardTotals totals);
    // Before a stop at once: the journal's last entries, and the count of
    // those that did not get through.
    void StoppingAtOnce();

    // How long the end of a run waits for the journal to take its last entries.
    static constexpr std::chrono::milliseconds kJournalEndLimit{1000};

private:
    // The first time the journal is found not taking entries, one line says
    // so (on the board, a line above it that keeps the count).
    void NoteJournal();

    std::string reportPath_;
    ReportFile* report_;
    const bool board_;
    const Station* station_ = nullptr;
    BoardPainter painter_;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::uint64_t journalUndelivered_ = 0;
};

// More for the poll loop to watch, for a front end that has more sources
// of events than stop signals, arrivals and turns.
class StationLoopHooks {
public:
    virtual ~StationLoopHooks() = default;
    // The station has taken the readers attached at the start.
    virtual void Begun() {}
    // Descriptors to poll besides the station's own.
    virtual std::vector<pollfd> Fds() { return {}; }
    // Milliseconds until the hooks have something to do; -1: nothing.
    virtual int WakeIn() { return -1; }
    // After each poll: the revents of Fds() in their order.
    virtual void Polled(const std::vector<pollfd>&) {}
    // The station ends at once after a stop: the status to exit with.
    virtual int ExitNowStatus(int signal) { return 128 + signal; }
};

// The station's settings for a run: the series the update settings name,
// the station's name (the host's when none is given), its labels and jobs,
// and the line that names the bundle in use.
StationSettings StationSettingsFrom(const UpdateSettings& settings, unsigned jobs, const std::string& name,
                                    PortLabels labels, std::string bundleLine);

// The poll loop: stop signals, udev's arrivals and departures, the turns'
// messages and the hooks' descriptors, until the station has stopped. The
// exit status: 1 when any reader fell short of an update, else 0.
int RunStation(Station& station, LiveWorld& world, TerminalSink& sink, int signalFd, ArrivalMonitor& monitor,
               StationLoopHooks* hooks = nullptr);

// What a stop signal asks, acted on: the station told, and the program
// ended at once (status from hooks) when every reader has its record.
void StopStation(Station& station, LiveWorld& world, TerminalSink& sink, int signal, StationLoopHooks* hooks);
