// A reader the system refuses to open: the dialog says why in a message box,
// once, and once more after the scan button; the monitor's ticks do not
// repeat it, and the status list and the log keep their texts.
#include <algorithm>
#include <cerrno>

#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kChecking = "Unit Found - checking connection";

bool Mentions(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

using RefusedOpen = GuiTest;

TEST_F(RefusedOpen, IsToldOnceAndAgainOnlyAfterTheScanButton)
{
    // The dialog and its workers open as a user would: root passes the
    // node's permissions.
    pvsim::OrdinaryUserThread user;
    pvsim::ReaderConfig config = MatchingReader();
    config.openRefusal = EACCES;
    pvsim::Reader& reader = sim.plug(config);
    WriteSettings();
    OpenDialog();

    PressScan();
    ASSERT_TRUE(WaitUntil([&] { return boxes.shown.size() == 1; }, 5s));
    const ScriptedBoxes::Shown box = boxes.shown[0];
    EXPECT_EQ(box.caption, kMessageBoxCaption);
    EXPECT_FALSE(box.question);
    EXPECT_TRUE(box.text.starts_with("Cannot open the reader " + reader.devNode() +
                                     " (USB 0b7e:0047): Permission denied (EACCES); the udev rule "
                                     "70-pv-series-readers.rules is missing or not applied"))
        << box.text;

    // The monitor's next scan meets the same refusal and keeps quiet.
    // (Its lines repeat the first scan's, so they are not added again.)
    ASSERT_TRUE(WaitUntil([&] { return dialog->scans() >= 3; }, 15s));
    EXPECT_EQ(boxes.shown.size(), 1u);
    for (const auto& lines : {StatusLines(), LogEntries()}) {
        EXPECT_TRUE(Mentions(lines, "Unit Found - Firmware Not Found, Boot Not Found"));
        EXPECT_FALSE(Mentions(lines, "udev")) << testing::PrintToString(lines);
        EXPECT_FALSE(Mentions(lines, "EACCES")) << testing::PrintToString(lines);
    }

    // Once the rule is applied the reader connects; then another program
    // takes it, and the user's scan is told why it cannot be opened.
    reader.refuseOpens(0);
    ASSERT_TRUE(WaitForLine("Reader Units connection established", 1, 15s));
    reader.refuseOpens(EBUSY);
    PressScan();
    ASSERT_TRUE(WaitUntil([&] { return boxes.shown.size() == 2; }, 5s));
    EXPECT_TRUE(boxes.shown[1].text.starts_with("Cannot open the reader /dev/bus/usb/")) << boxes.shown[1].text;
    EXPECT_NE(boxes.shown[1].text.find("Device or resource busy (EBUSY); another program holds the reader"),
              std::string::npos)
        << boxes.shown[1].text;
    EXPECT_FALSE(dialog->connected());
}

}  // namespace
