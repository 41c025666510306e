/*
 * Builds test fixtures without using the library under test. It provides a temporary directory
 * that removes itself, whole-file reads and writes, sorted listings, repeatable byte patterns,
 * SHA-256 hex digests, Ed25519 keys and raw signatures through OpenSSL, and tar archives assembled
 * in memory through libarchive. MakeKey writes PEM files that Sign reads back later, so a
 * KeyPair's files must still exist when it signs. TrustedPlantKey and WriteRelease combine these
 * helpers into ready-made folders.
 */
#include "tests/bundle/bundle_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bundletest {

Scratch::Scratch()
{
    // mkdtemp replaces the trailing six X's in place, so the string is both the template and the
    // result; data() gives a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "bundle-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch()
{
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left without a report.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& path, const std::string& content)
{
    // Binary and truncating, so the file holds exactly content's bytes, with no newline
    // translation and nothing left from before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state covers both a failed open and a failed write, so this one check reports
    // either.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path)
{
    // No check is made: a missing or unreadable file gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    // The iterator skips "." and "..", and its order is unspecified, so sorting makes listings
    // comparable with a fixed vector.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Image(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The same size and seed always give the same bytes; multiplying seed + 1 keeps seed 0 from
    // starting the state at zero.
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (char& b : bytes) {
        // A linear congruential step modulo 2^32. Only the top byte is kept, because the low bits
        // of such a generator repeat with short periods.
        state = state * 1664525u + 1013904223u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Each digest byte becomes two lowercase digits, high nibble first, so the result is always 64
    // characters; byte 0xa7 gives "a7".
    for (unsigned char b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

KeyPair MakeKey(const fs::path& dir, const std::string& stem)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        throw std::runtime_error("Ed25519 key generation failed");
    // The fingerprint is filled in only after the raw public key has been read.
    KeyPair pair{dir / (stem + ".key"), dir / (stem + ".pem"), {}};
    BIO* priv = BIO_new_file(pair.privatePem.c_str(), "w");
    BIO* pub = BIO_new_file(pair.publicPem.c_str(), "w");
    // Short-circuit order: a failed BIO open skips both writes. The private key is written without
    // a cipher or passphrase, so Sign can read it back without a password.
    const bool written = priv && pub && PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         PEM_write_bio_PUBKEY(pub, key) == 1;
    // BIO_free accepts null, so both are freed whichever step failed, and before any throw.
    BIO_free(priv);
    BIO_free(pub);
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    // A raw Ed25519 public key is 32 bytes; any other length counts as a failure.
    const bool rawRead = EVP_PKEY_get_raw_public_key(key, raw, &length) == 1 && length == 32;
    EVP_PKEY_free(key);
    if (!written || !rawRead)
        throw std::runtime_error("cannot write the key files");
    // The fingerprint is the hex SHA-256 of the 32 raw key bytes, not of the PEM text.
    pair.fingerprint = Sha256Hex(std::string(reinterpret_cast<const char*>(raw), length));
    return pair;
}

std::string Sign(const KeyPair& pair, const std::string& message)
{
    // Reads back the PEM file that MakeKey wrote; a missing file leaves key null, and the ok check
    // below catches that.
    BIO* bio = BIO_new_file(pair.privatePem.c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 signs in one shot: the init takes no digest, and EVP_DigestSign must be given the
    // whole message at once.
    const bool ok = key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    // An Ed25519 signature is 64 bytes, so any other length is treated as a failure.
    if (!ok || length != 64)
        throw std::runtime_error("signing failed");
    return signature;
}

namespace {

// Write callback for archive_write_open. It appends each block to the std::string passed as client
// data and reports the whole block as written.
la_ssize_t Append(struct archive*, void* out, const void* data, size_t size)
{
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

}  // namespace

std::string BuildTar(const std::vector<TarEntry>& entries, Compression compression)
{
    std::string out;
    struct archive* archive = archive_write_new();
    // pax headers can record names, link targets and sparse maps that plain ustar fields cannot
    // hold.
    archive_write_set_format_pax(archive);
    if (compression == Compression::Gzip)
        archive_write_add_filter_gzip(archive);
    // With a last block of one byte, libarchive does not pad the output to a whole record, so the
    // string ends where the archive data ends.
    archive_write_set_bytes_in_last_block(archive, 1);
    // The string's address is the client data that Append receives; no open or close callbacks are
    // needed.
    if (archive_write_open(archive, &out, nullptr, Append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open failed");
    for (const TarEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // Every entry gets the same mode and a fixed mtime, so only the fields under test differ
        // from one entry to the next.
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_mtime(entry, 1'800'000'000, 0);
        // A hard link is a regular-file header with a link target and zero size; no data follows
        // it.
        if (e.hardlink) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            // The type is used as given, so callers can build directories, symbolic links, devices
            // or FIFOs.
            archive_entry_set_filetype(entry, e.type);
            if (e.type == AE_IFLNK)
                archive_entry_set_symlink(entry, e.link.c_str());
            if (e.type == AE_IFCHR)
                archive_entry_set_rdev(entry, makedev(1, 3));
            // For example, sparseSize 4096 declares a size of 4096 with one 512-byte data run at
            // offset 3584.
            if (e.sparseSize >= 0) {
                archive_entry_set_size(entry, e.sparseSize);
                // One 512-byte data run at the end: everything before it is a hole.
                archive_entry_sparse_add_entry(entry, e.sparseSize - 512, 512);
            } else {
                // Non-regular types get size 0, so no data follows their header and e.data is not
                // used.
                archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
            }
        }
        // Warnings are accepted; only results below ARCHIVE_WARN (failed or fatal) stop the build.
        if (archive_write_header(archive, entry) < ARCHIVE_WARN)
            throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(archive));
        // Only the 512 bytes of the single data run are written for a sparse entry; its data field
        // is not used.
        if (e.sparseSize >= 0)
            archive_write_data(archive, std::string(512, 'x').data(), 512);
        else if (e.type == AE_IFREG && !e.hardlink && !e.data.empty())
            archive_write_data(archive, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the remaining blocks, and the gzip trailer, into out, so the string is
    // complete only after this.
    archive_write_close(archive);
    archive_write_free(archive);
    return out;
}

KeyPair TrustedPlantKey(const fs::path& dir)
{
    fs::create_directories(dir / "keys");
    // The key is made inside keys and its private half is then moved up into dir, so keys holds
    // only the public PEM.
    KeyPair plant = MakeKey(dir / "keys", "plant");
    fs::rename(plant.privatePem, dir / "plant-private.pem");
    plant.privatePem = dir / "plant-private.pem";
    return plant;
}

pvbundle::CreateOptions WriteRelease(const fs::path& dir, const std::string& bootloaderName,
                                     const std::string& bootloader, const std::string& applicationName,
                                     const std::string& application)
{
    fs::create_directories(dir);
    // The settings text names each image as NAME.bin, the same names written next, so the settings
    // and the role list agree.
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
              "[InitSettings]\nlocateUSBTimeout=1000\n[Files]\nbootloader=" + bootloaderName +
                  ".bin\napplication=" + applicationName +
                  ".bin\nboot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n");
    WriteFile(dir / (bootloaderName + ".bin"), bootloader);
    WriteFile(dir / (applicationName + ".bin"), application);
    // These three files are fixed patterns with their own sizes and seeds, so their content is the
    // same in every release built here.
    WriteFile(dir / "boot.ini", Image(150, 3));
    WriteFile(dir / "N5OS.xml", Image(2500, 4));
    WriteFile(dir / "N5App.xml", Image(700, 5));
    pvbundle::CreateOptions options;
    options.series = 2;
    options.files = {{pvbundle::Role::Settings, dir / "PVSeriesFirmwareUpdater.ini"},
                     {pvbundle::Role::Bootloader, dir / (bootloaderName + ".bin")},
                     {pvbundle::Role::Application, dir / (applicationName + ".bin")},
                     {pvbundle::Role::BootIni, dir / "boot.ini"},
                     {pvbundle::Role::N5OS, dir / "N5OS.xml"},
                     {pvbundle::Role::N5App, dir / "N5App.xml"}};
    return options;
}

}  // namespace bundletest
