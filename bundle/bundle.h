// Firmware bundles: one tar archive that holds the settings file, the images
// it names, manifest.json (role, size and SHA-256 of each file, series,
// versions, who made it and when, optional work order and serials) and, when
// signed, manifest.sig (a raw 64-byte Ed25519 signature over the manifest's
// exact bytes).
//
// Reading streams the archive once: every entry is checked by name and type,
// written into a private directory and hashed while it is written; at the end
// each file is checked against the manifest and the signature against the
// trusted keys. Any refusal empties the directory, so no file that has not
// been checked stays usable. No function here throws; failures come back as
// an Error that names the entry (or manifest field) and the reason.
//
// The library knows nothing of readers or USB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/unique_fd.h"

namespace pvbundle {

// What went wrong: the archive entry, file or manifest field concerned (empty
// when the failure concerns none, such as the archive as a whole) and why.
struct Error {
    std::string entry;
    std::string reason;

    // "entry: reason", or the reason alone when no entry is named; both
    // escaped as base/printable.h does, ready to be shown.
    std::string Message() const;
};

// A value or the Error that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// Bounds on what a bundle may hold; reading refuses anything beyond them
// before it is written out, so a decompression bomb stops at the bound.
struct Limits {
    std::uint64_t maxFileBytes = 64ull << 20;      // one listed file
    std::uint64_t maxTotalBytes = 256ull << 20;    // all listed files together
    std::uint64_t maxManifestBytes = 1ull << 20;   // manifest.json
    std::size_t maxEntries = 64;                   // archive entries, manifest and signature included
};

inline constexpr int kFormatVersion = 1;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kSignatureName = "manifest.sig";
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr const char* kDefaultTrustedKeyDirectory = "/etc/pvreader/trusted-keys";

// What a file is for; the names are those of the settings file's [Files] keys,
// and "settings" for the settings file itself.
enum class Role { Settings, Bootloader, BootloaderAlt, Application, BootIni, N5OS, N5App };

// "settings", "bootloader", "bootloaderalt", "application", "boot.ini",
// "N5OS.xml", "N5App.xml".
std::string_view RoleName(Role role);
std::optional<Role> RoleFromName(std::string_view name);

// A file of the bundle as the manifest lists it.
struct FileEntry {
    Role role = Role::Settings;
    std::string name;    // a plain file name: no directories
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hex digits
};

struct Manifest {
    int formatVersion = kFormatVersion;
    std::vector<FileEntry> files;  // settings, bootloader and application at least
    int series = 0;                // the reader series the settings select, 1 or more
    std::string firmwareVersion;   // part number such as FW31484-01-03
    std::string bootloaderVersion; // part number such as FW31479-01-03
    std::string created;           // UTC, "2026-12-17T09:35:40Z"
    std::string creator;           // user@host
    std::optional<std::string> workOrder;
    std::optional<std::vector<std::string>> serials;  // the readers the bundle is for

