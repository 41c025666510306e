// A bundle is a file from anywhere: a download, a USB stick, a mail. This
// target opens the input as a bundle (archive, compression, entries, manifest,
// signature) into one private directory and checks what every caller relies
// on: a refusal leaves the directory empty and says why; an accepted bundle
// leaves exactly the listed files there, each with its listed size and hash,
// and reports the SHA-256 of the input. No trusted key is configured, so an
// unsigned bundle can be accepted and the accepted path is reached too.
// Bounds are smaller than the defaults so that each input stays quick.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <openssl/sha.h>

#include "bundle/bundle.h"

namespace {

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "bundle_fuzzer: %s\n", what);
        std::abort();
    }
}

std::set<std::string> Listing(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    Check(d != nullptr, "the private directory is gone");
    while (const struct dirent* entry = ::readdir(d))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.insert(entry->d_name);
    ::closedir(d);
    return names;
}

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

const pvbundle::PrivateDir& Dir()
{
    static pvbundle::PrivateDir* dir = [] {
        pvbundle::Result<pvbundle::PrivateDir> made = pvbundle::PrivateDir::Make();
        Check(made.ok(), "no private directory");
        auto* kept = new pvbundle::PrivateDir(std::move(made.value()));
        std::atexit([] { pvbundle::RemovePrivateDirectoriesNow(); });
        return kept;
    }();
    return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    pvbundle::Limits limits;
    limits.maxFileBytes = 256 * 1024;
    limits.maxTotalBytes = 1024 * 1024;
    limits.maxManifestBytes = 64 * 1024;
    limits.maxEntries = 16;
    const pvbundle::PrivateDir& dir = Dir();
    const pvbundle::TrustStore noKeys;

    const pvbundle::Result<pvbundle::Opened> opened = pvbundle::OpenBytes({data, size}, dir, noKeys, limits);
    const std::set<std::string> names = Listing(dir.path());
    if (!opened) {
        Check(!opened.error().reason.empty(), "a refusal without a reason");
        // A refusal is shown to the operator: nothing in it a terminal acts on.
        for (const char c : opened.error().Message())
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a refusal that shows a control character");
        Check(names.empty(), "a refused bundle left files behind");
        return 0;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data, size, digest);
    Check(opened->bundleSha256 == Hex(digest, sizeof digest), "the bundle hash is not the input's");
    Check(opened->signature != pvbundle::Signature::Trusted && opened->warning.has_value(),
          "accepted without a trusted key but without a warning");
    Check(pvbundle::ParseManifest(opened->manifestBytes, limits).ok(), "the accepted manifest does not parse");
    std::set<std::string> listed;
    for (const pvbundle::FileEntry& file : opened->manifest.files) {
        listed.insert(file.name);
        Check(pvbundle::IsPlainName(file.name), "a listed name is not plain");
        const std::filesystem::path path = dir.path() / file.name;
        Check(std::filesystem::file_size(path) == file.size, "a file's size is not the listed one");
        const pvbundle::Result<std::string> hash = pvbundle::Sha256OfFile(path);
        Check(hash.ok() && hash.value() == file.sha256, "a file's hash is not the listed one");
    }
    Check(names == listed, "the directory holds other files than the listed ones");
    return 0;
}
