// The reader's flash is outside input: power lost during a write, or a bad
// sector, can leave any bytes there. This target runs the flash file system
// (mount, find, read, write, seek, remove, copy) against an in-memory reader
// flash that answers the sector commands. The input damages a formatted
// flash (bytes patched into its sectors), may make one sector command fail,
// and then chooses the file operations.
//
// Seam: this file defines RDRSendReceive, which the linker takes instead of
// the library's, so the sector commands reach the flash below rather than a
// USB transport. Nothing else of the library is replaced.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rdr/core/handle.h"
#include "rdr/core/message.h"
#include "rdr/flash/copy.h"
#include "rdr/flash/sector.h"
#include "rdr/flash/stream.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kSectorBytes = 1022;  // data, then the link word

// Statuses the reader's flash answers, as its firmware does.
constexpr std::int16_t kBadParam = -127;
constexpr std::int16_t kNoSuchSector = -126;
constexpr std::int16_t kFull = -116;
constexpr std::int16_t kNoDevice = -118;

// The reader's side: logical sectors of drive 0, allocated lowest first.
class Flash {
public:
    explicit Flash(std::uint16_t capacity) : capacity_(capacity) {}

    std::int16_t read(std::uint16_t id, std::uint16_t offset, std::uint16_t length, std::uint8_t* out) const
    {
        const auto it = sectors_.find(id);
        if (it == sectors_.end())
            return kNoSuchSector;
        if (offset + length > kSectorBytes)
            return kBadParam;
        std::memcpy(out, it->second.data() + offset, length);
        return 0;
    }
    std::int16_t write(std::uint16_t id, std::uint16_t offset, std::uint16_t length, const std::uint8_t* in)
    {
        const auto it = sectors_.find(id);
        if (it == sectors_.end())
            return kNoSuchSector;
        if (offset + length > kSectorBytes)
            return kBadParam;
        std::memcpy(it->second.data() + offset, in, length);
        return 0;
    }
    std::int16_t allocate(std::uint16_t& id)
    {
        if (sectors_.size() >= capacity_)
            return kFull;
        id = 1;
        while (sectors_.count(id))
            ++id;
        auto& s = sectors_[id];
        s.fill(0xFF);
        s[1020] = 0xFF;
        s[1021] = 0x7F;  // end of chain, bit 15 clear
        return 0;
    }
    std::int16_t remove(std::uint16_t id)
    {
        if (id == 1)
            return kBadParam;  // the directory's first sector is never freed
        return sectors_.erase(id) ? 0 : kNoSuchSector;
    }
    std::array<std::uint8_t, kSectorBytes>* sector(std::uint16_t id)
    {
        const auto it = sectors_.find(id);
        return it == sectors_.end() ? nullptr : &it->second;
    }

    // A formatted drive: "_dir" in sector 1.
    void format()
    {
        std::uint16_t id = 0;
        allocate(id);
        auto& dir = sectors_[1];
        std::memset(dir.data(), 0, 1020);
        std::memcpy(dir.data(), "_dir", 4);
        dir[14] = 1;
        dir[16] = 20;
    }

private:
    std::uint16_t capacity_;
    std::map<std::uint16_t, std::array<std::uint8_t, kSectorBytes>> sectors_;
};

// What one run answers with, and its one injected fault.
struct Reader {
    Flash flash{160};
    std::uint32_t commands = 0;
    std::uint32_t faultAt = 0;     // 1-based command that fails; 0: none
    std::int16_t faultStatus = 0;  // its flash status; 0: a reply cut to faultBytes
    std::uint16_t faultBytes = 0;
};
Reader* g_reader = nullptr;

std::string g_hostDir;

}  // namespace

