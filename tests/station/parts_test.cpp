// The station's parts: port paths, labels files, the board and the report's
// records, each read back as a user or a tracking system reads them.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "line/board.h"
#include "line/labels.h"
#include "port_path.h"
#include "records/report_file.h"

namespace {

namespace fs = std::filesystem;

struct PortCase {
    const char* text;
    bool valid;
};

// The cases set the accepted shape: a bus number, a dash, then port numbers separated by single
// dots. A trailing or doubled dot, a dot before the dash, a name such as "usb1", an interface
// suffix such as ":1.0", an empty text, a port of 1000 and numbers too long for any integer are
// all rejected. An overflowing number must therefore be refused, not wrapped.
TEST(PortPath, AcceptsSysfsPortPathsOnly)
{
    const PortCase cases[] = {
        {"1-1", true},          {"3-1.2.4", true},     {"12-10.255", true},
        {"1", false},           {"1-", false},         {"-1", false},
        {"1-1.", false},        {"1-1..2", false},     {"1.1-1", false},
        {"usb1", false},        {"1-1:1.0", false},    {"", false},
        {"1-1000", false},      {"1-99999999999999999999999", false},
        {"99999999999999999999-1", false},
    };
    // Streaming the text on failure names the case that broke.
    for (const PortCase& c : cases)
        EXPECT_EQ(IsPortPath(c.text), c.valid) << c.text;
}

TEST(PortPath, OrdersAsPeopleRead)
{
    std::vector<std::string> ports = {"1-10", "2-1", "1-2.3", "1-2", "1-9.1"};
    // PortBefore compares segment by segment as numbers. "1-10" sorts after "1-9.1", where plain
    // string order would put it before "1-2". A path sorts before its own child, so "1-2" comes
    // before "1-2.3". Bus 1 comes before bus 2 whatever the ports.
    std::sort(ports.begin(), ports.end(), PortBefore);
    EXPECT_EQ(ports, (std::vector<std::string>{"1-2", "1-2.3", "1-9.1", "1-10", "2-1"}));
}

// Each process uses a single labels file, named with the pid so parallel runs do not collide.
// Write overwrites it on every call, so a loop of cases reuses one path.
class LabelsFile : public testing::Test {
protected:
    std::string Write(const std::string& text)
    {
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before ReadLabels opens the path.
        std::ofstream(path) << text;
        return path.string();
    }
    fs::path path = fs::temp_directory_path() / ("station-labels-" + std::to_string(getpid()));
    // TearDown runs even when an assertion ends the test early, so the file never outlives the
    // test.
    void TearDown() override { fs::remove(path); }
};

TEST_F(LabelsFile, ReadsPortsAndLabels)
{
    std::string error;
    // The input mixes a comment line, a CRLF ending, a blank line, spaces around "=" and the
    // label, and an ESC byte. The expectation shows that comments and blank lines are skipped and
    // that "\r" and surrounding spaces are trimmed. The control byte is kept only as the printable
    // text "\x1B".
    const auto labels = ReadLabels(Write("# bench A\n1-1.4=Slot 3\r\n\n 1-2 = Slot\x1b 4 \n"), error);
    ASSERT_TRUE(labels) << error;
    // Keys are UsbPort values parsed from the same texts, so the map compares parsed ports, not
    // raw strings.
    EXPECT_EQ(*labels, (PortLabels{{*UsbPort::Parse("1-1.4"), "Slot 3"}, {*UsbPort::Parse("1-2"), "Slot\\x1B 4"}}));
}

TEST_F(LabelsFile, NamesTheLineOfAMistake)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"1-1=A\nSlot 2\n", ":2: not PORT=LABEL"},
        {"1-99999999999999999999999=A\n", ":1: 1-99999999999999999999999 is not a USB port path"},
        {"1-1=A\n1-1=B\n", ":2: port 1-1 labelled twice"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ReadLabels(Write(c.text), error)) << c.text;
        // Matching the path followed by ":LINE:" proves the message names both the file and the
        // line.
        EXPECT_NE(error.find(path.string() + c.error), std::string::npos) << error;
    }
    std::string error;
    // A missing file fails with the operating system's own reason in the error text.
    EXPECT_FALSE(ReadLabels("/nonexistent/labels", error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(Board, FitsTheWidthAndKeepsTheState)
{
    // One row fills every field. One row has an empty label and serial. One row has a label,
    // serial and state that are all longer than a narrow board can show.
    const std::vector<BoardRow> rows = {
        {"1-1.4", "Slot 3", "SN0001", "updating 42%"},
        {"1-1.5", "", "", "waiting"},
        {"1-1.6", "A very long label for the sixth slot", "SERIAL-THAT-IS-LONG", "failed - Update of app.bin failed"},
    };
    BoardTotals totals{2, 1, 3, 1, 120.0};
    // Each width must hold every line, so the board truncates or wraps instead of overflowing. At
    // 30 columns, the third row's state alone cannot fit.
    for (const int width : {120, 60, 30}) {
        const auto lines = BoardLines(rows, totals, width);
        // The board needs at least a header line, one line per row and more lines after the rows.
        // The first row sits right under the header, at index 1.
        ASSERT_GE(lines.size(), rows.size() + 3) << width;
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
        EXPECT_NE(lines[1].find("1-1.4"), std::string::npos) << lines[1];
        // A narrow state column wraps a row's state onto more lines: the
        // second row is the line that starts with its port.
        const auto second = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.starts_with("1-1.5"); });
        ASSERT_NE(second, lines.end()) << width;
        // "waiting" is short enough to stay on its port's own line at every width tried.
        EXPECT_NE(second->find("waiting"), std::string::npos) << *second;
        // Narrow, the footer takes more lines but keeps every total and the rate.
        std::string footer;
        // The footer search starts past the first rows.size()+2 lines and runs to the end. This
        // catches the footer however many lines it wraps to. Row lines wrapped into that range do
        // no harm, because only the totals are searched for.
        for (std::size_t i = rows.size() + 2; i < lines.size(); ++i)
            footer += lines[i] + "  ";
        // Each total keeps its own words and number even when the footer wraps, and so does the
        // rate.
        for (const char* part : {"updated 2", "failed 1", "already current 3", "in progress 1", "1.0 readers/hour"})
            EXPECT_NE(footer.find(part), std::string::npos) << width << ": " << part;
    }
    const auto wide = BoardLines(rows, totals, 200);
    // At 200 columns nothing is cut. Port and label are separated by one space, and the third
    // row's full state appears at index 3.
    EXPECT_NE(wide[1].find("1-1.4 Slot 3"), std::string::npos);
    EXPECT_NE(wide[1].find("SN0001"), std::string::npos);
    EXPECT_NE(wide[1].find("updating 42%"), std::string::npos);
    EXPECT_NE(wide[3].find("failed - Update of app.bin failed"), std::string::npos);
    // When wide, the footer is a single line: the totals appear in a fixed order, two spaces
    // apart, with the rate last.
    EXPECT_EQ(wide.back(), "updated 2  failed 1  already current 3  in progress 1  1.0 readers/hour");
}

