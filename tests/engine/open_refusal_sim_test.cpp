// The advice for an attached reader that the system refuses to open: what the
// library records of the refused open, the text built from it, and how
// RdrOpen hands it to the session's listener while the log keeps its line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/open_refusal.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/front_end.h"
#include "rdr/core/result_codes.h"
#include "rdr/open/reader_open.h"
#include "sim/simulator.h"
#include "test_support.h"

namespace {

class AdviceRecorder : public RecordingFrontEnd {
public:
    void ReaderOpenRefused(const std::string& advice) override { advice_.push_back(advice); }
    std::vector<std::string> advice_;
};

struct RefusalCase {
    int error;
    const char* errorText;  // as the advice names the error
    const char* remedy;     // the start of what the advice says to do
};

const RefusalCase kRefusals[] = {
    {EACCES, "Permission denied (EACCES)",
     "the udev rule 70-pv-series-readers.rules is missing or not applied: the package installs it as "
     "/usr/lib/udev/rules.d/70-pv-series-readers.rules (without the package, copy 70-pv-series-readers.rules to "
     "/etc/udev/rules.d/); it lets the user at the seat and the group plugdev open the readers (anyone else: "
     "'sudo usermod -aG plugdev USER', then log in again); apply it with "
     "'sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb' "
     "and plug the reader in again"},
    {EBUSY, "Device or resource busy (EBUSY)", "another program holds the reader: close it"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << strerrorname_np(c.error); }

class OpenRefusal : public testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override { OpenSessionLog(dir.path(), true); }
    // Opens as a user would: root passes the node's permissions.
    pvsim::OrdinaryUserThread user;
    pvsim::Simulator sim;
    TempDir dir;
};

TEST_P(OpenRefusal, AdviceNamesTheDeviceTheErrorAndTheRemedy)
{
    const RefusalCase c = GetParam();
    pvsim::ReaderConfig config;
    config.openRefusal = c.error;
    pvsim::Reader& reader = sim.plug(config);

    ASSERT_EQ(RDROpenUSB(), RDR_INVALID_HANDLE);
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(c.error));
    UsbOpenFailure failure{};
    ASSERT_EQ(USBLastOpenFailure(&failure), 1);
    EXPECT_EQ(failure.error, static_cast<std::uint32_t>(c.error));

    const std::string expectedStart =
        "cannot open the reader " + reader.devNode() + " (USB 0b7e:0047): " + c.errorText + "; " + c.remedy;
    const std::string advice = LastOpenRefusal();
    EXPECT_TRUE(advice.starts_with(expectedStart)) << advice;
    EXPECT_EQ(advice.find('\n'), std::string::npos) << "one line";
}

TEST_P(OpenRefusal, RdrOpenTellsTheFrontEndAndLogsTheFailedOpen)
{
    pvsim::ReaderConfig config;
    config.openRefusal = GetParam().error;
    sim.plug(config);
    AdviceRecorder frontEnd;
    ReaderSession session;
    session.TellOpenRefusalsTo(&frontEnd);

    EXPECT_FALSE(session.Open().ok());
    EXPECT_FALSE(session.Open().ok());

    // Every refused open is told; showing it once is the front end's choice.
    ASSERT_EQ(frontEnd.advice_.size(), 2u);
    EXPECT_EQ(frontEnd.advice_[0], LastOpenRefusal());
    EXPECT_TRUE(frontEnd.calls.empty());
    EXPECT_EQ(LogEntries(dir / kSessionLogName),
              (std::vector<std::string>{"RdrOpen::RDROpenUSB() - rdrHdl = -1", "RdrOpen::RDROpenUSB() - rdrHdl = -1"}));
}

INSTANTIATE_TEST_SUITE_P(Errors, OpenRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(strerrorname_np(info.param.error));
                         });

// No advice where the user has nothing to mend, or nothing failed; an older
// refusal does not linger into a later open.
TEST(OpenRefusalAbsent, NoReaderOrASuccessfulOpenGiveNone)
{
    pvsim::Simulator sim;
    TempDir dir;
    OpenSessionLog(dir.path(), true);
    AdviceRecorder frontEnd;
    ReaderSession session;
    session.TellOpenRefusalsTo(&frontEnd);
    pvsim::OrdinaryUserThread user;

    EXPECT_FALSE(session.Open().ok());  // nothing attached
    EXPECT_EQ(LastOpenRefusal(), "");

    pvsim::ReaderConfig config;
    config.openRefusal = EACCES;
    pvsim::Reader& reader = sim.plug(config);
    EXPECT_FALSE(session.Open().ok());
    EXPECT_NE(LastOpenRefusal(), "");

    reader.refuseOpens(0);
    EXPECT_TRUE(session.Open().ok());
    EXPECT_EQ(LastOpenRefusal(), "");
    session.Close();
    EXPECT_EQ(frontEnd.advice_.size(), 1u);
}

}  // namespace
