// pvreader report: the summary over record lines as a plant reads it (yield,
// ports that stand out, time windows, bad lines), its times, and the
// command itself on files, standard input and journal files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "report_sources.h"
#include "report_summary.h"

namespace {

namespace fs = std::filesystem;

// One record line as station writes it; end is in UTC.
std::string Line(const std::string& serial, const std::string& port, const std::string& result,
                 const std::string& end, double seconds = 25.0, const std::string& kind = "not-back",
                 const std::string& host = "st1")
{
    // ordered_json keeps the keys in the order written here. An empty serial becomes null. Only a
    // "failed" result carries a failure object, with step "restart" and the given kind.
    nlohmann::ordered_json record = {
        {"host", host},
        {"port", port},
        {"label", nullptr},
        {"serial", serial.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(serial)},
        {"product_id", 71},
        {"images", nlohmann::json::array({{{"file", "boot.ini"}, {"sha256", "00"}}})},
        {"result", result},
        {"failure", result == "failed" ? nlohmann::ordered_json({{"step", "restart"}, {"kind", kind}, {"detail", "x"}})
                                       : nlohmann::ordered_json(nullptr)},
        {"start", "2026-12-17T00:00:00.000+00:00"},
        {"end", "2026-12-17T" + end + ".000+00:00"},
        {"duration_s", seconds},
    };
    // dump() writes the record with no newlines inside, so each record is exactly one line.
    return record.dump() + "\n";
}

// n records of one port, the first failures of them failed, ending a
// minute apart from minute.
std::string Port(const std::string& port, int n, int failures, int minute = 0)
{
    // Each record gets a distinct serial, port plus index (for example "1-1-0", "1-1-1"), so every
    // record is a different reader.
    std::string lines;
    for (int i = 0; i < n; ++i) {
        char end[16];
        // Times count minutes past midnight. With minute 0 and i = 61 the end is "01:01:00", and
        // the hour wraps at 24.
        std::snprintf(end, sizeof end, "%02d:%02d:00", (minute + i) / 60 % 24, (minute + i) % 60);
        lines += Line(port + "-" + std::to_string(i), port, i < failures ? "failed" : "ok", end);
    }
    return lines;
}

class ReportFiles : public testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text)
    {
        const fs::path path = dir / name;
        // Writing in binary mode passes the text on unchanged, including a final line that has no
        // newline.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    void TearDown() override { fs::remove_all(dir); }
    // The directory is created when the fixture is constructed, before any Write, and is named
    // with the pid.
    fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("report-test-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
};

// One summary input, an optional time window, and the figures and bad lines expected from it.
struct SummaryCase {
    const char* name;
    std::string lines;
    TimeWindow window;
    std::uint64_t records;
    std::uint64_t readersUpdated;
    std::uint64_t firstPassed, firstAttempts;
    std::vector<std::string> marked;  // the ports that stand out
    std::vector<std::string> bad;     // where each bad line is, as ":LINE"
};

// The result is dereferenced without a check, so At is only given texts that ParseTime accepts.
std::int64_t At(const char* text)
{
    return *ParseTime(text);
}

TEST_F(ReportFiles, SummarisesRecords)
{
    // This line is longer than kMaxRecordLine, so it must be refused as bad rather than read.
    const std::string tooLong = "{\"result\":\"ok\",\"port\":\"" + std::string(kMaxRecordLine, 'x') + "\"}\n";
    // In the first case, A's first attempt is its 10:01 failure, even though its ok comes first in
    // the file. B passes and C fails, so 1 of 3 passes first time, and 2 readers (A, B) end
    // updated. In the second case, already-current, refused and not-updated records, and the one
    // without a serial, count only as records, leaving A alone in the yield. The window keeps ends
    // from 10:00:00 and drops those from 11:00:00.
    const SummaryCase cases[] = {
        {"first attempt decides the yield, by time and not by place in the file",
         Line("B", "1-1", "ok", "10:00:00") + Line("A", "1-1", "ok", "10:05:00") +
             Line("A", "1-2", "failed", "10:01:00") + Line("C", "1-2", "failed", "10:02:00") +
             Line("C", "1-2", "failed", "10:03:00"),
         {}, 5, 2, 1, 3, {}, {}},
        {"records that are no attempt and attempts without a serial stay out of the yield",
         Line("A", "1-1", "already-current", "10:00:00") + Line("A", "1-1", "ok", "10:01:00") +
             Line("B", "1-1", "refused", "10:02:00") + Line("", "1-1", "failed", "10:03:00") +
             Line("D", "1-1", "not-updated", "10:04:00"),
         {}, 5, 1, 1, 1, {}, {}},
        {"a port with many failures stands out", Port("1-1", 10, 6) + Port("1-2", 40, 1) + Port("1-3", 40, 1),
         {}, 90, 82, 82, 90, {"1-1"}, {}},
        {"failures spread evenly mark no port", Port("1-1", 40, 4) + Port("1-2", 40, 4) + Port("1-3", 40, 5),
         {}, 120, 107, 107, 120, {}, {}},
        {"two failures are too few to mark a port", Port("1-1", 2, 2) + Port("1-2", 60, 0), {}, 62, 60, 60, 62,
         {}, {}},
        {"the window holds the turns that ended in it",
         Line("A", "1-1", "ok", "09:59:59") + Line("B", "1-1", "ok", "10:00:00") +
             Line("C", "1-1", "ok", "10:59:59") + Line("D", "1-1", "ok", "11:00:00"),
         {At("2026-12-17T10:00:00Z"), At("2026-12-17T11:00:00Z")}, 2, 2, 2, 2, {}, {}},
        {"bad lines are counted and named, the others read",
         Line("A", "1-1", "ok", "10:00:00") + "not json\n" + "\n" + "[1,2]\n" +
             "{\"port\":\"1-1\",\"end\":\"2026-12-17T10:00:00Z\"}\n" +
             "{\"result\":\"maybe\",\"end\":\"2026-12-17T10:00:00Z\"}\n" + "{\"result\":\"ok\"}\n" +
             "{\"result\":\"ok\",\"end\":\"yesterday\"}\n" + "{\"result\":\"ok\",\"port\":7}\n" + tooLong +
             "{\"result\":\"ok\",\"end\":\"2026-12-17T10:00:00Z\"} trailing\n" + Line("B", "1-1", "ok", "10:01:00") +
             "{\"result\":\"ok\",\"port\":\"1-",
         {}, 2, 2, 2, 2, {},
         {":2", ":4", ":5", ":6", ":7", ":8", ":9", ":10", ":11", ":13"}},
        {"times more than a day after now are bad lines",
         Line("A", "1-1", "ok", "10:00:00") +
             "{\"result\":\"ok\",\"serial\":\"B\",\"end\":\"2026-12-18T11:59:59Z\"}\n" +
             "{\"result\":\"ok\",\"serial\":\"C\",\"end\":\"2026-12-18T12:00:00.001Z\"}\n" +
             "{\"result\":\"ok\",\"serial\":\"D\",\"start\":\"9999-12-31T23:59:59Z\","
             "\"end\":\"2026-12-17T10:00:00Z\"}\n" +
             "{\"result\":\"ok\",\"serial\":\"E\",\"end\":\"9999-12-31T23:59:59Z\"}\n",
         {std::nullopt, std::nullopt, At("2026-12-17T12:00:00Z")}, 2, 2, 2, 2, {}, {":3", ":4", ":5"}},
    };
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("records.jsonl", c.lines);
        ReportSummary summary;
        // ReadRecordFile fails only when the file cannot be read at all. Bad lines are gathered in
        // the summary instead of failing the call.
        ASSERT_EQ(ReadRecordFile(path, c.window, summary), "");
        const ReportFigures f = summary.Figures();
        EXPECT_EQ(f.records, c.records);
        EXPECT_EQ(f.readersUpdated, c.readersUpdated);
        EXPECT_EQ(f.firstPassed, c.firstPassed);
        EXPECT_EQ(f.firstAttempts, c.firstAttempts);
        std::vector<std::string> marked;
        for (const GroupRow& row : f.ports)
            if (row.marked)
                marked.push_back(row.name);
        EXPECT_EQ(marked, c.marked);
        std::vector<std::string> bad;
        for (const BadRecord& b : f.badShown) {
            // Each bad line is named "PATH:LINE". rfind at position 0 checks the prefix, and the
            // rest is compared as ":LINE".
            ASSERT_EQ(b.where.rfind(path + ":", 0), 0u) << b.where;
            bad.push_back(b.where.substr(path.size()));
        }
        EXPECT_EQ(bad, c.bad);
        // Every bad line in these cases is both counted and shown.
        EXPECT_EQ(f.badCount, c.bad.size());
    }
}

