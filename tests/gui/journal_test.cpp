// The dialog's update as one entry in the system journal: ctest runs this
// program under scripts/with-journald, beside a systemd-journald of its own.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "gui/control_ids.h"
#include "records/journal.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;

// journalctl -o json for the match: one object per entry.
std::vector<nlohmann::json> Entries(const std::string& match)
{
    const std::string command = std::string(JOURNALCTL) + " --no-pager -o json '" + match + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<nlohmann::json> entries;
    if (!pipe)
        return entries;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        text.append(buffer, n);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            entries.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return entries;
}

class DialogJournal : public GuiTest {};

TEST_F(DialogJournal, AnUpdateFromTheDialogLeavesOneEntry)
{
    WriteSettings({}, 3000);
    sim.plug(MatchingReader("PV7654321"));
    OpenDialog();
    Connect();
    qobject_cast<QAbstractButton*>(Control(kUpdateButtonId))->click();
    ASSERT_TRUE(WaitUntil([&] { return !dialog->updateRunning(); }, 60s));
    EXPECT_EQ(CountLines("Update of unit Completed"), 1);

    const std::string program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
    const std::vector<nlohmann::json> entries = Entries("PV_PROGRAM=" + program);
    ASSERT_EQ(entries.size(), 1u);
    const nlohmann::json& e = entries[0];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e.value("MESSAGE_ID", ""), MessageId(JournalMessage::Updated));
    EXPECT_EQ(e.value("PRIORITY", ""), "6");
    EXPECT_EQ(e.value("PV_RESULT", ""), "ok");
    EXPECT_EQ(e.value("PV_SERIAL", ""), "PV7654321");
    EXPECT_EQ(e.value("PV_PORT", ""), "1-1");
    EXPECT_EQ(e.value("PV_PRODUCT_ID", ""), "71");  // 0x0047
    EXPECT_FALSE(e.value("PV_FIRMWARE_BEFORE", "").empty());
    EXPECT_FALSE(e.value("PV_STATION", "").empty());
    EXPECT_EQ(e.value("PV_IMAGE", nlohmann::json::array()).size(), 5u);
}

}  // namespace
