/*
 * Builds the dry-run view of one reader: the gate's verdict, the text shown for its versions now
 * and after, and its action in words.
 */
#include "line/preview.h"

#include "engine/outcome_text.h"
#include "records/printable.h"

namespace {

std::string Shown(const std::string& text, bool read)
{
    // An unread string shows as ?, and a string that was read but is empty shows as a pair of
    // quotes, so the two stay apart.
    return read ? (text.empty() ? std::string("\"\"") : Printable(text)) : std::string("?");
}

// A dash marks a target that asks for nothing.
std::string Target(const std::string& version) { return version.empty() ? std::string("-") : version; }

std::string ActionText(const Verdict& v)
{
    switch (v.kind) {
    case Verdict::Kind::Update: return "update";
    case Verdict::Kind::AlreadyCurrent: return "already current";
    case Verdict::Kind::Refused: return "refused: " + Printable(v.failure->detail);
    // Mismatch is shown as a refusal, although Decide returns it without a failure.
    case Verdict::Kind::Mismatch: return "refused: firmware mismatch (-o overrides)";
    case Verdict::Kind::Unreadable: return "not identified: " + CauseText(v.unread);
    }
    return "";
}

}  // namespace

Preview PreviewOf(const ReaderIdentity& identity, const UpdateSettings& settings, const BundleRules* rules,
                  const GatePolicy& policy)
{
    Preview p;
    // Decide runs first; the after columns come from its target, and the now columns come from the
    // raw identity.
    p.verdict = Decide(identity, settings, rules, policy);
    p.firmwareNow = Shown(identity.firmware, identity.firmwareRead);
    p.bootNow = Shown(identity.boot, identity.bootRead);
    p.firmwareAfter = Target(p.verdict.firmwareAfter);
    p.bootAfter = Target(p.verdict.bootAfter);
    p.action = ActionText(p.verdict);
    return p;
}
