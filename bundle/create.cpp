// Making a bundle: the files hashed, the manifest written and signed, then a
// tar archive of manifest, signature and files written to a temporary file
// beside the target and renamed over it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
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

// Size of each read in ReadChunks, so an input is hashed and streamed without ever being held
// whole in memory.
constexpr std::size_t kChunk = 64 * 1024;

// The current time in the manifest's created form YYYY-MM-DDTHH:MM:SSZ, 20 characters, so the
// 32-byte buffer always holds it with its terminator.
std::string NowUtc()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Reverses NowUtc to get the mtime of every archive entry; timegm reads the fields as UTC, so no
// local zone offset enters. Text that does not match the form gives 0, the epoch, rather than an
// error.
std::time_t ParseUtc(const std::string& text)
{
    std::tm tm {};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr)
        return 0;
    return ::timegm(&tm);
}

// The default creator: the passwd name of the effective user, else $USER, else the numeric uid;
// the host is "localhost" when gethostname fails or gives nothing. If the 16384-byte buffer is too
// small, getpwuid_r fails and the $USER fallback is used.
std::string UserAtHost()
{
    std::string user;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        user = found->pw_name;
    if (user.empty())
        if (const char* name = std::getenv("USER"))
            user = name;
    if (user.empty())
        user = std::to_string(::geteuid());
    char host[256] = {};
    // Passing one byte less than the buffer leaves the last byte zero, so the name stays
    // terminated even if gethostname truncates it.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return user + "@localhost";
    return user + "@" + host;
}

// Reads fd to its end in chunks of kChunk bytes and hands each to take,
// which returns false to stop early. A read error is named with label.
std::optional<Error> ReadChunks(int fd, const std::string& label,
                                const std::function<bool(const char*, std::size_t)>& take)
{
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error{label, "cannot be read: " + ErrnoText(errno)};
        // Zero is end of file. A take that returns false also ends with no error, so each caller
        // must itself notice that it stopped early: HashInput by its size, File by its count and
        // hash.
        if (n == 0 || !take(buffer.data(), static_cast<std::size_t>(n)))
            return std::nullopt;
    }
}

