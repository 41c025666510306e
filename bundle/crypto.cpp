// SHA-256, Ed25519 keys, signatures and the trusted keys.
#include "bundle/crypto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/printable.h"
#include "base/unique_fd.h"

namespace pvbundle::detail {

namespace {

// Reads small PEM files, computes SHA-256, and signs and verifies with Ed25519 through OpenSSL,
// and it gathers the trusted public keys. Key material enters as bytes: ReadSmallFile fills a
// string, a memory BIO hands it to PEM parsing, and RawPublicKey reduces a key to its 32 raw
// public bytes. The SHA-256 hex of those bytes is the fingerprint that both the signer and the
// trust store report. LoadTrustedKeys first opens every candidate and checks its owner and mode on
// the open descriptor, and only then reads and parses the keys. OpenSSL leaves its failure reasons
// on its error queue, and OpenSslError drains them into text.
constexpr std::size_t kMaxPemBytes = 64 * 1024;
// Chunk size for Sha256OfFile. The buffer lives in a vector of this size, so hashing a large file
// needs no more memory than hashing a small one.
constexpr std::size_t kReadChunk = 64 * 1024;

// These deleters let the unique_ptr aliases below free their OpenSSL objects on every early
// return.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The bytes of the small file open on fd, such as a PEM key.
Result<std::string> ReadSmallFile(int fd, const std::filesystem::path& path, std::size_t maxBytes)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{path.string(), "cannot be read: " + ErrnoText(errno)};
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The bound is checked after each append, so a file of exactly maxBytes passes. With the
        // 64 KiB cap, a 65537-byte file fills sixteen 4096-byte chunks to the limit and fails on
        // the seventeenth read.
        if (bytes.size() > maxBytes)
            return Error{path.string(), "larger than a key file can be (" + std::to_string(maxBytes) + " bytes)"};
    }
    return bytes;
}

// The bytes of a small file such as a PEM key, named by path.
Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    // With O_NONBLOCK, open does not wait on a FIFO that has no writer. The fstat below then
    // refuses anything that is not a regular file, before any read is tried.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid())
        return Error{path.string(), "cannot be opened: " + ErrnoText(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error{path.string(), "not a regular file"};
    return ReadSmallFile(fd.get(), path, maxBytes);
}

std::string Octal(mode_t mode)
{
    char text[8];
    // Only the permission and set-id bits are kept, printed as four octal digits: a mode of
    // 0100664 prints as 0664.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a trusted key, or the folder of trusted keys, with this status is not
// to be believed, as sshd judges its own files: it must be owned by root or
// by the user running the program, and writable by nobody else. Empty when
// it may be believed.
std::string DistrustOf(const struct stat& st)
{
    // Either the effective or the real user id counts as the running user.
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != ::getuid())
        return "owned by user " + std::to_string(st.st_uid) + ", not by root or the user running this program";
    if ((st.st_mode & S_IWOTH) != 0)
        return "writable by others (mode " + Octal(st.st_mode) + ")";
    // Group write is refused whatever the owner, root included.
    if ((st.st_mode & S_IWGRP) != 0)
        return "writable by its group (mode " + Octal(st.st_mode) + ")";
    return {};
}

// A trusted key's file opened without following a symbolic link and without
// waiting on a FIFO (at is a directory descriptor, or AT_FDCWD): its
// descriptor, or why the key is ignored in because.
UniqueFd OpenKeyFile(int at, const std::filesystem::path& name, std::string& because)
{
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, which is reported as a link.
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.isValid()) {
        because = errno == ELOOP ? "a symbolic link, which is not followed" : "cannot be opened: " + ErrnoText(errno);
        return fd;
    }
    // Owner and mode are judged on the opened descriptor, so the file checked is the same file
    // that is later read, even if the path is replaced in between.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        because = "cannot be looked at: " + ErrnoText(errno);
        return UniqueFd();
    }
    because = S_ISREG(st.st_mode) ? DistrustOf(st) : "not a regular file";
    // On any refusal the descriptor is dropped, and the caller gets an invalid one with because
    // set.
    return because.empty() ? std::move(fd) : UniqueFd();
}

