// Reading a bundle: one pass over the archive, each entry checked by name and
// type, written into the private directory and hashed as it is written; then
// every file against the manifest and the signature against the trusted keys.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "bundle/bundle.h"
#include "bundle/crypto.h"

namespace pvbundle {

namespace {

using detail::ErrnoText;
using detail::Sha256;

// Size of each slice handed to libarchive, of the read buffer for a descriptor and of the copy
// buffer in WriteFile: 64 KiB.
constexpr std::size_t kChunk = 64 * 1024;

// The archive's bytes as libarchive asks for them, each byte hashed once as
// it is handed over: from a file descriptor or from memory.
class Source {
public:
    // A descriptor of zero or more selects the read path in Next; the Source does not own it, so
    // the caller keeps it open for as long as the reader runs.
    explicit Source(int fd) : fd_(fd), buffer_(kChunk) {}
    // Leaves fd_ at -1, which makes Next hand out slices of the span itself; the span's bytes must
    // outlive the Source.
    explicit Source(std::span<const std::uint8_t> bytes) : memory_(bytes) {}

    // The read callback given to archive_read_open, where self is the Source passed in as client
    // data; it only forwards to Next.
    static la_ssize_t Read(struct archive* archive, void* self, const void** block)
    {
        return static_cast<Source*>(self)->Next(archive, block);
    }

    // Hashes whatever libarchive left unread after the end of the archive.
    bool Drain()
    {
        const void* block = nullptr;
        for (;;) {
            // Passing no archive means a read error is only recorded in readError_, which Read
            // then reports, since libarchive is no longer reading at this point.
            const la_ssize_t n = Next(nullptr, &block);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
        }
    }

    // Every byte Next returns goes through this hash, so after Drain the digest covers the whole
    // bundle, including bytes that no entry accounted for.
    Sha256& hash() { return hash_; }
    int readError() const { return readError_; }

private:
    // For memory, each call returns up to kChunk bytes and then 0 at the end: a 150 KiB span gives
    // 64, 64 and 22 KiB, then 0. at_ never passes the span's size, so the subtraction cannot wrap.
    la_ssize_t Next(struct archive* archive, const void** block)
    {
        if (fd_ < 0) {
            const std::size_t n = std::min(kChunk, memory_.size() - at_);
            *block = memory_.data() + at_;
            hash_.Update(memory_.data() + at_, n);
            at_ += n;
            return static_cast<la_ssize_t>(n);
        }
        for (;;) {
            // A read cut short by a signal is retried; 0 at end of file is passed on and ends the
            // stream for libarchive and for Drain.
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Kept so that Drain's caller can name the cause after the archive object no
                // longer reports it.
                readError_ = errno;
                if (archive)
                    archive_set_error(archive, readError_, "the bundle cannot be read: %s",
                                      ErrnoText(readError_).c_str());
                return -1;
            }
            *block = buffer_.data();
            // Hashed before being handed over, in stream order, so the digest matches a hash of
            // the file as stored.
            hash_.Update(buffer_.data(), static_cast<std::size_t>(n));
            return n;
        }
    }

