/*
 * Turns result codes and library failures into the one-line messages that the commands print on
 * standard error. It also holds the checks and the serial-file reading that update runs before any
 * reader is touched. Each failure helper prints its line and returns kExitFailed, so a command can
 * return its result directly.
 */
#include "command_support.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/open_refusal.h"
#include "engine/outcome_text.h"
#include "engine/settings_access.h"
#include "engine/update_engine.h"
#include "options.h"
#include "rdr/core/result_codes.h"

// What a code means to the user of the tool, then the code itself.
std::string Reason(std::uint32_t code)
{
    // Non-zero codes below RDR_ERR_BASE are treated as errno values and worded by strerror; zero
    // and library codes go on to the table.
    if (code != 0 && code < RDR_ERR_BASE)
        return std::strerror(static_cast<int>(code));
    const char* meaning = nullptr;
    switch (code) {
    case RDR_ERR_NOT_FOUND: meaning = "no such file on the reader"; break;
    case RDR_ERR_FLASH_NAME_LONG: meaning = "name longer than 14 characters"; break;
    case RDR_ERR_FLASH_FS_FULL: meaning = "reader flash is full"; break;
    case RDR_ERR_FLASH_FS_CORRUPT:
        meaning = "the reader's flash file system is damaged (a chain of sectors loops or runs into another)";
        break;
    case RDR_ERR_FLASH_DIR_CORRUPT: meaning = "the reader's flash directory is damaged"; break;
    case RDR_ERR_FLASH_DEVICE:
        meaning = "the reader has no such flash drive; its files are on drive 0 (pvreader ls)";
        break;
    default: break;
    }
    // A known code gets its meaning followed by the code's text in parentheses; any other code
    // gets only ResultCodeText.
    return meaning ? std::string(meaning) + " (" + ResultCodeText(code) + ")" : ResultCodeText(code);
}

int Fail(const std::string& what, std::uint32_t code)
{
    std::fprintf(stderr, "pvreader: %s: %s\n", what.c_str(), Reason(code).c_str());
    return kExitFailed;
}

// Reads the library's last error, so it must be called straight after the failing call, before
// another library call can change it.
int Fail(const std::string& what) { return Fail(what, RDRGetLastError()); }

// A reader that could not be opened: the advice when the system refused it
// for a reason the user can mend (permissions, another program), else what
// failed and the result code.
int FailOpen(const std::string& what)
{
    const std::string refusal = LastOpenRefusal();
    if (refusal.empty())
        return Fail(what);
    std::fprintf(stderr, "pvreader: %s\n", refusal.c_str());
    return kExitFailed;
}


bool OpenReport(const std::string& path, ReportFile& report)
{
    if (const std::string error = report.Open(path); !error.empty()) {
        std::fprintf(stderr, "pvreader: cannot open the report %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool CheckSettingsAndFiles(UpdateSettings& settings)
{
    if (const std::string problem = SettingsFileProblem(kSettingsPath); !problem.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", problem.c_str());
        return false;
    }
    // The file is parsed only after SettingsFileProblem found nothing. settings is assigned only
    // once every check has passed, so on failure the caller's value is left as it was.
    UpdateSettings read = ParseSettings(kSettingsPath);
    if (!read.recognised()) {
        std::fprintf(stderr, "pvreader: Mismatch or unrecognized firmware in the %s file\n", kSettingsPath);
        return false;
    }
    if (const Outcome files = CheckFiles(read); !files.ok()) {
        std::fprintf(stderr, "pvreader: %s\n", MissingFileLine(files).c_str());
        return false;
    }
    settings = std::move(read);
    return true;
}

std::optional<std::vector<std::string>> ReadSerials(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> serials;
    std::string line;
    while (std::getline(in, line)) {
        // Trimming '\r' as well handles CRLF line ends: "  AB12 \r" gives "AB12". Only a '#' as
        // the first non-blank character marks a comment, and duplicate serials are kept.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto last = line.find_last_not_of(" \t\r");
        serials.push_back(line.substr(first, last - first + 1));
    }
    // bad() tells a read error apart from the normal end of file that stops getline.
    if (in.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    if (serials.empty()) {
        error = path + ": holds no serial number";
        return std::nullopt;
    }
    return serials;
}
