// The station's pinned configuration, /etc/pvreader/station.conf: one INI
// file, read as the settings file is read (profile_reader.h), section
// [station]:
//
//   bundle       = /var/lib/pvreader/line-7.pvb   the firmware bundle (required)
//   trusted-keys = /etc/pvreader/trusted-keys     the directory of *.pem keys
//   name         = line-7                         the records' station; default: the host name
//   labels       = /etc/pvreader/slots.txt        lines PORT=LABEL
//   jobs         = 8                              turns at a time; 0: no limit
//   report       = /var/lib/pvreader/line.jsonl   JSON Lines records; empty: none
//   verify       = no                             read every file back after the update
//   force        = no                             update readers already current too
//   allow-older  = no                             take readers back to older versions
//
// Relative paths are taken from the file's own directory. Every value is
// checked; the first bad one is the error, naming the file and the key.
#pragma once

#include <optional>
#include <string>

#include "line/labels.h"

inline constexpr const char* kStationConfigPath = "/etc/pvreader/station.conf";

struct StationConfig {
    std::string bundle;
    std::string trustedKeys = "/etc/pvreader/trusted-keys";
    std::string name;  // empty: the host name
    std::string labelsPath;
    PortLabels labels;
    unsigned jobs = 0;
    std::string report;
    bool verify = false;
    bool force = false;
    bool allowOlder = false;
};

// The configuration in the file at path; nothing, with the reason in error
// ("FILE: key: reason"), when it cannot be read or a value is not right.
std::optional<StationConfig> ReadStationConfig(const std::string& path, std::string& error);
