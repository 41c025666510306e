// What the reader-file commands and list share: result codes in words, the
// failure line on standard error, and an open reader handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rdr/core/handle.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/discovery.h"
#include "engine/update_settings.h"
#include "records/report_file.h"

// What a code means to the user of the tool, then the code itself.
std::string Reason(std::uint32_t code);

// "pvreader: WHAT: REASON" on standard error; the exit status of a failure.
int Fail(const std::string& what, std::uint32_t code);
// The same with the library's last error.
int Fail(const std::string& what);

// A reader that could not be opened: the advice when the system refused it
// for a reason the user can mend (permissions, another program), else what
// failed and the result code.
int FailOpen(const std::string& what);

// Opens the --report FILE of update and station for appending; false, said
// on standard error, when it cannot be opened.
bool OpenReport(const std::string& path, ReportFile& report);

// An open reader handle, closed when it goes out of scope.
class Reader {
public:
    explicit Reader(const char* path) : hdl_(path ? RDROpenUSBPath(path) : RDROpenUSB()) {}
    ~Reader()
    {
        if (*this)
            RDRClose(hdl_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    explicit operator bool() const { return hdl_ != RDR_INVALID_HANDLE && hdl_ != nullptr; }
    RdrHandle get() const { return hdl_; }

private:
    RdrHandle hdl_;
};

// The checks every reader's update makes first, made once before any reader is
// touched: the settings file names a series and the files it names are there.
// A failure is told on standard error and returns false; settings receives
// what the file says.
bool CheckSettingsAndFiles(UpdateSettings& settings);

// The serial numbers of a --serials file: one a line, blank lines and lines
// that start with '#' skipped, spaces around each trimmed. Nullopt, with
// error set, when it cannot be read or holds none.
std::optional<std::vector<std::string>> ReadSerials(const std::string& path, std::string& error);