TEST_F(ReportFiles, CountsFailuresMedianAndPace)
{
    // Three updated readers in 30 minutes: 6 per hour; durations 20, 30, 40 s.
    const std::string path =
        Write("r.jsonl", Line("A", "1-1", "ok", "10:00:20", 20.0) + Line("B", "1-2", "ok", "10:10:00", 30.0) +
                             Line("C", "1-1", "ok", "10:30:00", 40.0) +
                             Line("D", "1-1", "failed", "10:20:00", 5.0, "not-back") +
                             Line("E", "1-2", "failed", "10:21:00", 5.0, "refused-open") +
                             Line("F", "1-2", "failed", "10:22:00", 5.0, "not-back", "st2"));
    ReportSummary summary;
    // An empty window sets no bounds, so every record counts.
    ASSERT_EQ(ReadRecordFile(path, {}, summary), "");
    const ReportFigures f = summary.Figures();
    ASSERT_TRUE(f.medianSeconds);
    // The median uses only the ok durations, 20, 30 and 40 s. Counting the three failed 5 s
    // records as well would give 12.5.
    EXPECT_DOUBLE_EQ(*f.medianSeconds, 30.0);
    ASSERT_TRUE(f.readersPerHour);
    // Exactly 6.0 needs a 30-minute span. That starts at 10:00:00, which is A's end of 10:00:20
    // less its 20 s, and ends at C's 10:30:00.
    EXPECT_NEAR(*f.readersPerHour, 6.0, 1e-9);
    ASSERT_EQ(f.failures.size(), 2u);
    // Failures are grouped by kind: two not-back (D and F), then one refused-open.
    EXPECT_EQ(f.failures[0].kind, "not-back");
    EXPECT_EQ(f.failures[0].count, 2u);
    EXPECT_EQ(f.failures[1].kind, "refused-open");
    ASSERT_EQ(f.stations.size(), 2u);
    // Stations are grouped by host. st1 holds the five records A to E, and st2 only F's failure.
    EXPECT_EQ(f.stations[0].name, "st1");
    EXPECT_EQ(f.stations[0].attempts, 5u);
    EXPECT_EQ(f.stations[1].failures, 1u);
}

