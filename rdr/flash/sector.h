// Sector access: the host's only door to the logical sectors of the reader's
// flash. Each operation sends one CMD_SECTOR request through RDRSendReceive,
// takes back the reply fields and turns the reader's flash status into a
// result code.
//
// All five operations return 1 on success and 0 on failure, with the result
// code recorded by RDRSetError. They run in the handle's call frame, so they
// nest without re-locking inside the file system's own operations.
//
// The reply fields (flash status, location, new sector number, data) are
// taken back whatever the status says, but only when the reply carries all of
// them: a reply whose announced size is shorter than the fields the operation
// takes back fails without touching the caller's buffer or locations, with
// the translated flash status when the status itself arrived and is non-zero,
// and RDR_ERR_INCOMPLETE_MSG otherwise. Nothing beyond the bytes that arrived
// is read.
//
// The bootloader restore sends SECT_RAW_WRITE and SECT_ERASE itself, so the
// wire records and op codes are public here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "rdr/core/handle.h"

static_assert(std::endian::native == std::endian::little,
              "SectReq/SectRep are the little-endian wire image");

// Op codes of SectReq.Op.
inline constexpr std::uint8_t SECT_INIT = 0;
inline constexpr std::uint8_t SECT_READ = 2;
inline constexpr std::uint8_t SECT_WRITE = 3;
inline constexpr std::uint8_t SECT_NEW = 6;
inline constexpr std::uint8_t SECT_DELETE = 7;
inline constexpr std::uint8_t SECT_RAW_WRITE = 10;
inline constexpr std::uint8_t SECT_ERASE = 11;

// Most data bytes one request or reply carries.
inline constexpr std::uint16_t SECT_MAX_DATA = 1030;
// Bytes of SectReq before its data; the request Size of the data-less ops.
inline constexpr std::uint16_t SECT_REQ_PARM_SIZE = 10;
// Bytes of SectRep before its data (the `parm` part).
inline constexpr std::uint16_t SECT_REP_PARM_SIZE = 6;
// Bytes of one raw bootloader sector, and raw sectors per erase block.
inline constexpr std::uint16_t SECT_RAW_SIZE = 1024;
inline constexpr std::uint16_t SECT_ERASE_BLOCK = 64;
// Reply capacity the raw erase asks for.
inline constexpr std::uint16_t SECT_ERASE_REPLY_CAPACITY = 1030;

#pragma pack(push, 1)
// Request payload of CMD_SECTOR. Fields an op does not use are sent as 0.
struct SectReq {
    std::uint8_t Op;
    std::uint8_t chip;            // drive number
    std::uint16_t logicalID;      // logical sector (raw ops: raw sector index)
    std::uint16_t physicalLoc;    // location hint; 0 when the caller has none
    std::uint16_t offset;         // byte offset inside the sector
    std::uint16_t length;         // data bytes
    std::uint8_t data[SECT_MAX_DATA];  // write ops only
};

// First six bytes of a CMD_SECTOR reply.
struct SectRepParm {
    std::int16_t Result;          // flash status, 0 = success
    std::uint16_t logicalID;      // the new sector for SECT_NEW
    std::uint16_t physicalLoc;    // where the sector lies after the op
};

// Reply payload of CMD_SECTOR.
struct SectRep {
    SectRepParm parm;
    std::uint8_t data[SECT_MAX_DATA];  // SECT_READ only
};
#pragma pack(pop)

static_assert(sizeof(SectReq) == SECT_REQ_PARM_SIZE + SECT_MAX_DATA);
static_assert(sizeof(SectRepParm) == SECT_REP_PARM_SIZE);
static_assert(sizeof(SectRep) == SECT_REP_PARM_SIZE + SECT_MAX_DATA);
static_assert(offsetof(SectReq, data) == SECT_REQ_PARM_SIZE);
static_assert(offsetof(SectRep, data) == SECT_REP_PARM_SIZE);

// True when the handle's reader takes sector commands: firmware number at
// least 31417 and neither 31444 nor 31449. vhdl must be a reader handle.
bool SectorCommandsSupported(RdrHandle vhdl);

// Selects and initialises the flash of drive `chip`.
int SectorInit(RdrHandle vhdl, std::uint8_t chip);

// Reads `length` (at most 1030) bytes at `offset` of sector `logicalID` into
// `buffer`. `physicalLoc` (may be null) holds the hint on entry and the
// reader's answer on return.
int SectorRead(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID, std::uint16_t offset,
               std::uint16_t length, void* buffer, std::uint16_t* physicalLoc);

// Writes `length` (at most 1030) bytes of `buffer` at `offset` of sector
// `logicalID`. `physicalLoc` (may be null) receives where the sector now lies.
int SectorWrite(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID, std::uint16_t offset,
                std::uint16_t length, const void* buffer, std::uint16_t* physicalLoc);

// Allocates a sector. Sends the values behind both pointers and replaces them
// with the reply's; `logicalID` must not be null, `physicalLoc` may be.
int SectorNew(RdrHandle vhdl, std::uint8_t chip, std::uint16_t* logicalID,
              std::uint16_t* physicalLoc);

// Frees sector `logicalID`. `physicalLoc` as for SectorRead.
int SectorDelete(RdrHandle vhdl, std::uint8_t chip, std::uint16_t logicalID,
                 std::uint16_t* physicalLoc);

