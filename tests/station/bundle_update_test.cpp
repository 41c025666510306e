// pvreader with a firmware bundle, end to end: bundles made by "pvreader
// bundle create" (keys made with OpenSSL), then "pvreader update --bundle"
// run by pvreader-sim against simulated readers. A refused bundle must stop
// the run before any reader is asked anything: the simulator's trace shows no
// request. The interlock refuses a downgrade and a reader outside the work
// order, and the report's records name the bundle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <map>

#include <nlohmann/json.hpp>

#include "bundle_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Thin forwarder so the helpers below can call Image without the namespace.
std::string Image(std::size_t size, unsigned seed) { return bundletest::Image(size, seed); }

// An image that names its version: the part number at byte 16, where the
// simulated reader finds it after its restart.
std::string Named(const std::string& part, std::size_t size, unsigned seed)
{
    // The part number replaces exactly part.size() bytes, so the image keeps its length. For
    // example, the 13-character "FW31479-01-03" fills bytes 16 to 28 of the 6244-byte bootloader
    // image.
    std::string bytes = Image(size, seed);
    bytes.replace(16, part.size(), part);
    return bytes;
}

std::vector<std::string> Reader(const std::string& serial, const std::string& firmware = "FW31484-01-02",
                                const std::string& boot = "FW31479-01-02")
{
    // The defaults are one step older than the bundle's versions, so a reader built with defaults
    // is an ordinary update target.
    return {"--product", "0x0047", "--firmware", firmware, "--bootloader", boot, "--serial", serial};
}

class BundleUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        // SetUp builds the release folder that bundles are created from. key is the pair later
        // passed to --trust. otherKey signs the bundle that must fail to verify against it.
        fs::create_directories(source);
        WriteUpdateFolder(source, bootloader, application);
        fs::create_directories(station);
        key = bundletest::MakeKey(dir.path(), "plant");
        otherKey = bundletest::MakeKey(dir.path(), "other");
    }

    // pvreader bundle ARGS... in the source folder.
    ProgramResult Bundle(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"bundle"};
        all.insert(all.end(), args.begin(), args.end());
        // Every run points the trusted-keys directory at dir/no-keys, which this fixture never
        // fills. The only trusted key is therefore whatever a test passes with --trust.
        return RunProgram(PVREADER, all, source, {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string()});
    }
    fs::path Make(const std::string& name, std::vector<std::string> args)
    {
        const fs::path out = dir / name;
        // The "create -o OUT" words are put in front, so the caller's args become create's
        // options. EXPECT rather than ASSERT lets a failed create still return the path, and the
        // test then fails on the missing file.
        args.insert(args.begin(), {"create", "-o", out.string()});
        const ProgramResult made = Bundle(args);
        EXPECT_EQ(made.exitStatus, 0) << made.errors;
        return out;
    }

    // pvreader update ARGS... with the readers, in the station folder (which
    // holds no settings file and no image).
    ProgramResult Update(const std::vector<std::vector<std::string>>& readers, const std::vector<std::string>& args,
                         bool report = true)
    {
        // The result is "pvreader-sim SIM -- pvreader update ARGS". With two readers, SIM reads:
        // --trace T --dump D, then reader 0's flags, then --reader, then reader 1's flags. The
        // trace and dump sit in dir and are overwritten by each call within a test.
        std::vector<std::string> sim = {"--trace", (dir / "trace.txt").string(), "--dump", (dir / "dump").string()};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (i > 0)
                sim.push_back("--reader");
            sim.insert(sim.end(), readers[i].begin(), readers[i].end());
        }
        sim.insert(sim.end(), {"--", PVREADER, "update"});
        // Only the dry-run test passes report = false, so it can check that no report file
        // appears. The relative name puts the report in station, the working folder.
        if (report)
            sim.insert(sim.end(), {"--report", "report.jsonl"});
        sim.insert(sim.end(), args.begin(), args.end());
        // TMPDIR is set to privateParent, so whatever private directory pvreader makes there can
        // be checked afterwards by ExpectNoPrivateDirectory.
        return RunProgram(PVREADER_SIM, sim, station,
                          {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string(),
                           "TMPDIR=" + privateParent.string()});
    }
    std::vector<Json> Records() const
    {
        std::vector<Json> records;
        // Each report line is parsed as one JSON record, in file order. Tests that have several
        // readers pick records by port rather than by position.
        std::istringstream in(ReadFile(station / "report.jsonl"));
        for (std::string line; std::getline(in, line);)
            records.push_back(Json::parse(line));
        return records;
    }
    // The number of requests reader n received.
    int Requests(int n) const
    {
        std::istringstream in(ReadFile(dir / "trace.txt"));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.starts_with("reader " + std::to_string(n) + " ") &&
                     line.find(" request cmd=") != std::string::npos;
        return count;
    }
    void ExpectUpdated(int n) const
    {
        SCOPED_TRACE("reader " + std::to_string(n));
        // The simulator dumps reader n's flash under dump/readerN.
        const fs::path flash = dir / "dump" / ("reader" + std::to_string(n));
        EXPECT_EQ(ReadFile(flash / "files" / "app.bin"), application);
        EXPECT_EQ(ReadFile(flash / "files" / "boot.ini"), ReadFile(source / "boot.ini"));
        EXPECT_EQ(ReadFile(flash / "files" / "N5OS.xml"), ReadFile(source / "N5OS.xml"));
        EXPECT_EQ(ReadFile(flash / "files" / "N5App.xml"), ReadFile(source / "N5App.xml"));
        // Only the first bootloader.size() bytes are compared, so a dumped bootloader area longer
        // than the image still passes.
        EXPECT_EQ(ReadFile(flash / "bootloader.bin").substr(0, bootloader.size()), bootloader);
    }
    // No private directory is left behind.
    void ExpectNoPrivateDirectory() const
    {
        // privateParent is created while the fixture is built, so is_empty has a directory to look
        // at even when the test never ran pvreader.
        EXPECT_TRUE(fs::is_empty(privateParent)) << "a private directory is left in " << privateParent;
    }

    // Members are initialised in declaration order, so dir exists before source, station and
    // privateParent are built from it.
    TempDir dir;
    const fs::path source = dir / "release";
    const fs::path station = dir / "line";
    // The lambda creates dir/tmp while the fixture is constructed, before SetUp, and yields its
    // path.
    const fs::path privateParent = [this] {
        fs::create_directories(dir / "tmp");
        return dir / "tmp";
    }();
    // The names embedded here are the versions a reader reports after its restart. They match the
    // bundle's firmware FW31484-01-03 and boot FW31479-01-03 that the records check.
    const std::string bootloader = Named("FW31479-01-03", 6 * 1024 + 100, 1);
    const std::string application = Named("FW31484-01-03", 40 * 1024 + 7, 2);
    bundletest::KeyPair key, otherKey;
};