// The *.pem files in the folder open on dirFd, sorted by name.
Result<std::vector<std::string>> PemNames(int dirFd, const std::filesystem::path& folder)
{
    // The descriptor is duplicated because closedir closes the one fdopendir was given, while the
    // caller still needs dirFd for openat.
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        if (listFd >= 0)
            ::close(listFd);
        return Error{folder.string(), "cannot be listed: " + ErrnoText(error)};
    }
    std::vector<std::string> names;
    // errno is zeroed before each readdir so that a null return can be told apart: the end of the
    // listing leaves it zero, and an error sets it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The name must be longer than four characters, so a file named just ".pem" is skipped.
        // The match is case-sensitive, so ".PEM" is skipped too.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0)
            names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        return Error{folder.string(), "cannot be listed: " + ErrnoText(error)};
    // Sorting fixes the order in which folder keys load and in which their ignore notes appear,
    // whatever order readdir gives.
    std::sort(names.begin(), names.end());
    return names;
}

// No pass phrase is asked for: an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*)
{
    // Returning -1 from the pass-phrase callback makes OpenSSL fail on an encrypted key rather
    // than prompt for a phrase.
    return -1;
}

// Reduces a loaded key, public or private, to the 32 raw bytes of its public half. Any key type
// other than Ed25519 is refused.
Result<std::vector<std::uint8_t>> RawPublicKey(EVP_PKEY* key, const std::filesystem::path& source)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
        return Error{source.string(), "not an Ed25519 key"};
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    // length goes in as the buffer size and must come back as 32.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != 32)
        return Error{source.string(), "its public key cannot be read: " + OpenSslError()};
    return raw;
}

}  // namespace

std::string OpenSslError()
{
    std::string text;
    // ERR_get_error pops one code per turn and returns 0 once the queue is empty. The loop
    // therefore drains the whole queue, joining each reason with "; ".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL failure" : text;
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c", and an empty span gives
    // "".
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0f];
    }
    return text;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    // A failed allocation or set-up leaves ok_ false with the reason in error_, and every later
    // call then does nothing.
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
    if (!ok_)
        error_ = "SHA-256 cannot be set up: " + OpenSslError();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

void Sha256::Update(const void* data, std::size_t size)
{
    // A zero-length update never reaches OpenSSL. The first failure latches ok_ to false, and
    // later updates are skipped.
    if (ok_ && size > 0 && EVP_DigestUpdate(context_, data, size) != 1) {
        ok_ = false;
        error_ = "SHA-256 failed: " + OpenSslError();
    }
}

std::string Sha256::HexDigest()
{
    // An empty result means no digest: a failed set-up, a failed update or final step, or a second
    // call.
    if (!ok_)
        return {};
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) {
        ok_ = false;
        error_ = "SHA-256 failed: " + OpenSslError();
        return {};
    }
    ok_ = false;  // the context is spent
    return Hex({digest, length});
}

// Returns an empty string if hashing fails.
std::string FingerprintOf(std::span<const std::uint8_t> rawPublicKey)
{
    Sha256 hash;
    hash.Update(rawPublicKey.data(), rawPublicKey.size());
    return hash.HexDigest();
}

