// Hostile and damaged bundles: each is refused with an error that names the
// entry and the reason, the private directory is empty afterwards, and
// nothing is written outside it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "tests/bundle/bundle_support.h"

namespace {

using namespace bundletest;
using namespace pvbundle;
using Json = nlohmann::ordered_json;

// POSIX file-type bits, as in st_mode, for a symbolic link, a directory, a character device, a
// block device and a FIFO; a row passes one as an entry's mode to make that kind of tar entry.
constexpr mode_t kSymlink = 0120000, kDirectory = 0040000, kCharDevice = 0020000, kBlockDevice = 0060000,
                 kFifo = 0010000;

// A small valid bundle, taken apart: its files and its manifest as JSON, and
// two keys, one of them trusted where a row asks for it.
class Parts {
public:
    // Both key pairs are made under keyDir; which one the bundle code trusts is decided per row by
    // trustKey, not here.
    explicit Parts(const fs::path& keyDir)
        : trusted(MakeKey(keyDir, "trusted")), other(MakeKey(keyDir, "other"))
    {
        // The two images are 5000 and 9000 bytes, and the size, bound and truncation rows below
        // are chosen against these lengths.
        files = {{"PVSeriesFirmwareUpdater.ini", "[Files]\nbootloader=FW31479-01-03.bin\n"
                                                 "application=FW31484-01-03.bin\n"},
                 {"FW31479-01-03.bin", Image(5000, 1)},
                 {"FW31484-01-03.bin", Image(9000, 2)}};
        // roles[i] belongs to files[i], so the order of this array must follow the order of files.
        const char* roles[] = {"settings", "bootloader", "application"};
        Json list = Json::array();
        // Each listed size and hash is computed from the data itself, so the unchanged manifest
        // matches its files exactly and any refusal comes from what a row altered.
        for (std::size_t i = 0; i < files.size(); ++i)
            list.push_back({{"role", roles[i]},
                            {"name", files[i].name},
                            {"size", files[i].data.size()},
                            {"sha256", Sha256Hex(files[i].data)}});
        manifest = {{"format_version", 1},
                    {"series", 2},
                    {"firmware_version", "FW31484-01-03"},
                    {"bootloader_version", "FW31479-01-03"},
                    {"created", "2026-12-17T09:35:40Z"},
                    {"creator", "release@build"},
                    {"files", list}};
    }

    // Serialising with an indent of 2 and a final newline gives the exact bytes that are both
    // archived and signed; a manifest built any other way would not match a signature made by
    // SignatureBy.
    static TarEntry ManifestEntry(const Json& json) { return {"manifest.json", json.dump(2) + "\n"}; }
    TarEntry Manifest() const { return ManifestEntry(manifest); }
    // Signs the bytes of the unchanged manifest, so the signature fails to verify once the
    // archived manifest differs from it.
    TarEntry SignatureBy(const KeyPair& key) const { return {"manifest.sig", Sign(key, Manifest().data)}; }

    // Manifest first, then the files, then extra.
    std::string Tar(std::vector<TarEntry> extra = {}, Compression compression = Compression::None) const
    {
        // With the default extra list, the result is a complete, valid unsigned bundle with the
        // manifest as its first entry.
        std::vector<TarEntry> entries{Manifest()};
        entries.insert(entries.end(), files.begin(), files.end());
        entries.insert(entries.end(), extra.begin(), extra.end());
        return BuildTar(entries, compression);
    }

    // The manifest with a change, first, then the files.
    std::string TarWith(const std::function<void(Json&)>& change) const
    {
        // Works on a copy because the method is const and several rows share one Parts.
        Json json = manifest;
        change(json);
        std::vector<TarEntry> entries{ManifestEntry(json)};
        entries.insert(entries.end(), files.begin(), files.end());
        return BuildTar(entries);
    }

    // The files with a change, then the manifest.
    std::string TarOfFiles(const std::function<void(std::vector<TarEntry>&)>& change) const
    {
        // Putting the manifest last makes the bundle code check files that arrive before the list
        // that describes them.
        std::vector<TarEntry> entries = files;
        change(entries);
        entries.push_back(Manifest());
        return BuildTar(entries);
    }

