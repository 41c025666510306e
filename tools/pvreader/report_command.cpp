#include "report_command.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "report_sources.h"
#include "report_summary.h"

namespace {

constexpr char kReportFooter[] =
    "\n"
    "Reads the records that update and station write with --report (JSON\n"
    "Lines; \"-\" is standard input) and the journal entries that carry PV_RESULT,\n"
    "from the local journal (--journal) or from journal files (--journal-file,\n"
    "such as those systemd-journal-remote collects from several stations).\n"
    "\n"
    "An attempt is a record that is ok or failed; already-current, refused and\n"
    "not-updated records are counted but are no attempt. Readers updated: the\n"
    "serials with an ok record. First-pass yield: of the serials with an\n"
    "attempt, the share whose first attempt (the earliest) was ok; attempts\n"
    "without a serial are left out of it. Per port, label and station: attempts,\n"
    "failures and failure rate. A row is marked \"<- stands out\" when it has at\n"
    "least 3 failures and its failure rate is at least twice that of all other\n"
    "rows of its table together and above it by at least three standard errors\n"
    "(a two-proportion z-test, z >= 3). Median duration: of the ok records, to a\n"
    "tenth of a second. Readers per hour: the ok records over the time from the\n"
    "first record's start to the last one's end (shown from one minute on).\n"
    "\n"
    "A record counts when its turn ended in [--since, --until). A line that is\n"
    "not a record (not JSON, longer than 64 KiB, no result or end time) is\n"
    "left out, counted, and the first 20 are named FILE:LINE on standard error.\n"
    "Exit status: 0 every source read, 1 a source could not be read, 2 usage\n"
    "error.";

const CLI::Validator kTime(
    [](std::string& text) -> std::string {
        return ParseTime(text) ? "" : "not a time such as 2026-12-17, 2026-12-17 08:00 or 2026-12-17T08:00:00+01:00: " + text;
    },
    "", "time");

const CLI::Validator kNamed([](std::string& name) -> std::string { return name.empty() ? "needs a FILE" : ""; },
                            "", "file");

}  // namespace

void AddReportCommand(CLI::App& app, CommandLine& line)
{
    CLI::App* report = app.add_subcommand("report",
                                          "summarise update records: readers updated, first-\n"
                                          "pass yield, failures, per port, label and station\n"
                                          "(pvreader report --help tells more)");
    report->group("Commands");
    report->set_help_flag("-h,--help", "show this help");
    report->footer(kReportFooter);
    report->final_callback([&line] {
        line.command = Command::Report;
        const ReportOptions& o = line.report;
        if (o.files.empty() && !o.journal && o.journalFiles.empty())
            throw CLI::ValidationError("report needs record FILEs, --journal or --journal-file");
        if (o.journal && !o.journalFiles.empty())
            throw CLI::ValidationError("--journal and --journal-file exclude each other");
        if (!o.since.empty() && !o.until.empty() && *ParseTime(o.since) >= *ParseTime(o.until))
            throw CLI::ValidationError("--since must come before --until");
    });
    report->add_option("FILE", line.report.files, "JSON Lines record files (\"-\": standard input)")
        ->type_name("")
        ->check(kNamed);
    report->add_flag("--journal", line.report.journal, "the records in this machine's journal");
    report->add_option("--journal-file", line.report.journalFiles,
                       "the records in the journal file F; may be given\nmore than once")
        ->type_name("F")
        ->check(kNamed);
    report->add_option("--since", line.report.since, "only records of turns that ended at TIME or\nlater (local time unless a zone is given)")
        ->type_name("TIME")
        ->check(kTime);
    report->add_option("--until", line.report.until, "only records of turns that ended before TIME")
        ->type_name("TIME")
        ->check(kTime);
    report->add_flag("--json", line.report.json, "the summary as one JSON object");
}

int ReportCommand(const ReportOptions& options)
{
    TimeWindow window;
    if (!options.since.empty())
        window.since = ParseTime(options.since);
    if (!options.until.empty())
        window.until = ParseTime(options.until);

    ReportSummary summary;
    int status = kExitOk;
    for (const std::string& file : options.files)
        if (const std::string error = ReadRecordFile(file, window, summary); !error.empty()) {
            std::fprintf(stderr, "pvreader: cannot read the records in %s: %s\n", file.c_str(), error.c_str());
            status = kExitFailed;
        }
    if (options.journal || !options.journalFiles.empty()) {
        if (const std::string error = ReadJournal(options.journalFiles, window, summary); !error.empty()) {
            std::fprintf(stderr, "pvreader: cannot read the journal%s: %s\n",
                         options.journalFiles.empty() ? "" : " files", error.c_str());
            status = kExitFailed;
        }
    }

    const ReportFigures figures = summary.Figures();
    if (figures.badCount > 0) {
        for (const BadRecord& bad : figures.badShown)
            std::fprintf(stderr, "pvreader: %s: left out: %s\n", bad.where.c_str(), bad.why.c_str());
        if (figures.badCount > figures.badShown.size())
            std::fprintf(stderr, "pvreader: %llu more bad lines left out\n",
                         static_cast<unsigned long long>(figures.badCount - figures.badShown.size()));
    }
    // Names from a journal need not be UTF-8, nor names cut to their length.
    const std::string out =
        options.json ? ReportJson(figures).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"
                     : ReportText(figures);
    std::fputs(out.c_str(), stdout);
    return status;
}
