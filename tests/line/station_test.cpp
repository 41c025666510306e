// The station's state machine in this process: a world whose devices, locks
// and clock the test sets, and turns that the test ends by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/outcome_text.h"
#include "line/station.h"
#include "rdr/usb/discovery.h"

namespace {

using namespace std::chrono_literals;
using State = Station::SlotState;

UsbPort Port(const char* text) { return *UsbPort::Parse(text); }

class FakeWorld final : public StationWorld {
public:
    StationClock::time_point Now() const override { return now; }
    std::optional<UsbDeviceInfo> DeviceOnPort(const UsbPort& port) const override
    {
        const auto it = devices.find(port);
        return it == devices.end() ? std::nullopt : std::optional<UsbDeviceInfo>(it->second);
    }
    std::optional<std::string> LockHolder(const UsbPort& port) const override
    {
        const auto it = locks.find(port);
        return it == locks.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void StartTurn(const UsbPort& port, const std::atomic<bool>* abandon) override
    {
        started.push_back(port);
        abandons[port] = abandon;
    }

    StationClock::time_point now{};
    std::map<UsbPort, UsbDeviceInfo> devices;
    std::map<UsbPort, std::string> locks;
    std::vector<UsbPort> started;
    std::map<UsbPort, const std::atomic<bool>*> abandons;
};

class RecordingSink final : public StationSink {
public:
    void Event(const std::string& where, const std::string& text) override { events.push_back(where + ": " + text); }
    void Notice(const std::string& text) override { notices.push_back(text); }
    bool Keep(const ReaderRecord& record) override
    {
        records.push_back(record);
        return true;
    }
    void Changed(bool) override {}

    bool Saw(const std::string& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::vector<std::string> events, notices;
    std::vector<ReaderRecord> records;
};

constexpr std::uint16_t kProduct = 0x0047;

class StationMachine : public testing::Test {
protected:
    StationMachine() { settings.productIds = {kProduct}; }
    Station& Make()
    {
        station.emplace(settings, world, sink);
        return *station;
    }
    // A reader of the series plugged on port as attachment devnum.
    void Plug(const char* port, int devnum)
    {
        UsbDeviceInfo device;
        device.port = port;
        device.vendorId = READER_VENDOR_ID;
        device.productId = kProduct;
        device.devnum = devnum;
        world.devices[Port(port)] = device;
        station->Arrived({true, Port(port), READER_VENDOR_ID, kProduct, devnum});
    }
    void Pull(const char* port, int devnum)
    {
        world.devices.erase(Port(port));
        station->Left({false, Port(port), 0, 0, devnum});
    }
    static ReaderRecord Ended(RecordResult result, const std::string& serial, const char* step = nullptr,
                              const char* kind = nullptr)
    {
        ReaderRecord r;
        r.serial = serial;
        r.result = result;
        if (step)
            r.failure = RecordFailure{step, kind, std::string(step) + " " + kind};
        return r;
    }