TEST_F(BundleUpdate, ASignedBundleUpdatesReadersByteForByteAndTheRecordsNameIt)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string(), "--work-order", "WO-17"});
    // show with the signing key's public half reports the key as trusted and prints its
    // fingerprint.
    const ProgramResult shown = Bundle({"show", bundle.string(), "--trust", key.publicPem.string()});
    EXPECT_EQ(shown.exitStatus, 0) << shown.errors;
    EXPECT_NE(shown.output.find("Signature:   trusted (signer " + key.fingerprint + ")"), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("Work order:  WO-17"), std::string::npos) << shown.output;
    const ProgramResult json = Bundle({"show", bundle.string(), "--json", "--trust", key.publicPem.string()});
    EXPECT_EQ(json.exitStatus, 0) << json.errors;
    const Json shownJson = Json::parse(json.output);
    EXPECT_EQ(shownJson["signature"], "trusted");
    EXPECT_EQ(shownJson["manifest"]["work_order"], "WO-17");
    // The same bundle checked against the other key exits with status 1 and is reported as
    // untrusted.
    const ProgramResult foreign = Bundle({"show", bundle.string(), "--trust", otherKey.publicPem.string()});
    EXPECT_EQ(foreign.exitStatus, 1);
    EXPECT_NE(foreign.output.find("Signature:   untrusted"), std::string::npos) << foreign.output;

    // Two default readers, both older than the bundle, so both must be written.
    const ProgramResult run =
        Update({Reader("SN0001"), Reader("SN0002")}, {"--bundle", bundle.string(), "--trust", key.publicPem.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");
    ExpectUpdated(0);
    ExpectUpdated(1);
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const Json& r : records) {
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["result"], "ok");
        EXPECT_EQ(r["firmware_after"], "FW31484-01-03");
        EXPECT_EQ(r["bootloader_after"], "FW31479-01-03");
        // The bundle's hash covers the whole .pvb file as read from disk.
        EXPECT_EQ(r["bundle"]["sha256"], bundletest::Sha256Hex(bundletest::ReadFile(bundle)));
        EXPECT_EQ(r["bundle"]["work_order"], "WO-17");
        EXPECT_EQ(r["bundle"]["signer"], key.fingerprint);
        // images[1] is compared with the application image, so the record lists the application
        // second.
        EXPECT_EQ(r["images"][1]["sha256"], bundletest::Sha256Hex(application));
    }
    // The session logs stay where the run was started.
    EXPECT_TRUE(fs::exists(station / "PVSeriesFirmwareUpdaterLog_SN0001_1-1.txt"));
    ExpectNoPrivateDirectory();
}

