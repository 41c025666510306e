#include "rdr/flash/copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rdr/core/alloc.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/stream.h"

namespace {

// Ten sectors' worth of file data per pass.
constexpr int COPY_BUFFER_SIZE = 10200;

bool IsFlashName(const char* name)
{
    return name[0] >= '0' && name[0] <= '9' && name[1] == ':';
}

// One side of a copy: a flash file or a host file, with the stream
// operations the copy loop needs.
class CopyStream {
public:
    virtual ~CopyStream() = default;
    // Bytes read into buf (at most n); end of file and errors show in the
    // indicators.
    virtual std::size_t read(void* buf, std::size_t n) = 0;
    // Bytes written from buf.
    virtual std::size_t write(const void* buf, std::size_t n) = 0;
    virtual bool eof() = 0;
    virtual bool error() = 0;
    // Closes the stream; false when data could not be stored.
    virtual bool close() = 0;
    // The code of the last failure seen: a result code of the flash file
    // functions, or the errno of a host file operation; 0 when none.
    std::uint32_t cause() const { return cause_; }

protected:
    std::uint32_t cause_ = 0;
};

class FlashStream final : public CopyStream {
public:
    explicit FlashStream(FlashFile* file) : file_(file) {}
    ~FlashStream() override { close(); }

    std::size_t read(void* buf, std::size_t n) override
    {
        const int got = F_fread(buf, 1, static_cast<int>(n), file_);
        noteFailure(got < 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::size_t write(const void* buf, std::size_t n) override
    {
        const int put = F_fwrite(buf, 1, static_cast<int>(n), file_);
        noteFailure(put < static_cast<int>(n));
        return put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    bool eof() override { return F_feof(file_) != 0; }
    bool error() override { return F_ferror(file_) != 0; }
    bool close() override
    {
        if (file_ == nullptr)
            return true;
        const bool ok = F_fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    void noteFailure(bool failed)
    {
        if (failed || F_ferror(file_) == 1)
            cause_ = RDRGetLastError();
    }

    FlashFile* file_;
};

class HostStream final : public CopyStream {
public:
    explicit HostStream(std::FILE* file) : file_(file) {}
    ~HostStream() override { close(); }

    std::size_t read(void* buf, std::size_t n) override
    {
        errno = 0;
        const std::size_t got = std::fread(buf, 1, n, file_);
        if (std::ferror(file_))
            cause_ = static_cast<std::uint32_t>(errno);
        return got;
    }
    std::size_t write(const void* buf, std::size_t n) override
    {
        errno = 0;
        const std::size_t put = std::fwrite(buf, 1, n, file_);
        if (put < n || std::ferror(file_))
            cause_ = static_cast<std::uint32_t>(errno);
        return put;
    }
    bool eof() override { return std::feof(file_) != 0; }
    bool error() override { return std::ferror(file_) != 0; }
    bool close() override
    {
        if (file_ == nullptr)
            return true;
        // Buffered data reach the file here, so a full disk may show only now.
        errno = 0;
        const bool ok = std::fclose(file_) == 0;
        if (!ok)
            cause_ = static_cast<std::uint32_t>(errno);
        file_ = nullptr;
        return ok;
    }

private:
    std::FILE* file_;
};

// Opens one side; a failure leaves its code (result code or errno) in cause.
std::unique_ptr<CopyStream> OpenStream(RdrHandle vhdl, const char* name, const char* mode, std::uint32_t& cause)
{
    if (IsFlashName(name)) {
        FlashFile* file = F_fopen(vhdl, name, mode);
        if (!file)
            cause = RDRGetLastError();
        return file ? std::make_unique<FlashStream>(file) : nullptr;
    }
    errno = 0;
    std::FILE* file = std::fopen(name, mode);
    if (!file)
        cause = static_cast<std::uint32_t>(errno);
    return file ? std::make_unique<HostStream>(file) : nullptr;
}

// True when src and dest name one file: the same flash name (drive and plain
// name), or two host paths of one file (device and inode). Copying a file
// onto itself would truncate it before the first byte is read.
bool SameFile(const char* src, const char* dest)
{
    const bool srcFlash = IsFlashName(src);
    if (srcFlash != IsFlashName(dest))
        return false;
    if (srcFlash)
        return src[0] == dest[0] && std::strcmp(src + 2, dest + 2) == 0;
    struct stat a {};
    struct stat b {};
    return ::stat(src, &a) == 0 && ::stat(dest, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct ReleaseBuffer {
    void operator()(void* block) const { RDRAlloc(block, 0, nullptr); }
};

}  // namespace

int F_cp(RdrHandle vhdl, const char* src, const char* dest) { return F_cpExplained(vhdl, src, dest, nullptr); }

int F_cpExplained(RdrHandle vhdl, const char* src, const char* dest, CopyFailure* failure,
                  F_cpProgress progress, void* context)
{
    CopyFailure why;
    if (failure)
        *failure = why;
    CallFrame frame(vhdl);
    if (!frame)
        return -1;
    std::unique_ptr<void, ReleaseBuffer> buffer;
    std::unique_ptr<CopyStream> in;
    std::unique_ptr<CopyStream> out;
    // Closes what is open and releases the buffer inside the frame. The code
    // named here is recorded last, over any more detailed code that a flash
    // operation recorded before it.
    // The side and the code underneath are kept for F_cpExplained's caller.
    auto fail = [&](std::uint32_t code, bool atSource = false, std::uint32_t cause = 0) {
        why.source = atSource;
        why.cause = cause;
        if (failure)
            *failure = why;
        out.reset();
        in.reset();
        buffer.reset();
        RDRSetError(code, vhdl);
        return frame.exit(-1);
    };
    if (src == nullptr || dest == nullptr || src[0] == '\0' || dest[0] == '\0')
        return fail(RDR_ERR_BAD_PARAM);
    if (SameFile(src, dest))
        return fail(RDR_ERR_BAD_PARAM);

    buffer.reset(RDRAlloc(nullptr, COPY_BUFFER_SIZE, vhdl));
    if (!buffer)
        return frame.exit(-1);  // RDR_ERR_NO_MEMORY is recorded
    std::uint32_t openCause = 0;
    in = OpenStream(vhdl, src, "rb", openCause);
    if (!in)
        return fail(RDR_ERR_LOCAL_OPEN, true, openCause);
    out = OpenStream(vhdl, dest, "wb", openCause);
    if (!out)
        return fail(RDR_ERR_LOCAL_OPEN, false, openCause);

    long long count = 0;
    if (!in->eof()) {
        for (;;) {
            if (in->error())
                return fail(RDR_ERR_LOCAL_READ, true, in->cause());
            if (out->error())
                return fail(RDR_ERR_LOCAL_WRITE, false, out->cause());
            const std::size_t n = in->read(buffer.get(), COPY_BUFFER_SIZE);
            if (out->write(buffer.get(), n) < n)
                return fail(RDR_ERR_LOCAL_WRITE, false, out->cause());
            count += static_cast<long long>(n);
            if (progress != nullptr)
                progress(context, count);
            if (in->eof())
                break;
            // A read that brought nothing must have said why; otherwise the
            // source makes no progress and the loop would never end.
            if (n == 0 && !in->error())
                return fail(RDR_ERR_LOCAL_READ, true, in->cause());
        }
    }
    // The last pass may have failed after its bytes were counted: a read
    // error at the end, or a directory entry that could not take the new size.
    if (in->error())
        return fail(RDR_ERR_LOCAL_READ, true, in->cause());
    if (out->error())
        return fail(RDR_ERR_LOCAL_WRITE, false, out->cause());
    in->close();
    if (!out->close())
        return fail(RDR_ERR_LOCAL_WRITE, false, out->cause());
    if (count > INT_MAX)
        return fail(RDR_ERR_BUFFER_OVERRUN);
    out.reset();
    in.reset();
    buffer.reset();
    return frame.exit(static_cast<int>(count));
}
