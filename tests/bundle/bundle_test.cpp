// Making and opening bundles: the round trip with a signature, the trust
// policy, the archive's form, atomic writing, the manifest's form and the
// private directory.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "tests/bundle/bundle_support.h"

namespace {

using namespace bundletest;
using namespace pvbundle;

// Names the same bootloader and application files that the fixture writes, so the settings and the
// images in each bundle agree.
const char kSettingsText[] =
    "[InitSettings]\nlocateUSBTimeout=10000\n[Files]\nbootloader=FW31479-01-03.bin\n"
    "application=FW31484-01-03.bin\nboot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n";

// Each test starts with six input files in a scratch folder, options that list them with series 2,
// and a private directory under the scratch folder for Open to extract into.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(inputs);
        Add(Role::Settings, "PVSeriesFirmwareUpdater.ini", kSettingsText);
        // The sizes are not multiples of 512, so each image ends partway through a tar block.
        Add(Role::Bootloader, "FW31479-01-03.bin", Image(96 * 1024 + 17, 1));
        Add(Role::Application, "FW31484-01-03.bin", Image(300 * 1024 + 5, 2));
        Add(Role::BootIni, "boot.ini", Image(180, 3));
        Add(Role::N5OS, "N5OS.xml", Image(2300, 4));
        Add(Role::N5App, "N5App.xml", Image(900, 5));
        // A fatal assertion in SetUp stops the test before its body runs; dir then stays empty.
        Result<PrivateDir> made = PrivateDir::Make(scratch.path());
        ASSERT_TRUE(made) << made.error().Message();
        dir.emplace(std::move(made.value()));
    }

    // Keeps three views in step: the file on disk, its role in options, and its expected bytes by
    // name.
    void Add(Role role, const std::string& name, const std::string& bytes)
    {
        WriteFile(inputs / name, bytes);
        options.files.push_back({role, inputs / name});
        contents[name] = bytes;
    }

    Result<Opened> OpenWith(const fs::path& bundle, std::vector<fs::path> trusted)
    {
        // A failed trust load is recorded as a failure, but the open still runs with an empty
        // TrustStore, so the test also reports the open's own result.
        Result<TrustStore> trust = LoadTrustedKeys({std::move(trusted), {}});
        EXPECT_TRUE(trust) << trust.error().Message();
        // Every open extracts into the same fixture directory.
        return Open(bundle, *dir, trust ? trust.value() : TrustStore{});
    }

    Scratch scratch;
    fs::path inputs = scratch / "inputs";
    // A lambda called at once sets the series in the member initializer, before SetUp adds the
    // files.
    CreateOptions options = [] {
        CreateOptions o;
        o.series = 2;
        return o;
    }();
    // Ordered by name, so iterating it visits the inputs by name.
    std::map<std::string, std::string> contents;
    std::optional<PrivateDir> dir;
};