// A regular input file, read and hashed; data is set when the file is
// streamed into the archive.
Result<FileEntry> HashInput(const InputFile& input, const Limits& limits)
{
    FileEntry file;
    file.role = input.role;
    file.name = input.path.filename().string();
    const std::string label = input.path.string();
    UniqueFd fd(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid())
        return Error{label, "cannot be opened: " + ErrnoText(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error{label, "cannot be looked at: " + ErrnoText(errno)};
    if (!S_ISREG(st.st_mode))
        return Error{label, "not a regular file"};
    // A first refusal by the size fstat reports, before any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > limits.maxFileBytes)
        return Error{label, std::to_string(st.st_size) + " bytes, more than the bound of " +
                                std::to_string(limits.maxFileBytes)};
    Sha256 hash;
    // Counts bytes as they arrive and stops once past the bound, so a file that grows after the
    // fstat is still capped; the check after the loop turns that stop into an error.
    if (std::optional<Error> error = ReadChunks(fd.get(), label, [&](const char* data, std::size_t n) {
            file.size += n;
            if (file.size > limits.maxFileBytes)
                return false;
            hash.Update(data, n);
            return true;
        }))
        return *error;
    if (file.size > limits.maxFileBytes)
        return Error{label, "grew beyond the bound of " + std::to_string(limits.maxFileBytes) + " bytes"};
    file.sha256 = hash.HexDigest();
    // An empty digest is how Sha256 reports its own failure, with the reason in error().
    if (file.sha256.empty())
        return Error{label, hash.error()};
    return file;
}

// Where libarchive's output goes: the temporary file, hashed on the way.
struct Sink {
    // Where libarchive's output goes. Write loops over partial writes, so libarchive sees either
    // the whole size or -1; the hash covers exactly the bytes on disk, which makes it the SHA-256
    // of the bundle file.
    int fd;
    Sha256 hash;
    int error = 0;

    static la_ssize_t Write(struct archive* archive, void* self, const void* data, size_t size)
    {
        auto* sink = static_cast<Sink*>(self);
        const char* bytes = static_cast<const char*>(data);
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(sink->fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                sink->error = errno;
                archive_set_error(archive, errno, "%s", ErrnoText(errno).c_str());
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        sink->hash.Update(data, size);
        return static_cast<la_ssize_t>(size);
    }
};

// Deleters that let unique_ptr free libarchive's writer and entries on every return path.
struct WriterFree {
    void operator()(struct archive* archive) const { archive_write_free(archive); }
};
struct EntryFree {
    void operator()(struct archive_entry* entry) const { archive_entry_free(entry); }
};

// Writes the archive's entries, all with the same root ownership, mode and one mtime, so the
// entries carry nothing of the machine or the user that made them.
class Writer {
public:
    Writer(struct archive* archive, std::time_t mtime) : archive_(archive), mtime_(mtime) {}

    // A regular file entry, mode 0644, owned by root, with the bundle's time.
    std::optional<Error> Header(const std::string& name, std::uint64_t size)
    {
        std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
        if (!entry)
            return Error{name, "libarchive cannot make an entry"};
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_uname(entry.get(), "root");
        archive_entry_set_gname(entry.get(), "root");
        archive_entry_set_mtime(entry.get(), mtime_, 0);
        if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
            return Error{name, "cannot be written to the bundle: " + Text()};
        return std::nullopt;
    }

    std::optional<Error> Data(const std::string& name, const void* data, std::size_t size)
    {
        // Empty data is skipped; a count other than size is treated as a failure, with
        // libarchive's message.
        if (size > 0 && archive_write_data(archive_, data, size) != static_cast<la_ssize_t>(size))
            return Error{name, "cannot be written to the bundle: " + Text()};
        return std::nullopt;
    }

    // A whole entry from memory, used for the manifest and the signature.
    std::optional<Error> Small(const std::string& name, const void* data, std::size_t size)
    {
        if (std::optional<Error> error = Header(name, size))
            return error;
        return Data(name, data, size);
    }

    // Streams an input file into its entry and checks that it is still the
    // file that was hashed.
    std::optional<Error> File(const InputFile& input, const FileEntry& listed)
    {
        const std::string label = input.path.string();
        // The file is opened a second time, after HashInput closed it, which is why the result is
        // compared with the first pass below.
        UniqueFd fd(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.isValid())
            return Error{label, "cannot be opened: " + ErrnoText(errno)};
        // The header carries the size from the first pass, so the data written must not run past
        // it: the callback stops as soon as the count exceeds listed.size.
        if (std::optional<Error> error = Header(listed.name, listed.size))
            return error;
        Sha256 hash;
        std::uint64_t done = 0;
        // ReadChunks returns only read errors, so a failed Data is carried out of the callback
        // here and returned after the loop.
        std::optional<Error> written;
        if (std::optional<Error> error = ReadChunks(fd.get(), label, [&](const char* data, std::size_t n) {
                done += n;
                if (done > listed.size)
                    return false;
                hash.Update(data, n);
                written = Data(listed.name, data, n);
                return !written;
            }))
            return error;
        if (written)
            return written;
        // Catches a file changed between hashing and streaming. For a listed size of 100 that grew
        // to 110, the count passes 100, reading stops, and 110 != 100 gives this error.
        if (done != listed.size || hash.HexDigest() != listed.sha256)
            return Error{label, "changed while the bundle was made"};
        return std::nullopt;
    }

    std::string Text() const
    {
        const char* text = archive_error_string(archive_);
        return text ? text : "unknown libarchive failure";
    }

private:
    struct archive* archive_;
    std::time_t mtime_;
};

// The temporary file beside the target: removed unless it was renamed.
class TempFile {
public:
    // Closes the descriptor before unlinking. Create clears path after the rename, so the bundle
    // now at output is not removed, and after a failed mkostemp, when the template names no file.
    ~TempFile()
    {
        fd.reset();
        if (!path.empty())
            ::unlink(path.c_str());
    }
    std::string path;
    UniqueFd fd;
};

// Builds the manifest from the hashed files and the options; a version given in the options wins,
// otherwise it is the part number in the application's or the bootloader's file name.
Result<Manifest> MakeManifest(const CreateOptions& options, std::vector<FileEntry> files)
{
    Manifest manifest;
    manifest.files = std::move(files);
    manifest.series = options.series;
    // Looks files up through manifest.Find, so it only works after files were moved into manifest
    // above.
    auto version = [&](const std::optional<std::string>& given, Role role, const char* field) -> Result<std::string> {
        if (given)
            return *given;
        const FileEntry* file = manifest.Find(role);
        if (!file)
            return Error{std::string(RoleName(role)), "no file of this role"};
        if (std::optional<std::string> part = PartNumberIn(file->name))
            return *part;
        return Error{file->name, std::string("its name holds no part number (FWnnnnn-nn-nn); give the ") + field};
    };
    Result<std::string> firmware = version(options.firmwareVersion, Role::Application, "firmware version");
    if (!firmware)
        return firmware.error();
    Result<std::string> bootloader = version(options.bootloaderVersion, Role::Bootloader, "bootloader version");
    if (!bootloader)
        return bootloader.error();
    manifest.firmwareVersion = firmware.value();
    manifest.bootloaderVersion = bootloader.value();
    // value_or evaluates its argument first, so NowUtc and UserAtHost run even when a value was
    // given.
    manifest.created = options.created.value_or(NowUtc());
    manifest.creator = options.creator.value_or(UserAtHost());
    manifest.workOrder = options.workOrder;
    manifest.serials = options.serials;
    return manifest;
}

}  // namespace

// Steps in order: names and roles checked, inputs hashed, manifest made, serialized and parsed
// back, signed, archive written to a temporary file, synced, closed, renamed over output, and the
// directory synced.
Result<Created> Create(const std::filesystem::path& output, const CreateOptions& options)
{
    if (output.filename().empty())
        return Error{output.string(), "not a file name"};
    std::vector<FileEntry> files;
    std::set<std::string> names;
    std::set<Role> roles;
    for (const InputFile& input : options.files) {
        const std::string name = input.path.filename().string();
        if (!IsPlainName(name))
            return Error{input.path.string(), "its file name cannot be used in a bundle"};
        // Duplicate names and duplicate roles are refused here, before any input is read.
        if (!names.insert(name).second)
            return Error{input.path.string(), "a second file named " + name};
        if (!roles.insert(input.role).second)
            return Error{input.path.string(), "a second file of role " + std::string(RoleName(input.role))};
        Result<FileEntry> file = HashInput(input, options.limits);
        if (!file)
            return file.error();
        files.push_back(std::move(file.value()));
    }
    Result<Manifest> made = MakeManifest(options, std::move(files));
    if (!made)
        return made.error();
    // The bundle is checked by the rules it will be read by, so that no
    // bundle is written that reading would refuse.
    const std::string manifestBytes = SerializeManifest(made.value());
    // The manifest returned is this parsed one; the bytes signed and archived are manifestBytes.
    // The loop over files below pairs options.files[i] with manifest->files[i] by index, so it
    // depends on the files keeping their input order.
    Result<Manifest> manifest = ParseManifest(manifestBytes, options.limits);
    if (!manifest)
        return manifest.error();

    Created created;
    std::vector<std::uint8_t> signature;
    if (!options.privateKey.empty()) {
        // The signature covers manifestBytes, the very bytes stored as manifest.json.
        Result<detail::Signed> signedManifest = detail::SignWithKeyFile(options.privateKey, manifestBytes);
        if (!signedManifest)
            return signedManifest.error();
        signature = std::move(signedManifest->signature);
        created.signer = signedManifest->fingerprint;
    }

    // The temporary file goes in the target's own directory so that the rename stays within one
    // file system and replaces output in one step.
    const std::filesystem::path directory = output.has_parent_path() ? output.parent_path() : ".";
    TempFile temp;
    temp.path = (directory / ("." + output.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the XXXXXX in temp.path in place, which is why the string's own buffer is
    // passed.
    temp.fd.reset(::mkostemp(temp.path.data(), O_CLOEXEC));
    if (!temp.fd.isValid()) {
        const int error = errno;
        temp.path.clear();
        return Error{output.string(), "cannot be written (temporary file in " + directory.string() +
                                          "): " + ErrnoText(error)};
    }
    // mkostemp makes the file with mode 0600; the bundle gets 0644.
    if (::fchmod(temp.fd.get(), 0644) != 0)
        return Error{temp.path, "cannot be given mode 0644: " + ErrnoText(errno)};

    // Declared outside the archive's scope so that its hash is still there after the writer is
    // freed at the end of the block.
    Sink sink{temp.fd.get(), {}, 0};
    {
        std::unique_ptr<struct archive, WriterFree> archive(archive_write_new());
        // Setting bytes_in_last_block to 1 keeps libarchive from padding the last block, so the
        // file ends right after the end-of-archive marker.
        if (!archive || archive_write_set_format_pax_restricted(archive.get()) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(archive.get(), 1) != ARCHIVE_OK ||
            archive_write_open(archive.get(), &sink, nullptr, Sink::Write, nullptr) != ARCHIVE_OK)
            return Error{output.string(), "libarchive cannot write a tar archive"};
        // Each entry gets the manifest's created time as its mtime; text that does not parse gives
        // 0.
        Writer writer(archive.get(), ParseUtc(manifest->created));
        // Entries in order: manifest.json, then manifest.sig when signed, then the files in input
        // order.
        if (std::optional<Error> error = writer.Small(kManifestName, manifestBytes.data(), manifestBytes.size()))
            return *error;
        if (!signature.empty())
            if (std::optional<Error> error = writer.Small(kSignatureName, signature.data(), signature.size()))
                return *error;
        for (std::size_t i = 0; i < options.files.size(); ++i)
            if (std::optional<Error> error = writer.File(options.files[i], manifest->files[i]))
                return *error;
        if (archive_write_close(archive.get()) != ARCHIVE_OK)
            return Error{output.string(), "cannot be written: " + writer.Text()};
    }
    // Synced before the rename, so after a crash output names either the old file or the whole new
    // bundle.
    if (::fsync(temp.fd.get()) != 0)
        return Error{output.string(), "cannot be synced: " + ErrnoText(errno)};
    // Closed here rather than by the owner: a write the disk refused may show
    // only now.
    if (::close(temp.fd.release()) != 0)
        return Error{output.string(), "cannot be written: " + ErrnoText(errno)};
    if (::rename(temp.path.c_str(), output.c_str()) != 0)
        return Error{output.string(), "cannot be put in place: " + ErrnoText(errno)};
    // Once renamed, the file is the bundle, and TempFile's destructor must not unlink it.
    temp.path.clear();
    // The rename is durable once the directory is synced.
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is reported even though the new bundle is already at output.
    if (!dirFd.isValid() || ::fsync(dirFd.get()) != 0)
        return Error{directory.string(), "cannot be synced after the bundle was written: " + ErrnoText(errno)};

    // The hash of every byte Sink wrote, which is the whole archive file.
    created.bundleSha256 = sink.hash.HexDigest();
    if (created.bundleSha256.empty())
        return Error{output.string(), sink.hash.error()};
    created.manifest = std::move(manifest.value());
    return created;
}

}  // namespace pvbundle
