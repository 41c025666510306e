/*
 * Registers the "report" subcommand with CLI11, checks that its options fit together, and runs it.
 * AddReportCommand binds every option into line.report, and its final callback rejects conflicting
 * combinations, so ReportCommand can count on a consistent ReportOptions. ReportCommand picks one
 * record sink (a work order view, a serial history, CSV rows or a ReportSummary) and feeds it from
 * the record files first and then the journal. It then prints the result on standard output and
 * the bad lines on standard error. Its exit status gathers read failures, an incomplete work order
 * and an HTML page that could not be written.
 */
#include "report_command.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "command_support.h"
#include "engine/working_bundle.h"
#include "records/fields.h"
#include "report_html.h"
#include "report_sources.h"
#include "report_summary.h"
#include "report_views.h"

namespace {

// Shown below the option list of "pvreader report --help" through footer() in AddReportCommand.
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
    "Refusals are counted by reason (the refusal's kind, such as downgrade)\n"
    "beside the failures by step and kind. --by adds a table of records,\n"
    "updated, failed and refused per bundle (its SHA-256), work order, station,\n"
    "day or hour (local time).\n"
    "\n"
    "--work-order ID: the state of every serial the work order lists (from the\n"
    "manifest of --bundle B, whose work order ID is by default, or from\n"
    "--serials FILE, one serial a line), judged from the records that carry\n"
    "that work order: updated (when, station, port, bundle), already-current,\n"
    "refused (reason), failed (step, kind), not-updated (seen, no turn) or\n"
    "not-seen; an ok record decides a serial, else its latest record does.\n"
    "Serials updated under the work order that it does not list follow as\n"
    "not-listed. Complete: every listed serial is updated, already current or\n"
    "refused as a downgrade (it runs newer versions).\n"
    "\n"
    "--serial SN: every record of that reader, oldest first.\n"
    "\n"
    "--csv: RFC 4180, UTF-8, CRLF line ends, a header line first; bytes that do\n"
    "not print and the backslash as \\xHH. One row per record with the columns\n"
    "station,port,label,serial,product_id,result,step,kind,detail,start,end,\n"
    "duration_s,firmware_before,firmware_after,bootloader_before,\n"
    "bootloader_after,bundle_sha256,work_order,signer (also with --serial); with\n"
    "--work-order one row per serial: serial,listed,state,when,station,port,\n"
    "bundle,reason,step,kind,detail. An empty field is a value the record lacks.\n"
    "--html FILE: the summary as one page with charts (no network needed),\n"
    "besides the summary on standard output.\n"
    "\n"
    "A record counts when its turn ended in [--since, --until). A line that is\n"
    "not a record (not JSON, longer than 64 KiB, no result or end time) is\n"
    "left out, counted, and the first 20 are named FILE:LINE on standard error.\n"
    "Exit status: 0 every source read (with --work-order: and the work order is\n"
    "complete), 1 a source or the bundle could not be read, 2 usage error,\n"
    "3 the work order is incomplete.";

// CLI11 treats an empty returned string as acceptance, so only text that ParseTime can read gets
// through; the final callback dereferences ParseTime's result because of this.
const CLI::Validator kTime(
    [](std::string& text) -> std::string {
        return ParseTime(text) ? "" : "not a time such as 2026-12-17, 2026-12-17 08:00 or 2026-12-17T08:00:00+01:00: " + text;
    },
    "", "time");

// Rejects an empty argument such as --html "", so that each file option names something.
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
    // Runs once parsing has finished, so the checks see the whole command line; it captures line
    // by reference, so line must outlive the parse.
    report->final_callback([&line] {
        line.command = Command::Report;
        const ReportOptions& o = line.report;
        if (o.files.empty() && !o.journal && o.journalFiles.empty())
            throw CLI::ValidationError("report needs record FILEs, --journal or --journal-file");
        if (o.journal && !o.journalFiles.empty())
            throw CLI::ValidationError("--journal and --journal-file exclude each other");
        // An equal --since and --until would make the window [since, until) empty, so they are
        // rejected along with a reversed pair.
        if (!o.since.empty() && !o.until.empty() && *ParseTime(o.since) >= *ParseTime(o.until))
            throw CLI::ValidationError("--since must come before --until");
        if (o.json && o.csv)
            throw CLI::ValidationError("--json and --csv exclude each other");
        if (o.csv && !o.htmlPath.empty())
            throw CLI::ValidationError("--html and --csv exclude each other");
        if (!o.bundlePath.empty() && !o.serialsPath.empty())
            throw CLI::ValidationError("--bundle and --serials exclude each other");
        // Any one of the three options asks for the work order view: --bundle alone takes its work
        // order from the manifest, while --serials alone is rejected two checks below.
        const bool workOrder = !o.workOrder.empty() || !o.bundlePath.empty() || !o.serialsPath.empty();
        if (workOrder && o.bundlePath.empty() && o.serialsPath.empty())
            throw CLI::ValidationError("--work-order needs its serials: --bundle B or --serials FILE");
        if (!o.serialsPath.empty() && o.workOrder.empty())
            throw CLI::ValidationError("--serials needs --work-order ID");
        if (workOrder && !o.serial.empty())
            throw CLI::ValidationError("--work-order and --serial exclude each other");
        // --by and --html only shape the summary, which neither the work order view nor the serial
        // history produces.
        if ((workOrder || !o.serial.empty()) && (!o.by.empty() || !o.htmlPath.empty()))
            throw CLI::ValidationError(std::string(!o.by.empty() ? "--by" : "--html") + " applies to the summary, not to " +
                                       (workOrder ? "--work-order" : "--serial"));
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
    report->add_flag("--json", line.report.json, "the report as one JSON object");
    report->add_flag("--csv", line.report.csv, "the records (or a work order's serials) as CSV");
    report->add_option("--html", line.report.htmlPath, "also write the summary as a page with charts to F")
        ->type_name("F")
        ->check(kNamed);
    report->add_option("--by", line.report.by, "a table per bundle, work-order, station, day\nor hour")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"bundle", "work-order", "station", "day", "hour"}));
    report->add_option("--work-order", line.report.workOrder, "the state of each serial of work order ID")
        ->type_name("ID");
    report->add_option("--bundle", line.report.bundlePath, "the work order and its serials from bundle B")
        ->type_name("B")
        ->check(kNamed);
    report->add_option("--serials", line.report.serialsPath, "the work order's serials from FILE")
        ->type_name("FILE")
        ->check(kNamed);
    report->add_option("--serial", line.report.serial, "every record of the reader SN, oldest first")
        ->type_name("SN");
}

