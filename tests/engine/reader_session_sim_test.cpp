// The engine's reader helpers against simulated readers: the locate's time
// limits and search order, the identity strings, the failure log lines and the
// link test.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "engine/outcome_text.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "rdr/core/result_codes.h"
#include "sim/simulator.h"
#include "test_support.h"
#include "tests/support/manual_clock.h"

namespace {

using std::chrono::milliseconds;
using Located = UpdateEngine::Located;
using test::Ms;

pvsim::ReaderConfig ReaderWithProductId(std::uint16_t productId)
{
    pvsim::ReaderConfig config;
    config.identity.productId = productId;
    return config;
}

class ReaderSession : public testing::Test {
protected:
    void SetUp() override
    {
        OpenSessionLog(dir.path(), true);
        // The locate's pauses, its limit, the link test and the readers'
        // timed refusals all run on the test's clock.
        sim.useClock(clock);
        engine.UseClock(clock);
        session.UseClock(clock);
        // The LX2/HN series: the shared id, then its two own ids.
        settings.usbProductIds = {0x0040, 0x0047, 0x0046};
        settings.locateUSBTimeout = 3000;
        engine.UseSettings(settings);
    }
    void TearDown() override { session.Close(); }
    ::ReaderSession& Session() { return session; }
    std::vector<std::string> Log() { return LogEntries(dir / kSessionLogName); }

    // Plugs a reader once the clock has moved delay on, as a person would
    // during the wait.
    void PlugLater(milliseconds delay, std::uint16_t productId)
    {
        clock.At(delay, [this, productId] { sim.plug(ReaderWithProductId(productId)); });
    }