    const FileEntry* Find(Role role) const;
};

// The first part number of the form FWnnnnn-nn-nn in a file name, if any.
std::optional<std::string> PartNumberIn(std::string_view fileName);

// Whether a name is a plain file name a bundle may hold: 1 to 255 printable
// ASCII characters, no '/' or '\', not "." or "..", not a name the bundle
// itself uses (manifest.json, manifest.sig).
bool IsPlainName(std::string_view name);

// The manifest's bytes: JSON, keys in a fixed order, two-space indent and a
// final newline. Parse(Serialize(m)) gives m back.
std::string SerializeManifest(const Manifest& manifest);

// Reads a manifest strictly: every field present with its type, no unknown
// field, no duplicate key, part numbers and hashes in their form, plain and
// unique names, unique roles, sizes within the limits. The Error names
// manifest.json and, in its reason, the field.
Result<Manifest> ParseManifest(std::string_view bytes, const Limits& limits = {});

// SHA-256 of a file's bytes, streamed, as lowercase hex.
Result<std::string> Sha256OfFile(const std::filesystem::path& path);

// ---------------------------------------------------------------- keys

// An Ed25519 public key, and its fingerprint: the SHA-256 of the raw 32-byte
// key, lowercase hex.
struct PublicKey {
    std::vector<std::uint8_t> raw;  // 32 bytes
    std::string fingerprint;
    std::filesystem::path source;   // the PEM file it came from
};

// A fingerprint as an operator sees it where room is short (a board, a
// title): its first 16 hex digits, one word that is never split. Records,
// reports and "bundle show" give the whole 64 digits.
inline std::string ShortFingerprint(const std::string& fingerprint) { return fingerprint.substr(0, 16); }

struct TrustOptions {
    std::vector<std::filesystem::path> keyFiles;  // PEM public keys given explicitly
    // Every *.pem in it is a trusted key too; a directory that does not exist
    // holds none. Empty: no directory.
    std::filesystem::path keyDirectory = kDefaultTrustedKeyDirectory;
};

// The trusted keys. A file that cannot be read or is not an Ed25519 public
// key is an Error naming it. A key is believed only as sshd believes its
// files: not through a symbolic link, a regular file, owned by root or by the
// user running the program, writable by nobody else, and (for the folder's
// keys) in a folder that passes the same test. A key that does not is
// ignored, with one line in ignored that names it and says why, for the
// program to show.
struct TrustStore {
    std::vector<PublicKey> keys;
    std::vector<std::string> ignored;
};
Result<TrustStore> LoadTrustedKeys(const TrustOptions& options);

// The fingerprint of the Ed25519 key in a PEM file (public or private).
Result<std::string> KeyFingerprint(const std::filesystem::path& pemFile);

// ---------------------------------------------------------------- create

struct InputFile {
    Role role;
    std::filesystem::path path;  // the file's name in the bundle is this path's file name
};

struct CreateOptions {
    std::vector<InputFile> files;
    int series = 0;
    // Taken from the application's and the bootloader's file names when not
    // given.
    std::optional<std::string> firmwareVersion;
    std::optional<std::string> bootloaderVersion;
    std::filesystem::path privateKey;  // Ed25519 private key (PEM); empty: unsigned
    std::optional<std::string> workOrder;
    std::optional<std::vector<std::string>> serials;
    // Default to the current time and user@host.
    std::optional<std::string> created;
    std::optional<std::string> creator;
    Limits limits;
};

struct Created {
    Manifest manifest;
    std::string bundleSha256;           // of the archive file written
    std::optional<std::string> signer;  // the signing key's fingerprint
};

// Writes the bundle to output atomically: a temporary file in the same
// directory, synced and renamed over output; nothing is left behind on
// failure. Each input must be a regular file and must not change while the
// bundle is made.
Result<Created> Create(const std::filesystem::path& output, const CreateOptions& options);

// ---------------------------------------------------------------- private directory

// A directory only its owner can enter (mode 0700, made with mkdtemp) that
// holds a bundle's files while they are used. It is removed with its files
// when the object is destroyed, and by RemovePrivateDirectoriesNow. A program
// killed outright (SIGKILL, a power cut) cannot remove it: its owner holds a
// flock on the directory for its whole life, so the next program that makes
// one in the same parent finds it free and removes it (SweepAbandoned).
class PrivateDir {
public:
    // Makes a new directory named pvbundle-XXXXXX.owned in parent (empty
    // parent: $TMPDIR, else /tmp), after sweeping the abandoned ones there.
    // It is made under the name pvbundle-XXXXXX and renamed once locked, so
    // that a directory with the final name is never free while its owner
    // lives.
    static Result<PrivateDir> Make(const std::filesystem::path& parent = {});

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    const std::filesystem::path& path() const { return path_; }
    // Removes every file in it; the directory stays.
    void Empty() const;
    // Removes the directory and its files now.
    void Remove();

private:
    PrivateDir(std::filesystem::path path, int slot, UniqueFd lock)
        : path_(std::move(path)), slot_(slot), lock_(std::move(lock))
    {
    }
    std::filesystem::path path_;
    int slot_ = -1;
    UniqueFd lock_;  // the directory, flocked while this object owns it
};

// Removes from parent (empty: as Make chooses it) the private directories
// whose owners have ended: each pvbundle-XXXXXX.owned directory of this user
// whose lock nobody holds. Another user's directory, a symbolic link, and a
// directory whose owner lives are left alone; nothing is followed. Returns
// how many were removed.
std::size_t SweepAbandoned(const std::filesystem::path& parent = {});

// Removes every private directory that still exists, with its files. Safe to
// call from a signal handler (async-signal-safe: no allocation, no locks).
void RemovePrivateDirectoriesNow() noexcept;

// ---------------------------------------------------------------- open

enum class Signature {
    Trusted,    // manifest.sig verifies with a trusted key
    Unsigned,   // no manifest.sig
    Untrusted,  // manifest.sig verifies with no trusted key (another key, or damaged)
};

struct Opened {
    Manifest manifest;
    std::string manifestBytes;
    std::string bundleSha256;  // of the archive's bytes
    Signature signature = Signature::Unsigned;
    std::optional<std::string> signer;  // Trusted: the key's fingerprint
    // Set when the bundle is accepted without a trusted signature (no trusted
    // key is configured): one line for the caller to print.
    std::optional<std::string> warning;
    std::filesystem::path directory;  // where the files are

    // The file of a role in directory, if the bundle has one.
    std::optional<std::filesystem::path> PathOf(Role role) const;
};

// Reads and verifies the bundle at archive, writing its files into dir (which
// is emptied first). Policy: with any trusted key, an unsigned bundle or one
// no trusted key verifies is refused; with none, it is accepted with a
// warning. On any refusal dir is left empty.
Result<Opened> Open(const std::filesystem::path& archive, const PrivateDir& dir, const TrustStore& trust,
                    const Limits& limits = {});

// The same for a bundle held in memory.
Result<Opened> OpenBytes(std::span<const std::uint8_t> bytes, const PrivateDir& dir, const TrustStore& trust,
                         const Limits& limits = {});

}  // namespace pvbundle
