// The reader monitor: the two-second tick, the scan with its link test, a
// reader that leaves or is replaced, Reset, and a close during a scan.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <optional>

#include <unistd.h>

#include "engine/reader_lock.h"
#include "gui/control_ids.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kLooking = "Looking for PV/DL4100 Lx2/HN/WB series unit";
const std::string kUnitFound = "Unit Found - Firmware FW31484-01-02, Boot FW31479-01-03";
const std::string kChecking = "Unit Found - checking connection";
const std::string kEstablished = "Reader Units connection established";
const std::string kLost = "Reader Units connection lost";
const std::string kReset = "Reset connected Reader Unit";

using Monitor = GuiTest;

TEST_F(Monitor, FirstTickFindsTheReaderAndEnablesTheButtonsAfterTheLinkTest)
{
    sim.plug(MatchingReader("PV1234567"));
    WriteSettings();
    OpenDialog();

    // The first tick comes two seconds after start; nothing scans before.
    EXPECT_TRUE(StatusLines().empty());
    ASSERT_TRUE(WaitForLine(kEstablished));

    EXPECT_EQ(StatusLines(), (std::vector<std::string>{kLooking, kUnitFound, kChecking, kEstablished}));
    EXPECT_EQ(ControlText(kSerialEditId), "PV1234567");
    EXPECT_EQ(ControlText(kFirmwareEditId), "FW31484-01-02");
    EXPECT_EQ(ControlText(kBootEditId), "FW31479-01-03");
    EXPECT_EQ(ControlText(kStepLabelId), "Unit Found - Serial PV1234567");
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(dialog->connected());
    EXPECT_TRUE(dialog->monitorActive());

    // Every status line also went to the session log, in order.
    const std::vector<std::string> log = LogEntries();
    EXPECT_LE(FindRun(log, {kLooking, kUnitFound, kChecking, kEstablished}), log.size());
}

// The monitor never opens a reader that another program is updating: a
// connected reader whose update begins elsewhere is lost at the next tick,
// and each scan names who updates it, until that program lets go.
TEST_F(Monitor, AReaderBeingUpdatedElsewhereIsNamedAndNotOpened)
{
    pvsim::Reader& reader = sim.plug(MatchingReader());
    WriteSettings();
    OpenDialog();
    Connect();
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> elsewhere = ReaderLock::Take(reader.portPath(), refusal);
    ASSERT_TRUE(elsewhere);
    reader.clearTrace();
    const std::string busy = "the reader on port " + reader.portPath() + " is being updated by pid " +
                             std::to_string(::getpid()) + " (" + program_invocation_short_name + ")";
    ASSERT_TRUE(WaitForLine(kLost, 1, 10s));
    ASSERT_TRUE(WaitForLine(busy, 1, 10s)) << "said at the tick that lost it";
    const int scans = dialog->scans();
    ASSERT_TRUE(WaitUntil([&] { return dialog->scans() >= scans + 2; }, 15s));
    EXPECT_FALSE(dialog->connected());
    for (const pvsim::TraceEvent& e : reader.trace())
        EXPECT_NE(e.kind, pvsim::TraceEvent::Kind::Request) << "the reader was asked something";

    elsewhere.reset();
    ASSERT_TRUE(WaitForLine(kEstablished, 2, 15s));
}

TEST_F(Monitor, NoReaderLeavesNotFoundAndScansAgain)
{
    WriteSettings();  // locate limit 1 s
    OpenDialog();
    PressScan();

    EXPECT_EQ(StatusLines(), std::vector<std::string>{kLooking});
    for (int id : {kSerialEditId, kFirmwareEditId, kBootEditId})
        EXPECT_EQ(ControlText(id), "Not Found") << id;
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(dialog->monitorActive());
    // The next tick scans again (its line, the same, is not repeated).
    EXPECT_TRUE(WaitUntil([&] { return dialog->scans() >= 2; }, 10s));
}

TEST_F(Monitor, UnpluggedReaderIsLostAtTheNextTickAndScannedForAfterIt)
{
    pvsim::Reader& reader = sim.plug(MatchingReader());
    WriteSettings();
    OpenDialog();
    Connect();
    const std::size_t before = StatusLines().size();

    reader.unplug();
    ASSERT_TRUE(WaitForLine(kLost, 1, 10s));
    // The tick that noticed it changes only the flag and the buttons.
    EXPECT_EQ(StatusLines().size(), before + 1);
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(dialog->connected());

    ASSERT_TRUE(WaitForLine(kLooking, 2, 10s));
    ASSERT_TRUE(WaitUntil([&] { return ControlText(kSerialEditId) == "Not Found"; }, 10s));
    const std::vector<std::string> lines = StatusLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::string>{kLost, kLooking}));
}

struct SwapCase {
    const char* what;
    std::string newSerial;
    bool sameReader;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.what; }

