/*
 * Turns a reader's situation into one sentence of advice for the operator. DisabledReaderAdvice
 * builds the text for a port the system has disabled. NextStepAdvice checks the rows of a fixed
 * table in order against the record's result, its failure step and kind, and whether the record's
 * images include the application file, and returns the text of the first row that fits. A null
 * step or kind, or Holds::Any, fits anything, so within each result the specific rows sit above
 * its catch-all row. Ok and AlreadyCurrent have no row and get an empty string.
 */
#include "line/advice.h"

#include <algorithm>
#include <iterator>

// The port text goes into a shell command as given: for port 1-1.4 the command writes 1 to
// /sys/bus/usb/devices/1-1.4/authorized.
std::string DisabledReaderAdvice(const std::string& port)
{
    return "the reader on USB port " + port +
           " is disabled by the system (its sysfs \"authorized\" is 0): enable it with "
           "'echo 1 | sudo tee /sys/bus/usb/devices/" + port + "/authorized', or unplug it and plug it in again";
}

namespace {

// Whether a row needs the record's images to list the application file (Application), needs them
// not to (NoApplication), or does not care (Any).
enum class Holds { Any, Application, NoApplication };

// A record fits a row when the result is equal and each non-null string equals the failure's step
// or kind.
struct Advice {
    RecordResult result;
    const char* step;  // nullptr: any
    const char* kind;  // nullptr: any
    Holds holds;
    const char* text;
};

// The first row that fits the record gives the advice. A reader is worth
// shipping only when its turn ended updated or already current; every
// ending after the first write leaves it unfit until it is updated again.
constexpr Advice kAdvice[] = {
    {RecordResult::Refused, nullptr, "downgrade", Holds::Any,
     "newer than the bundle: set it aside, or update it with --allow-older"},
    {RecordResult::Refused, nullptr, "not-in-work-order", Holds::Any, "not in this work order: set it aside"},
    {RecordResult::Refused, nullptr, "unknown-version", Holds::Any,
     "its version cannot be compared with the bundle's: set it aside, or update it with --allow-older"},
    {RecordResult::Refused, nullptr, "in-use", Holds::Any,
     "another program is using it: let that program finish, then plug the reader in again"},
    {RecordResult::Refused, nullptr, "lock-unusable", Holds::Any,
     "its lock file is not trusted: have the administrator remove it, then plug the reader in again"},
    {RecordResult::Refused, nullptr, "disabled", Holds::Any,
     "disabled by the system: enable it or plug it in again"},
    {RecordResult::Refused, nullptr, "refused-open", Holds::Any,
     "no access to the reader: check the udev rule and the user's groups, then plug it in again"},
    {RecordResult::Refused, nullptr, nullptr, Holds::Any, "nothing written: plug it in again"},
    {RecordResult::NotUpdated, nullptr, nullptr, Holds::Any, "nothing written: update it on the next run"},
    {RecordResult::Failed, "bootloader", nullptr, Holds::Any,
     "bootloader not restored: update again at once, do not ship"},
    {RecordResult::Failed, "restart", nullptr, Holds::Any, "no application firmware: update again, do not ship"},
    {RecordResult::Failed, "copy", nullptr, Holds::NoApplication,
     "no application firmware: update again, do not ship"},
    {RecordResult::Failed, "copy", nullptr, Holds::Application,
     "firmware files incomplete: update again, do not ship"},
    {RecordResult::Failed, "final-reboot", nullptr, Holds::Any,
     "written but not restarted: plug it in again and update again, do not ship"},
    {RecordResult::Failed, "verify", "not-running", Holds::Any,
     "still runs its old firmware: update again, do not ship"},
    {RecordResult::Failed, "return", nullptr, Holds::Any,
     "did not come back after its restart: plug it in again; if it stays dark, set it aside"},
    {RecordResult::Failed, "verify", nullptr, Holds::Any,
     "its flash differs from the images: update again, do not ship"},
    {RecordResult::Failed, nullptr, "mismatch", Holds::Any,
     "its firmware does not match the settings: nothing written; check that the firmware is for this reader"},
    {RecordResult::Failed, nullptr, nullptr, Holds::Any, "nothing written: plug it in again to retry"},
};

}  // namespace

std::string NextStepAdvice(const ReaderRecord& record, const std::string& applicationFile)
{
    // Without a failure, step and kind are empty, so only rows that leave both null can fit; a
    // Failed record with no failure gets the last catch-all row.
    const std::string step = record.failure ? record.failure->step : "";
    const std::string kind = record.failure ? record.failure->kind : "";
    // An empty applicationFile never counts as held, so a copy failure then falls to the
    // NoApplication row ("no application firmware").
    const bool application =
        !applicationFile.empty() && std::any_of(record.images.begin(), record.images.end(),
                                                [&](const RecordImage& i) { return i.file == applicationFile; });
    // Order decides: a Failed record with step verify and kind not-running meets its own row
    // first; with any other kind it skips that row and gets "its flash differs from the images".
    for (const Advice& a : kAdvice) {
        if (a.result != record.result || (a.step && step != a.step) || (a.kind && kind != a.kind))
            continue;
        if ((a.holds == Holds::Application && !application) || (a.holds == Holds::NoApplication && application))
            continue;
        return a.text;
    }
    // Reached for Ok and AlreadyCurrent, which no row names.
    return "";
}