TEST_F(BundleTest, SignedRoundTripGivesTheSameFilesTheSignerAndTheBundleHash)
{
    // The key files go into the scratch folder, which is why release.key and release.pem appear in
    // the listing below.
    const KeyPair key = MakeKey(scratch.path(), "release");
    options.privateKey = key.privatePem;
    options.workOrder = "WO-4711";
    options.serials = std::vector<std::string>{"PV2611040", "PV2611041"};
    const fs::path bundle = scratch / "release.pvb";
    Result<Created> created = Create(bundle, options);
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->signer, key.fingerprint);
    // The hash is compared with one computed here over the whole written file.
    EXPECT_EQ(created->bundleSha256, Sha256Hex(ReadFile(bundle)));
    // Nothing but the bundle is left beside it.
    EXPECT_EQ(Listing(scratch.path()), (std::vector<std::string>{"inputs", dir->path().filename().string(),
                                                                 "release.key", "release.pem", "release.pvb"}));

    // Only the public PEM is trusted.
    Result<Opened> opened = OpenWith(bundle, {key.publicPem});
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->signature, Signature::Trusted);
    EXPECT_EQ(opened->signer, key.fingerprint);
    EXPECT_FALSE(opened->warning);
    EXPECT_EQ(opened->bundleSha256, Sha256Hex(ReadFile(bundle)));
    EXPECT_EQ(opened->directory, dir->path());

    const Manifest& m = opened->manifest;
    EXPECT_EQ(m.series, 2);
    EXPECT_EQ(m.firmwareVersion, "FW31484-01-03");
    EXPECT_EQ(m.bootloaderVersion, "FW31479-01-03");
    EXPECT_EQ(m.workOrder, "WO-4711");
    EXPECT_EQ(m.serials, options.serials);
    // The options give no creator here, yet the manifest holds one containing '@'.
    EXPECT_NE(m.creator.find('@'), std::string::npos);
    // Re-serializing the parsed manifest must give exactly the bytes stored in the bundle.
    EXPECT_EQ(SerializeManifest(m), opened->manifestBytes);

    // Every input must come out byte for byte, and the sorted names must match the directory
    // listing, so nothing extra is extracted.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : contents) {
        names.push_back(name);
        EXPECT_EQ(ReadFile(dir->path() / name), bytes) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Listing(dir->path()), names);
    ASSERT_TRUE(opened->PathOf(Role::Application));
    EXPECT_EQ(*opened->PathOf(Role::Application), dir->path() / "FW31484-01-03.bin");
    // No BootloaderAlt input was given, so PathOf gives an empty result.
    EXPECT_FALSE(opened->PathOf(Role::BootloaderAlt));
    const FileEntry* app = m.Find(Role::Application);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->sha256, Sha256Hex(contents["FW31484-01-03.bin"]));
    EXPECT_EQ(app->size, contents["FW31484-01-03.bin"].size());
}

