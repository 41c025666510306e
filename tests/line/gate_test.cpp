// The gate every front end asks: version order within one part, the
// verdict for a reader, and the versions it must run afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "line/ending.h"
#include "line/gate.h"
#include "line/record.h"
#include "line/version.h"

namespace {

struct CompareCase {
    const char* a;
    const char* b;
    std::optional<int> expected;
};

// Each case runs through one loop. The middle number outranks the last one: 02-00 beats 01-99. A
// lower-case prefix compares equal. Versions of different parts (31479 against 31484), one-digit
// fields, a letter, a trailing space or an empty string give no order at all.
TEST(CompareVersions, WithinOnePartOnly)
{
    // The expected value is written 0, -1 or 1 for an ordered pair, and {} for a pair
    // CompareVersions must refuse to order.
    const CompareCase cases[] = {
        {"FW31484-01-03", "FW31484-01-03", 0},  {"FW31484-01-02", "FW31484-01-03", -1},
        {"FW31484-01-04", "FW31484-01-03", 1},  {"FW31484-02-00", "FW31484-01-99", 1},
        {"FW31484-01-10", "FW31484-01-09", 1},  {"fw31484-01-03", "FW31484-01-03", 0},
        {"FW31479-01-04", "FW31484-01-03", {}}, {"FW31484-1-3", "FW31484-01-03", {}},
        {"", "FW31484-01-03", {}},              {"FW31484-01-0x", "FW31484-01-03", {}},
        {"FW31484-01-03 ", "FW31484-01-03", {}},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// A reader as the gate sees it: every string read.
ReaderIdentity Reader(std::string serial, std::string firmware, std::string boot)
{
    // Every read flag is set true, so a case that needs an unread field clears it afterwards, as
    // the "boot not read" case does with bootRead.
    ReaderIdentity id;
    id.serial = std::move(serial);
    id.firmware = std::move(firmware);
    id.boot = std::move(boot);
    id.firmwareRead = id.bootRead = id.serialRead = true;
    return id;
}

// The image file names carry the versions that TargetOf falls back on when no bundle is given.
// They match the versions of Rules, so a bundle and no bundle target the same versions.
UpdateSettings Images()
{
    UpdateSettings s;
    s.m_BootloaderFile = "FW31479-01-03.bin";
    s.m_ApplicationFile = "FW31484-01-03.bin";
    return s;
}

// The work order is always WO-5. Serials are optional: withSerials gives a list holding SN1 and
// SN2, which every gate case uses.
BundleRules Rules(bool withSerials)
{
    BundleRules rules;
    rules.firmware = "FW31484-01-03";
    rules.bootloader = "FW31479-01-03";
    rules.workOrder = "WO-5";
    if (withSerials)
        rules.serials = std::vector<std::string>{"SN1", "SN2"};
    return rules;
}

using Kind = Verdict::Kind;

struct GateCase {
    const char* name;
    ReaderIdentity reader;
    bool bundle;       // with the bundle's rules (serials SN1 and SN2)
    // The three flags are written in brace order. The case names call them forced, allowed and -o.
    GatePolicy policy;
    Kind kind;
    std::optional<std::string> refusal;  // the record's failure kind
};

// One table for what every front end asks: the dry run prints this verdict,
// the turn acts on it, the dialog asks or refuses by it.
TEST(Gate, DecidesInOrderIdentityBundleCurrentMatch)
{
    // The serial and firmware are readable but the bootloader read failed. The gate answers
    // Unreadable, with no failure record.
    ReaderIdentity unread = Reader("SN1", "FW31484-01-02", "");
    unread.bootRead = false;
    // The table pins down precedence. A serial outside the work order is refused before its
    // versions are looked at ("unknown version outside the work order"), and no flag lifts it.
    // Forced updates a current reader but never a newer one; allowed lets a newer or uncomparable
    // version through. Without a bundle, newer and unreadable-to-compare versions only need to
    // match the series.
    const GateCase cases[] = {
        {"older: update", Reader("SN1", "FW31484-01-02", "FW31479-01-02"), true, {}, Kind::Update, {}},
        {"same: current", Reader("SN1", "FW31484-01-03", "FW31479-01-03"), true, {}, Kind::AlreadyCurrent, {}},
        {"same, forced", Reader("SN1", "FW31484-01-03", "FW31479-01-03"), true, {true, false, false}, Kind::Update, {}},
        {"newer firmware", Reader("SN1", "FW31484-01-04", "FW31479-01-03"), true, {}, Kind::Refused, "downgrade"},
        {"newer boot", Reader("SN1", "FW31484-01-02", "FW31479-02-00"), true, {}, Kind::Refused, "downgrade"},
        {"newer, forced", Reader("SN1", "FW31484-01-04", "FW31479-01-03"), true, {true, false, false}, Kind::Refused,
         "downgrade"},
        {"newer, allowed", Reader("SN1", "FW31484-01-04", "FW31479-02-00"), true, {false, true, false}, Kind::Update,
         {}},
        {"not listed", Reader("SN9", "FW31484-01-02", "FW31479-01-02"), true, {}, Kind::Refused, "not-in-work-order"},
        {"not listed, allowed older", Reader("SN9", "FW31484-01-02", "FW31479-01-02"), true, {false, true, true},
         Kind::Refused, "not-in-work-order"},
        {"serial empty", Reader("", "FW31484-01-02", "FW31479-01-02"), true, {}, Kind::Refused, "not-in-work-order"},
        {"another series", Reader("SN1", "FW31441-09-09", "FW31463-09-09"), true, {}, Kind::Refused,
         "unknown-version"},
        {"another series, -o", Reader("SN1", "FW31441-09-09", "FW31463-09-09"), true, {false, false, true},
         Kind::Refused, "unknown-version"},
        {"another series, -o, allowed", Reader("SN1", "FW31441-09-09", "FW31463-09-09"), true, {false, true, true},
         Kind::Update, {}},
        {"another series, no bundle", Reader("SN1", "FW31441-09-09", "FW31463-09-09"), false, {}, Kind::Mismatch,
         {}},
        {"another series, no bundle, -o", Reader("SN1", "FW31441-09-09", "FW31463-09-09"), false,
         {false, false, true}, Kind::Update, {}},
        // The interlock reads versions as strictly as it compares them: what
        // it cannot compare is refused, not let through.
        {"firmware with a trailing space", Reader("SN1", "FW31484-01-05 ", "FW31479-01-02"), true, {},
         Kind::Refused, "unknown-version"},
        {"firmware with a letter more", Reader("SN1", "FW31484-01-05A", "FW31479-01-02"), true, {}, Kind::Refused,
         "unknown-version"},
        {"firmware of one-digit numbers", Reader("SN1", "FW31484-1-5", "FW31479-01-02"), true, {}, Kind::Refused,
         "unknown-version"},
        {"firmware empty", Reader("SN1", "", "FW31479-01-02"), true, {}, Kind::Refused, "unknown-version"},
        {"bootloader empty", Reader("SN1", "FW31484-01-02", ""), true, {}, Kind::Refused, "unknown-version"},
        {"bootloader of another part", Reader("SN1", "FW31484-01-02", "FW31463-01-02"), true, {}, Kind::Refused,
         "unknown-version"},
        {"bootloader empty, forced", Reader("SN1", "FW31484-01-02", ""), true, {true, false, true}, Kind::Refused,
         "unknown-version"},
        {"bootloader empty, allowed", Reader("SN1", "FW31484-01-02", ""), true, {false, true, false}, Kind::Update,
         {}},
        {"unknown version outside the work order", Reader("SN9", "FW31484-01-05A", ""), true, {}, Kind::Refused,
         "not-in-work-order"},
        {"no bundle: an unknown version is only a match", Reader("SN1", "FW31484-01-05A", "FW31479-01-02"), false,
         {}, Kind::Update, {}},
        {"boot not read", unread, true, {}, Kind::Unreadable, {}},
        {"no bundle: newer is only a match", Reader("SN9", "FW31484-01-04", "FW31479-01-03"), false, {},
         Kind::Update, {}},
        {"no bundle: current", Reader("SN9", "fw31484-01-03", "FW31479-01-03"), false, {}, Kind::AlreadyCurrent, {}},
    };
    // One bundle serves every case; c.bundle chooses between passing its address and passing
    // nullptr.
    const BundleRules rules = Rules(true);
    for (const GateCase& c : cases) {
        const Verdict v = Decide(c.reader, Images(), c.bundle ? &rules : nullptr, c.policy);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        // A verdict with no failure maps to nullopt, so cases without a refusal also check that no
        // failure kind is attached.
        EXPECT_EQ(v.failure ? std::optional<std::string>(v.failure->kind) : std::nullopt, c.refusal) << c.name;
        if (v.failure) {
            // Every refusal the gate makes is charged to the identify step, since nothing has been
            // written yet.
            EXPECT_EQ(v.failure->step, "identify") << c.name;
        }
        // A status line exists exactly for Refused, AlreadyCurrent and Unreadable. Update and
        // Mismatch print none.
        EXPECT_EQ(GateStatusLine(v).has_value(),
                  c.kind == Kind::Refused || c.kind == Kind::AlreadyCurrent || c.kind == Kind::Unreadable)
            << c.name;
    }
}

TEST(Gate, RefusalsNameTheReaderAndTheBundle)
{
    const BundleRules rules = Rules(true);
    // SN9 is not in SN1/SN2, so the detail names both the serial and the work order.
    const Verdict order = Decide(Reader("SN9", "FW31484-01-02", "FW31479-01-02"), Images(), &rules, {});
    EXPECT_EQ(order.failure->detail, "serial SN9 not in work order WO-5");
    EXPECT_EQ(*GateStatusLine(order), "Unit refused - serial SN9 not in work order WO-5; nothing written");
    const Verdict older = Decide(Reader("SN1", "FW31484-01-04", "FW31479-01-03"), Images(), &rules, {});
    // A newer firmware (01-04 against the bundle's 01-03) gives the Downgrade reason. Its detail
    // names both versions and the flag that overrides it.
    EXPECT_EQ(older.reason, RefusalReason::Downgrade);
    EXPECT_EQ(older.failure->detail,
              "downgrade: the reader runs firmware FW31484-01-04, the bundle has FW31484-01-03 (--allow-older "
              "updates it)");
    // What the reader reports is shown as it came, escaped for a terminal.
    const Verdict unknown = Decide(Reader("SN1", "FW31484-01-05\x1b[2J\xff", "FW31479-01-02"), Images(), &rules, {});
    EXPECT_EQ(unknown.reason, RefusalReason::UnknownVersion);
    EXPECT_EQ(*GateStatusLine(unknown),
              "Unit refused - unknown version: the reader's firmware \"FW31484-01-05\\x1B[2J\\xFF\" cannot be "
              "compared with the bundle's FW31484-01-03 (--allow-older updates it); nothing written");
    // An empty bootloader is still quoted, so the detail shows "" rather than a blank.
    const Verdict empty = Decide(Reader("SN1", "FW31484-01-02", ""), Images(), &rules, {});
    EXPECT_EQ(empty.failure->detail,
              "unknown version: the reader's bootloader \"\" cannot be compared with the bundle's FW31479-01-03 "
              "(--allow-older updates it)");
    // The serial itself holds control bytes (ESC, BEL). The failure detail keeps them raw, while
    // the status line and the ended-state text escape BEL as \x07.
    const Verdict strange = Decide(Reader("SN\x1b]0;x\a", "FW31484-01-02", "FW31479-01-02"), Images(), &rules, {});
    // The record keeps what the reader reported; every line that shows it
    // escapes it once.
    EXPECT_EQ(strange.failure->detail, "serial SN\x1b]0;x\a not in work order WO-5");
    EXPECT_EQ(*GateStatusLine(strange), "Unit refused - serial SN\\x1B]0;x\\x07 not in work order WO-5; nothing written");
    // The record starts for host "host" on port "1-1" with the bundle. RecordVerdict then closes
    // it with the refusal, and EndedStateText escapes it the same way as the status line.
    ReaderRecord record = BeginRecord("host", "1-1", &rules);
    RecordVerdict(record, strange);
    EXPECT_EQ(EndedStateText(record), "refused - serial SN\\x1B]0;x\\x07 not in work order WO-5");
}

struct AfterCase {
    const char* name;
    bool bundle;
    const char* firmware;
    const char* boot;
    std::optional<std::string> detail;  // none: it runs the target
};

// Back from the final reboot: with a bundle its versions, without one the
// versions the images' names carry; compared without case.
TEST(AfterCheck, AReaderThatDoesNotRunTheTargetFailed)
{
    // The bootloader "fw31479-01-03" in the first case still counts as running, because the
    // after-check ignores case. Without a bundle, the targets come from the image names.
    const AfterCase cases[] = {
        {"bundle, running", true, "FW31484-01-03", "fw31479-01-03", {}},
        {"bundle, old firmware", true, "FW31484-01-02", "FW31479-01-03",
         "the reader still reports FW31484-01-02 after the update, not FW31484-01-03"},
        {"bundle, old boot", true, "FW31484-01-03", "FW31479-01-02",
         "the reader still reports boot FW31479-01-02 after the update, not FW31479-01-03"},
        {"images, running", false, "FW31484-01-03", "FW31479-01-03", {}},
        {"images, old firmware", false, "FW31484-01-02", "FW31479-01-03",
         "the reader still reports FW31484-01-02 after the update, not FW31484-01-03"},
    };
    // No serial list is needed here; the after-check looks only at versions.
    const BundleRules rules = Rules(false);
    for (const AfterCase& c : cases) {
        // The bootloader file name is passed on its own as the third argument, alongside the
        // images.
        const AfterTarget target = TargetOf(c.bundle ? &rules : nullptr, Images(), "FW31479-01-03.bin");
        // AfterCheck returns no failure when both reported versions equal the target.
        const auto failure = AfterCheck(target, c.firmware, c.boot);
        EXPECT_EQ(failure ? std::optional<std::string>(failure->detail) : std::nullopt, c.detail) << c.name;
        if (failure) {
            // Every after-check failure is step "verify", kind "not-running", whichever of the two
            // versions lagged.
            EXPECT_EQ(failure->step, "verify") << c.name;
            EXPECT_EQ(failure->kind, "not-running") << c.name;
        }
    }
}

// The record of a turn: a verdict that ends it, and the return's check.
TEST(TurnRecord, VerdictAndReturnDecideTheResult)
{
    const BundleRules rules = Rules(true);
    ReaderRecord refused = BeginRecord("host", "1-1", &rules);
    // Identity is recorded before the verdict, the order a turn reaches them in.
    RecordIdentity(refused, Reader("SN9", "FW31484-01-02", "FW31479-01-02"));
    RecordVerdict(refused, Decide(Reader("SN9", "FW31484-01-02", "FW31479-01-02"), Images(), &rules, {}));
    EXPECT_EQ(refused.result, RecordResult::Refused);
    // BeginRecord received the rules, so the record keeps a bundle even though the reader was
    // refused.
    ASSERT_TRUE(refused.bundle);
    EXPECT_EQ(refused.failure->kind, "not-in-work-order");

    ReaderRecord back = BeginRecord("host", "1-1", nullptr);
    // The result is set Ok by hand, to show that RecordReturn turns a reader still on the old
    // firmware into Failed.
    back.result = RecordResult::Ok;
    RecordReturn(back, "FW31484-01-02", "FW31479-01-03", TargetOf(nullptr, Images(), "FW31479-01-03.bin"));
    EXPECT_EQ(back.result, RecordResult::Failed);
    // The firmware the reader reported after the update is kept even though it misses the target.
    EXPECT_EQ(back.firmwareAfter, "FW31484-01-02");
    EXPECT_EQ(back.failure->kind, "not-running");
}

}  // namespace