TEST_F(BundleUpdate, AnUnsignedBundleRunsWithOneWarningWhenNoKeyIsTrusted)
{
    // No --key is given, so the bundle carries no signature.
    const fs::path bundle = Make("fw.pvb", {});
    const ProgramResult run = Update({Reader("SN0001")}, {"--bundle", bundle.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    // Exactly one line goes to stderr, and it must be the warning.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_NE(run.errors.find("warning: the bundle is not signed"), std::string::npos) << run.errors;
    ExpectUpdated(0);
    EXPECT_TRUE(Records().at(0)["bundle"]["signer"].is_null());
}

// Each bundle is refused before any reader is asked anything: exit status 1,
// one line that names the entry and the reason, nothing left behind.
TEST_F(BundleUpdate, ARefusedBundleTouchesNoReader)
{
    const fs::path good = Make("good.pvb", {"--key", key.privatePem.string()});
    const fs::path unsigned_ = Make("unsigned.pvb", {});
    const fs::path foreign = Make("foreign.pvb", {"--key", otherKey.privatePem.string()});

    // One byte of the application changed inside the archive.
    std::string bytes = bundletest::ReadFile(good);
    // The application is found inside the archive by its first 64 bytes. Offset 1000 is still
    // within its 40967 bytes, so flipping one bit there changes the packed image but not its
    // stored hash.
    const std::size_t at = bytes.find(application.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1000] = static_cast<char>(bytes[at + 1000] ^ 0x01);
    const fs::path tampered = dir / "tampered.pvb";
    bundletest::WriteFile(tampered, bytes);

    const fs::path hostile = dir / "hostile.pvb";
    // A tar with one entry whose name begins with "../". The loop below also checks that no
    // escape.bin shows up in the station folder.
    bundletest::WriteFile(hostile, bundletest::BuildTar({{"../escape.bin", "x"}}));
    // An entry whose name would clear the terminal, set its title and is not
    // UTF-8.
    const fs::path escaping = dir / "escaping.pvb";
    bundletest::WriteFile(escaping, bundletest::BuildTar({{"\x1b[2J\xff\x1b]0;t\a.bin", "x"}}));

    // Whole and signed, but its settings name another application than the
    // manifest lists.
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
              "[Files]\nbootloader=FW31479-01-03.bin\napplication=FW31484-01-09.bin\n");
    // The bundle is made through the library, listing each file with its role. This lets the
    // settings file name an application other than the one that is packed and signed.
    pvbundle::CreateOptions odd;
    odd.series = 2;
    odd.files = {{pvbundle::Role::Settings, dir / "PVSeriesFirmwareUpdater.ini"},
                 {pvbundle::Role::Bootloader, source / "FW31479-01-03.bin"},
                 {pvbundle::Role::Application, source / "FW31484-01-03.bin"}};
    odd.privateKey = key.privatePem;
    const fs::path disagreeing = dir / "disagreeing.pvb";
    const auto made = pvbundle::Create(disagreeing, odd);
    ASSERT_TRUE(made) << made.error().Message();

    // Each case gives the start of the expected refusal line. For the absent file it is empty, so
    // only the "refused: " prefix is checked.
    const struct {
        fs::path bundle;
        std::string entryAndReason;
    } cases[] = {
        {tampered, "FW31484-01-03.bin: SHA-256 "},
        {foreign, "manifest.sig: the signature does not verify with the trusted key"},
        {unsigned_, "manifest.sig: missing"},
        {hostile, "../escape.bin: "},
        {escaping, "\\x1B[2J\\xFF\\x1B]0;t\\x07.bin: "},
        {disagreeing, "FW31484-01-09.bin: named in the settings as application, the manifest lists FW31484-01-03.bin"},
        {dir / "absent.pvb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle.filename().string());
        const ProgramResult run =
            Update({Reader("SN0001")}, {"--bundle", c.bundle.string(), "--trust", key.publicPem.string()});
        EXPECT_EQ(run.exitStatus, 1) << run.output << run.errors;
        EXPECT_TRUE(run.errors.starts_with("pvreader: bundle " + c.bundle.string() + " refused: " + c.entryAndReason))
            << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_EQ(run.errors.find('\x1b'), std::string::npos);
        // The trace must exist, so the zero request count comes from a simulator that did start,
        // not from one that never ran.
        ASSERT_TRUE(fs::exists(dir / "trace.txt"));
        // Reader 0 received no request at all, so the refusal came before any reader was asked
        // anything.
        EXPECT_EQ(Requests(0), 0) << ReadFile(dir / "trace.txt");
        EXPECT_FALSE(fs::exists(station / "report.jsonl"));
        EXPECT_FALSE(fs::exists(station / "escape.bin"));
        ExpectNoPrivateDirectory();
    }
    // bundle show refuses it with the same escaped line.
    const ProgramResult shown = Bundle({"show", escaping.string()});
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.errors, "pvreader: bundle " + escaping.string() +
                                " refused: \\x1B[2J\\xFF\\x1B]0;t\\x07.bin: not a plain file name\n");
    EXPECT_EQ((shown.output + shown.errors).find('\x1b'), std::string::npos);
}

TEST_F(BundleUpdate, ANewerReaderIsRefusedAsADowngradeUnlessAllowed)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string()});
    // Reader 0 runs newer firmware, and reader 1 runs an older application with a newer
    // bootloader. Each is a downgrade in a different part.
    const std::vector<std::vector<std::string>> readers = {Reader("SN0001", "FW31484-01-04"),
                                                           Reader("SN0002", "FW31484-01-02", "FW31479-02-00")};
    const std::vector<std::string> args = {"--bundle", bundle.string(), "--trust", key.publicPem.string()};
    const ProgramResult refused = Update(readers, args);
    EXPECT_EQ(refused.exitStatus, 1) << refused.output << refused.errors;
    std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const Json& r : records) {
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["result"], "refused");
        EXPECT_EQ(r["failure"]["kind"], "downgrade");
        // A refused reader is recorded with an empty images list: nothing was written to it.
        EXPECT_EQ(r["images"], Json::array());
    }
    // Records may come in either order. Reader 0 sits on port 1-1, so its record is found by port.
    const bool inOrder = records[0]["port"] == "1-1";
    EXPECT_NE(records[inOrder ? 0 : 1]["failure"]["detail"].get<std::string>().find("firmware FW31484-01-04"),
              std::string::npos);
    EXPECT_NE(records[inOrder ? 1 : 0]["failure"]["detail"].get<std::string>().find("bootloader FW31479-02-00"),
              std::string::npos);
    // The downgrade is shown on stdout as well as in the records.
    EXPECT_NE(refused.output.find("downgrade"), std::string::npos) << refused.output;

    std::vector<std::string> older = args;
    older.push_back("--allow-older");
    // The report is removed so the second run starts without the first run's records.
    fs::remove(station / "report.jsonl");
    const ProgramResult allowed = Update(readers, older);
    EXPECT_EQ(allowed.exitStatus, 0) << allowed.output << allowed.errors;
    ExpectUpdated(0);
    ExpectUpdated(1);
}

