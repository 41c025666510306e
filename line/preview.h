// What an update would do to a reader, told before anything is written: the
// gate's verdict as the dry run's row and the dialog's panel show it.
#pragma once

#include <string>

#include "engine/reader_session.h"
#include "engine/update_settings.h"
#include "line/gate.h"

struct Preview {
    Verdict verdict;
    // The versions now (printable; "?" when they could not be read, "\"\""
    // when empty) and after an update ("-" when the update names none).
    std::string firmwareNow, bootNow, firmwareAfter, bootAfter;
    // "update", "already current", "refused: <why>", "refused: firmware
    // mismatch (-o overrides)", "not identified: <cause>".
    std::string action;
};

Preview PreviewOf(const ReaderIdentity& identity, const UpdateSettings& settings, const BundleRules* rules,
                  const GatePolicy& policy);
