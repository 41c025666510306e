// The dialog started with a firmware bundle: a trusted bundle updates the
// reader from the bundle's images and the window says whose key signed it; a
// bundle that fails its checks is one message box and exit status 1, before
// the dialog shows or any reader is asked anything.
#include <QAbstractButton>
#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "bundle/bundle.h"
#include "engine/session_log.h"
#include "engine/working_bundle.h"
#include "gui/control_ids.h"
#include "gui/updater_app.h"
#include "tests/bundle/bundle_support.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An image that names its version at byte 16, where the simulated reader
// finds it after its restart.
std::string Named(const std::string& part, std::size_t size, unsigned seed)
{
    // Image builds the image bytes from the size and the seed.
    std::string bytes = bundletest::Image(size, seed);
    // replace overwrites part.size() bytes starting at offset 16, so the length stays the same.
    // For example, the 13-character "FW31479-01-03" fills bytes 16 to 28 of the 4096.
    bytes.replace(16, part.size(), part);
    return bytes;
}

// Converts each char into a uint8_t, to compare with what the simulated reader returns from
// readFile.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

class BundleDialog : public GuiTest {
protected:
    BundleDialog()
    {
        // bootloader and application are default member initialisers, so they are already built
        // when the constructor body runs.
        release = bundletest::WriteRelease(dir / "release", "FW31479-01-03", bootloader, "FW31484-01-03", application);
        plant = bundletest::TrustedPlantKey(dir);
        other = bundletest::MakeKey(dir, "other");
        // The overwrite flag 1 replaces any value a test left behind; the destructor unsets it
        // again.
        setenv("PVREADER_TRUSTED_KEYS_DIR", (dir / "keys").c_str(), 1);
    }
    ~BundleDialog() override
    {
        // The dialog goes while the key folder variable is still set; the GuiTest destructor then
        // removes the directory.
        dialog.reset();
        unsetenv("PVREADER_TRUSTED_KEYS_DIR");
    }

    // A bundle of the release folder, signed with key (none: unsigned).
    fs::path Make(const std::string& name, const fs::path& key)
    {
        // Each bundle is a copy of the same release options, and only the signing key varies; an
        // empty key path means the bundle is unsigned.
        pvbundle::CreateOptions options = release;
        options.privateKey = key;
        const fs::path out = dir / name;
        const auto created = pvbundle::Create(out, options);
        // EXPECT lets the path be returned even if creation failed, and error() is only read when
        // the result is not ok.
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().Message());
        return out;
    }

    const std::string bootloader = Named("FW31479-01-03", 4096, 1);
    const std::string application = Named("FW31484-01-03", 40000, 2);
    pvbundle::CreateOptions release;  // a bundle of the release folder
    bundletest::KeyPair plant;
    bundletest::KeyPair other;
};

TEST_F(BundleDialog, TrustedBundleUpdatesTheReaderAndIsNamedInTheWindow)
{
    const fs::path bundle = Make("release.pvb", plant.privatePem);
    pvsim::Reader& reader = sim.plug(MatchingReader());
    WorkingBundle working;
    // working.Start must succeed before the dialog is given &working.
    ASSERT_TRUE(working.Start(bundle, TrustedKeys({}))) << working.problemText();
    dialog = std::make_unique<PVSeriesFirmwareUpdaterDlg>(processing, boxes, nullptr, &working);
    dialog->show();

    // The window and the status list show only the first 16 characters of the fingerprint.
    const std::string trust = "signed by trusted key " + plant.fingerprint.substr(0, 16);
    EXPECT_EQ(dialog->windowTitle().toStdString(),
              std::string(kVersionString) + " - release.pvb, " + trust);
    // The size is checked before StatusLines()[0] is indexed.
    ASSERT_GE(StatusLines().size(), 1u);
    EXPECT_EQ(StatusLines()[0],
              "Firmware bundle release.pvb: " + trust);
    EXPECT_TRUE(boxes.shown.empty());

    Connect();
    // The boot image is already at the bundle's version, so the boot part shows the same version
    // on both sides of the arrow.
    EXPECT_EQ(ControlText(kResultLabelId),
              "Update: firmware FW31484-01-02 \u2192 FW31484-01-03, boot FW31479-01-03 \u2192 FW31479-01-03.");
    qobject_cast<QAbstractButton*>(Control(kUpdateButtonId))->click();
    // There are two waits: first for the update run to end, then for the reader to come back after
    // its restart and report its versions.
    ASSERT_TRUE(WaitUntil([&] { return !dialog->updateRunning(); }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return Contains(ControlText(kResultLabelId), " is back: "); }, 40s))
        << ControlText(kResultLabelId);

    // The bundle's images, byte for byte, and the reader runs them.
    EXPECT_EQ(reader.readFile("app.bin"), Bytes(application));
    // Image(2500, 4) is built again here, and the comparison relies on the same size and seed
    // giving the same bytes.
    EXPECT_EQ(reader.readFile("N5OS.xml"), Bytes(bundletest::Image(2500, 4)));
    const std::string result = ControlText(kResultLabelId);
    EXPECT_TRUE(result.starts_with("\u2714 UPDATE COMPLETED.")) << result;
    EXPECT_TRUE(Contains(result, "Reader PV1234567 is back: firmware FW31484-01-03, boot FW31479-01-03.")) << result;
    EXPECT_TRUE(boxes.shown.empty());

    // The session log stays where the program was started, and names the
    // bundle after the session's start.
    const std::vector<std::string> log = LogEntries();
    const auto start = std::find_if(log.begin(), log.end(),
                                    [](const std::string& e) { return e.starts_with("Session Start - Version "); });
    ASSERT_NE(start, log.end()) << testing::PrintToString(log);
    // This makes sure the start entry has a following entry before start[1] is read.
    ASSERT_NE(start + 1, log.end());
    EXPECT_TRUE(start[1].starts_with("Firmware bundle release.pvb: signed by trusted key ")) << start[1];
}