TEST(ReportTime, ReadsRecordTimesAndCommandLineTimes)
{
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-17T01:50:03.123+01:00", 1797468603123},
        {"2026-12-17T00:50:03.123Z", 1797468603123},
        {"2026-12-17T00:50:03.1239-00:00", 1797468603123},
        {"2024-02-29T12:00:00+0530", 1709188200000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-12-17T10:00", std::nullopt},      // local time: only that it reads
        {"2026-13-01", std::nullopt},
        {"2026-12-17T25:00:00Z", std::nullopt},
        {"2026-12-17T10:00:00.Z", std::nullopt},
        {"2026-12-17T10:00:00+1", std::nullopt},
        {"2026-12-17X", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    // The cases show that an offset is applied, so the +01:00 and Z texts give the same instant. A
    // fourth fraction digit is dropped, not rounded. "+0530" without a colon is accepted. A leap
    // day is valid only in a leap year, and a date alone is read as midnight UTC.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A time with no zone is read in local time, so only whether it parses is checked.
        if (std::string(c.text) == "2026-12-17T10:00") {
            EXPECT_TRUE(ParseTime(c.text));
            continue;
        }
        EXPECT_EQ(ParseTime(c.text), c.ms);
    }
}

// pvreader report itself: exit status, standard output and standard error.
struct Ran {
    // status stays -1 when the program did not exit normally.
    int status = -1;
    std::string out, err;
};

// The command runs through the shell with each argument in single quotes. Standard input comes
// from in.txt, and output and errors go to files that are read back after the command ends.
Ran Pvreader(const std::vector<std::string>& args, const fs::path& dir, const std::string& input = {})
{
    const fs::path out = dir / "out.txt", err = dir / "err.txt", in = dir / "in.txt";
    std::ofstream(in) << input;
    std::string command = PVREADER;
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    Ran ran;
    const int raw = std::system(command.c_str());
    // A run ended by a signal reports -1 instead of an exit code.
    ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ostringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    ran.out = o.str();
    ran.err = e.str();
    return ran;
}

TEST_F(ReportFiles, CommandPrintsJsonTableAndNamesBadLines)
{
    const std::string a = Write("a.jsonl", Port("1-1", 10, 6) + "oops\n");
    const std::string b = Port("1-2", 40, 1) + Port("1-3", 40, 1);

    const Ran json = Pvreader({"report", a, "-", "--json"}, dir, b);
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["records"], 90);
    EXPECT_EQ(parsed["bad_lines"], 1);
    EXPECT_EQ(parsed["first_pass"]["passed"], 82);
    EXPECT_EQ(parsed["ports"][0]["port"], "1-1");
    EXPECT_EQ(parsed["ports"][0]["marked"], true);
    EXPECT_EQ(parsed["ports"][1]["marked"], false);
    EXPECT_NE(json.err.find(a + ":11: left out: not JSON"), std::string::npos) << json.err;

    // --since 00:05 keeps a's records ending at 00:05 to 00:09, which is five records. Only the
    // one at index 5 fails (the failures are indices 0 to 5), so 4 of 5 pass, giving 80.0%.
    const Ran table = Pvreader({"report", a, "--since", "2026-12-17T00:05:00Z"}, dir);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("5 records from"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("First-pass yield:  80.0% (4 of 5 readers"), std::string::npos) << table.out;

    // Names from records reach the terminal only as text that prints.
    const std::string hostile = Write("h.jsonl", Line("H", "1-9\x1b[2J", "failed", "10:00:00", 1.0, "\x1b]0;x\x07"));
    const Ran shown = Pvreader({"report", hostile}, dir);
    EXPECT_EQ(shown.status, 0) << shown.err;
    // No raw ESC byte reaches standard output. The port shows instead with its escape spelled as
    // "\x1B".
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("1-9\\x1B[2J"), std::string::npos) << shown.out;
}