// The link-time seam: sector commands go to g_reader's flash.
int RDRSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata, MessageHeader* ihdr, void* idata)
{
    if (!FrameEnter(vhdl))
        return 0;
    if (ohdr->Command != CMD_SECTOR || ohdr->Size < SECT_REQ_PARM_SIZE)
        std::abort();  // the file system sends nothing else
    SectReq req{};
    std::memcpy(&req, odata, ohdr->Size);
    const std::uint32_t capacity = DecodeMessageSize(ihdr->Size);
    SectRep rep{};
    std::uint32_t replyBytes = SECT_REP_PARM_SIZE;
    Flash& flash = g_reader->flash;
    rep.parm.logicalID = req.logicalID;
    rep.parm.physicalLoc = static_cast<std::uint16_t>(req.logicalID + 0x100);
    if (req.chip != 0 && req.Op != 0) {
        rep.parm.Result = kNoDevice;
    } else {
        switch (req.Op) {
        case 0:  // SECT_INIT
            rep.parm.Result = req.chip == 0 ? 0 : kNoDevice;
            replyBytes = 2;
            break;
        case 2:  // SECT_READ
            rep.parm.Result = req.length > SECT_MAX_DATA ? kBadParam
                                                         : flash.read(req.logicalID, req.offset, req.length, rep.data);
            if (rep.parm.Result == 0)
                replyBytes += req.length;
            break;
        case 3:  // SECT_WRITE
            if (ohdr->Size != SECT_REQ_PARM_SIZE + req.length)
                std::abort();  // the request must carry exactly its data
            rep.parm.Result = flash.write(req.logicalID, req.offset, req.length, req.data);
            break;
        case 6: {  // SECT_NEW
            std::uint16_t id = 0;
            rep.parm.Result = flash.allocate(id);
            rep.parm.logicalID = id;
            rep.parm.physicalLoc = static_cast<std::uint16_t>(id + 0x100);
            break;
        }
        case 7:  // SECT_DELETE
            rep.parm.Result = flash.remove(req.logicalID);
            break;
        default:
            std::abort();  // raw operations are not the file system's
        }
    }
    if (++g_reader->commands == g_reader->faultAt) {
        if (g_reader->faultStatus != 0) {
            rep.parm.Result = g_reader->faultStatus;
            replyBytes = req.Op == 0 ? 2 : SECT_REP_PARM_SIZE;
        } else {
            replyBytes = std::min<std::uint32_t>(replyBytes, g_reader->faultBytes);
        }
    }
    if (replyBytes > capacity)
        replyBytes = capacity;  // what the exchange would refuse or cut
    std::memcpy(idata, &rep, replyBytes);
    ihdr->Size = static_cast<std::uint16_t>(replyBytes);
    ihdr->Command = CMD_SECTOR;
    ihdr->reserved = 0;
    return FrameExit(vhdl, 1);
}