    // Key whose public half is loaded into the trust store when a row sets trustKey.
    KeyPair trusted;
    // Key that is never trusted; a signature made with it must fail.
    KeyPair other;
    std::vector<TarEntry> files;
    Json manifest;
};

// One hostile case: how to build its archive from Parts, the entry name the error must carry
// exactly, and a substring of the reason.
struct Row {
    const char* what;
    std::function<std::string(const Parts&)> archive;
    std::string entry;   // the entry the error names
    std::string reason;  // a part of the reason
    // Left as {}, the default Limits apply; the rows that test bounds set small ones through
    // Small.
    Limits limits = {};
    // Without it the trust store stays empty, so only the rows that set it test signature
    // verification against a key.
    bool trustKey = false;
};

// Builds Limits with all four bounds set at once: the largest file, the total of the files, the
// manifest size, and the number of entries.
Limits Small(std::uint64_t file, std::uint64_t total, std::uint64_t manifest, std::size_t entries)
{
    Limits limits;
    limits.maxFileBytes = file;
    limits.maxTotalBytes = total;
    limits.maxManifestBytes = manifest;
    limits.maxEntries = entries;
    return limits;
}

const std::vector<Row>& Rows()
{
    // Built once inside a function so that INSTANTIATE_TEST_SUITE_P, which calls Rows() during
    // static initialisation, never sees a vector that is not yet constructed.
    static const std::vector<Row> rows = {
        {"absolute path", [](const Parts& p) { return p.Tar({{"/tmp/evil.bin", "x"}}); }, "/tmp/evil.bin",
         "absolute path"},
        {"parent directory", [](const Parts& p) { return p.Tar({{"../evil.bin", "x"}}); }, "../evil.bin", "(..)"},
        {"parent directory inside a path", [](const Parts& p) { return p.Tar({{"a/../../evil.bin", "x"}}); },
         "a/../../evil.bin", "(..)"},
        {"a directory in the name", [](const Parts& p) { return p.Tar({{"images/app.bin", "x"}}); },
         "images/app.bin", "not a plain file name"},
        {"symbolic link", [](const Parts& p) { return p.Tar({{"evil.bin", "", kSymlink, "/etc/shadow"}}); },
         "evil.bin", "symbolic link"},
        {"hard link",
         [](const Parts& p) { return p.Tar({{"evil.bin", "", 0100000, "FW31484-01-03.bin", true}}); }, "evil.bin",
         "hard link"},
        {"character device", [](const Parts& p) { return p.Tar({{"evil.bin", "", kCharDevice}}); }, "evil.bin",
         "character device"},
        {"directory", [](const Parts& p) { return p.Tar({{"images", "", kDirectory}}); }, "images/",
         "a directory, not a regular file"},
        {"fifo", [](const Parts& p) { return p.Tar({{"evil.bin", "", kFifo}}); }, "evil.bin", "FIFO"},
        {"duplicate name", [](const Parts& p) { return p.Tar({p.files[1]}); }, "FW31479-01-03.bin",
         "a second entry of this name"},
        {"duplicate manifest", [](const Parts& p) { return p.Tar({p.Manifest()}); }, "manifest.json",
         "a second entry of this name"},
        {"entry not in the manifest", [](const Parts& p) { return p.Tar({{"extra.bin", "x"}}); }, "extra.bin",
         "not listed in the manifest"},
        {"entry not in a manifest that comes last",
         [](const Parts& p) { return p.TarOfFiles([](auto& f) { f.push_back({"extra.bin", "x"}); }); },
         "extra.bin", "not listed in the manifest"},
        {"size other than listed",
         [](const Parts& p) {
             // Changes a copy: adding "tail" makes the last image 9004 bytes while the manifest,
             // built from the untouched parts, still says 9000.
             std::vector<TarEntry> files = p.files;
             files[2].data += "tail";
             std::vector<TarEntry> entries{p.Manifest()};
             entries.insert(entries.end(), files.begin(), files.end());
             return BuildTar(entries);
         },
         "FW31484-01-03.bin", "9004 bytes, the manifest says 9000"},
        {"hash other than listed",
         [](const Parts& p) {
             // Sixty-four '0' characters are well-formed lowercase hex, so the schema accepts them
             // and the refusal comes only from comparing the hash with the file's real content.
             return p.TarWith([](Json& m) { m["files"][0]["sha256"] = std::string(64, '0'); });
         },
         "PVSeriesFirmwareUpdater.ini", "SHA-256"},
        {"one byte changed in an image, manifest first",
         [](const Parts& p) {
             std::vector<TarEntry> entries{p.Manifest()};
             entries.insert(entries.end(), p.files.begin(), p.files.end());
             // entries[3] is the 9000-byte image, after the manifest, the settings file and the
             // bootloader; byte 4321 is inside it, so only its hash can disagree.
             entries[3].data[4321] ^= 0x01;
             return BuildTar(entries);
         },
         "FW31484-01-03.bin", "SHA-256"},
        {"one byte changed in an image, manifest last",
         [](const Parts& p) { return p.TarOfFiles([](auto& f) { f[1].data[0] ^= 0x80; }); }, "FW31479-01-03.bin",
         "SHA-256"},
        {"missing manifest", [](const Parts& p) { return BuildTar(p.files); }, "manifest.json",
         "missing from the archive"},
        {"missing image",
         [](const Parts& p) { return p.TarOfFiles([](auto& f) { f.erase(f.begin() + 1); }); },
         "FW31479-01-03.bin", "missing from the archive"},
        {"truncated archive",
         [](const Parts& p) {
             // Cutting 6000 bytes from the end is meant to stop the archive inside the last,
             // 9000-byte image; the row therefore expects that image to be the entry named.
             const std::string tar = p.Tar();
             return tar.substr(0, tar.size() - 6000);
         },
         "FW31484-01-03.bin", "runcated tar archive; the bundle file ends early: copy it again"},
        {"corrupt header",
         [](const Parts& p) {
             std::string tar = p.Tar();
             // The name field of the first file's header, which begins a
             // 512-byte block: its checksum no longer holds.
             const std::string name = "PVSeriesFirmwareUpdater.ini";
             // Tar headers start on 512-byte boundaries, so stepping by 512 from 0 finds the
             // header whose name field starts with the settings file's name; the manifest's header
             // at 0 does not match.
             std::size_t at = 0;
             while (tar.compare(at, name.size(), name) != 0)
                 at += 512;
             // Flipping bit 0x20 of the fourth character changes its case, which leaves the name
             // readable but makes the header's stored checksum wrong.
             tar[at + 3] ^= 0x20;
             return tar;
         },
         "entry 2 (after manifest.json)", "damaged or truncated archive"},
        {"not an archive", [](const Parts&) { return Image(3000, 9); }, "entry 1", "not a tar archive"},
        {"empty file", [](const Parts&) { return std::string(); }, "entry 1", "not a tar archive"},
        {"manifest: unknown field", [](const Parts& p) { return p.TarWith([](Json& m) { m["firmware"] = "x"; }); },
         "manifest.json", "firmware: unknown field"},
        {"manifest: missing field", [](const Parts& p) { return p.TarWith([](Json& m) { m.erase("series"); }); },
         "manifest.json", "series: missing"},
        {"manifest: size as a string",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"][1]["size"] = "5000"; }); },
         "manifest.json", "files[1].size: not a non-negative integer"},
        {"manifest: uppercase hash",
         [](const Parts& p) {
             // Uppercase hex has the right length but breaks the lowercase rule, so the schema
             // refuses it before any hash is compared.
             return p.TarWith([](Json& m) { m["files"][2]["sha256"] = std::string(64, 'A'); });
         },
         "manifest.json", "files[2].sha256: not 64 lowercase hex digits"},
        {"manifest: a name with a directory",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"][0]["name"] = "etc/x.ini"; }); },
         "manifest.json", "files[0].name: not a plain file name"},
        {"manifest: two files of one role",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"][2]["role"] = "bootloader"; }); },
         "manifest.json", "files[2].role: a second file of role bootloader"},
        {"manifest: a bad part number",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["firmware_version"] = "FW31484-1-3"; }); },
         "manifest.json", "firmware_version: not a part number"},
        {"manifest: a key twice",
         [](const Parts& p) {
             // Inserts a second "series" key in the raw text, ahead of the first; a JSON library
             // left to itself would keep one of the two values without an error.
             std::string text = p.Manifest().data;
             text.insert(text.find("\"series\""), "\"series\": 3,\n  ");
             return BuildTar({{"manifest.json", text}, p.files[0], p.files[1], p.files[2]});
         },
         "manifest.json", "series: the key appears twice"},
        {"manifest: not JSON",
         [](const Parts& p) { return BuildTar({{"manifest.json", "{\"files\": ["}, p.files[0]}); },
         "manifest.json", "not valid JSON"},
        {"manifest: a size beyond the bound",
         [](const Parts& p) {
             // 64 << 20 is 67108864, so the listed size is one byte over the bound that the row
             // names.
             return p.TarWith([](Json& m) { m["files"][2]["size"] = (64ull << 20) + 1; });
         },
         "manifest.json", "files[2].size: 67108865 bytes, more than the bound"},
        {"oversize sparse entry, bound of 64 MiB",
         [](const Parts& p) {
             // The row gives this entry a size of 1 << 40, that is 1099511627776 bytes, with no
             // data in the table, and expects it to be refused against the default 64 MiB file
             // bound.
             return p.TarOfFiles([](auto& f) { f.insert(f.begin(), TarEntry{"bomb.bin", "", 0100000, "", false, 1ll << 40}); });
         },
         "bomb.bin", "1099511627776 bytes, more than the bound of 67108864"},
        {"oversize compressed zeros",
         [](const Parts& p) {
             // Two MiB of zeros, 2 << 20 = 2097152 bytes, compress to very little under gzip, so
             // only the uncompressed size can trip the 1 MiB file bound this row sets.
             std::vector<TarEntry> entries{{"zeros.bin", std::string(2 << 20, '\0')}};
             entries.insert(entries.end(), p.files.begin(), p.files.end());
             entries.push_back(p.Manifest());
             return BuildTar(entries, Compression::Gzip);
         },
         "zeros.bin", "2097152 bytes, more than the bound of 1048576", Small(1 << 20, 8 << 20, 1 << 20, 64)},
        {"files together beyond the bound", [](const Parts& p) { return p.TarOfFiles([](auto&) {}); },
         "FW31484-01-03.bin",
         "the files together exceed the bound of 12000 bytes", Small(10000, 12000, 1 << 20, 64)},
        {"manifest beyond the bound", [](const Parts& p) { return p.Tar(); }, "manifest.json",
         "more than the bound of 100", Small(1 << 20, 1 << 20, 100, 64)},
        {"too many entries", [](const Parts& p) { return p.Tar({{"extra.bin", "x"}}); }, "entry 5",
         "more than 4 entries", Small(1 << 20, 1 << 20, 1 << 20, 4)},
        {"signature of the wrong size",
         [](const Parts& p) { return p.Tar({{"manifest.sig", std::string(63, 's')}}); }, "manifest.sig",
         "63 bytes; an Ed25519 signature has 64"},
        {"signed by another key", [](const Parts& p) { return p.Tar({p.SignatureBy(p.other)}); }, "manifest.sig",
         "does not verify with the trusted key", {}, true},
        {"signed, then the manifest changed",
         [](const Parts& p) {
             // The copy carries series 3 while SignatureBy signs the untouched manifest, so the
             // signature is genuine but made over other bytes.
             Json json = p.manifest;
             json["series"] = 3;
             return BuildTar({Parts::ManifestEntry(json), p.SignatureBy(p.trusted), p.files[0], p.files[1],
                              p.files[2]});
         },
         "manifest.sig", "does not verify with the trusted key", {}, true},
        {"unsigned with a trusted key", [](const Parts& p) { return p.Tar(); }, "manifest.sig", "not signed", {},
         true},
        {"an empty signature", [](const Parts& p) { return p.Tar({{"manifest.sig", ""}}); }, "manifest.sig",
         "0 bytes; an Ed25519 signature has 64"},
        {"a name that clears the screen and is not UTF-8",
         [](const Parts& p) { return p.Tar({{"\x1b[2J\xff\xfe.bin", "x"}}); }, "\x1b[2J\xff\xfe.bin",
         "not a plain file name"},
        {"a name longer than a file name can be",
         [](const Parts& p) { return p.Tar({{std::string(300, 'a'), "x"}}); }, std::string(300, 'a'),
         "not a plain file name"},
        {"block device", [](const Parts& p) { return p.Tar({{"evil.bin", "", kBlockDevice}}); }, "evil.bin",
         "block device"},
        {"a link to the manifest",
         [](const Parts& p) { return p.Tar({{"evil.bin", "", kSymlink, "manifest.json"}}); }, "evil.bin",
         "symbolic link"},
        {"truncated inside the compression",
         [](const Parts& p) {
             // Half of the gzip stream fails inside decompression, before any tar entry is read,
             // which is why the error names entry 1.
             const std::string tgz = p.Tar({}, Compression::Gzip);
             return tgz.substr(0, tgz.size() / 2);
         },
         "entry 1", "truncated gzip input"},
        {"manifest: an array",
         [](const Parts& p) { return BuildTar({{"manifest.json", "[1, 2]"}, p.files[0]}); }, "manifest.json",
         "not a JSON object"},
        {"manifest: nested a hundred thousand deep",
         [](const Parts& p) {
             // A hundred thousand nested arrays; the row expects a refusal by depth rather than
             // parsing this deeply.
             return BuildTar({{"manifest.json", std::string(100000, '[') + std::string(100000, ']')}, p.files[0]});
         },
         "manifest.json", "nested deeper than the schema allows"},
        {"manifest: files not a list",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"] = "all"; }); }, "manifest.json",
         "files: not a JSON array"},
        {"manifest: a size beyond 64 bits",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"][1]["size"] = 1e30; }); }, "manifest.json",
         "files[1].size: not a non-negative integer"},
        {"manifest: a negative size",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["files"][1]["size"] = -5000; }); }, "manifest.json",
         "files[1].size: not a non-negative integer"},
        {"manifest: a NUL in a name",
         [](const Parts& p) {
             // The explicit length of 18 keeps the embedded NUL; building from the bare literal
             // would stop the string at the NUL.
             return p.TarWith([](Json& m) { m["files"][1]["name"] = std::string("FW31479\0-01-03.bin", 18); });
         },
         "manifest.json", "files[1].name: not a plain file name"},
        {"manifest: an escape in the work order",
         [](const Parts& p) { return p.TarWith([](Json& m) { m["work_order"] = "WO\x1b[2J"; }); }, "manifest.json",
         "work_order: holds a character that is not printable ASCII"},
        {"manifest: not UTF-8",
         [](const Parts& p) {
             std::string text = p.Manifest().data;
             // Replaces the seven characters of "release" in the creator field with bytes that the
             // row name says are not UTF-8; the expected reason is that the JSON parse fails.
             text.replace(text.find("release@build"), 7, "rel\xff\xfe\xc0\xaf");
             return BuildTar({{"manifest.json", text}, p.files[0], p.files[1], p.files[2]});
         },
         "manifest.json", "not valid JSON"},
    };
    // Row order fixes the order of the test parameters, and row descriptions must stay unique
    // because RowName turns them into test names.
    return rows;
}

