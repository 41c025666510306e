// Whether the settings file can be read at all, told before its contents are
// judged: a missing or unreadable file is a different fault from one that
// names no known firmware.
#pragma once

#include <string>

// Empty when path names a file, not a directory, that this process may
// open for reading; otherwise "PATH: REASON" with the system's words for
// why not ("No such file or directory", "Permission denied", "Is a
// directory").
std::string SettingsFileProblem(const std::string& path);
