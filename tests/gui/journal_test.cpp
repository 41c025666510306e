// The dialog's update as one entry in the system journal: ctest runs this
// program under scripts/with-journald, beside a systemd-journald of its own.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "engine/working_bundle.h"
#include "gui/control_ids.h"
#include "line/record.h"
#include "records/journal.h"
#include "tests/bundle/bundle_support.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// journalctl -o json for the match: one object per entry.
std::vector<nlohmann::json> Entries(const std::string& match)
{
    // The dialog's entries leave through the program's journal queue.
    RecordJournal().Flush(10s);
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
    // The record waits for the reader's return, and tells what it runs.
    ASSERT_TRUE(WaitUntil([&] { return ControlText(kResultLabelId).find(" is back: ") != std::string::npos; }, 40s))
        << ControlText(kResultLabelId);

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
    EXPECT_FALSE(e.value("PV_FIRMWARE_AFTER", "").empty());
    EXPECT_FALSE(e.value("PV_BOOT_AFTER", "").empty());
}

// The bundle's rules hold in the dialog as in pvreader: a reader the bundle
// would take back to older firmware is written only on a Yes (No is the
// default), one outside the work order never; either way one refused entry
// with the bundle's fields. A reader that comes back running other versions
// than those written is a failed entry.
class DialogGate : public GuiTest {
protected:
    DialogGate()
    {
        release = bundletest::WriteRelease(dir / "release", "FW31479-01-03", bundletest::Image(4096, 1),
                                           "FW31484-01-01", bundletest::Image(40000, 2));
        plant = bundletest::TrustedPlantKey(dir);
        setenv("PVREADER_TRUSTED_KEYS_DIR", (dir / "keys").c_str(), 1);
    }
    ~DialogGate() override
    {
        dialog.reset();
        working.reset();
        unsetenv("PVREADER_TRUSTED_KEYS_DIR");
    }

    // Opens the dialog on a signed bundle of the release folder.
    void Open(std::optional<std::vector<std::string>> serials)
    {
        pvbundle::CreateOptions options = release;
        options.privateKey = plant.privatePem;
        options.workOrder = "WO-77";
        options.serials = std::move(serials);
        const auto created = pvbundle::Create(dir / "old.pvb", options);
        ASSERT_TRUE(created.ok()) << created.error().Message();
        working = std::make_unique<WorkingBundle>();
        ASSERT_TRUE(working->Start(dir / "old.pvb", TrustedKeys({}))) << working->problemText();
        dialog = std::make_unique<PVSeriesFirmwareUpdaterDlg>(processing, boxes, nullptr, working.get());
        dialog->show();
        Connect();
    }
    void ClickUpdate() { qobject_cast<QAbstractButton*>(Control(kUpdateButtonId))->click(); }

    pvbundle::CreateOptions release;  // a bundle of the release folder, the bootloader and the older application
    bundletest::KeyPair plant;
    std::unique_ptr<WorkingBundle> working;
};

TEST_F(DialogGate, AnOlderBundleAsksAndNoWritesNothing)
{
    pvsim::Reader& reader = sim.plug(MatchingReader("PVDOWN1"));
    const auto before = reader.readFile("app.bin");
    Open(std::nullopt);
    EXPECT_NE(ControlText(kResultLabelId).find("older firmware"), std::string::npos) << ControlText(kResultLabelId);
    boxes.answers = {false};  // No, the default button
    ClickUpdate();
    ASSERT_EQ(boxes.shown.size(), 1u);
    const std::string question = boxes.shown[0].text;
    EXPECT_NE(question.find("FW31484-01-02"), std::string::npos) << question;
    EXPECT_NE(question.find("FW31484-01-01"), std::string::npos) << question;
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_EQ(CountLines("Update of unit Completed"), 0);
    EXPECT_EQ(reader.readFile("app.bin"), before);

    const std::vector<nlohmann::json> entries = Entries("PV_SERIAL=PVDOWN1");
    ASSERT_EQ(entries.size(), 1u);
    const nlohmann::json& e = entries[0];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e.value("PV_RESULT", ""), "refused");
    EXPECT_EQ(e.value("PV_KIND", ""), "downgrade");
    EXPECT_EQ(e.value("PV_BUNDLE_SHA256", "").size(), 64u);
    EXPECT_EQ(e.value("PV_SIGNER", ""), plant.fingerprint);
    EXPECT_EQ(e.value("PV_WORK_ORDER", ""), "WO-77");
}