Result<Signed> SignWithKeyFile(const std::filesystem::path& pemFile, std::string_view message)
{
    Result<std::string> pem = ReadSmallFile(pemFile, kMaxPemBytes);
    if (!pem)
        return pem.error();
    // The size fits in an int because ReadSmallFile capped it at kMaxPemBytes.
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    if (!key)
        return Error{pemFile.string(), "not an unencrypted PEM private key: " + OpenSslError()};
    // The fingerprint comes from the public half of the signing key, so it matches what
    // PublicKeyFromPem computes for that key's public PEM.
    Result<std::vector<std::uint8_t>> raw = RawPublicKey(key.get(), pemFile);
    if (!raw)
        return raw.error();
    MdCtx context(EVP_MD_CTX_new());
    Signed result;
    result.signature.resize(kSignatureBytes);
    std::size_t length = result.signature.size();
    // No digest is named, which is how Ed25519 is driven through EVP: the message itself is signed
    // in one call. The result must be exactly kSignatureBytes long.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), result.signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != kSignatureBytes)
        return Error{pemFile.string(), "signing failed: " + OpenSslError()};
    result.fingerprint = FingerprintOf(*raw);
    return result;
}

bool Verifies(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature)
{
    // A signature of the wrong size is refused before any OpenSSL object is made.
    if (signature.size() != kSignatureBytes)
        return false;
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
    MdCtx context(EVP_MD_CTX_new());
    // Any failed step, building the key from its raw bytes included, yields false rather than an
    // error.
    const bool verified = pkey && context &&
                          EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                          EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                           reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size()) == 1;
    // A signature that does not verify leaves its reason on the error queue.
    ERR_clear_error();
    return verified;
}

Result<PublicKey> ReadPublicKey(const std::filesystem::path& pemFile)
{
    Result<std::string> pem = ReadSmallFile(pemFile, kMaxPemBytes);
    if (!pem)
        return pem.error();
    return PublicKeyFromPem(*pem, pemFile);
}

Result<PublicKey> PublicKeyFromPem(const std::string& pem, const std::filesystem::path& pemFile)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        // The queue is drained here on both branches, so nothing stale is left for a later
        // OpenSslError.
        const std::string why = OpenSslError();
        // A private-key PEM is told apart from other failures so that the message can give the
        // command that extracts its public half.
        if (pem.find("PRIVATE KEY-----") != std::string::npos)
            return Error{pemFile.string(), "a private key, where a public key belongs: trust its public half "
                                           "(openssl pkey -in " + pemFile.string() + " -pubout -out PUB.pem), and "
                                           "keep the private key with whoever signs bundles"};
        return Error{pemFile.string(), "not a PEM public key: " + why};
    }
    Result<std::vector<std::uint8_t>> raw = RawPublicKey(key.get(), pemFile);
    if (!raw)
        return raw.error();
    PublicKey result;
    result.raw = std::move(raw.value());
    // source is the path as given; for a key found in the folder, LoadTrustedKeys passes folder /
    // name.
    result.fingerprint = FingerprintOf(result.raw);
    result.source = pemFile;
    return result;
}

}  // namespace pvbundle::detail

namespace pvbundle {

using namespace detail;

Result<std::string> Sha256OfFile(const std::filesystem::path& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return Error{path.string(), "cannot be opened: " + std::generic_category().message(errno)};
    Sha256 hash;
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{path.string(), "cannot be read: " + std::generic_category().message(errno)};
        if (n == 0)
            break;
        hash.Update(buffer.data(), static_cast<std::size_t>(n));
    }
    std::string digest = hash.HexDigest();
    // HexDigest is empty only on failure, and then error() holds the reason.
    if (digest.empty())
        return Error{path.string(), hash.error()};
    return digest;
}