TEST_F(ReportFiles, CommandRefusesWhatItCannotRead)
{
    // Usage errors exit with status 2 before any file is opened, which is why "x" is never read.
    // Inputs that cannot be read exit with status 1.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"report"}, 2, "report needs record FILEs, --journal or --journal-file"},
        {{"report", "x", "--since", "soon"}, 2, "not a time"},
        {{"report", "x", "--since", "2026-12-18", "--until", "2026-12-17"}, 2, "--since must come before --until"},
        {{"report", (dir / "missing.jsonl").string()}, 1, "cannot read the records in"},
        {{"report", "--journal-file", (dir / "missing.journal").string()}, 1, "cannot read the journal files"},
    };
    for (const auto& c : cases) {
        const Ran ran = Pvreader(c.args, dir);
        EXPECT_EQ(ran.status, c.status) << c.err;
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    }
}

// Journal files as systemd-journal-remote collects them from stations.
TEST_F(ReportFiles, ReadsJournalFiles)
{
    const char* remote = "/lib/systemd/systemd-journal-remote";
    // The test is skipped, not failed, where the collector is not installed.
    if (access(remote, X_OK) != 0)
        GTEST_SKIP() << remote << " is not installed";
    std::string entries;
    const auto entry = [&entries](int i, const std::string& serial, const std::string& port, const std::string& result,
                                  const std::string& duration) {
        // Each call adds one entry in journal export format: fields separated by newlines, and a
        // blank line ending the entry. Timestamps are in microseconds, one minute apart per i.
        entries += "__REALTIME_TIMESTAMP=" + std::to_string(1797465600000000LL + i * 60000000LL) +  // 2026-12-17
                   "\n__MONOTONIC_TIMESTAMP=" + std::to_string(1000 + i) +
                   "\n_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=reader " + serial + "\nPV_STATION=st9" +
                   "\nPV_SERIAL=" + serial + "\nPV_PORT=" + port + "\nPV_RESULT=" + result +
                   (result == "failed" ? "\nPV_STEP=copy\nPV_KIND=not-back" : "") +
                   "\nPV_DURATION_MS=" + duration + "\n\n";
    };
    entry(0, "A", "1-1", "failed", "4000");
    entry(1, "A", "1-1", "ok", "26000");
    entry(2, "B", "1-2", "ok", "24000");
    // The duration "ten" is not a number, so the fourth entry is a bad line.
    entry(3, "C", "1-2", "ok", "ten");
    // An entry without PV fields is neither a record nor a bad line.
    entries += "__REALTIME_TIMESTAMP=1797465900000000\n__MONOTONIC_TIMESTAMP=2000\n"
               "_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=not a record\n\n";
    const std::string input = Write("entries.export", entries);
    const fs::path journal = dir / "collected.journal";
    const std::string command = std::string(remote) + " --output=" + journal.string() + " " + input + " 2>/dev/null";
    // systemd-journal-remote turns the export text into a journal file.
    ASSERT_EQ(std::system(command.c_str()), 0);

    ReportSummary summary;
    ASSERT_EQ(ReadJournal({journal.string()}, {}, summary), "");
    ReportFigures f = summary.Figures();
    // Three entries are read as records. A failed and then passed, and B passed, so 1 of 2 readers
    // passed first time and 2 ended updated.
    EXPECT_EQ(f.records, 3u);
    EXPECT_EQ(f.readersUpdated, 2u);
    EXPECT_EQ(f.firstPassed, 1u);
    EXPECT_EQ(f.firstAttempts, 2u);
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_EQ(f.failures[0].step, "copy");
    ASSERT_EQ(f.stations.size(), 1u);
    EXPECT_EQ(f.stations[0].name, "st9");
    ASSERT_EQ(f.badShown.size(), 1u);
    // A bad journal entry is named "journal:" plus its position among the entries.
    EXPECT_EQ(f.badShown[0].where, "journal:4");

    ReportSummary window;
    // The window from 00:01 up to 00:02 holds only the entry with i = 1, A's ok.
    ASSERT_EQ(ReadJournal({journal.string()}, {At("2026-12-17T00:01:00Z"), At("2026-12-17T00:02:00Z")}, window), "");
    f = window.Figures();
    EXPECT_EQ(f.records, 1u);
    EXPECT_EQ(f.results[0], 1u);
}