TEST_F(BundleUpdate, AReaderOutsideTheWorkOrderIsRefusedAndRecorded)
{
    // The serial file holds a comment line and a blank line, and it leaves out SN0002.
    bundletest::WriteFile(dir / "serials.txt", "# WO-9\nSN0001\n\nSN0003\n");
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string(), "--work-order", "WO-9", "--serials",
                                            (dir / "serials.txt").string()});
    const ProgramResult run = Update({Reader("SN0001"), Reader("SN0002")},
                                     {"--bundle", bundle.string(), "--trust", key.publicPem.string()});
    // The run exits with status 1 because one reader was refused, even though reader 0 was
    // updated.
    EXPECT_EQ(run.exitStatus, 1) << run.output << run.errors;
    ExpectUpdated(0);
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    const Json& first = records[0]["port"] == "1-1" ? records[0] : records[1];
    const Json& second = records[0]["port"] == "1-1" ? records[1] : records[0];
    EXPECT_EQ(first["result"], "ok");
    EXPECT_EQ(second["result"], "refused");
    EXPECT_EQ(second["failure"]["kind"], "not-in-work-order");
    EXPECT_EQ(second["failure"]["detail"], "serial SN0002 not in work order WO-9");
    EXPECT_EQ(second["bundle"]["work_order"], "WO-9");
    // Reader 1's application area does not hold the bundle's image, so the refused reader was not
    // written.
    EXPECT_NE(ReadFile(dir / "dump" / "reader1" / "files" / "app.bin"), application);
}

// The dry run's verdict is the real run's: one gate decides both, for an
// older reader, a newer one, a current one and one outside the work order.
TEST_F(BundleUpdate, TheDryRunPromisesWhatTheRealRunDoes)
{
    bundletest::WriteFile(dir / "serials.txt", "SN0001\nSN0002\nSN0003\nSN0004\nSN0005\n");
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string(), "--work-order", "WO-9", "--serials",
                                            (dir / "serials.txt").string()});
    struct Case {
        std::vector<std::string> reader;
        const char* would;   // the dry run's last column starts so
        const char* result;  // the real run's record
        const char* kind;    // its failure kind; "" for none
    };
    // The six readers take ports 1-1 to 1-6 in this order. SN0003 already runs the bundle's
    // versions. SN0004 has a trailing letter and SN0005 has single-digit fields, so
    // CompareVersions gives no result for them and they are refused as unknown-version.
    const Case cases[] = {
        {Reader("SN0001"), "update", "ok", ""},
        {Reader("SN0002", "FW31484-01-04"), "refused: downgrade: the reader runs firmware FW31484-01-04", "refused",
         "downgrade"},
        {Reader("SN0003", "FW31484-01-03", "FW31479-01-03"), "already current", "already-current", ""},
        {Reader("SN0009"), "refused: serial SN0009 not in work order WO-9", "refused", "not-in-work-order"},
        // Versions the interlock cannot compare are not let through.
        {Reader("SN0004", "FW31484-01-05A"),
         "refused: unknown version: the reader's firmware \"FW31484-01-05A\" cannot be compared with the bundle's "
         "FW31484-01-03 (--allow-older updates it)",
         "refused", "unknown-version"},
        {Reader("SN0005", "FW31484-1-5"), "refused: unknown version: the reader's firmware \"FW31484-1-5\"",
         "refused", "unknown-version"},
    };
    std::vector<std::vector<std::string>> readers;
    for (const Case& c : cases)
        readers.push_back(c.reader);
    const std::vector<std::string> args = {"--bundle", bundle.string(), "--trust", key.publicPem.string()};
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    // The dry run exits with status 0 even though it predicts refusals, and it writes no report.
    const ProgramResult preview = Update(readers, dry, false);
    EXPECT_EQ(preview.exitStatus, 0) << preview.output << preview.errors;
    EXPECT_NE(preview.output.find("bundle fw.pvb  sha256 "), std::string::npos) << preview.output;
    EXPECT_FALSE(fs::exists(station / "report.jsonl"));

    // The real run's exit status is not checked. Only its per-port records are compared with the
    // preview.
    const ProgramResult run = Update(readers, args);
    std::map<std::string, Json> byPort;
    for (const Json& r : Records())
        byPort[r["port"]] = r;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string port = "1-" + std::to_string(i + 1);
        SCOPED_TRACE(port);
        std::string row;
        std::istringstream lines(preview.output);
        // The row for a port is the last output line that starts with that port and a space, and
        // the predicted verdict must follow two spaces.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(port + " "))
                row = line;
        EXPECT_NE(row.find("  " + std::string(cases[i].would)), std::string::npos) << row;
        const Json& r = byPort[port];
        EXPECT_EQ(r["result"], cases[i].result) << r.dump();
        // A record with no failure counts as the empty kind.
        EXPECT_EQ(r["failure"].is_null() ? "" : r["failure"]["kind"].get<std::string>(), cases[i].kind);
    }
}

