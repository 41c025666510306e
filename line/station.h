// The station's state machine: readers arrive on ports, get a turn each (at
// most `jobs` at a time), are followed across their restarts, and leave one
// record each. Events come in (arrivals, departures, what a turn tells, stop
// signals, the passing of time); records, event lines and the board's state
// go out through a StationSink. What the station needs of the world (the
// device on a port, a lock's holder, a turn started, the time) it asks a
// StationWorld, so that tests drive it in this process with a clock of
// their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/board.h"
#include "line/turn.h"
#include "rdr/usb/arrivals.h"
#include "rdr/usb/usb_port.h"
#include "records/record.h"

using StationClock = std::chrono::steady_clock;

// What the station asks of the machine it runs on.
class StationWorld {
public:
    virtual ~StationWorld() = default;
    virtual StationClock::time_point Now() const = 0;
    // The device attached on port now, if any.
    virtual std::optional<UsbDeviceInfo> DeviceOnPort(const UsbPort& port) const = 0;
    // "pid N (name)" of the program that holds the reader's lock on port;
    // none when no program holds it.
    virtual std::optional<std::string> LockHolder(const UsbPort& port) const = 0;
    // Starts the turn of the reader on port (on a thread of its own); what it
    // tells comes back through Station's Turn* calls, its end last. Once
    // abandon is set the turn stops waiting for its reader on this port.
    virtual void StartTurn(const UsbPort& port, const std::atomic<bool>* abandon) = 0;
};

// What the station tells.
class StationSink {
public:
    virtual ~StationSink() = default;
    // An event of one reader: where ("1-1 (Slot A) SN0001") and what.
    virtual void Event(const std::string& where, const std::string& text) = 0;
    // A word of the station itself ("stopping", the bundle in use).
    virtual void Notice(const std::string& text) = 0;
    // A finished record to keep (report, journal); false when it could not
    // be kept, which the station's exit status tells.
    virtual bool Keep(const ReaderRecord& record) = 0;
    // The board's state changed: drawn now when force, else at most ten
    // times a second.
    virtual void Changed(bool force) = 0;
};

struct StationSettings {
    unsigned jobs = 0;                  // turns at a time; 0: no limit
    std::string host;                   // the records' station
    std::map<UsbPort, std::string> labels;
    std::vector<std::int32_t> productIds;  // the series the station updates
    std::string applicationFile;        // as the records name the application image
    std::string bundleLine;             // the bundle in use; empty: none
    // How long the record of a turn whose reader left during a restart waits
    // for the reader to turn up on another port.
    std::chrono::milliseconds followWait{10'000};
};

class Station {
public:
    // What a stop signal asks of the caller.
    enum class StopAction {
        Finish,    // no new readers; the turns in progress run to their end
        ExitNow,   // every reader has its record: end the program at once
    };

    Station(StationSettings settings, StationWorld& world, StationSink& sink);

    // The readers attached at the start, in port order, as arrivals.
    void Begin(const std::vector<UsbDeviceInfo>& present);
    void Arrived(const UsbEvent& event);
    void Left(const UsbEvent& event);
    // What the turn on port tells, in order; TurnEnded last.
    void TurnSerial(const UsbPort& port, const std::string& serial);
    void TurnPhase(const UsbPort& port, TurnProgress::Phase phase);
    void TurnPercent(const UsbPort& port, int percent);
    void TurnSoFar(const UsbPort& port, ReaderRecord soFar);
    void TurnEnded(const UsbPort& port, ReaderRecord record);
    // A stop signal (its number); the first, second or third.
    StopAction Signal(int signal);
    // Time passed: held locks looked at again, parked records written.
    void Tick();
    // Milliseconds until Tick has something to do; -1: nothing until an event.
    int WakeIn() const;
    // The records still parked, written at the end.
    void Finish();

    // While paused, arrivals wait in the queue: no turn starts until Resume.
    // The turns in progress go on.
    void Pause();
    void Resume();
    bool Paused() const { return paused_; }
    // New settings for the turns that start from now (jobs, station, labels,
    // series, the bundle in use); only while no turn is in progress, false
    // otherwise, and nothing changes then. Totals, history and rows stay.
    bool Reconfigure(StationSettings settings);
    const StationSettings& settings() const { return settings_; }
    // Stopping: a stop signal came.
    bool Stopping() const { return signals_ > 0; }

    bool Running() const { return signals_ == 0 || InProgress() > 0; }
    int InProgress() const;
    BoardView View() const;
    BoardTotals Totals() const;
    // Any reader failed, refused or left without a turn, or a record not kept.
    bool AnyShortOfUpdate() const { return anyShort_ || keepFailed_; }