// Which signatures are accepted: a trusted key decides; with none configured
// anything that is otherwise whole is accepted with one warning line.
TEST_F(BundleTest, TrustPolicy)
{
    const KeyPair a = MakeKey(scratch.path(), "a");
    const KeyPair b = MakeKey(scratch.path(), "b");
    const fs::path unsignedBundle = scratch / "unsigned.pvb";
    const fs::path signedByA = scratch / "a.pvb";
    // The same options are used twice, so the two bundles differ only by the private key.
    ASSERT_TRUE(Create(unsignedBundle, options));
    options.privateKey = a.privatePem;
    ASSERT_TRUE(Create(signedByA, options));

    // signature, signer and warning are checked only for accepted rows.
    struct Row {
        const char* what;
        fs::path bundle;
        std::vector<fs::path> trusted;
        bool accepted;
        Signature signature;
        std::optional<std::string> signer;
        bool warning;
    };
    // With no trusted key, both bundles pass with a warning and no signer. Once a key is trusted,
    // an unsigned bundle or one with a different signer is refused.
    const Row rows[] = {
        {"unsigned, no trusted key", unsignedBundle, {}, true, Signature::Unsigned, std::nullopt, true},
        {"signed, no trusted key", signedByA, {}, true, Signature::Untrusted, std::nullopt, true},
        {"signed by the second of two trusted keys", signedByA, {b.publicPem, a.publicPem}, true, Signature::Trusted,
         a.fingerprint, false},
        {"unsigned, a trusted key", unsignedBundle, {a.publicPem}, false, {}, {}, false},
        {"signed by another key", signedByA, {b.publicPem}, false, {}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result<Opened> opened = OpenWith(row.bundle, row.trusted);
        // The error message is printed only when the open failed.
        ASSERT_EQ(opened.ok(), row.accepted) << (opened ? "" : opened.error().Message());
        if (!row.accepted) {
            // A refusal is attributed to the signature entry and leaves the private directory
            // empty.
            EXPECT_EQ(opened.error().entry, "manifest.sig");
            EXPECT_TRUE(Listing(dir->path()).empty());
            continue;
        }
        EXPECT_EQ(opened->signature, row.signature);
        EXPECT_EQ(opened->signer, row.signer);
        EXPECT_EQ(opened->warning.has_value(), row.warning);
        if (opened->warning) {
            // The warning must fit on one line.
            EXPECT_EQ(opened->warning->find('\n'), std::string::npos);
        }
    }
}

// A bundle no trusted key verifies: the refusal names the keys trusted here
// (their short fingerprints and files) and what to do.
TEST_F(BundleTest, ARefusedSignatureNamesTheTrustedKeys)
{
    const KeyPair a = MakeKey(scratch.path(), "a");
    const KeyPair b = MakeKey(scratch.path(), "b");
    const KeyPair c = MakeKey(scratch.path(), "c");
    options.privateKey = a.privatePem;
    const fs::path signedByA = scratch / "a.pvb";
    ASSERT_TRUE(Create(signedByA, options));
    // With one trusted key the prefix names it; with several it gives their count and lists each
    // short fingerprint and file name in the order given.
    const struct {
        std::vector<KeyPair> trusted;
        std::string start;
    } rows[] = {
        {{b}, "the signature does not verify with the trusted key " + ShortFingerprint(b.fingerprint) + " (" +
                  b.publicPem.filename().string() + "): "},
        {{b, c}, "the signature verifies with none of the 2 trusted keys " + ShortFingerprint(b.fingerprint) + " (" +
                     b.publicPem.filename().string() + "), " + ShortFingerprint(c.fingerprint) + " (" +
                     c.publicPem.filename().string() + "): "},
    };
    for (const auto& row : rows) {
        std::vector<fs::path> trusted;
        for (const KeyPair& key : row.trusted)
            trusted.push_back(key.publicPem);
        const Result<Opened> opened = OpenWith(signedByA, trusted);
        ASSERT_FALSE(opened);
        // The reason is the whole text: the row's prefix, then the common advice.
        EXPECT_EQ(opened.error().reason,
                  row.start + "signed by another key, or damaged; have it signed with a trusted key, or trust its "
                              "signer's public key (--trust or /etc/pvreader/trusted-keys)");
    }
}

TEST_F(BundleTest, TrustedKeysComeFromFilesAndTheDirectorysPemFiles)
{
    const KeyPair a = MakeKey(scratch.path(), "a");
    const fs::path keys = scratch / "trusted-keys";
    fs::create_directories(keys);
    // b's private .key file is removed, so the folder holds b.pem and README.
    const KeyPair b = MakeKey(keys, "b");
    fs::remove(b.privatePem);
    // The load below succeeds with two keys, so a file that is not .pem in the folder is skipped
    // rather than refused.
    WriteFile(keys / "README", "not a key");

    Result<TrustStore> store = LoadTrustedKeys({{a.publicPem}, keys});
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_EQ(store->keys.size(), 2u);
    // Explicit key files come before the folder's keys in the store.
    EXPECT_EQ(store->keys[0].fingerprint, a.fingerprint);
    EXPECT_EQ(store->keys[1].fingerprint, b.fingerprint);
    // KeyFingerprint also accepts a private PEM and gives the same fingerprint as its public half.
    EXPECT_EQ(KeyFingerprint(a.privatePem).value(), a.fingerprint);

    // A folder that does not exist gives an empty store, not an error.
    Result<TrustStore> none = LoadTrustedKeys({{}, scratch / "absent"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->keys.empty());

    // A private key, or anything else, named as a trusted key is refused by name.
    WriteFile(keys / "broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    // broken.pem now sits in keys, so the folder case fails on it and the explicit case fails on
    // the private key; the error entry names whichever file was refused.
    for (const TrustOptions& bad : {TrustOptions{{a.privatePem}, {}}, TrustOptions{{}, keys}}) {
        Result<TrustStore> refused = LoadTrustedKeys(bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().entry == a.privatePem.string() ||
                    refused.error().entry == (keys / "broken.pem").string())
            << refused.error().Message();
    }
    // A private key given where a public one belongs says so, and how to
    // make the public half.
    const Result<TrustStore> privateGiven = LoadTrustedKeys({{a.privatePem}, {}});
    ASSERT_FALSE(privateGiven);
    EXPECT_EQ(privateGiven.error().reason,
              "a private key, where a public key belongs: trust its public half (openssl pkey -in " +
                  a.privatePem.string() + " -pubout -out PUB.pem), and keep the private key with whoever signs "
                  "bundles");
}

// The trusted keys are believed only as sshd believes its files: a key, or
// the folder of keys, that another user could have put there or changed is
// ignored with one line that names it and says why, and the keys that pass
// are still trusted.
TEST_F(BundleTest, KeysOthersCouldHavePlacedAreIgnoredWithALine)
{
    const fs::path keys = scratch / "trusted-keys";
    const fs::path elsewhere = scratch / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> arrange;  // after the folder holds good.pem, 0755 and 0644
        bool explicitKey;               // the odd key is given as a file (--trust), not in the folder
        std::string ignored;            // the one line, after its path
        std::size_t keys;               // the keys still trusted
        // Giving a file to another uid needs root, so that case is skipped otherwise.
        bool needsRoot = false;
    };
    const fs::path odd = keys / "odd.pem";
    // Folder cases expect zero keys, because the whole folder, good.pem included, is ignored; key
    // cases expect good.pem alone.
    const Case cases[] = {
        {"a folder writable by anyone",
         [&] { fs::permissions(keys, fs::perms(0777)); }, false, "the folder is writable by others (mode 0777)", 0},
        {"a folder writable by its group",
         [&] { fs::permissions(keys, fs::perms(0775)); }, false, "the folder is writable by its group (mode 0775)",
         0},
        {"a folder that is a symbolic link",
         [&] {
             // The folder is moved and linked back, so the same keys sit behind a symbolic link.
             fs::rename(keys, elsewhere);
             fs::create_directory_symlink(elsewhere, keys);
         },
         false, "the folder is a symbolic link, which is not followed", 0},
        {"a key writable by anyone",
         [&] {
             MakeKey(keys, "odd");
             fs::permissions(odd, fs::perms(0666));
         },
         false, "writable by others (mode 0666)", 1},
        {"a key writable by its group",
         [&] {
             MakeKey(keys, "odd");
             fs::permissions(odd, fs::perms(0620));
         },
         false, "writable by its group (mode 0620)", 1},
        {"a key that is a symbolic link",
         [&] {
             fs::create_directories(elsewhere);
             // The link points to a valid key, so the link itself is the only reason to ignore it.
             fs::create_symlink(MakeKey(elsewhere, "odd").publicPem, odd);
         },
         false, "a symbolic link, which is not followed", 1},
        {"a FIFO named as a key", [&] { ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0); }, false, "not a regular file",
         1},
        {"a key of another owner",
         [&] {
             MakeKey(keys, "odd");
             // Gives the key to a uid that is neither root nor the tester.
             ASSERT_EQ(::chown(odd.c_str(), 65534, 65534), 0);
         },
         false, "owned by user 65534, not by root or the user running this program", 1, true},
        {"--trust: a key writable by anyone",
         [&] {
             MakeKey(keys, "odd");
             fs::permissions(odd, fs::perms(0666));
             // Moved out of the folder, so only the explicit path reaches it.
             fs::rename(odd, scratch / "odd.pem");
         },
         true, "writable by others (mode 0666)", 1},
        {"--trust: a key that is a symbolic link",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_symlink(MakeKey(elsewhere, "odd").publicPem, scratch / "odd.pem");
         },
         true, "a symbolic link, which is not followed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a file to another user\n", c.what);
            continue;
        }
        // Each case rebuilds the folder from nothing. remove_all on a linked keys path removes
        // only the link, so the target is removed separately.
        fs::remove_all(keys);
        fs::remove_all(elsewhere);
        fs::remove(scratch / "odd.pem");
        fs::create_directories(keys);
        // Starts from modes that pass the checks, so only arrange changes what is tested.
        fs::permissions(keys, fs::perms(0755));
        const KeyPair good = MakeKey(keys, "good");
        fs::remove(good.privatePem);
        fs::permissions(good.publicPem, fs::perms(0644));
        c.arrange();
        // An ASSERT inside the lambda returns only from the lambda, so the fatal failure is
        // checked here to end the test.
        if (HasFatalFailure())
            return;
        // MakeKey also wrote odd.key; removing it leaves only the .pem under test.
        fs::remove(keys / "odd.key");
        fs::remove(elsewhere / "odd.key");

        // Empty and unused for folder cases.
        const fs::path named = c.explicitKey ? scratch / "odd.pem" : fs::path();
        Result<TrustStore> store =
            LoadTrustedKeys({c.explicitKey ? std::vector<fs::path>{named} : std::vector<fs::path>{}, keys});
        ASSERT_TRUE(store) << store.error().Message();
        // Folder problems are reported with "trusted keys in" and the folder; key problems with
        // "trusted key" and that key's path.
        const std::string who = c.ignored.starts_with("the folder")
                                    ? "trusted keys in " + keys.string() + " ignored: "
                                    : "trusted key " + (c.explicitKey ? named : odd).string() + " ignored: ";
        // Exactly one ignored line is expected per case.
        EXPECT_EQ(store->ignored, std::vector<std::string>{who + c.ignored});
        ASSERT_EQ(store->keys.size(), c.keys);
        if (c.keys == 1) {
            EXPECT_EQ(store->keys[0].fingerprint, good.fingerprint);
        }
    }
}