// A reader that comes back from its final reboot with its old firmware has
// not taken the bundle, whatever was copied into it.
TEST_F(BundleUpdate, AReaderThatKeepsItsOldVersionFails)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string()});
    std::vector<std::string> keeps = Reader("SN0001");
    // The test's own comment above says this flag makes the simulated reader come back from its
    // reboot with its old firmware.
    keeps.push_back("--keeps-version");
    const ProgramResult run =
        Update({keeps}, {"--bundle", bundle.string(), "--trust", key.publicPem.string(), "--verify"});
    EXPECT_EQ(run.exitStatus, 1) << run.output << run.errors;
    const Json r = Records().at(0);
    EXPECT_EQ(r["result"], "failed");
    // The detail is the same text as BundleInterlock::NotRunning gives for a firmware mismatch.
    EXPECT_EQ(r["failure"]["detail"], "the reader still reports FW31484-01-02 after the update, not FW31484-01-03");
    EXPECT_NE(run.output.find("1-1: the reader still reports FW31484-01-02 after the update"), std::string::npos)
        << run.output;
}

// The station with a bundle: a reader updated, pulled and plugged in again
// is already current, as it now reports the bundle's versions.
TEST_F(BundleUpdate, TheStationFindsAReaderPluggedAgainCurrent)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string()});
    const std::string control = (dir / "control").string();
    const std::vector<std::string> args = {
        "--control", control, "--trace", (dir / "trace.txt").string(), "--product", "0x0047", "--firmware",
        "FW31484-01-02", "--bootloader", "FW31479-01-02", "--serial", "SN0001", "--", PVREADER, "station",
        "--report", "report.jsonl", "--bundle", bundle.string(), "--trust", key.publicPem.string()};
    // The station runs until it is signalled, so its output goes to files that the test polls.
    // O_CLOEXEC keeps these descriptors out of any other child the test starts.
    const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = StartProgram(PVREADER_SIM, args, station,
                                   {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string(),
                                    "TMPDIR=" + privateParent.string()},
                                   out, err);
    close(out);
    close(err);
    // The guard SIGKILLs and reaps the simulator if the test leaves early, for example on a failed
    // ASSERT. Setting pid to -1 disarms it.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                WaitProgram(pid);
            }
        }
    } reap{pid};
    // Whether the text was shown before the station ended or a deadline.
    auto shown = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (ReadFile(dir / "out.txt").find(text) == std::string::npos) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                reap.pid = -1;
            if (std::chrono::steady_clock::now() > deadline || reap.pid < 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    ASSERT_TRUE(shown(": done - pull")) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
    // The control file tells the simulator to unplug and replug reader 0. The reader then reports
    // the bundle's versions, so the station should find it already current.
    std::ofstream(control) << "replug 0\n";
    ASSERT_TRUE(shown(": already current")) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
    // The guard is disarmed before SIGINT, so the ending is the station's own. An interrupted
    // station must exit with status 0.
    reap.pid = -1;
    kill(pid, SIGINT);
    EXPECT_EQ(WaitProgram(pid), 0) << ReadFile(dir / "err.txt");
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["result"], "ok");
    EXPECT_EQ(records[1]["result"], "already-current");
    // firmware_before is the bundle's version, because the replugged reader already runs it.
    EXPECT_EQ(records[1]["firmware_before"], "FW31484-01-03");
    EXPECT_EQ(records[1]["bundle"]["signer"], key.fingerprint);
    // The operator sees which bundle the station runs and who signed it.
    const std::string named = "station: bundle fw.pvb  sha256 " +
                              records[0]["bundle"]["sha256"].get<std::string>().substr(0, 12) +
                              "  signed by trusted key " + key.fingerprint.substr(0, 16) + "\n";
    EXPECT_NE(ReadFile(dir / "out.txt").find(named), std::string::npos) << ReadFile(dir / "out.txt");
    ExpectNoPrivateDirectory();
}

