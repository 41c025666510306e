#include "engine/outcome.h"

#include <cerrno>
#include <cstring>

#include "engine/string_printf.h"
#include "rdr/core/result_codes.h"

namespace {

// The flash statuses the library translates into result codes (FlashStatusCode).
constexpr std::uint32_t kFlashCodeBias = 0x20008040;
constexpr std::uint32_t kFirstFlashCode = RDR_ERR_FLASH_UNRECOGNIZED;
constexpr std::uint32_t kLastFlashCode = RDR_ERR_FLASH_SIM_OPEN;

// What the reader means by a flash status, for the cause line.
const char* FlashStatusMeaning(std::int16_t status)
{
    switch (status) {
    case -127: return "invalid parameters";
    case -126: return "sector not found";
    case -125: return "a bit is already cleared";
    case -124: return "programming voltage out of range";
    case -123: return "write-protected";
    case -122: return "a program attempt failed";
    case -121: return "an erase attempt failed";
    case -120: return "power failure before the write";
    case -119: return "the sector is linked to by another";
    case -118: return "unsupported flash memory device";
    case -117: return "the file system is corrupt";
    case -116: return "the file system is full";
    case -115: return "the flash simulation failed to open";
    default: return nullptr;
    }
}

bool IsErrno(std::uint32_t code) { return code != 0 && code < RDR_ERR_BASE; }

std::string CodeText(std::uint32_t code)
{
    if (IsErrno(code)) {
        const int error = static_cast<int>(code);
        const char* description = strerrordesc_np(error);
        const char* name = strerrorname_np(error);
        return StringPrintf("%s (%s)", description ? description : "Unknown error", name ? name : "?");
    }
    if (const char* name = RDRErrorName(code))
        return StringPrintf("%s (0x%08X)", name, code);
    return StringPrintf("result 0x%08X", code);
}

// What the step was doing, for the end of a cause line.
std::string Doing(const Outcome& o)
{
    switch (o.step) {
    case UpdateStep::Settings:
        return "reading the settings";
    case UpdateStep::Files:
        return "checking the files";
    case UpdateStep::Locate:
        return "looking for the reader";
    case UpdateStep::Identify:
        return "reading the reader's identity";
    case UpdateStep::Match:
        return "matching the firmware";
    case UpdateStep::Open:
        return "opening the reader";
    case UpdateStep::Bootloader:
        return "restoring the bootloader " + o.file;
    case UpdateStep::Restart:
        return "restarting the reader";
    case UpdateStep::Copy:
        return "writing " + o.file;
    case UpdateStep::FinalReboot:
        return "rebooting the reader";
    case UpdateStep::Return:
        return "waiting for the reader after its final reboot";
    case UpdateStep::Verify:
        return "verifying " + o.file;
    case UpdateStep::None:
        break;
    }
    return "updating";
}

}  // namespace

Outcome FromResultCode(UpdateStep step, std::uint32_t code, std::string file)
{
    Outcome o = FailedWith(step, OutcomeKind::Failed, code, std::move(file));
    if (code >= kFirstFlashCode && code <= kLastFlashCode) {
        o.kind = OutcomeKind::FlashStatus;
        o.flashStatus = static_cast<int>(code) - static_cast<int>(kFlashCodeBias);
    } else if (code == ENODEV || code == ENOENT || code == ESHUTDOWN) {
        o.kind = OutcomeKind::Disconnected;
    } else if (code == ETIMEDOUT || code == RDR_ERR_TIMEOUT || code == RDR_ERR_READER_TIMEOUT) {
        o.kind = OutcomeKind::Timeout;
    } else if (code == EACCES || code == EPERM || code == EBUSY) {
        o.kind = OutcomeKind::RefusedOpen;
    } else if (code == RDR_ERR_DEVICE_DISABLED) {
        o.kind = OutcomeKind::Disabled;
    } else if (code == RDR_ERR_NOT_FOUND && step == UpdateStep::Open) {
        o.kind = OutcomeKind::NotOpened;
    }
    return o;
}

std::string CauseText(const Outcome& o)
{
    switch (o.kind) {
    case OutcomeKind::Ok:
        return "ok";
    case OutcomeKind::Unrecognized:
        return "the settings file names no known reader series";
    case OutcomeKind::FileMissing:
        return "file missing: " + o.file;
    case OutcomeKind::NotFound:
        return "no reader found " + Doing(o);
    case OutcomeKind::RefusedOpen:
        return "the system refused to open the reader: " + CodeText(o.error);
    case OutcomeKind::Disabled:
        return "the reader is disabled (not authorised on the bus)";
    case OutcomeKind::NotOpened:
        return "cannot open the reader" + (o.error ? ": " + CodeText(o.error) : std::string()) + ", " + Doing(o);
    case OutcomeKind::Disconnected:
        return "the reader left the bus " + Doing(o);
    case OutcomeKind::Timeout:
        return "no reply in time " + Doing(o);
    case OutcomeKind::FlashStatus:
        if (const char* meaning = FlashStatusMeaning(static_cast<std::int16_t>(o.flashStatus)))
            return StringPrintf("flash status %d (%s) ", o.flashStatus, meaning) + Doing(o);
        return StringPrintf("flash status %d ", o.flashStatus) + Doing(o);
    case OutcomeKind::Failed:
        return (o.error ? CodeText(o.error) : std::string("failed")) + " " + Doing(o);
    case OutcomeKind::ImageFile:
        return "the bootloader image " + o.file + " cannot be used" +
               (o.error ? ": " + CodeText(o.error) : std::string());
    case OutcomeKind::ShortCopy:
        return StringPrintf("copy ended after %lld bytes ", o.offset) + Doing(o);
    case OutcomeKind::Mismatch:
        return "firmware mismatch (-o overrides)";
    case OutcomeKind::IdentityUnread:
        return "the reader's identity could not be read" + (o.error ? ": " + CodeText(o.error) : std::string());
    case OutcomeKind::OtherReader:
        return "another reader on the port: serial " + (o.found.empty() ? std::string("(none read)") : o.found) +
               ", not " + o.expected;
    case OutcomeKind::SoftBootRefused:
        return "the reader refused the soft boot" + (o.error ? ": " + CodeText(o.error) : std::string());
    case OutcomeKind::NeverLeft:
        return "the reader did not leave the bus after its soft boot";
    case OutcomeKind::VerifyDifference:
        return "verify of " + o.file + " failed: " + o.detail;
    case OutcomeKind::Cancelled:
        return "cancelled " + Doing(o);
    case OutcomeKind::InUse:
        return o.detail;
    case OutcomeKind::Interrupted:
        return "interrupted by signal " + std::to_string(o.error) + " before " + Doing(o);
    }
    return "failed";
}
