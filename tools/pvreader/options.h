// The command line of pvreader: the tool's options, its commands and theirs,
// parsed by CLI11. Parsing reads no reader; the only file it reads is a
// station's labels file, whose errors are usage errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line/labels.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A firmware bundle that update and station take their settings and images
// from (--bundle), instead of the working directory.
struct BundleSource {
    std::string path;                // empty: no bundle
    std::vector<std::string> trust;  // --trust PUB.pem, besides the key directory's
    bool allowOlder = false;         // --allow-older: a reader with newer versions is updated too
};

// bundle create and bundle show.
struct BundleOptions {
    std::string output;       // create -o FILE
    std::string key;          // create --key KEY.pem; empty: unsigned
    std::string workOrder;    // create --work-order ID
    std::string serialsPath;  // create --serials FILE
    std::string file;         // show FILE
    std::vector<std::string> trust;  // show --trust PUB.pem
    bool json = false;               // show --json
};

struct UpdateOptions {
    bool all = false;  // every attached reader of the series (also when no port is named)
    std::vector<std::string> ports;
    bool overrideMismatch = false;  // -o
    bool verify = false;
    unsigned jobs = 0;       // 0: one per reader
    std::string reportPath;  // empty: no report
    std::string stationName; // --station: the records' station; empty: the host name
    bool force = false;      // update also a reader that is already current
    bool dryRun = false;     // say what would be done to each reader, write nothing
    BundleSource bundle;
};

struct StationOptions {
    bool verify = false;
    bool force = false;             // update also a reader that is already current
    bool overrideMismatch = false;  // -o
    std::string reportPath;         // empty: no report
    std::string stationName;        // --station: the records' station; empty: the host name
    std::string labelsPath;         // empty: no labels
    PortLabels labels;              // read from labelsPath
    unsigned jobs = 0;              // 0: no limit
    BundleSource bundle;
    // --config FILE: run as the line's service, every setting from FILE
    // (station_config.h); empty: from the options above.
    std::string configPath;
    // Clients of a running service, on the system bus.
    bool stop = false;    // --stop: the service finishes the turns in progress and ends
    bool now = false;     // --now (with --stop): it ends at once with the stop records
    bool attach = false;  // --attach: its board, drawn from its properties and signals
};

// report: a summary of the records in files and journals.
struct ReportOptions {
    std::vector<std::string> files;         // JSON Lines record files; "-" is standard input
    bool journal = false;                   // --journal: the local journal
    std::vector<std::string> journalFiles;  // --journal-file F
    std::string since, until;               // as ParseTime (report_sources.h) takes them; empty: no bound
    bool json = false;
    bool csv = false;                       // --csv: one row per record (per serial with --work-order)
    std::string htmlPath;                   // --html FILE: the summary as a page; empty: none
    std::string by;                         // --by: bundle, work-order, station, day, hour; empty: none
    std::string workOrder;                  // --work-order ID: that work order's completion
    std::string bundlePath;                 // --bundle B: the work order's serials from its manifest
    std::string serialsPath;                // --serials FILE: the work order's serials, one a line
    std::string serial;                     // --serial SN: that reader's history
};

// report --work-order: every listed serial is done.
inline constexpr int kExitIncomplete = 3;

enum class Command { List, Ls, Get, Put, Rm, Fsck, Update, Station, Status, BundleCreate, BundleShow, Report };

struct CommandLine {
    Command command = Command::List;
    std::string device;  // --device: the reader on this port, node or path; empty: none named
    std::string serial;  // --serial: the reader with this serial number; empty: none named
    bool json = false;         // list --json
    std::string drive = "0";   // ls, fsck: the drive's digit
    bool repair = false;       // fsck --repair
    std::string flashName;     // get, put, rm: the file in the reader's flash
    std::string localFile;     // get, put: the file on this host
    UpdateOptions update;
    StationOptions station;
    BundleOptions bundle;
    ReportOptions report;
};

// What the command line asks for: a command to run, or an end (help,
// version, usage error) with its exit status and the text to print.
struct ParsedCommandLine {
    std::optional<CommandLine> run;
    int exitStatus = kExitOk;
    std::string output;  // for standard output: help or version
    std::string errors;  // for standard error: the usage error
};

// args: the arguments after the program's name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);