class ReaderSwap : public GuiTest, public testing::WithParamInterface<SwapCase> {};

TEST_P(ReaderSwap, AnotherSerialIsANewReaderOtherLetterCaseIsNot)
{
    pvsim::Reader& first = sim.plug(MatchingReader("PV1234567"));
    WriteSettings();
    OpenDialog();
    Connect();
    const int scans = CountLines(kLooking);

    // Within one tick period: the next tick reads the serial of the newcomer.
    first.unplug();
    sim.plug(MatchingReader(GetParam().newSerial));

    if (GetParam().sameReader) {
        // Two ticks with the reader there: still connected, nothing added.
        // The ticks are run at once rather than waited for.
        for (int tick = 0; tick < 2; ++tick)
            ASSERT_TRUE(QMetaObject::invokeMethod(dialog.get(), "OnTimer", Qt::DirectConnection));
        EXPECT_TRUE(dialog->connected());
        EXPECT_EQ(CountLines(kLost), 0);
        EXPECT_EQ(CountLines(kLooking), scans);
        EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
        return;
    }
    ASSERT_TRUE(WaitForLine(kLost, 1, 10s));
    ASSERT_TRUE(WaitForLine(kEstablished, 2, 20s));
    EXPECT_EQ(ControlText(kSerialEditId), GetParam().newSerial);
    EXPECT_EQ(ControlText(kStepLabelId), "Unit Found - Serial " + GetParam().newSerial);
    EXPECT_TRUE(dialog->connected());
}

INSTANTIATE_TEST_SUITE_P(Serials, ReaderSwap,
                         testing::Values(SwapCase{"other serial", "PV7654321", false},
                                         SwapCase{"same serial in lower case", "pv1234567", true}),
                         [](const testing::TestParamInfo<SwapCase>& info) {
                             return info.param.sameReader ? std::string("SameSerialOtherCase")
                                                          : std::string("OtherSerial");
                         });

TEST_F(Monitor, ReaderThatFailsTheLinkTestStaysDisconnectedAndIsScannedAgain)
{
    pvsim::ReaderConfig cfg = MatchingReader();
    // Serial queries fail: the identity read and the link test both fail.
    cfg.faults.push_back(pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoSerial).always(),
                                                  pvsim::kStatusUnsupported));
    sim.plug(cfg);
    WriteSettings();
    OpenDialog();
    PressScan();

    EXPECT_EQ(StatusLines(), (std::vector<std::string>{kLooking, kUnitFound, kChecking}));
    EXPECT_EQ(ControlText(kSerialEditId), "Not Found");
    EXPECT_EQ(ControlText(kFirmwareEditId), "FW31484-01-02");
    EXPECT_EQ(ControlText(kStepLabelId), "Progress Info");
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(dialog->connected());
    EXPECT_TRUE(WaitUntil([&] { return dialog->scans() >= 2; }, 10s)) << "a new scan follows";
}

TEST_F(Monitor, ScanButtonWhileConnectedLosesAndReestablishesTheConnection)
{
    sim.plug(MatchingReader());
    WriteSettings();
    OpenDialog();
    Connect();
    const std::size_t before = StatusLines().size();

    PressScan();
    const std::vector<std::string> lines = StatusLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::string>{kLost, kLooking, kUnitFound, kChecking, kEstablished}));
    EXPECT_TRUE(dialog->connected());
}

struct ResetCase {
    const char* what;
    bool connectedFirst;
    std::vector<std::string> lines;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.what; }

class Reset : public GuiTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(Reset, SoftBootsTheReaderAndLetsTheNextTickScan)
{
    pvsim::Reader& reader = sim.plug(MatchingReader());
    WriteSettings();
    OpenDialog();
    if (GetParam().connectedFirst)
        Connect();
    const std::size_t before = StatusLines().size();

    qobject_cast<QAbstractButton*>(Control(kResetButtonId))->click();

    const std::vector<std::string> lines = StatusLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              GetParam().lines);
    EXPECT_EQ(reader.softBoots(), 1u);
    EXPECT_FALSE(dialog->connected());
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(dialog->monitorActive());
    // The reader comes back and the next tick finds it again.
    EXPECT_TRUE(WaitForLine(kEstablished, GetParam().connectedFirst ? 2 : 1, 20s));
}

INSTANTIATE_TEST_SUITE_P(States, Reset,
                         testing::Values(ResetCase{"connected", true, {kReset, kLost}},
                                         ResetCase{"not connected", false, {kReset}}),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                             return info.param.connectedFirst ? std::string("Connected")
                                                              : std::string("NotConnected");
                         });