// "2026-01-15T08:30:00.007-03:30": digits where the pattern has 9, the rest as it is;
// the sign of the zone may be '+' or '-'. (std::regex draws GCC 12 warnings in ASan builds.)
bool IsIso8601(const std::string& text)
{
    // '9' matches any digit, '+' matches either zone sign, and every other character must match
    // exactly. The length must also equal the pattern's, so milliseconds always have three digits
    // and the zone always has its colon.
    const std::string pattern = "9999-99-99T99:99:99.999+99:99";
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char p = pattern[i], c = text[i];
        const bool fits = p == '9' ? (c >= '0' && c <= '9') : p == '+' ? (c == '+' || c == '-') : c == p;
        if (!fits)
            return false;
    }
    return true;
}

class Report : public testing::Test {
protected:
    // Each test gets a fresh per-process directory. SetUp creates it and TearDown removes it with
    // everything in it.
    fs::path dir = fs::temp_directory_path() / ("station-report-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Report, AppendsOneRecordPerLineAndKeepsWhatWasThere)
{
    const fs::path image = dir / "app.bin";
    // The image holds exactly the three bytes "abc", so its FileSha256 is the fixed digest
    // expected in the record's images.
    std::ofstream(image) << "abc";
    const fs::path file = dir / "report.jsonl";
    // This line already exists before Open, which proves that Open appends and never truncates.
    std::ofstream(file) << "{\"earlier\":1}\n";

    ReaderRecord failed;
    failed.host = "bench";
    failed.port = "1-2";
    failed.serial = "SN\x01\xff";  // not UTF-8: replaced, never a broken line
    failed.productId = 0x47;
    failed.firmwareBefore = "FW31484-01-02";
    failed.bootloaderBefore = "FW31479-01-02";
    failed.images = {{"app.bin", FileSha256(image.string())}};
    failed.result = RecordResult::Failed;
    failed.failure = RecordFailure{"update", "flash-status", "flash status -122 writing app.bin"};
    failed.start = std::chrono::system_clock::now();
    // end is 2500 ms after start, so duration_s must come out as 2.5.
    failed.end = failed.start + std::chrono::milliseconds(2500);
    // current copies failed and then changes its label, result, failure and images. The two
    // records therefore exercise each of those fields both set and unset.
    ReaderRecord current = failed;
    current.label = "Slot 3";
    current.result = RecordResult::AlreadyCurrent;
    current.failure.reset();
    current.images.clear();
    {
        // The inner scope ends the ReportFile's life before the file is read back.
        ReportFile report;
        // Open and Append return an empty string on success and an error text otherwise.
        ASSERT_EQ(report.Open(file.string()), "");
        EXPECT_EQ(report.Append(failed), "");
        EXPECT_EQ(report.Append(current), "");
    }
    std::ifstream in(file);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);)
        records.push_back(nlohmann::json::parse(line));
    // The earlier line plus one line per Append makes three, each a complete JSON document.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], nlohmann::json({{"earlier", 1}}));