TEST_F(BundleDialog, UnsignedBundleWithoutTrustedKeysSaysSo)
{
    const fs::path bundle = Make("unsigned.pvb", {});
    // The trusted key folder now names a folder that holds no keys, so the unsigned bundle opens
    // with a warning instead of being refused.
    setenv("PVREADER_TRUSTED_KEYS_DIR", (dir / "no-keys").c_str(), 1);
    WorkingBundle working;
    ASSERT_TRUE(working.Start(bundle, TrustedKeys({}))) << working.problemText();
    dialog = std::make_unique<PVSeriesFirmwareUpdaterDlg>(processing, boxes, nullptr, &working);
    // The title is checked without showing the dialog.
    EXPECT_TRUE(dialog->windowTitle().toStdString().ends_with(" - unsigned.pvb, not signed"));
    const std::vector<std::string> lines = StatusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Firmware bundle unsigned.pvb: not signed");
    // The second status line repeats the opened bundle's warning text word for word.
    EXPECT_EQ(lines[1], *working.opened().warning);
}

// Each refusal: one ownerless box that names the bundle, the entry and the
// reason; exit status 1; no dialog, no session log, and not one request to
// the reader.
class BundleRefused;
// name becomes the test name and the printed parameter, bundle builds the bundle file through the
// fixture, and textHas lists fragments the refusal text must contain.
struct RefusalCase {
    const char* name;
    std::function<fs::path(BundleRefused&)> bundle;
    std::vector<std::string> textHas;
};

// gtest calls this to print a case by its name instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The public accessors let the lambdas in INSTANTIATE_TEST_SUITE_P reach the fixture's protected
// members, which code outside the class cannot touch.
class BundleRefused : public BundleDialog, public testing::WithParamInterface<RefusalCase> {
public:
    fs::path MakeFor(const std::string& name, const fs::path& key) { return Make(name, key); }
    const bundletest::KeyPair& PlantKey() const { return plant; }
    const bundletest::KeyPair& OtherKey() const { return other; }
    const std::string& ApplicationBytes() const { return application; }
    const fs::path& Dir() const { return dir; }
};

TEST_P(BundleRefused, IsOneMessageBeforeAnyReader)
{
    const RefusalCase& c = GetParam();
    const fs::path bundle = c.bundle(*this);
    // The reader is plugged in so that its trace can show no request reached it.
    pvsim::Reader& reader = sim.plug(MatchingReader());

    PVSeriesFirmwareUpdaterApp app(boxes);
    EXPECT_EQ(app.Run(bundle.string()), 1);

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].ownerless);
    EXPECT_FALSE(boxes.shown[0].question);
    EXPECT_EQ(boxes.shown[0].caption, "PVSeriesFirmwareUpdaterApp");
    const std::string& text = boxes.shown[0].text;
    EXPECT_TRUE(text.starts_with("The firmware bundle " + bundle.filename().string() + " is refused: ")) << text;
    for (const std::string& part : c.textHas)
        EXPECT_TRUE(Contains(text, part)) << text;
    EXPECT_TRUE(Contains(text, "No reader was looked at.")) << text;
    // Every trace event must be the plug itself; any other kind would mean the reader was asked
    // something.
    for (const pvsim::TraceEvent& event : reader.trace())
        EXPECT_EQ(event.kind, pvsim::TraceEvent::Kind::Plug) << pvsim::Describe(event);
    EXPECT_FALSE(fs::exists(dir / kSessionLogName));
    // The working folder is still the one GuiTest set up.
    EXPECT_EQ(fs::current_path(), dir);
}

std::string FileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as binary; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleRefused,
    testing::Values(
        RefusalCase{"ImageChanged",
                    [](BundleRefused& t) {
                        const fs::path bundle = t.MakeFor("changed.pvb", t.PlantKey().privatePem);
                        // One byte of the application image, inside the archive.
                        std::string bytes = FileText(bundle);
                        // The search finds 64 bytes from offset 1000 of the application image,
                        // which are looked up verbatim inside the archive file.
                        const std::size_t at = bytes.find(t.ApplicationBytes().substr(1000, 64));
                        EXPECT_NE(at, std::string::npos);
                        // Flipping the low bit changes exactly one byte of the stored image, so
                        // the bundle's SHA-256 check for it fails.
                        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
                        bundletest::WriteFile(bundle, bytes);
                        return bundle;
                    },
                    {"is refused: FW31484-01-03.bin: SHA-256 ", ", the manifest says "}},
        RefusalCase{"SignedByAnotherKey",
                    [](BundleRefused& t) { return t.MakeFor("foreign.pvb", t.OtherKey().privatePem); },
                    {"is refused: manifest.sig: the signature does not verify"}},
        RefusalCase{"UnsignedWhileAKeyIsTrusted",
                    [](BundleRefused& t) { return t.MakeFor("unsigned.pvb", {}); },
                    {"is refused: manifest.sig: missing: the bundle is not signed"}},
        RefusalCase{"Missing", [](BundleRefused& t) { return t.Dir() / "missing.pvb"; },
                    {"missing.pvb: cannot be opened: "}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
