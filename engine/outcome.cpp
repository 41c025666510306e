/*
 * Classifies the result code of a failed library call. It starts from a Failed outcome that
 * carries the step, the code and the file, then narrows the kind by code range or value; a code
 * that matches nothing stays Failed.
 */
#include "engine/outcome.h"

#include <cerrno>

#include "rdr/core/result_codes.h"

namespace {

// The flash statuses the library translates into result codes (FlashStatusCode).
constexpr std::uint32_t kFlashCodeBias = 0x20008040;
constexpr std::uint32_t kFirstFlashCode = RDR_ERR_FLASH_UNRECOGNIZED;
constexpr std::uint32_t kLastFlashCode = RDR_ERR_FLASH_SIM_OPEN;

}  // namespace

Outcome FromResultCode(UpdateStep step, std::uint32_t code, std::string file)
{
    Outcome o = FailedWith(step, OutcomeKind::Failed, code, std::move(file));
    // The flash range is tested first, so a code inside it is never read as an OS error. The
    // status is the code minus the bias, as a signed number: a code 122 below the bias gives -122.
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