// Regular files only, mode 0644, owned by root, manifest first: the form a
// reader of any tar tool expects.
TEST_F(BundleTest, TheArchiveHoldsRegularFilesOwnedByRootWithTheManifestFirst)
{
    options.privateKey = MakeKey(scratch.path(), "k").privatePem;
    const fs::path bundle = scratch / "b.pvb";
    ASSERT_TRUE(Create(bundle, options));
    // Reads the bundle with libarchive, apart from the library's own reader.
    struct archive* archive = archive_read_new();
    archive_read_support_format_tar(archive);
    ASSERT_EQ(archive_read_open_filename(archive, bundle.c_str(), 10240), ARCHIVE_OK);
    std::vector<std::string> names;
    struct archive_entry* entry = nullptr;
    // The loop ends on end of archive or on any error; an error shows up as missing names in the
    // comparison below.
    while (archive_read_next_header(archive, &entry) == ARCHIVE_OK) {
        names.push_back(archive_entry_pathname(entry));
        EXPECT_EQ(archive_entry_filetype(entry), AE_IFREG) << names.back();
        EXPECT_EQ(archive_entry_perm(entry), 0644) << names.back();
        EXPECT_EQ(archive_entry_uid(entry), 0) << names.back();
        EXPECT_EQ(archive_entry_gid(entry), 0) << names.back();
    }
    archive_read_free(archive);
    // The manifest and its signature come first, then the inputs in the order the options list
    // them.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "manifest.sig", "PVSeriesFirmwareUpdater.ini",
                                               "FW31479-01-03.bin", "FW31484-01-03.bin", "boot.ini", "N5OS.xml",
                                               "N5App.xml"}));
}

