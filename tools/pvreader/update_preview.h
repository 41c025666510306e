// pvreader update --dry-run and pvreader status: what an update would do to
// each attached reader, told before anything is written. Each reader is
// opened only to read its identity; a reader another program holds is not
// opened at all.
#pragma once

#include <string>
#include <vector>

#include "engine/update_settings.h"
#include "line/gate.h"

class BundleInUse;

struct PreviewOptions {
    std::vector<std::string> ports;  // only these; empty: every attached reader
    GatePolicy policy;               // force, allow-older, -o: as the update would be run
};

// The bundle in use (its line, as the update's board heads it), then one
// line per reader: port, serial, firmware and bootloader now -> after, and
// what an update would do: the gate's verdict, as the update itself decides. Exit status 0 when the readers could be
// listed (whatever they would come to), 1 when none is attached or the
// devices cannot be listed.
int PreviewCommand(const UpdateSettings& settings, const BundleInUse& bundle, const PreviewOptions& opt);
