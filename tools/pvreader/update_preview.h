// pvreader update --dry-run and pvreader status: what an update would do to
// each attached reader, told before anything is written. Each reader is
// opened only to read its identity; a reader another program holds is not
// opened at all.
#pragma once

#include <string>
#include <vector>

#include "engine/update_settings.h"

struct PreviewOptions {
    std::vector<std::string> ports;  // only these; empty: every attached reader
    bool force = false;              // an update would also rewrite a current reader
    bool overrideMismatch = false;   // -o: a mismatch would go on
};

// One line per reader: port, serial, firmware and bootloader now -> after,
// and what an update would do. Exit status 0 when the readers could be
// listed (whatever they would come to), 1 when none is attached or the
// devices cannot be listed.
int PreviewCommand(const UpdateSettings& settings, const PreviewOptions& opt);