// A failed create leaves neither a temporary file nor a changed target.
TEST_F(BundleTest, AFailedCreateLeavesNothingBehind)
{
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // An existing target whose bytes must survive every failed create.
    WriteFile(out / "b.pvb", "the old bundle");

    struct Row {
        const char* what;
        std::function<void(CreateOptions&)> change;
        std::string entry;
    };
    // Each row changes one thing in a copy of the options; entry is the file the error must name.
    const std::vector<Row> rows = {
        {"a missing input", [&](CreateOptions& o) { o.files.push_back({Role::BootloaderAlt, inputs / "absent.bin"}); },
         (inputs / "absent.bin").string()},
        {"a directory as input", [&](CreateOptions& o) { o.files.push_back({Role::BootloaderAlt, inputs}); },
         inputs.string()},
        {"no part number and no version given",
         [&](CreateOptions& o) {
             // The replacement name holds no part number and the options give no version.
             WriteFile(inputs / "app.bin", "x");
             o.files[2] = {Role::Application, inputs / "app.bin"};
         },
         "app.bin"},
        {"a private key that is not one", [&](CreateOptions& o) { o.privateKey = inputs / "boot.ini"; },
         (inputs / "boot.ini").string()},
        {"a work order with a line break", [&](CreateOptions& o) { o.workOrder = "WO\n1"; }, "manifest.json"},
        {"an image beyond the bound", [&](CreateOptions& o) { o.limits.maxFileBytes = 1000; },
         (inputs / "FW31479-01-03.bin").string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh copy per row, so no row's change carries into the next.
        CreateOptions o = options;
        row.change(o);
        Result<Created> created = Create(out / "b.pvb", o);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().entry, row.entry) << created.error().Message();
        // Only the old target remains: no temporary file is left beside it.
        EXPECT_EQ(Listing(out), std::vector<std::string>{"b.pvb"});
        EXPECT_EQ(ReadFile(out / "b.pvb"), "the old bundle");
    }
    // And a good one replaces the target whole.
    ASSERT_TRUE(Create(out / "b.pvb", options));
    EXPECT_EQ(Listing(out), std::vector<std::string>{"b.pvb"});
    struct stat st {};
    ASSERT_EQ(::stat((out / "b.pvb").c_str(), &st), 0);
    // The replaced bundle has mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BundleTest, GivenVersionsAndTimeAreKept)
{
    options.firmwareVersion = "FW31484-02-00";
    options.bootloaderVersion = "FW31479-02-00";
    options.created = "2026-12-17T09:35:40Z";
    options.creator = "line@station-7";
    Result<Created> created = Create(scratch / "b.pvb", options);
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->manifest.firmwareVersion, "FW31484-02-00");
    EXPECT_EQ(created->manifest.bootloaderVersion, "FW31479-02-00");
    EXPECT_EQ(created->manifest.created, "2026-12-17T09:35:40Z");
    EXPECT_EQ(created->manifest.creator, "line@station-7");
}