    StationSettings settings;
    FakeWorld world;
    RecordingSink sink;
    std::optional<Station> station;
};

// A reader updated, pulled and plugged in again is current the second time:
// it stays one updated reader in the totals, and a refusal is no failure.
TEST_F(StationMachine, ReadersCountOnceByTheirBestResult)
{
    Make();
    Plug("1-1", 5);
    ASSERT_EQ(world.started.size(), 1u);
    station->TurnSerial(Port("1-1"), "SN1");
    station->TurnEnded(Port("1-1"), Ended(RecordResult::Ok, "SN1"));
    EXPECT_EQ(station->StateOf(Port("1-1")), State::Done);
    EXPECT_TRUE(sink.Saw("1-1 SN1: done - pull"));
    Pull("1-1", 5);
    Plug("1-1", 6);
    ASSERT_EQ(world.started.size(), 2u);
    station->TurnEnded(Port("1-1"), Ended(RecordResult::AlreadyCurrent, "SN1"));
    Plug("1-2", 7);
    station->TurnEnded(Port("1-2"), Ended(RecordResult::Refused, "SN2", "identify", "downgrade"));

    const BoardTotals t = station->Totals();
    EXPECT_EQ(t.updated, 1);
    EXPECT_EQ(t.current, 0);
    EXPECT_EQ(t.failed, 0);
    EXPECT_EQ(t.refused, 1);
    EXPECT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(sink.records[0].host, settings.host);
}

// The late "add" of the attachment a turn ended with starts no second turn.
TEST_F(StationMachine, ALateAddOfTheSameAttachmentIsIgnored)
{
    Make();
    Plug("1-1", 5);
    station->TurnEnded(Port("1-1"), Ended(RecordResult::Ok, "SN1"));
    station->Arrived({true, Port("1-1"), READER_VENDOR_ID, kProduct, 5});
    EXPECT_EQ(world.started.size(), 1u);
}

// A reader another program holds waits, without a record, until the lock
// goes; then it gets its turn.
TEST_F(StationMachine, AHeldReaderWaitsForItsLock)
{
    Make();
    world.locks[Port("1-1")] = "pid 7 (other)";
    Plug("1-1", 5);
    EXPECT_EQ(station->StateOf(Port("1-1")), State::Held);
    EXPECT_TRUE(sink.Saw("1-1: busy: updated by pid 7 (other)"));
    EXPECT_TRUE(world.started.empty());
    EXPECT_EQ(station->WakeIn(), 200);
    station->Tick();
    EXPECT_TRUE(world.started.empty());
    world.locks.clear();
    station->Tick();
    EXPECT_EQ(world.started.size(), 1u);
    EXPECT_TRUE(sink.records.empty());
}

// A reader that leaves its port in a restart and turns up on another one is
// one arrival and one record, from its first identification on.
TEST_F(StationMachine, AReaderIsFollowedAcrossARestart)
{
    Make();
    Plug("1-1", 5);
    station->TurnSerial(Port("1-1"), "SN1");
    station->TurnPhase(Port("1-1"), TurnProgress::Phase::Updating);
    Plug("1-2", 9);
    station->TurnSerial(Port("1-2"), "SN1");
    EXPECT_TRUE(world.abandons.at(Port("1-1"))->load());
    EXPECT_TRUE(sink.Saw("1-1 SN1: followed to 1-2"));

    ReaderRecord first = Ended(RecordResult::Failed, "SN1", "restart", KindName(OutcomeKind::NotFound));
    first.firmwareBefore = "FW31484-01-02";
    first.images = {{"app.bin", "ab"}};
    station->TurnEnded(Port("1-1"), first);
    EXPECT_TRUE(sink.records.empty());
    station->TurnEnded(Port("1-2"), Ended(RecordResult::AlreadyCurrent, "SN1"));
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].result, RecordResult::Ok);
    EXPECT_EQ(sink.records[0].firmwareBefore, "FW31484-01-02");
    EXPECT_EQ(sink.records[0].images.size(), 1u);
}

// A turn lost in a restart with no reader found elsewhere is parked for the
// follow wait, then recorded as it ended: the clock decides, not a sleep.
TEST_F(StationMachine, ALostReaderIsRecordedAfterTheFollowWait)
{
    settings.followWait = 10s;
    Make();
    Plug("1-1", 5);
    station->TurnSerial(Port("1-1"), "SN1");
    world.devices.erase(Port("1-1"));
    station->TurnEnded(Port("1-1"), Ended(RecordResult::Failed, "SN1", "return", KindName(OutcomeKind::NotFound)));
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(station->WakeIn(), 10'000);
    world.now += 9s;
    station->Tick();
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(station->WakeIn(), 1'000);
    world.now += 1s;
    station->Tick();
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].result, RecordResult::Failed);
}

struct StopCase {
    const char* name;
    int signals;
    Station::StopAction last;
    std::size_t records;  // the queued reader's, and the busy one's at the third
};

// One signal stops arrivals and records the queued readers; a second warns;
// a third records the busy reader as cut short and asks for the exit.
TEST_F(StationMachine, StopSignalsOneTwoThree)
{
    const StopCase cases[] = {
        {"one", 1, Station::StopAction::Finish, 1},
        {"two", 2, Station::StopAction::Finish, 1},
        {"three", 3, Station::StopAction::ExitNow, 2},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink = RecordingSink();
        world = FakeWorld();
        settings.jobs = 1;
        Make();
        Plug("1-1", 5);
        Plug("1-2", 6);
        ASSERT_EQ(world.started.size(), 1u);
        station->TurnSerial(Port("1-1"), "SN1");
        station->TurnPhase(Port("1-1"), TurnProgress::Phase::Updating);
        station->TurnPercent(Port("1-1"), 42);
        Station::StopAction action = Station::StopAction::Finish;
        for (int i = 0; i < c.signals; ++i)
            action = station->Signal(2);
        EXPECT_EQ(action, c.last);
        ASSERT_EQ(sink.records.size(), c.records);
        EXPECT_EQ(sink.records[0].port, "1-2");
        EXPECT_EQ(sink.records[0].result, RecordResult::NotUpdated);
        if (c.records == 2) {
            EXPECT_EQ(sink.records[1].result, RecordResult::Failed);
            EXPECT_EQ(sink.records[1].failure->kind, "interrupted");
            EXPECT_NE(sink.records[1].failure->detail.find("42% of the bytes"), std::string::npos);
        }
        // No new readers once stopping.
        Plug("1-3", 7);
        EXPECT_EQ(world.started.size(), 1u);
        EXPECT_EQ(station->Running(), c.signals < 3);
    }
}

// The rate is per hour only after an hour on the station's clock.
TEST_F(StationMachine, TheRateFollowsTheClock)
{
    Make();
    Plug("1-1", 5);
    station->TurnEnded(Port("1-1"), Ended(RecordResult::Ok, "SN1"));
    world.now += 12min;
    EXPECT_NE(TotalsLine(station->Totals()).find("in progress 0  1 in 12 min"), std::string::npos);
    world.now += 108min;
    EXPECT_NE(TotalsLine(station->Totals()).find("0.5 readers/hour"), std::string::npos);
}

}  // namespace