// A version the gate cannot compare with the bundle's is asked about as a
// downgrade is, shown escaped; No writes nothing and leaves a refused entry.
TEST_F(DialogGate, AReaderOfAVersionThatCannotBeComparedAsksAndNoWritesNothing)
{
    pvsim::ReaderConfig config = MatchingReader("PVODD1");
    config.identity.firmware = "FW31484-01-05A\x1b[2J";
    pvsim::Reader& reader = sim.plug(config);
    const auto before = reader.readFile("app.bin");
    Open(std::nullopt);
    EXPECT_NE(ControlText(kResultLabelId).find("cannot be compared"), std::string::npos)
        << ControlText(kResultLabelId);
    boxes.answers = {false};
    ClickUpdate();
    ASSERT_EQ(boxes.shown.size(), 1u);
    const std::string question = boxes.shown[0].text;
    EXPECT_NE(question.find("\"FW31484-01-05A\\x1B[2J\""), std::string::npos) << question;
    EXPECT_EQ(question.find('\x1b'), std::string::npos) << question;
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_EQ(reader.readFile("app.bin"), before);

    const std::vector<nlohmann::json> entries = Entries("PV_SERIAL=PVODD1");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("PV_RESULT", ""), "refused");
    EXPECT_EQ(entries[0].value("PV_KIND", ""), "unknown-version");
}

TEST_F(DialogGate, AReaderOutsideTheWorkOrderIsNeverWritten)
{
    pvsim::Reader& reader = sim.plug(MatchingReader("PVOUT1"));
    const auto before = reader.readFile("app.bin");
    Open(std::vector<std::string>{"PVIN1", "PVIN2"});
    boxes.answers = {true};  // even a Yes to anything would not write it
    ClickUpdate();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].text.find("PVOUT1"), std::string::npos) << boxes.shown[0].text;
    EXPECT_NE(boxes.shown[0].text.find("WO-77"), std::string::npos) << boxes.shown[0].text;
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_EQ(reader.readFile("app.bin"), before);

    const std::vector<nlohmann::json> entries = Entries("PV_SERIAL=PVOUT1");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("PV_RESULT", ""), "refused");
    EXPECT_EQ(entries[0].value("PV_KIND", ""), "not-in-work-order");
    EXPECT_EQ(entries[0].value("PV_WORK_ORDER", ""), "WO-77");
}

TEST_F(DialogGate, AReaderBackWithOtherVersionsIsAFailedRecord)
{
    pvsim::ReaderConfig config = MatchingReader("PVKEEP1");
    config.softBoot.keepsVersion = true;  // it keeps reporting FW31484-01-02
    sim.plug(config);
    Open(std::nullopt);
    boxes.answers = {true};  // Yes: take it back to FW31484-01-01
    ClickUpdate();
    ASSERT_TRUE(WaitUntil([&] { return !dialog->updateRunning(); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return ControlText(kResultLabelId).find("NOT CONFIRMED") != std::string::npos; }, 40s))
        << ControlText(kResultLabelId);

    const std::vector<nlohmann::json> entries = Entries("PV_SERIAL=PVKEEP1");
    ASSERT_EQ(entries.size(), 1u);
    const nlohmann::json& e = entries[0];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e.value("PV_RESULT", ""), "failed");
    EXPECT_EQ(e.value("PV_STEP", ""), "verify");
    EXPECT_EQ(e.value("PV_KIND", ""), "not-running");
    EXPECT_EQ(e.value("PV_FIRMWARE_AFTER", ""), "FW31484-01-02");
    EXPECT_EQ(e.value("PV_BUNDLE_SHA256", "").size(), 64u);
}

}  // namespace