// Signals that end the run, gently (one) or at once (three), leave no
// private directory behind.
TEST_F(BundleUpdate, ASignalThatEndsTheRunRemovesThePrivateDirectory)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string()});
    for (const int signals : {1, 3}) {
        SCOPED_TRACE(std::to_string(signals) + " SIGTERM");
        // --return-delay holds the run in its wait for the restarted reader, long enough for the
        // test to signal it there.
        std::vector<std::string> args = {"--return-delay", "3000", "--trace", (dir / "trace.txt").string()};
        const std::vector<std::string> reader = Reader("SN0001");
        args.insert(args.end(), reader.begin(), reader.end());
        args.insert(args.end(), {"--", PVREADER, "update", "--bundle", bundle.string(), "--trust",
                                 key.publicPem.string()});
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = StartProgram(PVREADER_SIM, args, station,
                                       {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string(),
                                        "TMPDIR=" + privateParent.string()},
                                       out, out);
        close(out);
        // In the wait for the restarted reader, with the images unpacked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop does not fail on timeout. The check that follows fails instead if the private
        // directory was never made.
        while (ReadFile(dir / "out.txt").find("Update of bootloader complete") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // At this point the images are unpacked, so the private directory must exist before any
        // signal is sent.
        EXPECT_FALSE(fs::is_empty(privateParent)) << ReadFile(dir / "out.txt");
        // One SIGTERM, or three that are 50 ms apart. The directory must be gone either way.
        for (int i = 0; i < signals; ++i) {
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        WaitProgram(pid);
        ExpectNoPrivateDirectory();
    }
}

// A run killed outright (SIGKILL: no handler runs) leaves its private
// directory; the next program that opens a bundle, whichever it is, removes
// it.
TEST_F(BundleUpdate, WhatAKilledRunLeftIsRemovedByTheNextBundleCommand)
{
    const fs::path bundle = Make("fw.pvb", {"--key", key.privatePem.string()});
    const std::vector<std::string> trust = {"--trust", key.publicPem.string()};
    const struct {
        const char* name;
        std::vector<std::string> args;  // after pvreader
        bool reader;                    // under pvreader-sim with a reader
    } nexts[] = {
        {"bundle show", {"bundle", "show", bundle.string()}, false},
        {"update --dry-run", {"update", "--bundle", bundle.string(), "--dry-run"}, true},
    };
    for (const auto& next : nexts) {
        SCOPED_TRACE(next.name);
        std::vector<std::string> args = {"--return-delay", "3000"};
        const std::vector<std::string> reader = Reader("SN0001");
        args.insert(args.end(), reader.begin(), reader.end());
        // The shell writes its own pid and then execs pvreader, which keeps that pid. The pid file
        // therefore names the updater itself and not the simulator.
        args.insert(args.end(), {"--", "sh", "-c",
                                 "echo $$ > pvreader.pid; exec " + std::string(PVREADER) + " update --bundle " +
                                     bundle.string() + " --trust " + key.publicPem.string()});
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = StartProgram(PVREADER_SIM, args, station,
                                       {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string(),
                                        "TMPDIR=" + privateParent.string()},
                                       out, out);
        close(out);
        // In the wait for the restarted reader, with the images unpacked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(dir / "out.txt").find("Update of bootloader complete") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t updater = std::atoi(ReadFile(station / "pvreader.pid").c_str());
        ASSERT_GT(updater, 0);
        // SIGKILL leaves no chance to clean up, so the private directory must still be there after
        // the simulator exits.
        kill(updater, SIGKILL);
        WaitProgram(pid);
        ASSERT_FALSE(fs::is_empty(privateParent)) << "SIGKILL left nothing to sweep\n" << ReadFile(dir / "out.txt");

        std::vector<std::string> command = next.args;
        command.insert(command.end(), trust.begin(), trust.end());
        // Each insert goes at the front, so the final order is the reader flags, "--", pvreader,
        // the command, and then the trust option.
        if (next.reader) {
            command.insert(command.begin(), PVREADER);
            command.insert(command.begin(), "--");
            command.insert(command.begin(), reader.begin(), reader.end());
        }
        const ProgramResult ran = RunProgram(next.reader ? PVREADER_SIM : PVREADER, command, station,
                                             {"PVREADER_TRUSTED_KEYS_DIR=" + (dir / "no-keys").string(),
                                              "TMPDIR=" + privateParent.string()});
        // The output names the bundle's firmware, which shows that the next command really opened
        // the bundle before the sweep is checked.
        EXPECT_NE(ran.output.find("FW31484-01-03"), std::string::npos) << ran.output << ran.errors;
        ExpectNoPrivateDirectory();
    }
}

// bundle create refuses a folder an update would refuse.
TEST_F(BundleUpdate, CreateRefusesWhatAnUpdateWouldRefuse)
{
    // Four folders that create must refuse: N5OS.xml missing, N5OS.xml as a directory, N5OS.xml as
    // a symbolic link, and settings that name unknown images.
    fs::remove(source / "N5OS.xml");
    ProgramResult made = Bundle({"create", "-o", (dir / "x.pvb").string()});
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_NE(made.errors.find("N5OS.xml"), std::string::npos) << made.errors;
    fs::create_directory(source / "N5OS.xml");
    made = Bundle({"create", "-o", (dir / "x.pvb").string()});
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_NE(made.errors.find("N5OS.xml (N5OS.xml): a directory, not an image file; put the image file itself in " +
                               source.string() + ", or name the right file in the [Files] section of "
                               "PVSeriesFirmwareUpdater.ini"),
              std::string::npos)
        << made.errors;
    fs::remove(source / "N5OS.xml");
    fs::create_symlink(source / "N5App.xml", source / "N5OS.xml");
    made = Bundle({"create", "-o", (dir / "x.pvb").string()});
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_NE(made.errors.find("N5OS.xml (N5OS.xml): a symbolic link, which a bundle does not follow; put the image "
                               "file itself in "),
              std::string::npos)
        << made.errors;
    WriteFile(source / "PVSeriesFirmwareUpdater.ini", "[Files]\nbootloader=x.bin\napplication=y.bin\n");
    made = Bundle({"create", "-o", (dir / "x.pvb").string()});
    EXPECT_EQ(made.exitStatus, 1);
    EXPECT_NE(made.errors.find("Mismatch or unrecognized firmware"), std::string::npos) << made.errors;
    // After any of these refusals, no bundle file is left at the output path.
    EXPECT_FALSE(fs::exists(dir / "x.pvb"));
}

}  // namespace