// The row's description as a name: letters and digits, '_' for the rest.
std::string RowName(const Row& row)
{
    std::string name;
    for (const char* c = row.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

class HostileArchive : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileArchive, IsRefusedByEntryAndReasonWithNothingLeft)
{
    const Row& row = Rows()[GetParam()];
    Scratch scratch;
    const Parts parts(scratch.path());
    // The private directory is made inside work/inner so the checks below can see whether anything
    // landed beside it or one level higher.
    const fs::path inner = scratch / "work" / "inner";
    fs::create_directories(inner);
    // The listing checks below show that this creates exactly one directory inside inner.
    Result<PrivateDir> dir = PrivateDir::Make(inner);
    ASSERT_TRUE(dir) << dir.error().Message();
    TrustStore trust;
    if (row.trustKey) {
        // Loads only the trusted key's public PEM; the rows without trustKey keep an empty store.
        Result<TrustStore> loaded = LoadTrustedKeys({{parts.trusted.publicPem}, {}});
        ASSERT_TRUE(loaded) << loaded.error().Message();
        trust = loaded.value();
    }
    const fs::path bundle = scratch / "bundle.pvb";
    WriteFile(bundle, row.archive(parts));

    // Reads the bundle from disk, unlike OpenBytes below; both must refuse it with the same
    // message.
    Result<Opened> opened = Open(bundle, dir.value(), trust, row.limits);
    ASSERT_FALSE(opened) << "accepted";
    EXPECT_EQ(opened.error().entry, row.entry) << opened.error().Message();
    EXPECT_NE(opened.error().reason.find(row.reason), std::string::npos) << opened.error().Message();
    // What is shown of the refusal holds nothing a terminal would act on.
    const std::string shown = opened.error().Message();
    // Rejects control characters below 0x20 and DEL in the message, so hostile names such as the
    // escape row's must be shown in a harmless form.
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](char c) { return c >= 0 && (c < 0x20 || c == 0x7f); }))
        << shown;
    // The table is the bundle fuzzer's seed set too: with PV_BUNDLE_SEEDS set
    // to a folder, each row's archive is written there under the row's name.
    if (const char* seeds = std::getenv("PV_BUNDLE_SEEDS"))
        WriteFile(fs::path(seeds) / ("hostile-" + RowName(row) + ".tar"), ReadFile(bundle));
    // The private directory must be empty after a refusal, even when some files were unpacked
    // before the fault was found.
    EXPECT_TRUE(Listing(dir->path()).empty());
    EXPECT_EQ(Listing(inner), std::vector<std::string>{dir->path().filename().string()});
    EXPECT_EQ(Listing(scratch / "work"), std::vector<std::string>{"inner"});
    // The absolute-path row names /tmp/evil.bin, so this checks that no entry was written outside
    // the private directory.
    EXPECT_FALSE(fs::exists("/tmp/evil.bin"));

    // The same bytes from memory give the same answer.
    Result<Opened> again = OpenBytes(
        [&] {
            // Reads back the same file, so both calls see identical bytes and only the input route
            // differs.
            const std::string bytes = ReadFile(bundle);
            return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }(),
        dir.value(), trust, row.limits);
    ASSERT_FALSE(again);
    // Compares whole messages, so entry, reason and wording must not depend on whether the input
    // came from a file or from memory.
    EXPECT_EQ(again.error().Message(), opened.error().Message());
    EXPECT_TRUE(Listing(dir->path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileArchive, ::testing::Range<std::size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // Test names come from the row descriptions, and each printed name
                             // identifies the row that failed.
                             return RowName(Rows()[info.param]);
                         });

