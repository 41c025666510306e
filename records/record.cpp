/*
 * Holds the record helpers shared by the report and the journal: the result words, the host name
 * and the SHA-256 of a file, which OpenSSL's EVP interface computes in 64 KiB chunks.
 */
#include "records/record.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

const char* ResultName(RecordResult result)
{
    switch (result) {
    case RecordResult::Ok: return "ok";
    case RecordResult::Failed: return "failed";
    case RecordResult::AlreadyCurrent: return "already-current";
    case RecordResult::Refused: return "refused";
    case RecordResult::NotUpdated: return "not-updated";
    }
    // Reached only for a value outside the enumerators; it is reported as "failed".
    return "failed";
}

std::string HostName()
{
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name stays
    // NUL-terminated even when gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return name;
}

std::string FileSha256(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return {};
    char buffer[65536];
    // The last read usually fills less than the buffer and sets failbit, yet gcount still holds
    // its bytes; they are hashed before the loop ends.
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount())) != 1)
            return {};
    }
    // badbit, unlike the eof and fail bits that end every read, means an I/O error, so the partial
    // digest is discarded.
    if (in.bad())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        return {};
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}
