// pvreader report's views over record lines: a work order's completion, one
// reader's history, the summary by bundle, work order, station and time,
// refusals by reason, and the CSV that carries them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "records/report_file.h"
#include "report_sources.h"
#include "report_summary.h"
#include "report_views.h"

namespace {

namespace fs = std::filesystem;

// One record line as the tests vary it; the defaults put it in work order WO-1 at station st1 with
// bundle "ab", and kind reaches the line only when result is failed or refused.
struct Rec {
    std::string serial;
    std::string result;        // ok, failed, refused, already-current, not-updated
    std::string end;           // UTC, "10:00:00"
    std::string workOrder = "WO-1";
    std::string host = "st1";
    std::string kind = {};     // of a failure or refusal
    std::string bundle = "ab";
};

// Builds one compact JSON object per record, each ended by a newline. Start and end take the same
// time, so duration is 0. A refused record's failure step is "identify" and a failed one's is
// "copy". The detail is "why " plus the serial, which later checks read back as "why B".
std::string Lines(const std::vector<Rec>& records)
{
    std::string out;
    for (const Rec& r : records) {
        const bool hasFailure = r.result == "failed" || r.result == "refused";
        nlohmann::ordered_json line = {
            {"host", r.host},
            {"port", "1-1"},
            {"label", nullptr},
            {"serial", r.serial},
            {"product_id", 71},
            {"result", r.result},
            {"failure", hasFailure ? nlohmann::ordered_json({{"step", r.result == "refused" ? "identify" : "copy"},
                                                             {"kind", r.kind},
                                                             {"detail", "why " + r.serial}})
                                   : nlohmann::ordered_json(nullptr)},
            {"start", "2026-12-17T" + r.end + ".000Z"},
            {"end", "2026-12-17T" + r.end + ".000Z"},
            {"duration_s", 0},
        };
        // The bundle object is left out only when both work order and bundle are empty, as for
        // record D below. An empty work order with a bundle still writes the object, with
        // work_order null.
        if (!r.workOrder.empty() || !r.bundle.empty())
            line["bundle"] = {{"sha256", r.bundle},
                              {"work_order", r.workOrder.empty() ? nlohmann::ordered_json(nullptr)
                                                                 : nlohmann::ordered_json(r.workOrder)},
                              {"signer", nullptr}};
        out += line.dump() + "\n";
    }
    return out;
}

class ReportViews : public testing::Test {
protected:
    // Writes the records to r.jsonl in this fixture's directory and hands the file to
    // ReadRecordFile with the given sink. An empty returned string is the pass condition. The
    // ASSERT only leaves Read, so the calling test goes on.
    template <typename Sink>
    void Read(const std::vector<Rec>& records, Sink& sink)
    {
        const fs::path path = dir / "r.jsonl";
        std::ofstream(path) << Lines(records);
        ASSERT_EQ(ReadRecordFile(path.string(), {}, sink), "");
    }
    void TearDown() override { fs::remove_all(dir); }
    // Named by process id and created when the fixture is built. TearDown removes it with
    // everything written into it.
    fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("report-views-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
};

TEST_F(ReportViews, AWorkOrdersSerialsTakeTheStateTheirRecordsDecide)
{
    const struct {
        const char* name;
        std::vector<Rec> records;
        // Each row as "serial state", listed serials in the list's order.
        std::vector<std::string> rows;
        bool complete;
    } cases[] = {
        {"an ok record decides for good, whatever comes after it",
         {{"A", "failed", "10:00:00", "WO-1", "st1", "not-back"}, {"A", "ok", "10:05:00"},
          {"A", "failed", "10:09:00", "WO-1", "st1", "not-back"}, {"B", "ok", "10:01:00"},
          {"C", "already-current", "10:02:00"}},
         {"A updated", "B updated", "C already-current"}, true},
        {"without an ok record the latest record decides, by time and not by place",
         {{"A", "failed", "10:09:00", "WO-1", "st1", "not-back"}, {"A", "refused", "10:00:00", "WO-1", "st1", "downgrade"},
          {"B", "refused", "10:00:00", "WO-1", "st1", "refused-open"}, {"C", "not-updated", "10:00:00"}},
         {"A failed", "B refused", "C not-updated"}, false},
        {"a downgrade refused settles a serial; one never seen does not",
         {{"A", "ok", "10:00:00"}, {"B", "refused", "10:00:00", "WO-1", "st1", "downgrade"}},
         {"A updated", "B refused", "C not-seen"}, false},
        {"records of another work order or none do not count",
         {{"A", "ok", "10:00:00", "WO-2"}, {"B", "ok", "10:00:00", ""}, {"C", "ok", "10:00:00", "wo-1"}},
         {"A not-seen", "B not-seen", "C not-seen"}, false},
        {"a serial off the list follows once it was updated; refused or failed ones are not kept",
         {{"A", "ok", "10:00:00"}, {"B", "ok", "10:00:00"}, {"C", "ok", "10:00:00"},
          {"Z", "ok", "10:00:00", "WO-1", "st2"}, {"Y", "refused", "10:00:00", "WO-1", "st1", "not-in-work-order"},
          {"X", "failed", "10:00:00", "WO-1", "st1", "not-back"}, {"M", "failed", "10:00:00", "WO-1", "st1", "x"},
          {"M", "ok", "10:01:00", "WO-1", "st3"}},
         {"A updated", "B updated", "C updated", "M not-listed", "Z not-listed"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "A" is listed twice, but every expected row list holds it once, so a repeated serial
        // gives a single row. Listed serials keep the list's order.
        WorkOrderReport report("WO-1", {"A", "B", "C", "A"});
        // In the second case, A's failure at 10:09 beats its refusal at 10:00 although the refusal
        // comes later in the file. In the fourth case, "wo-1" does not match "WO-1", so the
        // comparison is case-sensitive.
        Read(c.records, report);
        std::vector<std::string> rows;
        // In the last case Z is read before M, yet M's row comes first. M counts because its ok
        // record follows the failure, while Y (refused only) and X (failed only) get no row.
        for (const SerialRow& row : report.Rows())
            rows.push_back(row.serial + " " + SerialStateName(row.state));
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(report.Complete(), c.complete);
    }
}

TEST_F(ReportViews, ASerialRowNamesWhatDecidedIt)
{
    // A's ok at 10:05 from st2 with bundle b2 must decide its row, so station, bundle and time
    // come from that record and not from the earlier failure on st1.
    WorkOrderReport report("WO-1", {"A", "B", "C"});
    Read({{"A", "failed", "10:00:00", "WO-1", "st1", "not-back", "b1"},
          {"A", "ok", "10:05:00", "WO-1", "st2", "", "b2"},
          {"B", "refused", "10:01:00", "WO-1", "st1", "downgrade"},
          {"C", "failed", "10:02:00", "WO-1", "st3", "mismatch"}},
         report);
    const nlohmann::ordered_json rows = report.JsonRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["station"], "st2");
    EXPECT_EQ(rows[0]["bundle"], "b2");
    // The expected time goes through ParseTime and Iso8601 the same way, so the check does not
    // depend on how milliseconds are printed.
    EXPECT_EQ(rows[0]["when"], nlohmann::ordered_json(Iso8601(std::chrono::system_clock::time_point(
                                   std::chrono::milliseconds(*ParseTime("2026-12-17T10:05:00Z"))))));
    EXPECT_TRUE(rows[0]["step"].is_null());
    // A refusal's kind appears as reason. A failure's kind stays kind, with reason null, as row 2
    // shows.
    EXPECT_EQ(rows[1]["reason"], "downgrade");
    EXPECT_EQ(rows[1]["detail"], "why B");
    EXPECT_EQ(rows[2]["step"], "copy");
    EXPECT_EQ(rows[2]["kind"], "mismatch");
    EXPECT_TRUE(rows[2]["reason"].is_null());
    // Written row by row, the JSON is the same value, and so is the CSV's header.
    for (const bool csv : {false, true}) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        csv ? report.WriteCsv(file) : report.WriteJson(file);
        // After writing, the file position is the byte count written, so ftell sizes the buffer
        // before rewinding.
        std::string written(static_cast<std::size_t>(std::ftell(file)), '\0');
        std::rewind(file);
        ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
        std::fclose(file);
        if (csv)
            EXPECT_EQ(written, CsvOf(kSerialColumns, report.JsonRows()));
        else
            EXPECT_EQ(nlohmann::ordered_json::parse(written), report.Json()) << written;
    }
    // With an empty list, WriteJson must still produce JSON that parses to the same value as
    // Json().
    WorkOrderReport empty("WO-1", {});
    std::FILE* file = std::tmpfile();
    empty.WriteJson(file);
    std::rewind(file);
    char buffer[4096] = {};
    // One byte is held back so buffer stays terminated for the failure message that streams it.
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    EXPECT_EQ(nlohmann::ordered_json::parse(std::string(buffer, got)), empty.Json()) << buffer;

    const std::string text = report.Text();
    // Three serials with one updated, one refused and one failed leave the order incomplete,
    // matching Complete() in the table test.
    EXPECT_NE(text.find("Work order WO-1: 3 serials listed, incomplete"), std::string::npos) << text;
    EXPECT_NE(text.find("1 updated, 0 already current, 1 refused, 1 failed, 0 not updated, 0 not seen"),
              std::string::npos)
        << text;
}

TEST_F(ReportViews, AReadersHistoryIsEveryRecordOfItOldestFirst)
{
    SerialHistory history("SN2");
    // SN22 must not be counted, so the serial must match exactly and not as a prefix. Rows are
    // sorted by end time: 09:00 at st1, then 10:05, then 10:07.
    Read({{"SN2", "failed", "10:05:00", "WO-1", "st2", "not-back"}, {"SN1", "ok", "10:00:00"},
          {"SN2", "ok", "10:07:00", "WO-1", "st2"}, {"SN2", "refused", "09:00:00", "", "st1", "downgrade", ""},
          {"SN22", "ok", "08:00:00"}},
         history);
    const nlohmann::ordered_json rows = history.Rows();
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> seen;
    for (const auto& row : rows)
        seen.push_back(row["station"].get<std::string>() + " " + row["result"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"st1 refused", "st2 failed", "st2 ok"}));
    // The 09:00 refusal has no work order and no bundle, so the record has no bundle object and
    // its bundle_sha256 is null.
    EXPECT_TRUE(rows[0]["bundle_sha256"].is_null());
    EXPECT_EQ(rows[1]["work_order"], "WO-1");
}

TEST_F(ReportViews, TheSummaryGroupsByWhatItIsAskedAndCountsRefusalsByReason)
{
    // D and E have neither bundle nor work order, so grouped by bundle or by work order they fall
    // under the empty name, which sorts first.
    const std::vector<Rec> records = {
        {"A", "ok", "10:00:00", "WO-1", "st1", "", "b1"},
        {"B", "failed", "10:30:00", "WO-1", "st2", "not-back", "b1"},
        {"C", "refused", "11:10:00", "WO-2", "st2", "downgrade", "b2"},
        {"D", "refused", "11:20:00", "", "st1", "not-in-work-order", ""},
        {"E", "refused", "12:00:00", "", "st1", "downgrade", ""},
    };
    const struct {
        GroupBy by;
        // name records ok failed refused, in the table's order
        std::vector<std::string> rows;
    } cases[] = {
        {GroupBy::Bundle, {" 2 0 0 2", "b1 2 1 1 0", "b2 1 0 0 1"}},
        {GroupBy::WorkOrder, {" 2 0 0 2", "WO-1 2 1 1 0", "WO-2 1 0 0 1"}},
        {GroupBy::Station, {"st1 3 1 0 2", "st2 2 0 1 1"}},
        {GroupBy::Hour,
         {HourName(*ParseTime("2026-12-17T10:00:00Z")) + " 2 1 1 0",
          HourName(*ParseTime("2026-12-17T11:00:00Z")) + " 2 0 0 2",
          HourName(*ParseTime("2026-12-17T12:00:00Z")) + " 1 0 0 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ByName(c.by));
        ReportSummary summary(c.by);
        Read(records, summary);
        const ReportFigures f = summary.Figures();
        std::vector<std::string> rows;
        for (const ByRow& row : f.byRows)
            rows.push_back(row.name + " " + std::to_string(row.records) + " " + std::to_string(row.ok) + " " +
                           std::to_string(row.failed) + " " + std::to_string(row.refused));
        EXPECT_EQ(rows, c.rows);
        // Downgrade comes first with C and E, and not-in-work-order follows with D alone. B's
        // not-back is the only failure.
        ASSERT_EQ(f.refusals.size(), 2u);
        EXPECT_EQ(f.refusals[0].reason, "downgrade");
        EXPECT_EQ(f.refusals[0].count, 2u);
        EXPECT_EQ(f.refusals[1].reason, "not-in-work-order");
        ASSERT_EQ(f.failures.size(), 1u);
        // The pace over time: ok and failed records by the hour they ended in.
        ASSERT_EQ(f.hours.size(), 1u);
        EXPECT_EQ(f.hours[0].ok, 1u);
        EXPECT_EQ(f.hours[0].failed, 1u);
        EXPECT_EQ(f.hours[0].firstAttempts, 2u);
        EXPECT_EQ(f.hours[0].firstPassed, 1u);
    }
}

TEST(ReportCsv, QuotesWhatRfc4180AsksAndShowsWhatDoesNotPrint)
{
    const struct {
        std::string raw;
        // Commas and quotes cause quoting, with inner quotes doubled. CR, LF, ESC, backslash, DEL
        // and bytes that are not valid UTF-8 become uppercase \xHH escapes instead. A field
        // therefore never spans two lines.
        std::string field;  // as it stands in the line
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines\r", "two\\x0Alines\\x0D"},
        {"esc\x1b[2J", "esc\\x1B[2J"},
        {"back\\slash", "back\\x5Cslash"},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},  // UTF-8 stays
        {"bad \xc3 \xff \xed\xa0\x80", "bad \\xC3 \\xFF \\xED\\xA0\\x80"},    // not UTF-8: escaped
        {"del\x7f", "del\\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Each line ends with CRLF, even a line with a single field.
        EXPECT_EQ(CsvLine({CsvText(c.raw)}), c.field + "\r\n");
    }
    // A space alone does not cause quoting, and an empty field stays empty between its commas.
    EXPECT_EQ(CsvLine({"a", "", "b c", "d,e"}), "a,,b c,\"d,e\"\r\n");
    // Null writes nothing, a boolean writes its word, and numbers write as printed.
    EXPECT_EQ(CsvValue(nullptr), "");
    EXPECT_EQ(CsvValue(true), "true");
    EXPECT_EQ(CsvValue(2.5), "2.5");
    EXPECT_EQ(CsvValue(71), "71");
}

}  // namespace