TEST(Manifest, SerializeAndParseAgree)
{
    Manifest m;
    m.series = 4;
    m.firmwareVersion = "FW31505-01-01";
    m.bootloaderVersion = "FW31492-01-01";
    m.created = "2026-01-02T03:04:05Z";
    m.creator = "a@b";
    m.serials = std::vector<std::string>{"S1"};
    // 64 characters, the length of a hex SHA-256.
    const std::string hash(64, 'a');
    m.files = {{Role::Settings, "s.ini", 1, hash},
               {Role::Bootloader, "FW31492-01-01.bin", 2, hash},
               {Role::Application, "FW31505-01-01.bin", 3, hash},
               {Role::BootloaderAlt, "alt.bin", 0, hash}};
    const std::string bytes = SerializeManifest(m);
    Result<Manifest> parsed = ParseManifest(bytes);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Serializing, parsing and serializing again must give identical bytes.
    EXPECT_EQ(SerializeManifest(*parsed), bytes);
    // An unset work order stays absent after parsing.
    EXPECT_FALSE(parsed->workOrder);
    // The order of the files is kept, and an entry of size 0 survives.
    EXPECT_EQ(parsed->files[3].role, Role::BootloaderAlt);
}

TEST(Manifest, PartNumbersAndPlainNames)
{
    EXPECT_EQ(PartNumberIn("FW31484-01-03.bin"), "FW31484-01-03");
    // With two part numbers in a name, the first one is taken.
    EXPECT_EQ(PartNumberIn("app_FW31479-01-02_FW31484-01-03.bin"), "FW31479-01-02");
    // Refused: four digits, a one-digit middle group, and a last group of one digit.
    EXPECT_FALSE(PartNumberIn("FW3148-01-03.bin"));
    EXPECT_FALSE(PartNumberIn("FW31484-1-03.bin"));
    EXPECT_FALSE(PartNumberIn("FW31484-01-0"));
    // Spaces and dots inside a name are allowed.
    for (const char* good : {"a", "FW31484-01-03.bin", "boot ini", "..a", "a..b"})
        EXPECT_TRUE(IsPlainName(good)) << good;
    // Refused: empty and dot names, path separators, the two manifest names, a control character,
    // and bytes above 0x7F.
    for (const char* bad : {"", ".", "..", "a/b", "/a", "a\\b", "manifest.json", "manifest.sig", "tab\tname",
                            "caf\xc3\xa9"})
        EXPECT_FALSE(IsPlainName(bad)) << bad;
    // A 256-character name is refused.
    EXPECT_FALSE(IsPlainName(std::string(256, 'a')));
}