    // -1 marks a memory source; see Next.
    int fd_ = -1;
    std::span<const std::uint8_t> memory_;
    std::size_t at_ = 0;
    std::vector<char> buffer_;
    Sha256 hash_;
    int readError_ = 0;
};

// Lets a unique_ptr free the archive on every return from Read.
struct ArchiveFree {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};

// Words for a rejected entry type in CheckEntry's message; regular files are accepted before this
// is reached.
const char* TypeName(mode_t type)
{
    switch (type) {
    case AE_IFLNK:
        return "a symbolic link";
    case AE_IFDIR:
        return "a directory";
    case AE_IFCHR:
        return "a character device";
    case AE_IFBLK:
        return "a block device";
    case AE_IFIFO:
        return "a FIFO";
    case AE_IFSOCK:
        return "a socket";
    default:
        return "an entry of unknown type";
    }
}

// Splits on '/' and tests each component for "..". The loop runs while start is at most the size,
// so the last component is also tested: for "a/.." the second pass takes the two bytes from offset
// 2 and returns true. "a..b" is one component and gives false.
bool HasParentComponent(std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// A file written out of the archive, with what it turned out to be.
struct Written {
    std::string name;
    // The number of bytes actually read for the entry, which WriteFile has already made equal to
    // the header's size.
    std::uint64_t size = 0;
    // Hex digest from Sha256::HexDigest, compared as a string with the manifest's value.
    std::string sha256;
};

class BundleReader {
public:
    // Only references are held, so the source, directory, trust store and limits must outlive the
    // reader.
    BundleReader(Source& source, const PrivateDir& dir, const TrustStore& trust, const Limits& limits)
        : source_(source), dir_(dir), trust_(trust), limits_(limits)
    {
    }

    // The directory is emptied first, so earlier files cannot clash with O_EXCL in WriteFile. It
    // is emptied again on failure, so a rejected bundle leaves no files behind; on success the
    // files stay for Opened.directory.
    Result<Opened> Run()
    {
        dir_.Empty();
        Result<Opened> result = Read();
        if (!result)
            dir_.Empty();
        return result;
    }

private:
    Result<Opened> Read()
    {
        // Source hashes every byte it hands over, so a hash that failed to set up is reported
        // before anything is read.
        if (!source_.hash().ok())
            return Error{"", source_.hash().error()};
        // O_NOFOLLOW refuses a symbolic link at the directory's path. The descriptor closes when
        // Read returns, after every WriteFile has run.
        UniqueFd dirFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd.isValid())
            return Error{dir_.path().string(), "the private directory cannot be opened: " + ErrnoText(errno)};
        // A borrowed copy for WriteFile's openat; it is valid only while dirFd lives.
        dirFd_ = dirFd.get();

        std::unique_ptr<struct archive, ArchiveFree> archive(archive_read_new());
        if (!archive)
            return Error{"", "libarchive cannot be set up"};
        // Tar only (ustar, pax, GNU), plain or with one of the common
        // compressions, each handled by the library itself, never by an
        // external program.
        if (archive_read_support_format_tar(archive.get()) != ARCHIVE_OK ||
            archive_read_support_filter_gzip(archive.get()) != ARCHIVE_OK ||
            archive_read_support_filter_xz(archive.get()) != ARCHIVE_OK ||
            archive_read_support_filter_zstd(archive.get()) != ARCHIVE_OK ||
            archive_read_support_filter_bzip2(archive.get()) != ARCHIVE_OK)
            return Error{"", std::string("libarchive cannot read tar archives: ") +
                                 archive_error_string(archive.get())};
        // Only a read callback is given; opening reads the first header, so failure here is
        // reported against entry 1.
        if (archive_read_open(archive.get(), &source_, nullptr, Source::Read, nullptr) != ARCHIVE_OK)
            return Error{"entry 1", "not a tar archive: " + ArchiveText(archive.get())};

        if (std::optional<Error> error = ReadEntries(archive.get()))
            return *error;
        // Runs only after the entries, so the bundle's digest covers the rest of the stream as
        // well as what libarchive consumed.
        if (!source_.Drain())
            return Error{"", "the bundle cannot be read: " + ErrnoText(source_.readError())};
        const std::string bundleSha256 = source_.hash().HexDigest();
        // An empty digest is how a hash failure shows; the text comes from the hash's error.
        if (bundleSha256.empty())
            return Error{"", source_.hash().error()};

        // CheckFiles fails when no manifest was seen, so the dereferences of manifest_ and
        // manifestBytes_ below are reached only when both are set.
        if (std::optional<Error> error = CheckFiles())
            return *error;
        Opened opened;
        opened.manifest = std::move(*manifest_);
        opened.manifestBytes = std::move(*manifestBytes_);
        opened.bundleSha256 = bundleSha256;
        opened.directory = dir_.path();
        // Checked last, over the exact manifest bytes from the archive, once every file is known
        // to match that manifest.
        if (std::optional<Error> error = CheckSignature(opened))
            return *error;
        return opened;
    }

    // The substring match catches both "Truncated" and "truncated" in libarchive's text.
    static std::string ArchiveText(struct archive* archive)
    {
        const char* text = archive_error_string(archive);
        std::string said = text ? text : "unknown libarchive failure";
        // A bundle cut short is most often a copy that stopped part way.
        if (said.find("runcated") != std::string::npos)
            said += "; the bundle file ends early: copy it again";
        return said;
    }

    std::optional<Error> ReadEntries(struct archive* archive)
    {
        // Headers are counted from 1 for messages. The bound is tested only after a header is
        // read, so an archive of exactly maxEntries entries passes, while the next header fails.
        for (std::size_t index = 1;; ++index) {
            struct archive_entry* entry = nullptr;
            const int r = archive_read_next_header(archive, &entry);
            if (r == ARCHIVE_EOF)
                return std::nullopt;
            if (r != ARCHIVE_OK) {
                std::string where = "entry " + std::to_string(index);
                // Naming the last accepted entry helps to locate the damage within a large
                // archive.
                if (!lastName_.empty())
                    where += " (after " + lastName_ + ")";
                return Error{where, "damaged or truncated archive: " + ArchiveText(archive)};
            }
            if (index > limits_.maxEntries)
                return Error{"entry " + std::to_string(index),
                             "more than " + std::to_string(limits_.maxEntries) + " entries in the archive"};
            std::string name;
            if (std::optional<Error> error = CheckEntry(entry, index, name))
                return error;
            lastName_ = name;
            std::optional<Error> error;
            // The manifest and the signature are kept in memory; every other accepted entry is
            // written to the private directory.
            if (name == kManifestName)
                error = ReadManifest(archive, entry);
            else if (name == kSignatureName)
                error = ReadSignature(archive, entry);
            else
                error = WriteFile(archive, entry, name);
            if (error)
                return error;
        }
    }

    // The entry's name and type: a plain name, a regular file, seen once.
    std::optional<Error> CheckEntry(struct archive_entry* entry, std::size_t index, std::string& name)
    {
        // The tests run in a fixed order: name present, not absolute, no "..", not a hard link, a
        // regular file, no '/', a plain name, not seen before, and a known size. The first that
        // fails gives the message.
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr || *path == '\0')
            return Error{"entry " + std::to_string(index), "has no name"};
        name = path;
        // The name is non-empty here, so front() is defined.
        if (name.front() == '/')
            return Error{name, "an absolute path"};
        if (HasParentComponent(name))
            return Error{name, "a path that leaves its directory (..)"};
        // A hard link is reported as one, whatever file type the entry declares.
        if (const char* target = archive_entry_hardlink(entry))
            return Error{name, std::string("a hard link to ") + target + ", not a regular file"};
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG)
            return Error{name, std::string(TypeName(type)) + ", not a regular file"};
        // Any '/' left after the earlier tests is still refused, so each file lands directly in
        // the private directory through openat.
        if (name.find('/') != std::string::npos)
            return Error{name, "a path with a directory, not a plain file name"};
        // The two reserved names are exempt from IsPlainName, so they pass whatever that test
        // allows.
        if (name != kManifestName && name != kSignatureName && !IsPlainName(name))
            return Error{name, "not a plain file name"};
        // The set keeps every accepted name, the reserved two included; CheckFiles uses it to find
        // listed files that never arrived.
        if (!names_.insert(name).second)
            return Error{name, "a second entry of this name"};
        // Every later bound rests on the header's size, so an entry without one, or with a
        // negative one, is refused.
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
            return Error{name, "its size is not given"};
        return std::nullopt;
    }

    // Reads an entry of at most maxBytes into memory.
    std::optional<Error> ReadSmall(struct archive* archive, const std::string& name, std::uint64_t size,
                                   std::string& bytes)
    {
        // Callers bound size first, with maxManifestBytes or kSignatureBytes, so this allocation
        // is limited. A return of 0 before size bytes means the entry ended early.
        bytes.resize(size);
        std::size_t got = 0;
        while (got < size) {
            const la_ssize_t n = archive_read_data(archive, bytes.data() + got, size - got);
            if (n < 0)
                return Error{name, "cannot be read: " + ArchiveText(archive)};
            if (n == 0)
                return Error{name, "ends after " + std::to_string(got) + " of " + std::to_string(size) + " bytes"};
            got += static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    std::optional<Error> ReadManifest(struct archive* archive, struct archive_entry* entry)
    {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Tested before ReadSmall allocates the bytes.
        if (size > limits_.maxManifestBytes)
            return Error{kManifestName, std::to_string(size) + " bytes, more than the bound of " +
                                            std::to_string(limits_.maxManifestBytes)};
        std::string bytes;
        if (std::optional<Error> error = ReadSmall(archive, kManifestName, size, bytes))
            return error;
        Result<Manifest> manifest = ParseManifest(bytes, limits_);
        if (!manifest)
            return manifest.error();
        manifest_ = std::move(manifest.value());
        // The raw bytes are kept as they are, because the signature is checked over them and not
        // over the parsed form.
        manifestBytes_ = std::move(bytes);
        // Files that came before the manifest are checked at the end, with the
        // others; what comes after is checked against it as it arrives.
        return std::nullopt;
    }

    std::optional<Error> ReadSignature(struct archive* archive, struct archive_entry* entry)
    {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Anything but exactly kSignatureBytes is refused before it is read.
        if (size != kSignatureBytes)
            return Error{kSignatureName, std::to_string(size) + " bytes; an Ed25519 signature has " +
                                             std::to_string(kSignatureBytes)};
        std::string bytes;
        if (std::optional<Error> error = ReadSmall(archive, kSignatureName, size, bytes))
            return error;
        // Checking waits for CheckSignature, because the manifest may come later in the archive.
        signature_.emplace(bytes.begin(), bytes.end());
        return std::nullopt;
    }

    // A linear search by name that returns null when the name is absent; callers reach it only
    // once manifest_ is set.
    const FileEntry* Listed(const std::string& name) const
    {
        for (const FileEntry& file : manifest_->files)
            if (file.name == name)
                return &file;
        return nullptr;
    }

    std::optional<Error> WriteFile(struct archive* archive, struct archive_entry* entry, const std::string& name)
    {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Only files after the manifest can be checked here; earlier ones wait for CheckFiles.
        if (manifest_) {
            const FileEntry* listed = Listed(name);
            if (!listed)
                return Error{name, "not listed in the manifest"};
            if (listed->size != size)
                return Error{name, std::to_string(size) + " bytes, the manifest says " + std::to_string(listed->size)};
        }
        if (size > limits_.maxFileBytes)
            return Error{name, std::to_string(size) + " bytes, more than the bound of " +
                                   std::to_string(limits_.maxFileBytes)};
        // Written as a subtraction so the sum cannot overflow: total_ never exceeds maxTotalBytes.
        // With a bound of 100, 70 already taken and a file of 40, 40 is more than 30 and the file
        // is refused.
        if (size > limits_.maxTotalBytes - total_)
            return Error{name, "the files together exceed the bound of " + std::to_string(limits_.maxTotalBytes) +
                                   " bytes"};
        total_ += size;

        // O_EXCL and O_NOFOLLOW mean the file is always new and no link in the directory is
        // followed; duplicate names were refused in CheckEntry and the directory was emptied in
        // Run. Mode 0600 is for the owner only.
        UniqueFd out(::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.isValid())
            return Error{name, "cannot be written to the private directory: " + ErrnoText(errno)};
        Sha256 hash;
        if (!hash.ok())
            return Error{name, hash.error()};
        std::vector<char> buffer(kChunk);
        std::uint64_t got = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(archive, buffer.data(), buffer.size());
            if (n < 0)
                return Error{name, "cannot be read: " + ArchiveText(archive)};
            if (n == 0)
                break;
            // Counted from what libarchive returns, not from the header, so the checks below
            // compare the real length.
            got += static_cast<std::uint64_t>(n);
            // The tar header bounds the data; this holds even if a reader of
            // some format did not.
            if (got > size)
                return Error{name, "holds more than its " + std::to_string(size) + " bytes"};
            hash.Update(buffer.data(), static_cast<std::size_t>(n));
            // Loops over short writes, and retries a write cut short by a signal, until the chunk
            // is all on disk.
            for (la_ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return Error{name, "cannot be written to the private directory: " + ErrnoText(errno)};
                done += w;
            }
        }
        // Data shorter than the header's size is refused after the loop; data longer than it is
        // refused inside the loop.
        if (got != size)
            return Error{name, "ends after " + std::to_string(got) + " of " + std::to_string(size) + " bytes"};
        // Closed here rather than by the owner: a write the disk refused may
        // show only now.
        if (::close(out.release()) != 0)
            return Error{name, "cannot be written to the private directory: " + ErrnoText(errno)};
        std::string digest = hash.HexDigest();
        if (digest.empty())
            return Error{name, hash.error()};
        // Recorded for CheckFiles, which compares every written file, whether it came before or
        // after the manifest.
        written_.push_back({name, got, std::move(digest)});
        return std::nullopt;
    }

    // Every file written is listed with its size and hash, and every file
    // listed was written.
    std::optional<Error> CheckFiles() const
    {
        if (!manifest_)
            return Error{kManifestName, "missing from the archive"};
        // Even files checked when written are checked again here, because their hashes are known
        // only after writing.
        for (const Written& file : written_) {
            const FileEntry* listed = Listed(file.name);
            if (!listed)
                return Error{file.name, "not listed in the manifest"};
            if (listed->size != file.size)
                return Error{file.name, std::to_string(file.size) + " bytes, the manifest says " +
                                            std::to_string(listed->size)};
            // The hashes are compared as strings, so the manifest's hex must match HexDigest's
            // letter case.
            if (listed->sha256 != file.sha256)
                return Error{file.name, "SHA-256 " + file.sha256 + ", the manifest says " + listed->sha256};
        }
        // Any manifest entry whose name was never seen as an archive entry is reported with its
        // role.
        for (const FileEntry& listed : manifest_->files)
            if (!names_.count(listed.name))
                return Error{listed.name, "listed in the manifest (" + std::string(RoleName(listed.role)) +
                                              ") but missing from the archive"};
        return std::nullopt;
    }

    std::optional<Error> CheckSignature(Opened& opened) const
    {
        if (signature_) {
            opened.signature = Signature::Untrusted;
            // The first trusted key that verifies the manifest bytes wins, and its fingerprint
            // becomes the signer.
            for (const PublicKey& key : trust_.keys)
                if (detail::Verifies(key, opened.manifestBytes, *signature_)) {
                    opened.signature = Signature::Trusted;
                    opened.signer = key.fingerprint;
                    break;
                }
        }
        if (opened.signature == Signature::Trusted)
            return std::nullopt;
        // With keys configured, an unsigned or unverified bundle is an error; with none, the
        // bundle is accepted below with a warning.
        if (!trust_.keys.empty()) {
            const std::size_t count = trust_.keys.size();
            if (opened.signature == Signature::Unsigned)
                return Error{kSignatureName, "missing: the bundle is not signed, and " + std::to_string(count) +
                                                 (count == 1 ? " trusted key is" : " trusted keys are") +
                                                 " configured"};
            // The signature does not carry its key: the trusted ones are
            // named, so that whoever made the bundle can tell which is missing.
            std::string trusted;
            // Builds a comma-separated list of each trusted key's short fingerprint and the name
            // of its key file.
            for (const PublicKey& key : trust_.keys)
                trusted += (trusted.empty() ? "" : ", ") + ShortFingerprint(key.fingerprint) + " (" +
                           key.source.filename().string() + ")";
            return Error{kSignatureName, (count == 1 ? std::string("the signature does not verify with the trusted key")
                                                     : "the signature verifies with none of the " +
                                                           std::to_string(count) + " trusted keys") +
                                             " " + trusted + ": signed by another key, or damaged; have it signed "
                                             "with a trusted key, or trust its signer's public key (--trust or " +
                                             std::string(kDefaultTrustedKeyDirectory) + ")"};
        }
        // Reached only when no trusted key is configured; the warning says whether a signature was
        // present.
        opened.warning = opened.signature == Signature::Unsigned
                             ? "warning: the bundle is not signed; no trusted key is configured, so where it "
                               "comes from is not checked"
                             : "warning: the bundle is signed, but no trusted key is configured, so the "
                               "signature is not checked";
        return std::nullopt;
    }

    Source& source_;
    const PrivateDir& dir_;
    const TrustStore& trust_;
    const Limits& limits_;
    // Borrowed from the descriptor Read owns, and not closed here.
    int dirFd_ = -1;
    // Names of every entry accepted so far, used to refuse duplicates and to find missing files.
    std::set<std::string> names_;
    // Name of the last accepted entry, used only in damage messages.
    std::string lastName_;
    std::vector<Written> written_;
    // Bytes of written files so far, kept at or below maxTotalBytes.
    std::uint64_t total_ = 0;
    // manifest_ and manifestBytes_ are set together in ReadManifest and moved out together in
    // Read.
    std::optional<Manifest> manifest_;
    std::optional<std::string> manifestBytes_;
    std::optional<std::vector<std::uint8_t>> signature_;
};

}  // namespace

