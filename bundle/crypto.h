// SHA-256 and Ed25519 through OpenSSL 3, for the bundle's own use.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bundle/bundle.h"

namespace pvbundle::detail {

// The system's text for an errno value: "No such file or directory".
inline std::string ErrnoText(int error) { return std::generic_category().message(error); }

// The reason OpenSSL gave for its last failure (its error queue, emptied).
std::string OpenSslError();

std::string Hex(std::span<const std::uint8_t> bytes);

// A running SHA-256; memory does not depend on how much is hashed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when OpenSSL could not set up the digest (error() says why);
    // Update and HexDigest then do nothing.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    void Update(const void* data, std::size_t size);
    // Lowercase hex of the digest; ends the hash.
    std::string HexDigest();

private:
    EVP_MD_CTX* context_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// SHA-256 of a raw 32-byte public key, lowercase hex.
std::string FingerprintOf(std::span<const std::uint8_t> rawPublicKey);

// An Ed25519 signature over message with the private key in a PEM file, and
// the key's fingerprint.
struct Signed {
    std::vector<std::uint8_t> signature;
    std::string fingerprint;
};
Result<Signed> SignWithKeyFile(const std::filesystem::path& pemFile, std::string_view message);

// Whether signature is key's Ed25519 signature over message.
bool Verifies(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

// The Ed25519 public key in a PEM file.
Result<PublicKey> ReadPublicKey(const std::filesystem::path& pemFile);
// The Ed25519 public key in pem, the text of pemFile.
Result<PublicKey> PublicKeyFromPem(const std::string& pem, const std::filesystem::path& pemFile);

}  // namespace pvbundle::detail