// Real records: pvreader update run three times under pvreader-sim over four
// readers, the one on port 1-1 failing its copy every time.
TEST_F(ReportFiles, MarksThePortOfAFailingReaderInRealRecords)
{
    // The images carry their versions, as a release's do: a reader updated
    // reports them after its restart.
    const auto image = [](std::size_t size, char fill, const std::string& version = "") {
        std::string bytes(size, fill);
        // The version text is written into the filled bytes starting at offset 16.
        bytes.replace(16, version.size(), version);
        return bytes;
    };
    Write("FW31479-01-03.bin", image(64 * 1024, 'b', "FW31479-01-03"));
    Write("FW31484-01-03.bin", image(96 * 1024, 'a', "FW31484-01-03"));
    Write("boot.ini", image(150, 'i'));
    Write("N5OS.xml", image(2500, 'o'));
    Write("N5App.xml", image(700, 'x'));
    Write("PVSeriesFirmwareUpdater.ini",
          "[InitSettings]\nlocateUSBTimeout=4000\n[Files]\nbootloader=FW31479-01-03.bin\n"
          "application=FW31484-01-03.bin\nboot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n");
    std::string readers;
    // Four simulated readers, SN0 to SN3, are given the same product and old versions. Only the
    // first gets a fault.
    for (int i = 0; i < 4; ++i)
        readers += std::string(i > 0 ? " --reader" : "") +
                   " --product 0x0047 --firmware FW31484-01-02 --bootloader FW31479-01-02 --serial SN" +
                   std::to_string(i) + (i == 0 ? " --fault flash-status=-122@sector:3#all" : "");
    // Each run appends its output to update.txt, so all three runs' text is kept.
    const std::string update = std::string(PVREADER) + " update --force --report r.jsonl >>update.txt 2>&1";
    const std::string command = "cd " + dir.string() + " && " + PVREADER_SIM + readers + " -- sh -c '" + update +
                                "; " + update + "; " + update + "; true'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const Ran ran = Pvreader({"report", (dir / "r.jsonl").string(), "--json"}, dir);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const nlohmann::json report = nlohmann::json::parse(ran.out);
    // 4 readers times 3 runs gives 12 records. The reader on 1-1 fails every run, so 3 readers end
    // updated and 3 of 4 pass first time.
    EXPECT_EQ(report["records"], 12);
    EXPECT_EQ(report["bad_lines"], 0);
    EXPECT_EQ(report["readers_updated"], 3);
    EXPECT_EQ(report["first_pass"]["readers"], 4);
    EXPECT_EQ(report["first_pass"]["passed"], 3);
    ASSERT_EQ(report["ports"].size(), 4u) << report.dump(1);
    // Only port 1-1 carries failures, all three of them, and only it is marked.
    for (const nlohmann::json& port : report["ports"]) {
        const bool failing = port["port"] == "1-1";
        EXPECT_EQ(port["failures"], failing ? 3 : 0) << port;
        EXPECT_EQ(port["marked"], failing) << port;
    }
    EXPECT_EQ(report["failures"][0]["count"], 3);
    EXPECT_EQ(report["failures"][0]["step"], "copy");

    // Off a terminal, the cause after update's table is followed by the next
    // step, as the station's event line gives it.
    std::ostringstream printed;
    printed << std::ifstream(dir / "update.txt").rdbuf();
    // A line "1-1: cause" must be followed directly by a line "1-1: next: ...".
    EXPECT_TRUE(std::regex_search(printed.str(), std::regex("\n1-1: [^\n]+\n1-1: next: [^\n]+\n")))
        << printed.str();
}

}  // namespace