namespace {

// Prints each kept bad line with its place and reason, then the rest as a count: with 25 bad lines
// and 20 shown, "5 more bad lines left out". It prints nothing more when every bad line was shown.
void ShowBad(const std::vector<BadRecord>& shown, std::uint64_t count)
{
    for (const BadRecord& bad : shown)
        std::fprintf(stderr, "pvreader: %s: left out: %s\n", bad.where.c_str(), bad.why.c_str());
    if (count > shown.size())
        std::fprintf(stderr, "pvreader: %llu more bad lines left out\n",
                     static_cast<unsigned long long>(count - shown.size()));
}

// Names from a journal need not be UTF-8, nor names cut to their length.
std::string Dump(const nlohmann::ordered_json& value)
{
    // Indented by 2 spaces, with non-ASCII kept as UTF-8; the replace handler turns invalid UTF-8
    // into U+FFFD instead of throwing.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The work order and its serials: from a bundle's manifest or a serials
// file. False, said on standard error, when they cannot be had.
bool WorkOrderList(const ReportOptions& options, std::string& workOrder, std::vector<std::string>& serials)
{
    // With --serials, the final callback has already required --work-order, so the ID given here
    // is the one kept.
    workOrder = options.workOrder;
    if (!options.serialsPath.empty()) {
        std::string error;
        const auto read = ReadSerials(options.serialsPath, error);
        if (!read) {
            std::fprintf(stderr, "pvreader: --serials %s\n", error.c_str());
            return false;
        }
        serials = *read;
        return true;
    }
    // The bundle is read whole (every file against its manifest); a report
    // writes no reader, so its signature is not asked for.
    RemoveBundlesAtFatalSignal();
    auto dir = pvbundle::PrivateDir::Make();
    if (!dir) {
        std::fprintf(stderr, "pvreader: %s\n", dir.error().Message().c_str());
        return false;
    }
    const auto opened = pvbundle::Open(options.bundlePath, *dir, pvbundle::TrustStore{});
    if (!opened) {
        std::fprintf(stderr, "pvreader: cannot read the bundle %s: %s\n", options.bundlePath.c_str(),
                     opened.error().Message().c_str());
        return false;
    }
    const pvbundle::Manifest& manifest = opened->manifest;
    if (!manifest.workOrder) {
        std::fprintf(stderr, "pvreader: the bundle %s names no work order\n", options.bundlePath.c_str());
        return false;
    }
    // A --work-order given beside --bundle must agree with the manifest; when it is absent, the
    // manifest's ID is used as it stands.
    if (!workOrder.empty() && workOrder != *manifest.workOrder) {
        std::fprintf(stderr, "pvreader: the bundle %s is for work order %s, not %s\n", options.bundlePath.c_str(),
                     manifest.workOrder->c_str(), workOrder.c_str());
        return false;
    }
    // Without listed serials, the view would have nothing to judge completeness against.
    if (!manifest.serials || manifest.serials->empty()) {
        std::fprintf(stderr, "pvreader: the bundle %s lists no serials for work order %s; give them with --serials FILE\n",
                     options.bundlePath.c_str(), manifest.workOrder->c_str());
        return false;
    }
    workOrder = *manifest.workOrder;
    serials = *manifest.serials;
    return true;
}

}  // namespace

int ReportCommand(const ReportOptions& options)
{
    // A side left unset stays open; both given texts passed kTime, so ParseTime yields a value for
    // each.
    TimeWindow window;
    if (!options.since.empty())
        window.since = ParseTime(options.since);
    if (!options.until.empty())
        window.until = ParseTime(options.until);

    // --serials is not tested here because the callback made it require --work-order, which this
    // test already covers.
    const bool workOrderView = !options.workOrder.empty() || !options.bundlePath.empty();
    std::string workOrder;
    std::vector<std::string> serials;
    if (workOrderView && !WorkOrderList(options, workOrder, serials))
        return kExitFailed;

    std::unique_ptr<ReportSummary> summary;
    std::unique_ptr<CountingSink> view;
    std::vector<std::string> matches;
    if (workOrderView) {
        view = std::make_unique<WorkOrderReport>(workOrder, serials);
        // Only ReadJournal receives matches, as field=value terms; record files are handed to the
        // sink without them.
        matches.push_back(std::string(pvfield::kWorkOrder) + "=" + workOrder);
    } else if (!options.serial.empty()) {
        view = std::make_unique<SerialHistory>(options.serial);
        matches.push_back(std::string(pvfield::kSerial) + "=" + options.serial);
    } else if (options.csv) {
        // Neither dynamic_cast below matches a CsvRecords, so out stays empty and only what it
        // wrote to stdout itself appears.
        view = std::make_unique<CsvRecords>(stdout);
    } else {
        // Without --by, the summary is built with GroupBy::None and gets no extra table.
        summary = std::make_unique<ReportSummary>(options.by.empty() ? GroupBy::None : *GroupByFromName(options.by));
    }
    // Both objects are RecordSinks; the cast gives both arms of the conditional the same type.
    RecordSink& sink = summary ? static_cast<RecordSink&>(*summary) : *view;

    int status = kExitOk;
    // A file that cannot be read does not stop the others; the status only remembers that one
    // failed.
    for (const std::string& file : options.files)
        if (const std::string error = ReadRecordFile(file, window, sink); !error.empty()) {
            std::fprintf(stderr, "pvreader: cannot read the records in %s: %s\n", file.c_str(), error.c_str());
            status = kExitFailed;
        }
    // The journal is read in one call: an empty journalFiles means this machine's journal, and
    // otherwise only the given files are read.
    if (options.journal || !options.journalFiles.empty()) {
        if (const std::string error = ReadJournal(options.journalFiles, window, sink, matches); !error.empty()) {
            std::fprintf(stderr, "pvreader: cannot read the journal%s: %s\n",
                         options.journalFiles.empty() ? "" : " files", error.c_str());
            status = kExitFailed;
        }
    }

    if (!summary) {
        ShowBad(view->BadShown(), view->BadCount());
        std::string out;
        if (const auto* order = dynamic_cast<const WorkOrderReport*>(view.get())) {
            if (options.json)
                order->WriteJson(stdout);
            else if (options.csv)
                order->WriteCsv(stdout);
            else
                out = order->Text();
            // A read failure wins over incompleteness: with a source missing the status stays 1
            // and never becomes 3, since the judgement could rest on partial records.
            if (status == kExitOk && !order->Complete())
                status = kExitIncomplete;
        } else if (const auto* history = dynamic_cast<const SerialHistory*>(view.get())) {
            // --json gives an object holding the serial and its rows, --csv the record columns,
            // and otherwise the text view.
            out = options.json ? Dump({{"serial", history->serial()}, {"records", history->Rows()}})
                  : options.csv ? CsvOf(kRecordColumns, history->Rows())
                                : history->Text();
        }
        std::fputs(out.c_str(), stdout);
        return status;
    }

    // Figures are computed once and serve the text or JSON output and the HTML page alike.
    const ReportFigures figures = summary->Figures();
    ShowBad(figures.badShown, figures.badCount);
    const std::string out = options.json ? Dump(ReportJson(figures)) : ReportText(figures);
    std::fputs(out.c_str(), stdout);
    if (!options.htmlPath.empty()) {
        // trunc replaces an existing page; binary writes the line ends exactly as built.
        std::ofstream page(options.htmlPath, std::ios::binary | std::ios::trunc);
        page << ReportHtml(figures, "Update report");
        // Closing flushes the stream first, so a write that fails on the final flush still shows
        // in the check below.
        page.close();
        if (!page) {
            std::fprintf(stderr, "pvreader: cannot write the page %s\n", options.htmlPath.c_str());
            status = kExitFailed;
        }
    }
    return status;
}