TEST_F(Monitor, CloseDuringAScanEndsTheWaitAndTheDialog)
{
    GuiSettings settings;
    settings.locateUSBTimeout = 999;  // no limit: only the close ends the wait
    WriteSettings(settings);
    OpenDialog();

    // The scan runs inside the button's click; act from within its wait.
    QElapsedTimer sinceClose;
    auto* list = qobject_cast<QListWidget*>(Control(kStatusListId));
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, dialog.get(), [&] {
        if (StatusLines().back() == kLooking)
            QTimer::singleShot(300, dialog.get(), [&] {
                sinceClose.start();
                dialog->close();
            });
    });
    PressScan();
    const qint64 closedAfterMs = sinceClose.elapsed();

    ASSERT_TRUE(sinceClose.isValid()) << "the close request was not handled during the scan";
    // Without a limit only the closing flag ends the locate, at its next
    // 100 ms pause; the bound is loose for slow sanitizer builds.
    EXPECT_LT(closedAfterMs, 3000);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->closing());
    EXPECT_FALSE(dialog->monitorActive());
    for (int id : {kSerialEditId, kFirmwareEditId, kBootEditId})
        EXPECT_EQ(ControlText(id), "Not Found") << id;
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n");
}

const std::string kSessionEnd = "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n";

// A close while a scan step runs on its worker: the step in progress ends,
// no further step starts, and nothing is logged after "Session End".
struct ScanStepCase {
    const char* name;
    // The reader's faults for the step.
    std::vector<pvsim::Fault> faults;
    // True once the step is under way; checked every 10 ms during the scan.
    std::function<bool(const pvsim::Reader&, const std::vector<std::string>& statusLines)> underWay;
};

void PrintTo(const ScanStepCase& c, std::ostream* os) { *os << c.name; }

class CloseDuringScanStep : public GuiTest, public testing::WithParamInterface<ScanStepCase> {};

TEST_P(CloseDuringScanStep, EndsTheScanAtTheNextStepAndLogsNothingAfterTheSessionEnd)
{
    pvsim::ReaderConfig config = MatchingReader();
    config.faults = GetParam().faults;
    pvsim::Reader& reader = sim.plug(config);
    WriteSettings();
    OpenDialog();

    QElapsedTimer sinceClose;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, dialog.get(), [&] {
        if (!sinceClose.isValid() && GetParam().underWay(reader, StatusLines())) {
            sinceClose.start();
            dialog->close();
        }
    });
    poll.start(10);
    PressScan();
    const qint64 scanEndedAfterMs = sinceClose.elapsed();

    ASSERT_TRUE(sinceClose.isValid()) << "the step never started";
    EXPECT_FALSE(dialog->isVisible());
    // The step under way takes at most a second; the rest of the scan would
    // take five more.
    EXPECT_LT(scanEndedAfterMs, 2500);
    EXPECT_FALSE(dialog->connected());
    EXPECT_EQ(CountLines(kEstablished), 0);
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kSessionEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CloseDuringScanStep,
    testing::Values(
        // The firmware query answers after a second; the boot and serial
        // queries and the link test are not started.
        ScanStepCase{"IdentityReads",
                     {pvsim::Fault::lateReply(pvsim::Trigger::onInfo(pvsim::kInfoFirmware), 1000ms)},
                     [](const pvsim::Reader& reader, const std::vector<std::string>&) {
                         for (const pvsim::TraceEvent& e : reader.trace())
                             if (e.fault == "late-reply")
                                 return true;
                         return false;
                     }},
        // The five-second link test has begun.
        ScanStepCase{"LinkTest",
                     {},
                     [](const pvsim::Reader&, const std::vector<std::string>& lines) {
                         return !lines.empty() && lines.back() == kChecking;
                     }}),
    [](const testing::TestParamInfo<ScanStepCase>& info) { return std::string(info.param.name); });

TEST_F(Monitor, CloseDuringResetEndsTheWaitForTheReaderToLeave)
{
    // A reader that takes the soft boot but stays on the bus: the wait for it
    // to leave would go on for about twelve seconds.
    pvsim::ReaderConfig config = MatchingReader();
    config.softBoot.leavesBus = false;
    pvsim::Reader& reader = sim.plug(config);
    WriteSettings();
    OpenDialog();

    QElapsedTimer sinceClose;
    QTimer::singleShot(1500, dialog.get(), [&] {
        sinceClose.start();
        dialog->close();
    });
    qobject_cast<QAbstractButton*>(Control(kResetButtonId))->click();
    const qint64 resetEndedAfterMs = sinceClose.elapsed();

    ASSERT_TRUE(sinceClose.isValid()) << "Reset ended before the close";
    EXPECT_EQ(reader.softBoots(), 1u);
    EXPECT_FALSE(dialog->isVisible());
    // The wait goes in one-second steps.
    EXPECT_LT(resetEndedAfterMs, 2500);
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kSessionEnd) << "a wait given up on a close is no failure to log";
}

}  // namespace
