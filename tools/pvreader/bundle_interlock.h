// What a firmware bundle asks of each reader it updates: no downgrade unless
// allowed, only the readers of its work order, and afterwards the bundle's
// versions running. Plain values; no reader is read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// Compares two version strings of the form PPPPPPP-MM-NN (such as the part
// number FW31484-01-03, or a boot string): -1 when a is older than b, 0 the
// same, 1 newer. Empty when they cannot be compared: another 7-character
// part (compared without case) or not of that form.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

struct BundleInterlock {
    std::string firmware;    // the bundle's firmware version
    std::string bootloader;  // the bundle's bootloader version
    std::optional<std::string> workOrder;
    std::optional<std::vector<std::string>> serials;  // the readers it is for; empty: any
    bool allowOlder = false;
    RecordBundle record;  // what each reader's record says of the bundle

    // Why the reader with these strings must not be updated from the bundle:
    // step "identify", kind "downgrade" or "not-in-work-order", and the detail.
    std::optional<RecordFailure> Refusal(const std::string& serial, const std::string& firmware,
                                         const std::string& boot) const;
    // Why a reader back from its final reboot does not run the bundle's
    // versions ("the reader still reports FW31484-01-02 after the update").
    std::optional<std::string> NotRunning(const std::string& firmware, const std::string& boot) const;
};