namespace {

// While paused, arrivals queue and no turn starts; Resume starts them in
// the order they came, within the jobs limit.
TEST_F(StationMachine, ArrivalsWaitWhilePaused)
{
    settings.jobs = 1;
    Make();
    station->Pause();
    Plug("1-2", 5);
    Plug("1-1", 6);
    EXPECT_TRUE(world.started.empty());
    EXPECT_EQ(station->StateOf(Port("1-2")), State::Queued);
    station->Resume();
    ASSERT_EQ(world.started, std::vector<UsbPort>{Port("1-2")});
    station->Pause();
    station->TurnEnded(Port("1-2"), Ended(RecordResult::Ok, "SN1"));
    EXPECT_EQ(world.started.size(), 1u) << "a turn started while paused";
    station->Resume();
    EXPECT_EQ(world.started, (std::vector<UsbPort>{Port("1-2"), Port("1-1")}));
}

// New settings are taken only while no turn runs; the rows keep their
// history and the labels follow the new settings.
TEST_F(StationMachine, ReconfiguredOnlyBetweenTurns)
{
    settings.labels[Port("1-1")] = "Slot A";
    Make();
    Plug("1-1", 5);
    StationSettings next = settings;
    next.labels = {{Port("1-2"), "Slot B"}};
    next.host = "line-8";
    next.bundleLine = "bundle second.pvb";
    EXPECT_FALSE(station->Reconfigure(next));
    EXPECT_EQ(station->settings().host, settings.host);
    station->TurnSerial(Port("1-1"), "SN1");
    station->TurnEnded(Port("1-1"), Ended(RecordResult::Ok, "SN1"));
    ASSERT_TRUE(station->Reconfigure(next));
    EXPECT_EQ(station->View().heading, std::vector<std::string>{"bundle second.pvb"});
    Plug("1-2", 6);
    station->TurnEnded(Port("1-2"), Ended(RecordResult::Ok, "SN2"));
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0].label, "Slot A");
    EXPECT_EQ(sink.records[1].label, "Slot B");
    EXPECT_EQ(sink.records[1].host, "line-8");
    EXPECT_EQ(station->Totals().updated, 2);
}

// What a client of the station reads of each port.
TEST_F(StationMachine, ReadersTellEachPortsStateAndLastResult)
{
    Make();
    Plug("1-1", 5);
    Plug("1-2", 6);
    station->TurnSerial(Port("1-1"), "SN1");
    station->TurnPhase(Port("1-1"), TurnProgress::Phase::Updating);
    station->TurnPercent(Port("1-1"), 42);
    ReaderRecord failed = Ended(RecordResult::Failed, "SN2", "copy", "flash-status");
    failed.firmwareBefore = "FW31484-01-02";
    station->TurnEnded(Port("1-2"), failed);
    // What a reader reported reaches a client escaped, as valid text.
    Plug("1-3", 7);
    ReaderRecord odd = Ended(RecordResult::Refused, "SN\x1b" "3", "identify", "unknown-version");
    odd.firmwareBefore = "FW31484-01-05\xff";
    odd.bootloaderBefore = "FW31479-01-02\x1b[2J";
    station->TurnEnded(Port("1-3"), odd);
    const std::vector<Station::ReaderStatus> readers = station->Readers();
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_EQ(readers[2].serial, "SN\\x1B3");
    EXPECT_EQ(readers[2].firmware, "FW31484-01-05\\xFF");
    EXPECT_EQ(readers[2].bootloader, "FW31479-01-02\\x1B[2J");
    EXPECT_EQ(readers[0].port, "1-1");
    EXPECT_EQ(readers[0].serial, "SN1");
    EXPECT_EQ(readers[0].state, "updating");
    EXPECT_EQ(readers[0].text, "updating 42%");
    EXPECT_EQ(readers[0].percent, 42);
    EXPECT_EQ(readers[0].lastResult, "");
    EXPECT_EQ(readers[1].state, "failed");
    EXPECT_EQ(readers[1].text, "failed - copy flash-status");
    EXPECT_EQ(readers[1].firmware, "FW31484-01-02");
    EXPECT_EQ(readers[1].lastResult, "failed");
}

}  // namespace