    const nlohmann::json& r = records[1];
    EXPECT_EQ(r["host"], "bench");
    EXPECT_EQ(r["port"], "1-2");
    // A field that is not set is written as JSON null rather than left out.
    EXPECT_TRUE(r["label"].is_null());
    // The invalid byte 0xFF becomes the UTF-8 encoding of U+FFFD. The valid control byte 0x01 is
    // kept as it is.
    EXPECT_EQ(r["serial"], "SN\x01\xEF\xBF\xBD");
    EXPECT_EQ(r["product_id"], 0x47);
    EXPECT_EQ(r["firmware_before"], "FW31484-01-02");
    EXPECT_TRUE(r["firmware_after"].is_null());
    EXPECT_EQ(r["bootloader_before"], "FW31479-01-02");
    EXPECT_EQ(r["images"], nlohmann::json::parse(
                               R"([{"file":"app.bin","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}])"));
    EXPECT_EQ(r["result"], "failed");
    EXPECT_EQ(r["failure"], nlohmann::json({{"step", "update"}, {"kind", "flash-status"},
                                            {"detail", "flash status -122 writing app.bin"}}));
    EXPECT_DOUBLE_EQ(r["duration_s"].get<double>(), 2.5);
    // Both times are written as local time with milliseconds and a numeric zone, the exact shape
    // IsIso8601 checks.
    EXPECT_TRUE(IsIso8601(r["start"].get<std::string>())) << r["start"];
    EXPECT_TRUE(IsIso8601(r["end"].get<std::string>())) << r["end"];

    // Results are spelled in kebab-case. With no failure the field is null, but with no images it
    // is an empty array, not null.
    EXPECT_EQ(records[2]["result"], "already-current");
    EXPECT_EQ(records[2]["label"], "Slot 3");
    EXPECT_TRUE(records[2]["failure"].is_null());
    EXPECT_EQ(records[2]["images"], nlohmann::json::array());
}

// Builds the smallest Ok record with a given serial, with start equal to end. It is used where
// only which records land where, and in what order, matters.
ReaderRecord SmallRecord(const std::string& serial)
{
    ReaderRecord r;
    r.host = "bench";
    r.port = "1-1";
    r.serial = serial;
    r.result = RecordResult::Ok;
    r.start = r.end = std::chrono::system_clock::now();
    return r;
}

std::vector<std::string> SerialsIn(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> serials;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json r = nlohmann::json::parse(line);  // throws on a broken line
        // A record without a serial reads as "?". A missing field then shows up as a mismatch in
        // the list rather than as an exception.
        serials.push_back(r.contains("serial") ? r["serial"].get<std::string>() : "?");
    }
    return serials;
}

// A file size limit makes the kernel's writes stop where a full file system
// would: partway through the line, or before its first byte (EFBIG).
TEST_F(Report, AWriteThatStopsShortIsTakenBackAndTheRecordWrittenWithTheNext)
{
    const struct {
        const char* name;
        off_t room;  // bytes the file may grow by
    } cases[] = {{"inside the line", 40}, {"before the line", 0}};
    // SIGXFSZ is ignored so that writing past the limit makes write() fail with EFBIG instead of
    // killing the test process. The old action is restored after the loop.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit original {};
    // The original limit is saved so it can be put back right after the one Append that must fail.
    getrlimit(RLIMIT_FSIZE, &original);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string("report-") + (c.room ? "short" : "none") + ".jsonl");
        const std::string earlier = "{\"serial\":\"SN0000\"}\n";
        std::ofstream(file) << earlier;
        ReportFile report;
        ASSERT_EQ(report.Open(file.string()), "");

        rlimit limited = original;
        // rlim_cur is the size the file may reach: the earlier line's 20 bytes plus room. That
        // gives 60 in the first case and 20 in the second, where not even the first new byte fits.
        limited.rlim_cur = static_cast<rlim_t>(earlier.size() + static_cast<std::size_t>(c.room));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const std::string error = report.Append(SmallRecord("SN0001"));
        // The limit is restored at once, so the retry and the framework's own output are not
        // limited.
        setrlimit(RLIMIT_FSIZE, &original);
        EXPECT_NE(error, "");
        // The error must mention that the record was kept, and Kept() counts one held record.
        EXPECT_NE(error.find("kept"), std::string::npos) << error;
        EXPECT_EQ(report.Kept(), 1u);
        // The bytes that did get written are cut back, leaving the file exactly as it was before
        // the failed Append.
        EXPECT_EQ(fs::file_size(file), earlier.size()) << "the part written is taken back";

        // With the limit lifted, the next Append writes the kept record first and then the new
        // one, and Kept() returns to zero.
        EXPECT_EQ(report.Append(SmallRecord("SN0002")), "");
        EXPECT_EQ(report.Kept(), 0u);
        // SerialsIn parses every line, so a torn line left in the file would throw here.
        EXPECT_EQ(SerialsIn(file), (std::vector<std::string>{"SN0000", "SN0001", "SN0002"}));
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

