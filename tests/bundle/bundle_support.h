// Helpers for the bundle tests: a scratch directory, Ed25519 keys made with
// OpenSSL, hashes computed apart from the library, and tar archives built
// entry by entry with libarchive's writer, hostile ones included.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bundle/bundle.h"

namespace bundletest {

namespace fs = std::filesystem;

// A fresh directory under the temp directory, removed with its contents.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> Listing(const fs::path& dir);

// Bytes that look like an image: a fixed pseudo-random sequence.
std::string Image(std::size_t size, unsigned seed);

std::string Sha256Hex(const std::string& bytes);

// An Ed25519 key pair written as PEM files: private.pem and public.pem in dir.
struct KeyPair {
    fs::path privatePem;
    fs::path publicPem;
    std::string fingerprint;  // SHA-256 of the raw public key, hex
};
KeyPair MakeKey(const fs::path& dir, const std::string& stem);
// A plant's trusted key: its public half alone in dir/keys, the folder that
// PVREADER_TRUSTED_KEYS_DIR then names; its private key beside, in dir.
KeyPair TrustedPlantKey(const fs::path& dir);

// A release folder: the settings file naming the bootloader and application
// images (NAME.bin), those images, and boot.ini, N5OS.xml and N5App.xml as
// fixed patterns. The options of a bundle (series 2) of exactly these files.
pvbundle::CreateOptions WriteRelease(const fs::path& dir, const std::string& bootloaderName,
                                     const std::string& bootloader, const std::string& applicationName,
                                     const std::string& application);

// The raw 64-byte signature of message with the key.
std::string Sign(const KeyPair& key, const std::string& message);

// One entry of a test archive.
struct TarEntry {
    TarEntry(std::string n, std::string d = {}, mode_t t = 0100000, std::string l = {}, bool hard = false,
             std::int64_t sparse = -1)
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), hardlink(hard), sparseSize(sparse)
    {
    }
    std::string name;
    std::string data;
    mode_t type;              // 0100000 (regular), or a link, directory or device type
    std::string link;         // symbolic or hard link target
    bool hardlink;
    std::int64_t sparseSize;  // >= 512: a sparse file of this size, a hole but for its last 512 bytes
};
enum class Compression { None, Gzip };
std::string BuildTar(const std::vector<TarEntry>& entries, Compression compression = Compression::None);

}  // namespace bundletest