// The same parts put together without harm are accepted, manifest first or
// last, plain or compressed: the table's refusals come from what each row
// changed.
TEST(HostileArchiveBase, IsAcceptedInEveryOrderAndCompression)
{
    Scratch scratch;
    const Parts parts(scratch.path());
    // The private directory is made directly in scratch; this test does not check for stray files
    // outside it.
    Result<PrivateDir> dir = PrivateDir::Make(scratch.path());
    ASSERT_TRUE(dir);
    Result<TrustStore> trust = LoadTrustedKeys({{parts.trusted.publicPem}, {}});
    ASSERT_TRUE(trust);
    // Manifest first, then the files, then a signature by the trusted key, all gzip-compressed.
    const std::string signedFirst = parts.Tar({parts.SignatureBy(parts.trusted)}, Compression::Gzip);
    const std::string signedLast =
        parts.TarOfFiles([&](auto& f) { f.insert(f.begin() + 1, parts.SignatureBy(parts.trusted)); });
    for (const std::string& tar : {signedFirst, signedLast}) {
        Result<Opened> opened =
            OpenBytes({reinterpret_cast<const std::uint8_t*>(tar.data()), tar.size()}, dir.value(), trust.value());
        ASSERT_TRUE(opened) << opened.error().Message();
        EXPECT_EQ(opened->signature, Signature::Trusted);
        // The bundle hash covers the archive bytes as given, compressed ones included for the gzip
        // case, not the unpacked files.
        EXPECT_EQ(opened->bundleSha256, Sha256Hex(tar));
        for (const TarEntry& file : parts.files)
            EXPECT_EQ(ReadFile(dir->path() / file.name), file.data) << file.name;
    }
}

}  // namespace
