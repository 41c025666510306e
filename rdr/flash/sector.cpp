#include "rdr/flash/sector.h"

#include <cstring>

#include "rdr/core/message.h"
#include "rdr/core/result_codes.h"

namespace {

// Readers with a firmware number below this one predate sector commands.
constexpr std::int32_t FIRST_SECTOR_FIRMWARE = 31417;

// One CMD_SECTOR exchange: a request of the given op and the reply record it
// comes back in. Knows how many reply bytes arrived, so that no field is read
// beyond them.
class SectorExchange {
public:
    SectorExchange(std::uint8_t op, std::uint8_t chip)
        : namesItsSector_(op == SECT_READ || op == SECT_WRITE || op == SECT_DELETE)
    {
        request_.Op = op;
        request_.chip = chip;
    }

    SectReq& request() { return request_; }
    const SectRep& reply() const { return reply_; }

    // Sends the request with `dataBytes` data bytes behind the parameter part
    // and receives a reply of at most `capacity` bytes. Then checks that the
    // reply carries the `needed` bytes the caller takes back. Returns false
    // with the code recorded when the exchange fails or the reply is short.
    bool run(RdrHandle vhdl, std::uint16_t dataBytes, std::uint16_t capacity, std::uint16_t needed)
    {
        const MessageHeader ohdr{static_cast<std::uint16_t>(SECT_REQ_PARM_SIZE + dataBytes),
                                 CMD_SECTOR, 0};
        MessageHeader ihdr{capacity, 0, 0};
        if (!RDRSendReceive(vhdl, &ohdr, &request_, &ihdr, &reply_))
            return false;
        const std::uint32_t arrived = DecodeMessageSize(ihdr.Size);
        if (arrived >= needed) {
            // A successful reply to a read, write or delete names the sector
            // it is about; replies carry no more than that and the Command to
            // tell them apart. One that names another sector is not this
            // request's answer: say, a reply cut short and padded out with
            // zeros, whose data would otherwise be taken for the sector's.
            if (namesItsSector_ && reply_.parm.Result == 0 && reply_.parm.logicalID != request_.logicalID) {
                RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
                return false;
            }
            return true;
        }
        // A short reply that still carries a failing status is reported as
        // that status: it says more than "incomplete".
        std::uint32_t code = RDR_ERR_INCOMPLETE_MSG;
        if (arrived >= sizeof reply_.parm.Result && reply_.parm.Result != 0)
            code = FlashStatusCode(reply_.parm.Result);
        RDRSetError(code, vhdl);
        return false;
    }

    // Translates the reply's flash status; records the code on failure.
    int outcome(RdrHandle vhdl) const
    {
        const std::uint32_t code = FlashStatusCode(reply_.parm.Result);
        if (code == 0)
            return 1;
        RDRSetError(code, vhdl);
        return 0;
    }

private:
    const bool namesItsSector_;
    SectReq request_{};
    SectRep reply_{};
};

// Common opening of every sector operation inside an entered frame: the
// firmware gate.
bool Gate(RdrHandle vhdl)
{
    if (SectorCommandsSupported(vhdl))
        return true;
    RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
    return false;
}

bool CheckTransfer(RdrHandle vhdl, std::uint16_t length, const void* buffer)
{
    if (length <= SECT_MAX_DATA && (buffer != nullptr || length == 0))
        return true;
    RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
    return false;
}

}  // namespace

bool SectorCommandsSupported(RdrHandle vhdl)
{
    const std::int32_t firmware = Head(vhdl)->firmwareNumber[0];
    return firmware >= FIRST_SECTOR_FIRMWARE && firmware != 31444 && firmware != 31449;
}

int SectorInit(RdrHandle vhdl, std::uint8_t chip)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (!Gate(vhdl))
        return frame.exit(0);
    SectorExchange x(SECT_INIT, chip);
    if (!x.run(vhdl, 0, sizeof(std::int16_t), sizeof(std::int16_t)))
        return frame.exit(0);
    return frame.exit(x.outcome(vhdl));
}

int SectorRead(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID, std::uint16_t offset,
               std::uint16_t length, void* buffer, std::uint16_t* physicalLoc)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (!Gate(vhdl) || !CheckTransfer(vhdl, length, buffer))
        return frame.exit(0);
    SectorExchange x(SECT_READ, chip);
    x.request().logicalID = logicalID;
    x.request().physicalLoc = physicalLoc ? *physicalLoc : 0;
    x.request().offset = offset;
    x.request().length = length;
    const auto replyBytes = static_cast<std::uint16_t>(SECT_REP_PARM_SIZE + length);
    if (!x.run(vhdl, 0, replyBytes, replyBytes))
        return frame.exit(0);
    if (length != 0)
        std::memcpy(buffer, x.reply().data, length);
    if (physicalLoc)
        *physicalLoc = x.reply().parm.physicalLoc;
    return frame.exit(x.outcome(vhdl));
}

int SectorWrite(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID, std::uint16_t offset,
                std::uint16_t length, const void* buffer, std::uint16_t* physicalLoc)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (!Gate(vhdl) || !CheckTransfer(vhdl, length, buffer))
        return frame.exit(0);
    SectorExchange x(SECT_WRITE, chip);
    x.request().logicalID = logicalID;
    x.request().physicalLoc = physicalLoc ? *physicalLoc : 0;
    x.request().offset = offset;
    x.request().length = length;
    if (length != 0)
        std::memcpy(x.request().data, buffer, length);
    if (!x.run(vhdl, length, SECT_REP_PARM_SIZE, SECT_REP_PARM_SIZE))
        return frame.exit(0);
    if (physicalLoc)
        *physicalLoc = x.reply().parm.physicalLoc;
    return frame.exit(x.outcome(vhdl));
}

int SectorNew(RdrHandle vhdl, std::uint8_t chip, std::uint16_t* logicalID,
              std::uint16_t* physicalLoc)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (!Gate(vhdl))
        return frame.exit(0);
    if (logicalID == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return frame.exit(0);
    }
    SectorExchange x(SECT_NEW, chip);
    x.request().logicalID = *logicalID;
    x.request().physicalLoc = physicalLoc ? *physicalLoc : 0;
    if (!x.run(vhdl, 0, SECT_REP_PARM_SIZE, SECT_REP_PARM_SIZE))
        return frame.exit(0);
    *logicalID = x.reply().parm.logicalID;
    if (physicalLoc)
        *physicalLoc = x.reply().parm.physicalLoc;
    return frame.exit(x.outcome(vhdl));
}

int SectorDelete(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID,
                 std::uint16_t* physicalLoc)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (!Gate(vhdl))
        return frame.exit(0);
    SectorExchange x(SECT_DELETE, chip);
    x.request().logicalID = logicalID;
    x.request().physicalLoc = physicalLoc ? *physicalLoc : 0;
    if (!x.run(vhdl, 0, SECT_REP_PARM_SIZE, SECT_REP_PARM_SIZE))
        return frame.exit(0);
    if (physicalLoc)
        *physicalLoc = x.reply().parm.physicalLoc;
    return frame.exit(x.outcome(vhdl));
}