TEST(PrivateDirTest, IsPrivateAndGoesWithItsFiles)
{
    Scratch scratch;
    fs::path path;
    {
        Result<PrivateDir> dir = PrivateDir::Make(scratch.path());
        ASSERT_TRUE(dir) << dir.error().Message();
        path = dir->path();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        WriteFile(path / "a", "x");
        WriteFile(path / "b", "y");
        // Empty clears the contents but keeps the directory.
        dir->Empty();
        EXPECT_TRUE(Listing(path).empty());
        WriteFile(path / "c", "z");
        // The path moves with the object; after the block, the directory and file c are gone.
        PrivateDir moved = std::move(dir.value());
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
}

void RemoveOnSignal(int)
{
    RemovePrivateDirectoriesNow();
}

TEST(PrivateDirTest, ASignalHandlerRemovesEveryPrivateDirectory)
{
    Scratch scratch;
    Result<PrivateDir> one = PrivateDir::Make(scratch.path());
    Result<PrivateDir> two = PrivateDir::Make(scratch.path());
    ASSERT_TRUE(one && two);
    for (int i = 0; i < 300; ++i)  // more than one directory read's worth
        WriteFile(one->path() / ("file-" + std::to_string(i) + "-with-a-long-name-to-fill-the-listing"), "x");
    WriteFile(two->path() / "b", "y");
    // Value-initialized, so the handler has no flags and an empty mask.
    struct sigaction action {}, previous {};
    action.sa_handler = RemoveOnSignal;
    // The previous handler is saved and restored after the raise, so later tests see SIGUSR1 as
    // before.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    ::raise(SIGUSR1);
    ::sigaction(SIGUSR1, &previous, nullptr);
    // Both directories are removed, including the one holding 300 files.
    EXPECT_FALSE(fs::exists(one->path()));
    EXPECT_FALSE(fs::exists(two->path()));
}

// A process that makes a private directory in parent, puts a file in it,
// and waits to be killed; its pid and the directory.
std::pair<pid_t, fs::path> StartOwner(const fs::path& parent)
{
    // The pipe carries the child's directory path, ended by a newline, back to the parent.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {-1, {}};
    const pid_t child = ::fork();
    // The child makes the directory, writes an image into it, and reports the path, or an empty
    // line on failure. It then waits in pause until it is killed.
    if (child == 0) {
        Result<PrivateDir> dir = PrivateDir::Make(parent);
        std::string path = dir ? dir->path().string() : std::string();
        if (dir)
            WriteFile(dir->path() / "FW31484-01-03.bin", "image");
        path += '\n';
        (void)!::write(pipeFds[1], path.data(), path.size());
        ::pause();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string path;
    char c = 0;
    // The parent reads byte by byte until a newline or end of input. If the fork failed, child is
    // -1 and the path stays empty.
    while (child > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        path += c;
    ::close(pipeFds[0]);
    // Callers check both that the pid is positive and that the path is not empty.
    return {child, path};
}

// A program killed outright leaves its private directory; the next one that
// makes a private directory in the same parent removes it, and only it: a
// live owner's directory, another user's, a link (and what it points to),
// and a directory of a program that held no lock stay.
TEST(PrivateDirTest, TheNextProgramRemovesOnlyWhatDeadOwnersLeft)
{
    Scratch scratch;
    const fs::path parent = scratch / "tmp";
    fs::create_directories(parent);
    const auto [killed, killedDir] = StartOwner(parent);
    const auto [live, liveDir] = StartOwner(parent);
    ASSERT_GT(killed, 0);
    ASSERT_GT(live, 0);
    ASSERT_FALSE(killedDir.empty());
    ASSERT_FALSE(liveDir.empty());
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    // SIGKILL runs no cleanup, so the file must still be there.
    ASSERT_TRUE(fs::exists(killedDir / "FW31484-01-03.bin")) << "SIGKILL leaves the directory";

    // A folder that a link will point at; its file must survive the sweep.
    const fs::path target = scratch / "target";
    fs::create_directories(target);
    WriteFile(target / "kept", "x");
    struct Neighbour {
        const char* name;
        fs::path path;
        std::function<bool()> make;  // false when it needs root
    };
    // Two neighbours end in ".owned" and one does not, so each is kept for a different reason.
    const Neighbour neighbours[] = {
        {"another user's directory", parent / "pvbundle-AAAAAA.owned",
         [&] {
             fs::create_directory(parent / "pvbundle-AAAAAA.owned");
             WriteFile(parent / "pvbundle-AAAAAA.owned" / "f", "x");
             // Returns false without root, though the directory was still created.
             return ::geteuid() == 0 && ::chown((parent / "pvbundle-AAAAAA.owned").c_str(), 65534, 65534) == 0;
         }},
        {"a link to a directory", parent / "pvbundle-BBBBBB.owned",
         [&] { return ::symlink(target.c_str(), (parent / "pvbundle-BBBBBB.owned").c_str()) == 0; }},
        {"a directory without a lock", parent / "pvbundle-CCCCCC",
         [&] {
             fs::create_directory(parent / "pvbundle-CCCCCC");
             WriteFile(parent / "pvbundle-CCCCCC" / "f", "x");
             return true;
         }},
    };
    std::vector<const Neighbour*> made;
    for (const Neighbour& n : neighbours) {
        if (n.make())
            made.push_back(&n);
        else
            std::printf("skipped %s: needs root\n", n.name);
    }

    // Making a new private directory in the same parent triggers the sweep.
    Result<PrivateDir> next = PrivateDir::Make(parent);
    ASSERT_TRUE(next) << next.error().Message();
    // symlink_status checks the path itself without following any link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(killedDir))) << "the killed owner's directory stays";
    // The live owner still runs, so its directory and file must remain.
    EXPECT_TRUE(fs::exists(liveDir / "FW31484-01-03.bin")) << "a live owner's directory was swept";
    for (const Neighbour* n : made) {
        SCOPED_TRACE(n->name);
        // Each neighbour that was made must still exist, checked without following links.
        EXPECT_TRUE(fs::exists(fs::symlink_status(n->path)));
    }
    EXPECT_TRUE(fs::exists(target / "kept")) << "a link was followed";
    // SweepAbandoned returns how many directories it removed; right after the sweep there are none
    // left.
    EXPECT_EQ(SweepAbandoned(parent), 0u) << "nothing more to sweep";

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    // Once the live owner is killed, its directory is the only abandoned one, so exactly one is
    // removed.
    EXPECT_EQ(SweepAbandoned(parent), 1u);
    EXPECT_FALSE(fs::exists(liveDir));
    EXPECT_TRUE(fs::exists(next->path())) << "the sweeping program's own directory is kept";
}

}  // namespace
