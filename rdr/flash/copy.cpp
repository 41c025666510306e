#include "rdr/flash/copy.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rdr/core/result_codes.h"
#include "rdr/flash/stream.h"
#include "rdr/usb/platform.h"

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
};

class FlashStream final : public CopyStream {
public:
    explicit FlashStream(FlashFile* file) : file_(file) {}
    ~FlashStream() override { close(); }

    std::size_t read(void* buf, std::size_t n) override
    {
        const int got = F_fread(buf, 1, static_cast<int>(n), file_);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::size_t write(const void* buf, std::size_t n) override
    {
        const int put = F_fwrite(buf, 1, static_cast<int>(n), file_);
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
    FlashFile* file_;
};

class HostStream final : public CopyStream {
public:
    explicit HostStream(std::FILE* file) : file_(file) {}
    ~HostStream() override { close(); }

    std::size_t read(void* buf, std::size_t n) override { return std::fread(buf, 1, n, file_); }
    std::size_t write(const void* buf, std::size_t n) override { return std::fwrite(buf, 1, n, file_); }
    bool eof() override { return std::feof(file_) != 0; }
    bool error() override { return std::ferror(file_) != 0; }
    bool close() override
    {
        if (file_ == nullptr)
            return true;
        // Buffered data reach the file here, so a full disk may show only now.
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    std::FILE* file_;
};

std::unique_ptr<CopyStream> OpenStream(RdrHandle vhdl, const char* name, const char* mode)
{
    if (IsFlashName(name)) {
        FlashFile* file = F_fopen(vhdl, name, mode);
        return file ? std::make_unique<FlashStream>(file) : nullptr;
    }
    std::FILE* file = std::fopen(name, mode);
    return file ? std::make_unique<HostStream>(file) : nullptr;
}

struct ReleaseBuffer {
    void operator()(void* block) const { PlatformAlloc(block, 0, nullptr); }
};

}  // namespace

int F_cp(RdrHandle vhdl, const char* src, const char* dest)
{
    return F_cpWithProgress(vhdl, src, dest, nullptr, nullptr);
}

int F_cpWithProgress(RdrHandle vhdl, const char* src, const char* dest, F_cpProgress progress, void* context)
{
    CallFrame frame(vhdl);
    if (!frame)
        return -1;
    std::unique_ptr<void, ReleaseBuffer> buffer;
    std::unique_ptr<CopyStream> in;
    std::unique_ptr<CopyStream> out;
    // Closes what is open and releases the buffer inside the frame. The code
    // named here is recorded last, over any more detailed code that a flash
    // operation recorded before it.
    auto fail = [&](std::uint32_t code) {
        out.reset();
        in.reset();
        buffer.reset();
        RDRSetError(code, vhdl);
        return frame.exit(-1);
    };
    if (src == nullptr || dest == nullptr || src[0] == '\0' || dest[0] == '\0')
        return fail(RDR_ERR_BAD_PARAM);

    buffer.reset(PlatformAlloc(nullptr, COPY_BUFFER_SIZE, vhdl));
    if (!buffer)
        return frame.exit(-1);  // RDR_ERR_NO_MEMORY is recorded
    in = OpenStream(vhdl, src, "rb");
    if (!in)
        return fail(RDR_ERR_LOCAL_OPEN);
    out = OpenStream(vhdl, dest, "wb");
    if (!out)
        return fail(RDR_ERR_LOCAL_OPEN);

    long long count = 0;
    if (!in->eof()) {
        for (;;) {
            if (in->error())
                return fail(RDR_ERR_LOCAL_READ);
            if (out->error())
                return fail(RDR_ERR_LOCAL_WRITE);
            const std::size_t n = in->read(buffer.get(), COPY_BUFFER_SIZE);
            if (out->write(buffer.get(), n) < n)
                return fail(RDR_ERR_LOCAL_WRITE);
            count += static_cast<long long>(n);
            if (progress != nullptr)
                progress(context, count);
            if (in->eof())
                break;
            // A read that brought nothing must have said why; otherwise the
            // source makes no progress and the loop would never end.
            if (n == 0 && !in->error())
                return fail(RDR_ERR_LOCAL_READ);
        }
    }
    // The last pass may have failed after its bytes were counted: a read
    // error at the end, or a directory entry that could not take the new size.
    if (in->error())
        return fail(RDR_ERR_LOCAL_READ);
    if (out->error())
        return fail(RDR_ERR_LOCAL_WRITE);
    in->close();
    if (!out->close())
        return fail(RDR_ERR_LOCAL_WRITE);
    if (count > INT_MAX)
        return fail(RDR_ERR_BUFFER_OVERRUN);
    out.reset();
    in.reset();
    buffer.reset();
    return frame.exit(static_cast<int>(count));
}
