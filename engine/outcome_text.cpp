/*
 * Builds the words shown for outcomes. CauseText picks a phrase by kind, and most phrases end with
 * Doing, which names the step and, for file steps, the file. Error numbers go through
 * ResultCodeText, which sends a small nonzero code to ErrnoText and a library code to its name or
 * hex value. StepName and KindName give fixed lower-case names with "unknown" for values outside
 * the enumerations.
 */
#include "engine/outcome_text.h"

#include <cstring>

#include "engine/string_printf.h"
#include "rdr/core/result_codes.h"

namespace {

// What the reader means by a flash status, for the cause line.
const char* FlashStatusMeaning(std::int16_t status)
{
    // Only these statuses have a meaning; any other gives null, and the cause line then shows the
    // bare number.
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

// What the step was doing, for the end of a cause line.
std::string Doing(const Outcome& o)
{
    // Bootloader, Copy and Verify append o.file, so an empty file name leaves a trailing space:
    // "writing ".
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
    // Reached for None and for any value outside the enumeration.
    return "updating";
}

}  // namespace

std::string ErrnoText(int error)
{
    // Both calls give null for a number they do not know, which yields "Unknown error (?)".
    const char* description = strerrordesc_np(error);
    const char* name = strerrorname_np(error);
    return StringPrintf("%s (%s)", description ? description : "Unknown error", name ? name : "?");
}

std::string ResultCodeText(std::uint32_t code)
{
    // A nonzero code below the library's base is taken as an errno value. Zero is not an errno and
    // goes on to the name lookup.
    if (code != 0 && code < RDR_ERR_BASE)
        return ErrnoText(static_cast<int>(code));
    if (const char* name = RDRErrorName(code))
        return StringPrintf("%s (0x%08X)", name, code);
    // A code with no known name, including zero when it has none, prints as eight hex digits:
    // "result 0x00000000".
    return StringPrintf("result 0x%08X", code);
}

const char* StepName(UpdateStep step)
{
    // These names are meant for records, so changing one changes what stored or parsed output
    // contains.
    switch (step) {
    case UpdateStep::None: return "none";
    case UpdateStep::Settings: return "settings";
    case UpdateStep::Files: return "files";
    case UpdateStep::Locate: return "locate";
    case UpdateStep::Identify: return "identify";
    case UpdateStep::Match: return "match";
    case UpdateStep::Open: return "open";
    case UpdateStep::Bootloader: return "bootloader";
    case UpdateStep::Restart: return "restart";
    case UpdateStep::Copy: return "copy";
    case UpdateStep::FinalReboot: return "final-reboot";
    case UpdateStep::Return: return "return";
    case UpdateStep::Verify: return "verify";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

const char* KindName(OutcomeKind kind)
{
    // Stable names, like StepName; a value outside the enumeration gives "unknown".
    switch (kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::Unrecognized: return "unrecognized";
    case OutcomeKind::FileMissing: return "file-missing";
    case OutcomeKind::NotFound: return "not-found";
    case OutcomeKind::RefusedOpen: return "refused-open";
    case OutcomeKind::Disabled: return "disabled";
    case OutcomeKind::NotOpened: return "not-opened";
    case OutcomeKind::Disconnected: return "disconnected";
    case OutcomeKind::Timeout: return "timeout";
    case OutcomeKind::FlashStatus: return "flash-status";
    case OutcomeKind::Failed: return "failed";
    case OutcomeKind::ImageFile: return "image-file";
    case OutcomeKind::ShortCopy: return "short-copy";
    case OutcomeKind::Mismatch: return "mismatch";
    case OutcomeKind::IdentityUnread: return "identity-unread";
    case OutcomeKind::OtherReader: return "other-reader";
    case OutcomeKind::SoftBootRefused: return "soft-boot-refused";
    case OutcomeKind::NeverLeft: return "never-left";
    case OutcomeKind::VerifyDifference: return "verify-difference";
    case OutcomeKind::Cancelled: return "cancelled";
    case OutcomeKind::InUse: return "in-use";
    case OutcomeKind::LockUnusable: return "lock-unusable";
    case OutcomeKind::Interrupted: return "interrupted";
    }
    return "unknown";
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
        // NotFound, Disconnected, Timeout and Cancelled append the step's phrase: "the reader left
        // the bus writing app.bin".
        return "no reader found " + Doing(o);
    case OutcomeKind::RefusedOpen:
        return "the system refused to open the reader: " + ResultCodeText(o.error);
    case OutcomeKind::Disabled:
        return "the reader is disabled (not authorised on the bus)";
    case OutcomeKind::NotOpened:
        // An error of 0 drops the colon part: "cannot open the reader, opening the reader".
        return "cannot open the reader" + (o.error ? ": " + ResultCodeText(o.error) : std::string()) + ", " + Doing(o);
    case OutcomeKind::Disconnected:
        return "the reader left the bus " + Doing(o);
    case OutcomeKind::Timeout:
        return "no reply in time " + Doing(o);
    case OutcomeKind::FlashStatus:
        // The meaning is looked up on the low 16 bits, but the full int is printed. For -122
        // during a copy of app.bin: "flash status -122 (a program attempt failed) writing
        // app.bin".
        if (const char* meaning = FlashStatusMeaning(static_cast<std::int16_t>(o.flashStatus)))
            return StringPrintf("flash status %d (%s) ", o.flashStatus, meaning) + Doing(o);
        return StringPrintf("flash status %d ", o.flashStatus) + Doing(o);
    case OutcomeKind::Failed:
        // Without a code the line is "failed " followed by the step phrase.
        return (o.error ? ResultCodeText(o.error) : std::string("failed")) + " " + Doing(o);
    case OutcomeKind::ImageFile:
        // A non-empty detail takes precedence over the error code; with neither, the line ends at
        // "cannot be used". An empty role reads as "image".
        return "the " + (o.role.empty() ? std::string("image") : o.role) + " " + o.file + " cannot be used" +
               (!o.detail.empty() ? ": " + o.detail : o.error ? ": " + ResultCodeText(o.error) : std::string());
    case OutcomeKind::ShortCopy:
        return StringPrintf("copy ended after %lld bytes ", o.offset) + Doing(o);
    case OutcomeKind::Mismatch:
        return "firmware mismatch (-o overrides)";
    case OutcomeKind::IdentityUnread:
        return "the reader's identity could not be read" + (o.error ? ": " + ResultCodeText(o.error) : std::string());
    case OutcomeKind::OtherReader:
        // An empty found serial reads "(none read)"; the expected serial is printed as given.
        return "another reader on the port: serial " + (o.found.empty() ? std::string("(none read)") : o.found) +
               ", not " + o.expected;
    case OutcomeKind::SoftBootRefused:
        return "the reader refused the soft boot" + (o.error ? ": " + ResultCodeText(o.error) : std::string());
    case OutcomeKind::NeverLeft:
        return "the reader did not leave the bus after its soft boot";
    case OutcomeKind::VerifyDifference:
        return "verify of " + o.file + " failed: " + o.detail;
    case OutcomeKind::Cancelled:
        return "cancelled " + Doing(o);
    case OutcomeKind::InUse:
    case OutcomeKind::LockUnusable:
        // These kinds carry their whole text in detail, which is returned unchanged, so an empty
        // detail gives an empty cause.
        return o.detail;
    case OutcomeKind::Interrupted:
        // The signal is printed as its number, not its name: "interrupted by signal 2 before
        // writing app.bin".
        return "interrupted by signal " + std::to_string(o.error) + " before " + Doing(o);
    }
    // Reached only for a kind outside the enumeration.
    return "failed";
}