// Joins the private directory with the name the manifest gives for the role; returns nullopt when
// no file has that role.
std::optional<std::filesystem::path> Opened::PathOf(Role role) const
{
    if (const FileEntry* file = manifest.Find(role))
        return directory / file->name;
    return std::nullopt;
}

Result<Opened> Open(const std::filesystem::path& archive, const PrivateDir& dir, const TrustStore& trust,
                    const Limits& limits)
{
    // fstat runs on this same descriptor, so the file checked is the one that is read.
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return Error{archive.string(), "cannot be opened: " + ErrnoText(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error{archive.string(), "cannot be looked at: " + ErrnoText(errno)};
    // A FIFO, a device or a directory is refused before libarchive reads from it.
    if (!S_ISREG(st.st_mode))
        return Error{archive.string(), "not a regular file"};
    // fd keeps the descriptor open until Run returns, since Source does not own it.
    Source source(fd.get());
    return BundleReader(source, dir, trust, limits).Run();
}

// Nothing is checked before reading, and the bytes must stay valid until the call returns.
Result<Opened> OpenBytes(std::span<const std::uint8_t> bytes, const PrivateDir& dir, const TrustStore& trust,
                         const Limits& limits)
{
    Source source(bytes);
    return BundleReader(source, dir, trust, limits).Run();
}

}  // namespace pvbundle