TEST_F(Report, AReportDeletedOrReplacedIsOpenedAgainAtItsPathAndThatIsSaidOnce)
{
    // Each case changes the file behind the open ReportFile after one record. The file is deleted,
    // renamed aside, or replaced in one step by renaming a new file over it.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::vector<std::string> serials;  // in the file at the path afterwards
        const char* movedTo = nullptr;     // where the first record is then, if not gone
    } cases[] = {
        {"deleted", [](const fs::path& file) { fs::remove(file); }, {"SN0002", "SN0003"}},
        {"moved", [](const fs::path& file) { fs::rename(file, file.string() + ".1"); }, {"SN0002", "SN0003"},
         ".1"},
        {"replaced",
         [](const fs::path& file) {
             std::ofstream(file.string() + ".new") << "{\"serial\":\"SN0009\"}\n";
             fs::rename(file.string() + ".new", file);
         },
         {"SN0009", "SN0002", "SN0003"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string("report-") + c.name + ".jsonl");
        ReportFile report;
        ASSERT_EQ(report.Open(file.string()), "");
        ASSERT_EQ(report.Append(SmallRecord("SN0001")), "");
        c.change(file);
        // Standard error is captured across both later Appends to show the notice is printed once,
        // not once per record.
        testing::internal::CaptureStderr();
        EXPECT_EQ(report.Append(SmallRecord("SN0002")), "");
        EXPECT_EQ(report.Append(SmallRecord("SN0003")), "");
        const std::string said = testing::internal::GetCapturedStderr();
        // The notice names the path and the case's own word, so ReportFile must tell deletion,
        // moving and replacement apart.
        EXPECT_EQ(said, "pvreader: the report " + file.string() + " was " + c.name +
                            "; its next records go to the file now at that path\n");
        // Later records land in whatever file is now at the path. That is a fresh file after a
        // delete or move, and the new file's existing line followed by them after a replace.
        EXPECT_EQ(SerialsIn(file), c.serials);
        if (c.movedTo) {
            // The record written before the move stays alone in the renamed file.
            EXPECT_EQ(SerialsIn(file.string() + c.movedTo), std::vector<std::string>{"SN0001"});
        }
    }
}

TEST(Iso8601, CarriesTheZoneOfTheLocalTime)
{
    // TZ is saved here and restored at the end, and EXPECT failures do not stop the test, so the
    // restore always runs. tzset makes the C library reread TZ after each change.
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "America/St_Johns", 1);  // -03:30 in winter
    tzset();
    // This instant is noon UTC plus 7 ms. At -03:30 it is 08:30:00.007 local time, written with
    // that offset.
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours{12} +
                      std::chrono::milliseconds{7};
    EXPECT_EQ(Iso8601(when), "2026-01-15T08:30:00.007-03:30");
    // Under UTC, the expected texts below do not depend on the machine's zone and all end in
    // +00:00.
    setenv("TZ", "UTC", 1);
    tzset();
    // A record file may name any year from 0000 to 9999, beyond the
    // nanosecond clock's range: each with four digits.
    const struct {
        std::int64_t ms;
        const char* text;
    } years[] = {
        {-31362508800000, "0976-02-29T00:00:00.000+00:00"},
        {-62167219200000, "0000-01-01T00:00:00.000+00:00"},
        {253402300799999, "9999-12-31T23:59:59.999+00:00"},
        {-1, "1969-12-31T23:59:59.999+00:00"},
    };
    // Iso8601Ms takes milliseconds since the epoch, so it can reach years the nanosecond clock
    // cannot. The case -1 shows negative values move to the earlier instant: one millisecond
    // before the epoch prints as 1969-12-31T23:59:59.999, not a 1970 time. Year 976 shows that a
    // leap day is valid in a year divisible by four.
    for (const auto& y : years)
        EXPECT_EQ(Iso8601Ms(y.ms), y.text) << y.ms;
    // Unset and set are told apart, so the environment is left exactly as it was found.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