namespace {

// A name without a drive prefix is a host path: entry kHostName becomes a
// file in the run's own directory once that exists. (The process keeps its
// working directory: libFuzzer's corpus paths may be relative to it.)
const char* kNames[] = {"0:a.bin", "0:b.txt", "0:c",      "0:_dir",          "0:new",
                        "0:abcdefghijklmn", "0:abcdefghijklmno", "1:a.bin", "0:", "a.bin",
                        "0:f7",    "0:f50"};
constexpr std::size_t kHostName = 9;
const char* const kModes[] = {"rb", "r+", "ab", "wb", "a+", "w+b", "rq", "", "wq", "r+t"};
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxTransfer = 6000;

template <typename Name, std::size_t N>
const char* Pick(Name (&table)[N], std::uint8_t choice)
{
    return table[choice % N];
}

// Writes a file into the formatted flash through the library itself, so the
// starting flash is what the host would have left.
void Put(RdrHandle hdl, const char* name, std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    FlashFile* f = F_fopen(hdl, name, "wb");
    if (!f)
        std::abort();
    if (F_fwrite(bytes.data(), 1, static_cast<int>(size), f) != static_cast<int>(size))
        std::abort();
    F_fclose(f);
}

void Run(FuzzInput& in, RdrHandle hdl)
{
    std::array<FlashFile*, kSlots> open{};
    std::vector<std::uint8_t> buffer(kMaxTransfer);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<std::uint8_t>(i);
    const std::string host = g_hostDir + "/h";
    for (int steps = 0; steps < 24 && !in.empty(); ++steps) {
        const std::uint8_t op = in.byte();
        FlashFile*& slot = open[(op >> 4) % kSlots];
        switch (op % 9) {
        case 0:
            if (!slot)
                slot = F_fopen(hdl, Pick(kNames, in.byte()), Pick(kModes, in.byte()));
            break;
        case 1:
        case 2: {
            // Reads or writes in steps of any size, as a caller may.
            const std::size_t total = in.word() % kMaxTransfer;
            const std::size_t step = 1 + in.byte();
            for (std::size_t done = 0; slot && done < total; done += step) {
                const int n = static_cast<int>(std::min(step, total - done));
                const int got = op % 9 == 1 ? F_fread(buffer.data(), 1, n, slot)
                                            : F_fwrite(buffer.data(), 1, n, slot);
                if (got > n)
                    std::abort();
                if (got < n)
                    break;
            }
            break;
        }
        case 3:
            F_fseek(slot, static_cast<std::int16_t>(in.word()), in.byte() % 4);
            break;
        case 4:
            F_ftell(slot);
            F_feof(slot);
            F_ferror(slot);
            break;
        case 5:
            if (slot)
                F_fclose(slot);
            slot = nullptr;
            break;
        case 6:
            F_remove(hdl, Pick(kNames, in.byte()));
            break;
        case 7:
            F_cp(hdl, Pick(kNames, in.byte()), Pick(kNames, in.byte()));
            break;
        case 8: {
            const std::uint8_t how = in.byte();
            const char* name = Pick(kNames, in.byte());
            if (how % 2 == 0) {
                FILE* f = std::fopen(host.c_str(), "wb");
                if (f) {
                    std::fwrite(buffer.data(), 1, in.word() % kMaxTransfer, f);
                    std::fclose(f);
                }
                F_cp(hdl, host.c_str(), name);
            } else {
                F_cp(hdl, name, host.c_str());
            }
            break;
        }
        }
    }
    for (FlashFile* f : open)
        if (f)
            F_fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_hostDir.empty()) {
        char tmpl[] = "/tmp/pvflash-fuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        g_hostDir = tmpl;
        static const std::string hostName = g_hostDir + "/a.bin";
        kNames[kHostName] = hostName.c_str();
    }
    FuzzInput in(data, size);
    // The starting flash: three files, and with bit 0 enough more to give the
    // directory a second sector. Each is written once, through the library
    // itself, so that it is what the host would have left.
    static const std::array<Flash, 2> kStart = [] {
        std::array<Flash, 2> start{Flash{160}, Flash{160}};
        for (int big = 0; big < 2; ++big) {
            Reader maker;
            g_reader = &maker;
            maker.flash.format();
            ReaderHead head;
            head.signature = READER_SIGNATURE;
            head.firmwareNumber[0] = 31484;
            Put(&head, "0:a.bin", 1500, 1);
            Put(&head, "0:b.txt", 30, 2);
            Put(&head, "0:c", 0, 3);
            for (int i = 0; big && i < 55; ++i)
                Put(&head, ("0:f" + std::to_string(i)).c_str(), static_cast<std::size_t>(i % 3) * 700, 4);
            start[big] = maker.flash;
        }
        g_reader = nullptr;
        return start;
    }();
    Reader reader;
    reader.flash = kStart[in.byte() & 1];
    g_reader = &reader;

    auto* head = new ReaderHead;
    head->signature = READER_SIGNATURE;
    head->firmwareNumber[0] = 31484;
    RdrHandle hdl = head;

    // Damage: bytes patched into sectors behind the file system's back.
    for (int patches = in.byte() % 8; patches > 0; --patches) {
        const std::uint16_t id = in.byte() % 128;
        const std::uint16_t offset = in.word() % kSectorBytes;
        const std::size_t count = in.byte() % 8 + 1;
        auto* sector = reader.flash.sector(id);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t b = in.byte();
            if (sector && offset + i < kSectorBytes)
                (*sector)[offset + i] = b;
        }
    }
    // One failing sector command, counted from the first one the operations send.
    if (const std::uint8_t fault = in.byte(); fault != 0) {
        reader.faultAt = reader.commands + in.word() % 512 + 1;
        reader.faultStatus = fault % 2 ? static_cast<std::int16_t>(-127 + fault % 16) : 0;
        reader.faultBytes = in.byte() % 8;
    }
    Run(in, hdl);

    delete head;
    g_reader = nullptr;
    return 0;
}
