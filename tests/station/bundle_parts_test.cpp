// What a bundle asks of each reader: version order within one part, the
// downgrade and work-order refusals, and the versions it must run afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bundle_interlock.h"

namespace {

// One row of the comparison table: expected holds the sign of a against b (-1, 0 or 1), or is
// empty when the two strings cannot be compared at all.
struct CompareCase {
    const char* a;
    const char* b;
    std::optional<int> expected;
};

TEST(CompareVersions, WithinOnePartOnly)
{
    // The rows show the rules. The leading part must be the same (FW31479 against FW31484 gives
    // none), and both number fields must have exactly two digits (FW31484-1-3 gives none). Letters
    // match without regard to case. The middle field outranks the last: 02-00 beats 01-99. Any
    // stray character, even a trailing space, makes the pair incomparable. Traced: 01-10 against
    // 01-09 compares 10 with 9 and gives 1.
    const CompareCase cases[] = {
        {"FW31484-01-03", "FW31484-01-03", 0},  {"FW31484-01-02", "FW31484-01-03", -1},
        {"FW31484-01-04", "FW31484-01-03", 1},  {"FW31484-02-00", "FW31484-01-99", 1},
        {"FW31484-01-10", "FW31484-01-09", 1},  {"fw31484-01-03", "FW31484-01-03", 0},
        {"FW31479-01-04", "FW31484-01-03", {}}, {"FW31484-1-3", "FW31484-01-03", {}},
        {"", "FW31484-01-03", {}},              {"FW31484-01-0x", "FW31484-01-03", {}},
        {"FW31484-01-03 ", "FW31484-01-03", {}},
    };
    // Each pair is streamed into the failure message, so a failing row names itself.
    for (const CompareCase& c : cases)
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// One interlock check: kind is the expected refusal kind, and withSerials decides whether the
// interlock gets a serial list.
struct RefusalCase {
    const char* name;
    std::string serial, firmware, boot;
    bool allowOlder;
    bool withSerials;
    std::optional<std::string> kind;  // none: the reader may be updated
};

TEST(BundleInterlock, RefusesDowngradesAndReadersOutsideTheWorkOrder)
{
    // The bundle here is firmware 01-03 and boot 01-03. A reader newer in either part is a
    // downgrade unless allowOlder is set. Versions of another part, and empty strings, are not
    // refused by this check. The serial check ignores allowOlder. An empty serial is refused and
    // named "unknown". With no list at all, any serial passes.
    const RefusalCase cases[] = {
        {"older", "SN1", "FW31484-01-02", "FW31479-01-02", false, true, {}},
        {"same", "SN1", "FW31484-01-03", "FW31479-01-03", false, true, {}},
        {"newer firmware", "SN1", "FW31484-01-04", "FW31479-01-03", false, true, "downgrade"},
        {"newer boot", "SN1", "FW31484-01-02", "FW31479-02-00", false, true, "downgrade"},
        {"newer, allowed", "SN1", "FW31484-01-04", "FW31479-02-00", true, true, {}},
        {"another part", "SN1", "FW31441-09-09", "FW31463-09-09", false, true, {}},
        {"unread strings", "SN1", "", "", false, true, {}},
        {"not listed", "SN9", "FW31484-01-02", "FW31479-01-02", false, true, "not-in-work-order"},
        {"not listed, allowed older", "SN9", "FW31484-01-02", "FW31479-01-02", true, true, "not-in-work-order"},
        {"serial unread", "", "FW31484-01-02", "FW31479-01-02", false, true, "not-in-work-order"},
        {"no list", "SN9", "FW31484-01-02", "FW31479-01-02", false, false, {}},
    };
    for (const RefusalCase& c : cases) {
        // A fresh interlock for each case, so serials and allowOlder never carry over from the row
        // before.
        BundleInterlock interlock;
        interlock.firmware = "FW31484-01-03";
        interlock.bootloader = "FW31479-01-03";
        interlock.workOrder = "WO-5";
        if (c.withSerials)
            interlock.serials = std::vector<std::string>{"SN1", "SN2"};
        interlock.allowOlder = c.allowOlder;
        const auto refusal = interlock.Refusal(c.serial, c.firmware, c.boot);
        EXPECT_EQ(refusal ? std::optional<std::string>(refusal->kind) : std::nullopt, c.kind) << c.name;
        // The detail text is checked only for the work-order refusal, whose wording is fixed.
        if (refusal && refusal->kind == "not-in-work-order") {
            EXPECT_EQ(refusal->detail, "serial " + (c.serial.empty() ? std::string("unknown") : c.serial) +
                                           " not in work order WO-5");
        }
    }
}

TEST(BundleInterlock, TheReaderMustRunTheBundlesVersionsAfterwards)
{
    BundleInterlock interlock;
    interlock.firmware = "FW31484-01-03";
    interlock.bootloader = "FW31479-01-03";
    // The versions match, although the boot string here is lowercase, so nothing is reported. Each
    // mismatch message names the one version that differs, and a boot mismatch is marked with
    // "boot".
    EXPECT_EQ(interlock.NotRunning("FW31484-01-03", "fw31479-01-03"), std::nullopt);
    EXPECT_EQ(interlock.NotRunning("FW31484-01-02", "FW31479-01-03"),
              "the reader still reports FW31484-01-02 after the update, not FW31484-01-03");
    EXPECT_EQ(interlock.NotRunning("FW31484-01-03", "FW31479-01-02"),
              "the reader still reports boot FW31479-01-02 after the update, not FW31479-01-03");
}

}  // namespace