    test::ManualClock clock;
    pvsim::Simulator sim;
    TempDir dir;
    RecordingFrontEnd frontEnd;
    UpdateSettings settings;
    UpdateEngine engine{frontEnd};
    // A session of its own, for the helpers tested without the engine.
    ::ReaderSession session;
};

TEST_F(ReaderSession, LimitBelowOneSecondWaitsUntilAReaderIsAttached)
{
    settings.locateUSBTimeout = 999;
    engine.UseSettings(settings);
    // Later than a one-second limit could have waited.
    PlugLater(milliseconds(2500), 0x0047);
    engine.LocateReader();
    EXPECT_EQ(engine.locateState(), Located::BySeriesId);
    EXPECT_GE(Ms(clock.Elapsed()), 2500);
}

TEST_F(ReaderSession, LimitOfOneSecondGivesUpAfterMoreThanOneSecond)
{
    settings.locateUSBTimeout = 1000;
    engine.UseSettings(settings);
    engine.LocateReader();
    const long long elapsed = Ms(clock.Elapsed());
    EXPECT_EQ(engine.locateState(), Located::None);
    EXPECT_GT(elapsed, 1000);
    EXPECT_LT(elapsed, 3000);
    // Only its 100 ms pauses passed the time.
    EXPECT_EQ(elapsed, 100 * static_cast<long long>(clock.Sleeps()));
}

TEST_F(ReaderSession, AfterTheSharedIdWasFoundTheNextLocateHasNoLimit)
{
    pvsim::Reader& shared = sim.plug(ReaderWithProductId(0x0040));
    engine.LocateReader();
    ASSERT_EQ(engine.locateState(), Located::BySharedId);
    shared.unplug();

    settings.locateUSBTimeout = 1000;

    engine.UseSettings(settings);
    PlugLater(milliseconds(2500), 0x0047);
    engine.LocateReader();
    EXPECT_EQ(engine.locateState(), Located::BySeriesId);
    EXPECT_GE(Ms(clock.Elapsed()), 2500);
}

TEST_F(ReaderSession, SharedProductIdWinsOverASeriesId)
{
    sim.plug(ReaderWithProductId(0x0047));
    sim.plug(ReaderWithProductId(0x0040));
    engine.LocateReader();
    EXPECT_EQ(engine.locateState(), Located::BySharedId);
}

TEST_F(ReaderSession, EmptyEntriesAreSkippedAndLaterEntriesSearched)
{
    settings.usbProductIds = {0x0040, 0, 0x0046};
    engine.UseSettings(settings);
    sim.plug(ReaderWithProductId(0x0046));
    engine.LocateReader();
    EXPECT_EQ(engine.locateState(), Located::BySeriesId);
}

TEST_F(ReaderSession, ReaderOfAnotherVendorIsNotFound)
{
    pvsim::ReaderConfig other = ReaderWithProductId(0x0047);
    other.identity.vendorId = 0x1234;
    sim.plug(other);
    settings.locateUSBTimeout = 1000;
    engine.UseSettings(settings);
    engine.LocateReader();
    EXPECT_EQ(engine.locateState(), Located::None);
}

struct HookCase {
    const char* what;
    std::optional<std::uint16_t> productId;  // the reader plugged, if any
    UpdateEngine::Located locateState;
    std::vector<bool> presentAtRefresh;  // reader-present flag at each refresh
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.what; }

class LocateHooksTest : public ReaderSession, public testing::WithParamInterface<HookCase> {};

// The dialog's worker: the present flag is cleared at the start and stored
// after every search, the refresh comes at the start, after a hit of the
// shared id and after every confirmation search, and closing ends the wait.
TEST_P(LocateHooksTest, ReportToTheWaitingDialog)
{
    const HookCase& c = GetParam();
    if (c.productId)
        sim.plug(ReaderWithProductId(*c.productId));
    settings.locateUSBTimeout = 999;  // no limit: only closing ends a locate without reader
    engine.UseSettings(settings);

    std::atomic<bool> closing{false};
    std::atomic<bool> present{true};
    std::vector<bool> presentAtRefresh;
    LocateHooks hooks;
    hooks.closing = &closing;
    hooks.readerPresent = &present;
    hooks.refresh = [&] { presentAtRefresh.push_back(present.load()); };
    clock.At(milliseconds(500), [&] { closing = true; });

    std::thread worker([&] { engine.LocateReader(hooks); });
    worker.join();
    EXPECT_EQ(engine.locateState(), c.locateState);
    EXPECT_EQ(presentAtRefresh, c.presentAtRefresh);
    EXPECT_EQ(present.load(), c.locateState != UpdateEngine::Located::None);
    EXPECT_LT(Ms(clock.Elapsed()), 1500);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocateHooksTest,
                         testing::Values(HookCase{"series id, confirmed", 0x0047, UpdateEngine::Located::BySeriesId, {false, true}},
                                         HookCase{"shared id", 0x0040, UpdateEngine::Located::BySharedId, {false, true}},
                                         HookCase{"no reader, dialog closing", std::nullopt, UpdateEngine::Located::None, {false}}));

// While the session's holder has the reader's lock, another program's claim
// of the reader is a visitor's that ends within its read: the open waits it
// out, up to its bound. Without the lock a claim is a refusal at once.
TEST_F(ReaderSession, AnOpenUnderTheLockRidesOutABriefClaim)
{
    const struct {
        const char* name;
        bool underLock;
        milliseconds claim;
        bool opens;
        long long atLeast, atMost;  // ms the open takes
    } cases[] = {
        {"a brief claim under the lock", true, milliseconds(300), true, 250, 1500},
        {"a claim longer than the bound", true, milliseconds(4000), false, 1800, 3000},
        {"a brief claim without the lock", false, milliseconds(300), false, 0, 250},
    };
    pvsim::Reader& reader = sim.plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session().TolerateBriefClaims(c.underLock);
        reader.refuseClaimsFor(c.claim);
        const auto start = clock.Elapsed();
        const Outcome opened = Session().Open();
        const long long took = Ms(clock.Elapsed() - start);
        EXPECT_EQ(opened.ok(), c.opens) << CauseText(opened);
        if (!c.opens) {
            EXPECT_EQ(opened.kind, OutcomeKind::RefusedOpen);
            EXPECT_EQ(opened.error, static_cast<std::uint32_t>(EBUSY));
        }
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.atMost);
        Session().Close();
        reader.refuseClaimsFor(milliseconds(0));
    }
}