// Works in two passes. First each listed file, then each *.pem file in the key folder, is opened
// and checked; a refusal is noted in store.ignored and that candidate is skipped. Then each opened
// file is read and parsed, and any failure there fails the whole load. So a key file with the
// wrong owner is merely ignored, while a trusted file that is not an Ed25519 public PEM is an
// error.
Result<TrustStore> LoadTrustedKeys(const TrustOptions& options)
{
    TrustStore store;
    // Each key file open and checked, with its path.
    std::vector<std::pair<UniqueFd, std::filesystem::path>> opened;
    auto ignore = [&](const std::filesystem::path& path, const std::string& because) {
        store.ignored.push_back("trusted key " + Printable(path.string()) + " ignored: " + because);
    };
    for (const std::filesystem::path& file : options.keyFiles) {
        std::string because;
        // AT_FDCWD resolves relative paths against the current directory.
        UniqueFd fd = OpenKeyFile(AT_FDCWD, file, because);
        if (fd.isValid())
            opened.emplace_back(std::move(fd), file);
        else
            ignore(file, because);
    }
    // An empty keyDirectory means no folder is searched.
    if (!options.keyDirectory.empty()) {
        const std::filesystem::path& folder = options.keyDirectory;
        const UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
        struct stat st {};
        std::string because;
        if (!dirFd.isValid()) {
            // A folder that does not exist holds no key.
            // With O_DIRECTORY, a symbolic link fails as not a directory.
            const int error = errno;
            struct stat link {};
            // Both ELOOP and an ENOTDIR on a path that lstat finds to be a link mean a symbolic
            // link. ENOENT leaves because empty and the descriptor invalid, so a missing folder is
            // passed over with no note.
            if (error == ELOOP || (error == ENOTDIR && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
                because = "a symbolic link, which is not followed";
            else if (error == ENOTDIR)
                because = "not a directory";
            else if (error != ENOENT)
                return Error{folder.string(), "cannot be looked at: " + ErrnoText(error)};
        } else if (::fstat(dirFd.get(), &st) != 0) {
            return Error{folder.string(), "cannot be looked at: " + ErrnoText(errno)};
        } else {
            // The folder is held to the same owner and mode rules as a key file, judged on its
            // open descriptor.
            because = DistrustOf(st);
        }
        // A distrusted folder gets a single note, and none of its files are opened.
        if (!because.empty()) {
            store.ignored.push_back("trusted keys in " + Printable(folder.string()) + " ignored: the folder is " +
                                    because);
        } else if (dirFd.isValid()) {
            Result<std::vector<std::string>> names = PemNames(dirFd.get(), folder);
            if (!names)
                return names.error();
            for (const std::string& name : *names) {
                // openat on dirFd resolves each name inside the folder already checked rather than
                // by path again. Each call overwrites because.
                UniqueFd fd = OpenKeyFile(dirFd.get(), name, because);
                if (fd.isValid())
                    opened.emplace_back(std::move(fd), folder / name);
                else
                    ignore(folder / name, because);
            }
        }
    }
    for (const auto& [fd, file] : opened) {
        // The key is read through the descriptor that was opened and checked, not by reopening the
        // path.
        Result<std::string> pem = ReadSmallFile(fd.get(), file, kMaxPemBytes);
        if (!pem)
            return pem.error();
        Result<PublicKey> key = PublicKeyFromPem(*pem, file);
        if (!key)
            return key.error();
        // Keys are compared by their raw bytes, so one key under two file names loads once. The
        // first file wins: listed files come before folder files, and folder files come in name
        // order.
        const bool known = std::any_of(store.keys.begin(), store.keys.end(),
                                       [&](const PublicKey& k) { return k.raw == key->raw; });
        if (!known)
            store.keys.push_back(std::move(key.value()));
    }
    return store;
}

Result<std::string> KeyFingerprint(const std::filesystem::path& pemFile)
{
    Result<std::string> pem = ReadSmallFile(pemFile, kMaxPemBytes);
    if (!pem)
        return pem.error();
    // A public PEM is tried first. Failing that, the bytes are parsed again as an unencrypted
    // private key, in a fresh BIO because the first read consumed the old one.
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        // Clearing the queue here means a final failure reports only the private-key attempt's
        // reasons.
        ERR_clear_error();
        bio.reset(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
        key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    }
    if (!key)
        return Error{pemFile.string(), "not a PEM public or unencrypted private key: " + OpenSslError()};
    Result<std::vector<std::uint8_t>> raw = RawPublicKey(key.get(), pemFile);
    if (!raw)
        return raw.error();
    return FingerprintOf(*raw);
}

}  // namespace pvbundle