    // A board state: "waiting", "updating 42%", "done - pull", ...
    enum class SlotState {
        Waiting, Queued, Identifying, Updating, Restarting, Verifying, Done, Failed, Current, Refused, NotUpdated,
        Held  // another program holds the reader's lock; it is taken as a new arrival once the lock goes
    };
    // The state of port's row (Waiting for a port never seen).
    SlotState StateOf(const UsbPort& port) const;

    // One port as a client of the station sees it.
    struct ReaderStatus {
        std::string port;
        std::string label;
        std::string serial;
        std::string state;  // one word: "waiting", "updating", "done", "failed", ...
        std::string text;   // the board's words: "updating 42%", "failed - <cause>", ...
        int percent = 0;
        std::string firmware;    // as last read; empty: not known
        std::string bootloader;
        std::string lastResult;  // the result of the port's last record; empty: none yet
    };
    std::vector<ReaderStatus> Readers() const;
    // The word of a state, as ReaderStatus::state gives it.
    static const char* StateWord(SlotState state);

private:
    struct Slot {
        std::string label;
        std::string serial;  // as shown: printable
        ReaderRecord soFar;  // the record of the turn in progress as it stands
        SlotState state = SlotState::Waiting;
        int percent = 0;
        std::string reason;
        std::string advice;  // what to do next with the reader of a failed turn
        std::string firmware, bootloader;  // as the reader's last record gave them
        std::uint16_t productId = 0;
        int devnum = 0;  // the attachment this slot's state is about; 0: unknown
        std::unique_ptr<std::atomic<bool>> abandon;
        std::optional<UsbPort> followedTo;        // this turn's reader went on there
        std::optional<ReaderRecord> predecessor;  // the turn this one continues, from the reader's earlier port
        bool Busy() const;
    };
    // The turns of one port that tried an update, newest last, kept to judge
    // whether the port keeps failing.
    struct PortHistory {
        std::deque<std::string> turns;  // "" for an update, else the failure's step and kind
        void Add(const ReaderRecord& record);
        std::string Mark() const;
    };
    struct Parked {
        UsbPort port;
        ReaderRecord record;
        StationClock::time_point until;
    };

    bool OfSeries(std::uint16_t vendorId, std::uint16_t productId) const;
    void StartNext();
    void Start(const UsbPort& port);
    void Finish(const UsbPort& port, ReaderRecord record);
    void Record(const UsbPort& port, ReaderRecord record);
    bool HeldElsewhere(const UsbPort& port, const ReaderRecord& record);
    void Hold(const UsbPort& port, const std::string& holder);
    void CheckHeld();
    bool AnyHeld() const;
    void ArrivalOnPort(const UsbPort& port, int gone = 0);
    void Follow(const UsbPort& port);
    bool Followed(const UsbPort& port, ReaderRecord& record, int began);
    bool AnyUnidentified() const;
    void WriteParked(bool all);
    void RecordCutShort(int signal);
    void RecordQueuedAsStopped(int signal);
    static void TakePredecessor(Slot& slot, ReaderRecord& record);
    std::string Where(const UsbPort& port) const;
    void Event(const UsbPort& port, const std::string& text);
    void Notice(const std::string& text);
    static std::string StateText(const Slot& s);

    StationSettings settings_;
    StationWorld& world_;
    StationSink& sink_;
    const StationClock::time_point started_;
    std::map<UsbPort, Slot> slots_;  // in port order
    std::deque<UsbPort> queue_;      // arrived, waiting for a free job
    // The record of a turn whose reader did not come back on its port, held
    // back for a while, and while turns that may find it elsewhere have not
    // read their serial.
    std::vector<Parked> parked_;
    int signals_ = 0;
    bool paused_ = false;
    std::map<UsbPort, std::string> lastResult_;
    bool keepFailed_ = false;
    bool anyShort_ = false;
    // The totals count readers, not turns: each serial once, by the best
    // result of its turns (an updated reader plugged in again stays
    // updated). A record without a serial counts on its own.
    std::map<std::string, RecordResult> best_;
    std::map<RecordResult, int> unnamed_;
    // The first turn of each serial that tried an update: whether it updated.
    std::map<std::string, bool> firstPass_;
    std::map<UsbPort, PortHistory> history_;
    std::string notice_;
};

// A turn whose reader did not come back on its port from a restart: it may
// have turned up on another port, or another reader may have taken its place.
bool LostInRestart(const ReaderRecord& record);