TEST_F(ReaderSession, IdentifyShowsTheIdentityOfTheReader)
{
    pvsim::ReaderConfig config;
    config.identity.firmware = "FW31484-01-02";
    config.identity.bootHeader = pvsim::MakeBootHeader("FW31479", "01", "02");
    config.identity.serial = "SN0001";
    sim.plug(config);

    const OrOutcome<ReaderIdentity> identity = engine.Identify();
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{"ShowStatus:Unit Found - Firmware FW31484-01-02, Boot FW31479-01-02",
                                                        "ShowStatus:      Serial SN0001"}));
    EXPECT_EQ(identity.value().serial, "SN0001");
    EXPECT_EQ(identity.value().boot, "FW31479-01-02");
    EXPECT_TRUE(identity.value().serialKnown());
    EXPECT_EQ(engine.serialString(), "SN0001");
}

TEST_F(ReaderSession, IdentifyWithFailedReadsStillReportsTheUnit)
{
    pvsim::ReaderConfig config;
    config.identity.variant = pvsim::Variant::FX2;  // no header queries
    config.identity.firmware = "FW31484-01-02";
    config.identity.serial = "SN0001";
    config.faults.push_back(pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 0xFFFFFEF1));
    sim.plug(config);

    const OrOutcome<ReaderIdentity> identity = engine.Identify();
    ASSERT_TRUE(identity.ok());
    EXPECT_FALSE(identity.value().serialRead);
    EXPECT_NE(identity.value().serialError, 0u);
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{"ShowStatus:Unit Found - Firmware FW31484-01-02, Boot ",
                                                        "ShowStatus:      Serial "}));
    EXPECT_EQ(Log(), (std::vector<std::string>{"RDRSerialString::RDRSerialString() - ret = 0",
                                               "Unit Found - Firmware FW31484-01-02, Boot ", "      Serial "}));
}

TEST_F(ReaderSession, IdentifyWithoutReaderClearsTheIdentityAndShowsNothing)
{
    settings.locateUSBTimeout = 1000;
    engine.UseSettings(settings);
    const OrOutcome<ReaderIdentity> identity = engine.Identify();
    ASSERT_FALSE(identity.ok());
    EXPECT_EQ(identity.outcome().kind, OutcomeKind::NotFound);
    EXPECT_EQ(identity.outcome().step, UpdateStep::Locate);
    EXPECT_EQ(frontEnd.calls, std::vector<std::string>{});
    EXPECT_EQ(engine.firmwareString() + engine.bootString() + engine.serialString(), "");
}

struct BootHeaderCase {
    const char* what;
    std::string bootHeader;
    pvsim::Variant variant;
    std::string bootString;
    bool bootRead;
};

void PrintTo(const BootHeaderCase& c, std::ostream* os) { *os << c.what; }

class BootStringFromReader : public ReaderSession, public testing::WithParamInterface<BootHeaderCase> {};

TEST_P(BootStringFromReader, IsBuiltOnlyWhenBothHeadersAreRead)
{
    pvsim::ReaderConfig config;
    config.identity.bootHeader = GetParam().bootHeader;
    config.identity.variant = GetParam().variant;
    sim.plug(config);
    const ReaderIdentity identity = Session().ReadIdentity();
    EXPECT_EQ(identity.boot, GetParam().bootString);
    EXPECT_EQ(identity.bootRead, GetParam().bootRead);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BootStringFromReader,
    testing::Values(BootHeaderCase{"full header", pvsim::MakeBootHeader("FW31479", "01", "02"), pvsim::Variant::Normal,
                                   "FW31479-01-02", true},
                    BootHeaderCase{"30 characters", pvsim::MakeBootHeader("FW31479", "01", "02").substr(0, 30),
                                   pvsim::Variant::Normal, "FW31479-", true},
                    BootHeaderCase{"header queries unsupported", pvsim::MakeBootHeader("FW31479", "01", "02"),
                                   pvsim::Variant::FX2, "", true}));

struct OpenFailureCase {
    const char* what;
    std::function<Outcome(::ReaderSession&)> call;
    OutcomeKind result;
    std::vector<std::string> log;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.what; }

