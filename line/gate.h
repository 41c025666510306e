// The gate every front end passes before it writes a reader: what will happen
// to this reader, and why, decided once from its identity, the update's
// target and the operator's policy. Plain values; no reader is read here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "engine/reader_session.h"
#include "engine/update_settings.h"
#include "records/record.h"

class WorkingBundle;

// What a firmware bundle asks of each reader it updates: no downgrade unless
// allowed, only the readers of its work order, and afterwards its versions
// running.
struct BundleRules {
    std::string firmware;    // the bundle's firmware version
    std::string bootloader;  // the bundle's bootloader version
    std::optional<std::string> workOrder;
    std::optional<std::vector<std::string>> serials;  // the readers it is for; empty: any
    RecordBundle record;  // what each reader's record says of the bundle
};

// The rules of a verified bundle; none while the bundle is not active.
std::optional<BundleRules> RulesOf(const WorkingBundle& bundle);

// What the operator allows beyond the rules.
struct GatePolicy {
    bool force = false;             // update also a reader that already runs the target
    // A bundle may take a reader back to older versions, or to its versions
    // from ones it cannot compare.
    bool allowOlder = false;
    bool overrideMismatch = false;  // -o: go on after a firmware mismatch
};

// Downgrade: the reader runs a newer version than the bundle's.
// UnknownVersion: a version the reader reports is not one the interlock can
// compare with the bundle's (empty, not PPPPPPP-MM-NN, another part number).
enum class RefusalReason { Downgrade, NotInWorkOrder, UnknownVersion };
// "downgrade", "not-in-work-order", "unknown-version": the record's failure kind.
const char* RefusalKind(RefusalReason reason);

struct Verdict {
    enum class Kind {
        Update,          // the update goes on
        AlreadyCurrent,  // the reader runs the target already: left alone
        Refused,         // the bundle does not take this reader: nothing written
        Mismatch,        // the reader is not of the files' series (-o goes on)
        Unreadable,      // an identity string could not be read: nothing written
    };
    Kind kind = Kind::Update;
    // Refused: why, and the record's failure (step "identify"). Its detail
    // holds what the reader reported as it came: whoever shows it escapes it.
    std::optional<RefusalReason> reason;
    std::optional<RecordFailure> failure;
    // Unreadable: the identification's outcome.
    Outcome unread;
    // The versions the reader runs now and would run after an update.
    std::string firmwareNow, bootNow, firmwareAfter, bootAfter;
};

// The verdict for the reader with this identity, in this order: its identity
// read whole, the bundle's rules, already current, the firmware match. The
// settings give the images (and, without a bundle, the versions they bring);
// rules is null without a bundle.
Verdict Decide(const ReaderIdentity& identity, const UpdateSettings& settings, const BundleRules* rules,
               const GatePolicy& policy);

// The versions a reader must report after its final reboot: the bundle's, or
// without one the versions in the names of the images written (the
// application, and the bootloader image the firmware match chose).
struct AfterTarget {
    std::string firmware;    // empty: asks for nothing
    std::string bootloader;  // empty: asks for nothing
};
AfterTarget TargetOf(const BundleRules* rules, const UpdateSettings& settings, const std::string& bootloaderFile);

// The after-check: a reader back from its final reboot that does not run
// the target failed (step "verify", kind "not-running"), with the detail
// "the reader still reports FW31484-01-02 after the update, not FW31484-01-03".
std::optional<RecordFailure> AfterCheck(const AfterTarget& target, const std::string& firmwareAfter,
                                        const std::string& bootAfter);

// The status line of a verdict that ends the turn with nothing written
// (unreadable, refused, already current), as a turn's log shows it; none for
// a verdict that lets the update go on to the firmware match.
std::optional<std::string> GateStatusLine(const Verdict& verdict);
