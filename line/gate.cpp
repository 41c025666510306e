/*
 * Decides from plain values what happens to one reader before anything is written. Decide checks,
 * in order, that the identity was read whole, that the bundle's rules take the reader (work order
 * first, then firmware and bootloader versions that are not newer), that the reader is not already
 * current, and that the firmware fits. The first check that stops the reader sets the verdict's
 * kind. TargetOf gives the versions the reader must report afterwards, and AfterCheck compares
 * them after the final reboot. GateStatusLine turns the verdicts that end a turn into a log line.
 */
#include "line/gate.h"

#include <algorithm>

#include "engine/outcome_text.h"
#include "engine/update_engine.h"
#include "engine/working_bundle.h"
#include "line/version.h"
#include "records/printable.h"

namespace {

// An empty file name gives an empty version, which AfterCheck takes as asking for nothing.
std::string ImageVersion(const std::string& file) { return file.empty() ? std::string() : VersionOfImage(file); }

// Why the bundle does not take the reader, if it does not.
std::optional<RefusalReason> Refusal(const ReaderIdentity& identity, const BundleRules& rules,
                                     const GatePolicy& policy, std::string& detail)
{
    // A missing or empty serial list lets every serial through; otherwise the reader's serial must
    // be listed exactly.
    if (rules.serials && !rules.serials->empty() &&
        std::find(rules.serials->begin(), rules.serials->end(), identity.serial) == rules.serials->end()) {
        detail = "serial " + (identity.serial.empty() ? std::string("unknown") : identity.serial) +
                 " not in work order " + (rules.workOrder ? *rules.workOrder : "of the bundle");
        return RefusalReason::NotInWorkOrder;
    }
    // allowOlder skips the version checks but not the work order.
    if (policy.allowOlder)
        return std::nullopt;
    // A version that cannot be compared is never taken for an older one: the
    // interlock passes only what it has read and found not newer.
    const struct {
        const char* what;
        const std::string& now;
        const std::string& bundle;
    } versions[] = {{"firmware", identity.firmware, rules.firmware}, {"bootloader", identity.boot, rules.bootloader}};
    // Firmware is checked before the bootloader, so a reader with both problems reports the
    // firmware one.
    for (const auto& v : versions) {
        // A value above 0 means the reader runs a newer version than the bundle; no value means
        // the two cannot be compared.
        const std::optional<int> order = CompareVersions(v.now, v.bundle);
        if (!order) {
            detail = std::string("unknown version: the reader's ") + v.what + " \"" + v.now +
                     "\" cannot be compared with the bundle's " + v.bundle + " (--allow-older updates it)";
            return RefusalReason::UnknownVersion;
        }
        if (*order > 0) {
            detail = std::string("downgrade: the reader runs ") + v.what + " " + v.now + ", the bundle has " +
                     v.bundle + " (--allow-older updates it)";
            return RefusalReason::Downgrade;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<BundleRules> RulesOf(const WorkingBundle& bundle)
{
    // An inactive bundle gives no rules, and Decide then runs without the bundle checks.
    if (!bundle.active())
        return std::nullopt;
    const pvbundle::Opened& opened = bundle.opened();
    const pvbundle::Manifest& m = opened.manifest;
    // A missing work order or signer becomes an empty string in the record's bundle entry.
    return BundleRules{m.firmwareVersion, m.bootloaderVersion, m.workOrder, m.serials,
                       RecordBundle{opened.bundleSha256, m.workOrder.value_or(""), opened.signer.value_or("")}};
}

const char* RefusalKind(RefusalReason reason)
{
    switch (reason) {
    case RefusalReason::Downgrade: return "downgrade";
    case RefusalReason::NotInWorkOrder: return "not-in-work-order";
    // UnknownVersion breaks out to the shared return, which also covers values outside the enum.
    case RefusalReason::UnknownVersion: break;
    }
    return "unknown-version";
}

Verdict Decide(const ReaderIdentity& identity, const UpdateSettings& settings, const BundleRules* rules,
               const GatePolicy& policy)
{
    Verdict v;
    // The fit's bootloader file feeds the target, so without a bundle the expected boot version
    // comes from the bootloader image that the match chose.
    const FirmwareFit fit = FitOf(identity, settings);
    const AfterTarget target = TargetOf(rules, settings, fit.bootloaderFile);
    v.firmwareNow = identity.firmware;
    v.bootNow = identity.boot;
    v.firmwareAfter = target.firmware;
    v.bootAfter = target.bootloader;

    // A reader whose identity was not read whole (it left during the reads,
    // or did not answer one) is neither current nor matched. Only an operator
    // who goes on after any mismatch (-o) has it updated all the same.
    if (!policy.overrideMismatch && (!identity.firmwareRead || !identity.bootRead || !identity.serialRead)) {
        const std::uint32_t error = !identity.firmwareRead ? identity.firmwareError
                                    : !identity.bootRead   ? identity.bootError
                                                           : identity.serialError;
        v.kind = Verdict::Kind::Unreadable;
        v.unread = FailedWith(UpdateStep::Identify, OutcomeKind::IdentityUnread, error);
        return v;
    }
    if (rules) {
        std::string detail;
        if (const std::optional<RefusalReason> reason = Refusal(identity, *rules, policy, detail)) {
            v.kind = Verdict::Kind::Refused;
            v.reason = reason;
            v.failure = RecordFailure{"identify", RefusalKind(*reason), detail};
            return v;
        }
    }
    // force updates a current reader, but the bundle checks above still apply.
    if (!policy.force && AlreadyCurrent(identity, settings)) {
        v.kind = Verdict::Kind::AlreadyCurrent;
        return v;
    }
    // Mismatch is the only kind set without returning early; with -o the verdict stays Update.
    if (!fit.Fits() && !policy.overrideMismatch)
        v.kind = Verdict::Kind::Mismatch;
    return v;
}

AfterTarget TargetOf(const BundleRules* rules, const UpdateSettings& settings, const std::string& bootloaderFile)
{
    // A bundle's versions win over the image names.
    if (rules)
        return {rules->firmware, rules->bootloader};
    return {ImageVersion(settings.m_ApplicationFile), ImageVersion(bootloaderFile)};
}

std::optional<RecordFailure> AfterCheck(const AfterTarget& target, const std::string& firmwareAfter,
                                        const std::string& bootAfter)
{
    std::string detail;
    // When both differ, only the firmware is reported; an empty side of the target is not checked.
    if (!target.firmware.empty() && !SameVersionText(firmwareAfter, target.firmware))
        detail = "the reader still reports " + firmwareAfter + " after the update, not " + target.firmware;
    else if (!target.bootloader.empty() && !SameVersionText(bootAfter, target.bootloader))
        detail = "the reader still reports boot " + bootAfter + " after the update, not " + target.bootloader;
    else
        return std::nullopt;
    return RecordFailure{"verify", "not-running", detail};
}

std::optional<std::string> GateStatusLine(const Verdict& verdict)
{
    switch (verdict.kind) {
    case Verdict::Kind::Unreadable:
        return "Unit not identified - " + CauseText(verdict.unread) + "; nothing written";
    case Verdict::Kind::Refused:
        // Decide sets a failure with every Refused verdict; this line relies on that.
        return "Unit refused - " + Printable(verdict.failure->detail) + "; nothing written";
    case Verdict::Kind::AlreadyCurrent:
        return "Unit already current - Firmware " + verdict.firmwareNow + ", Boot " + verdict.bootNow +
               "; nothing written";
    // Update and Mismatch go on to the firmware match, so they get no line.
    case Verdict::Kind::Update:
    case Verdict::Kind::Mismatch:
        break;
    }
    return std::nullopt;
}