class WithoutReader : public ReaderSession, public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(WithoutReader, HelpersLogTheFailedOpen)
{
    EXPECT_EQ(GetParam().call(Session()).kind, GetParam().result);
    EXPECT_EQ(Session().handle(), RDR_INVALID_HANDLE);
    EXPECT_EQ(Log(), GetParam().log);
}

const std::string kOpenFailed = "RdrOpen::RDROpenUSB() - rdrHdl = -1";

INSTANTIATE_TEST_SUITE_P(
    Helpers, WithoutReader,
    testing::Values(
        OpenFailureCase{"RdrOpen", [](::ReaderSession& session) { return session.Open(); }, OutcomeKind::NotOpened,
                        {kOpenFailed}},
        OpenFailureCase{"RdrSoftBoot", [](::ReaderSession& session) { return session.SoftBoot(UpdateStep::Restart); },
                        OutcomeKind::NotOpened, {kOpenFailed, "RdrSoftBoot::RdrOpen() - failed"}}));

// Each identity read opens afresh; with no reader each says so in the log,
// and the identity tells which reads failed and why.
TEST_F(ReaderSession, IdentityWithoutReaderTellsEveryFailedRead)
{
    const ReaderIdentity identity = Session().ReadIdentity();
    EXPECT_EQ(identity.open.kind, OutcomeKind::NotOpened);
    EXPECT_FALSE(identity.firmwareRead);
    EXPECT_FALSE(identity.serialRead);
    EXPECT_NE(identity.firmwareError, 0u);
    EXPECT_NE(identity.serialError, 0u);
    EXPECT_EQ(Log(), (std::vector<std::string>{kOpenFailed, "RDRFirmwareString::RdrOpen() - failed", kOpenFailed,
                                               "RDRSerialString::RdrOpen() - failed"}));
}

TEST_F(ReaderSession, RefusedSoftBootIsLogged)
{
    pvsim::ReaderConfig config;
    config.faults.push_back(pvsim::Fault::statusWord(pvsim::Trigger::onCommand(pvsim::kCmdSoftBoot), 0xFEF5));
    pvsim::Reader& reader = sim.plug(config);
    EXPECT_EQ(Session().SoftBoot(UpdateStep::Restart).kind, OutcomeKind::SoftBootRefused);
    EXPECT_EQ(Log(), std::vector<std::string>{"RdrSoftBoot::RdrSoftBoot() - ret = 0"});
    EXPECT_TRUE(reader.attached());
}

TEST_F(ReaderSession, SoftBootReturnsOnceTheReaderHasLeftTheBus)
{
    pvsim::Reader& reader = sim.plug();
    EXPECT_TRUE(Session().SoftBoot(UpdateStep::Restart).ok());
    EXPECT_EQ(reader.softBoots(), 1u);
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(ReaderSession, CheckConnectionBeforeAnyOpenMakesNoLibraryCall)
{
    RDRSetError(0x1234, nullptr);
    EXPECT_EQ(Session().CheckConnection(), -2);
    EXPECT_EQ(RDRGetLastError(), 0x1234u);  // a call on the null handle would have recorded BAD_PARAM
}

TEST_F(ReaderSession, CheckConnectionFailsOnceTheReaderIsGone)
{
    pvsim::Reader& reader = sim.plug();
    ASSERT_TRUE(Session().Open().ok());
    reader.unplug();
    EXPECT_EQ(Session().CheckConnection(), -1);
}

TEST_F(ReaderSession, CheckConnectionHoldsTheLinkForFiveSeconds)
{
    pvsim::Reader& reader = sim.plug();
    ASSERT_TRUE(Session().Open().ok());
    reader.clearTrace();
    // The test reads the time before every pair of queries: each read moves
    // this clock by 10 ms.
    test::ManualClock linkClock(milliseconds(10));
    Session().UseClock(linkClock);
    EXPECT_EQ(Session().CheckConnection(), 0);
    const long long elapsed = Ms(linkClock.Elapsed());
    EXPECT_GT(elapsed, 4000);
    EXPECT_LE(elapsed, 5500);
    EXPECT_EQ(linkClock.Sleeps(), 0u);    // back to back, no pauses
    EXPECT_GT(reader.exchanges(), 100u);  // queries all along, not one read of the time
}

}  // namespace
