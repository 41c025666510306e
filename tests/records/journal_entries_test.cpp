// The journal entries of real updates, read back from a real systemd-journald
// (ctest starts this program under with-journald, so the journal holds only
// what these programs sent): pvreader station over simulated readers, where
// each entry must equal the reader's JSON record field by field, and the
// console's one update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "records/journal.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;



// Every entry journalctl shows for the match (such as "PV_PROGRAM=pvreader").
std::vector<Json> Entries(const std::vector<std::string>& match, const fs::path& dir)
{
    std::vector<std::string> args = {"--no-pager", "-o", "json"};
    args.insert(args.end(), match.begin(), match.end());
    const ProgramResult shown = RunProgram(JOURNALCTL, args, dir);
    EXPECT_EQ(shown.exitStatus, 0) << shown.errors;
    std::vector<Json> entries;
    std::istringstream in(shown.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            entries.push_back(Json::parse(line));
    return entries;
}

// The JSON record's value of a text field as the entry has it: absent for null.
void ExpectText(const Json& entry, const char* field, const Json& value)
{
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
        EXPECT_FALSE(entry.contains(field)) << field << " = " << entry.value(field, Json()).dump();
    else
        EXPECT_EQ(entry.value(field, Json()), value) << field;
}

// The entry holds the record, field by field.
void ExpectSameRecord(const Json& entry, const Json& record)
{
    SCOPED_TRACE(record.dump() + "\n" + entry.dump());
    ExpectText(entry, "PV_STATION", record["host"]);
    ExpectText(entry, "PV_PORT", record["port"]);
    ExpectText(entry, "PV_LABEL", record["label"]);
    ExpectText(entry, "PV_SERIAL", record["serial"]);
    EXPECT_EQ(entry.value("PV_PRODUCT_ID", ""), std::to_string(record["product_id"].get<int>()));
    ExpectText(entry, "PV_FIRMWARE_BEFORE", record["firmware_before"]);
    ExpectText(entry, "PV_FIRMWARE_AFTER", record["firmware_after"]);
    ExpectText(entry, "PV_BOOT_BEFORE", record["bootloader_before"]);
    ExpectText(entry, "PV_BOOT_AFTER", record["bootloader_after"]);
    ExpectText(entry, "PV_RESULT", record["result"]);
    const Json& failure = record["failure"];
    ExpectText(entry, "PV_STEP", failure.is_null() ? Json() : failure["step"]);
    ExpectText(entry, "PV_KIND", failure.is_null() ? Json() : failure["kind"]);
    ExpectText(entry, "PV_DETAIL", failure.is_null() ? Json() : failure["detail"]);
    const double ms = std::stod(entry.value("PV_DURATION_MS", "-1"));
    EXPECT_NEAR(ms / 1000, record["duration_s"].get<double>(), 0.0011);
    // A field sent more than once is an array in journalctl's JSON.
    Json images = entry.value("PV_IMAGE", Json::array());
    if (!images.is_array())
        images = Json::array({images});
    Json expected = Json::array();
    for (const Json& image : record["images"])
        expected.push_back(image["sha256"].get<std::string>() + "  " + image["file"].get<std::string>());
    EXPECT_EQ(images, expected);
    EXPECT_EQ(entry.value("PV_PROGRAM", ""), "pvreader");
}

class JournalEntries : public testing::Test {
protected:
    void SetUp() override
    {
        WriteUpdateFolder(dir.path(), NamedImage("FW31479-01-03", 6 * 1024 + 100, 1), NamedImage("FW31484-01-03", 40 * 1024 + 7, 2));
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitProgram(pid_);
        }
    }
    std::size_t ReportLines() const
    {
        const std::string report = ReadFile(dir / "report.jsonl");
        return static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n'));
    }

    // Starts pvreader-sim with args, its output in out.txt and err.txt.
    void Start(const std::vector<std::string>& args)
    {
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = StartProgram(PVREADER_SIM, args, dir.path(), {}, out, err);
        close(out);
        close(err);
    }
    void AwaitText(const fs::path& file, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (ReadFile(file).find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no \"" << text << "\"\n" << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
            std::this_thread::sleep_for(20ms);
        }
    }
    // Three SIGINTs, each once the station has told what the one before did;
    // the exit status.
    int StopAtOnce()
    {
        kill(pid_, SIGINT);
        AwaitText(dir / "out.txt", "waiting for the updates in progress to end");
        kill(pid_, SIGINT);
        AwaitText(dir / "out.txt", "Signal once more");
        kill(pid_, SIGINT);
        return WaitProgram(std::exchange(pid_, -1));
    }
    // The report's records by port.
    std::map<std::string, Json> Records() const
    {
        std::map<std::string, Json> records;
        std::istringstream in(ReadFile(dir / "report.jsonl"));
        for (std::string line; std::getline(in, line);) {
            const Json record = Json::parse(line);
            records[record["port"].get<std::string>()] = record;
        }
        return records;
    }

    TempDir dir;
    pid_t pid_ = -1;
};

TEST_F(JournalEntries, EachStationReaderIsOneEntryEqualToItsRecord)
{
    std::vector<std::string> failing = SimReaderOptions("SN0003");
    failing.insert(failing.end(), {"--fault", "flash-status=-122@sector:3#all"});
    const std::vector<std::vector<std::string>> readers = {SimReaderOptions("SN0001"), SimReaderOptions("SN0002"),
                                                           failing, SimReaderOptions("SN0004", true),
                                                           SimReaderOptions("SN0005")};
    std::vector<std::string> args;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (i > 0)
            args.push_back("--reader");
        args.insert(args.end(), readers[i].begin(), readers[i].end());
    }
    args.insert(args.end(), {"--", PVREADER, "station", "--report", "report.jsonl", "--station", "line-7"});
    Start(args);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (ReportLines() < readers.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
        std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGINT);
    EXPECT_EQ(WaitProgram(std::exchange(pid_, -1)), 1) << "a reader failed\n" << ReadFile(dir / "err.txt");

    std::map<std::string, Json> records = Records();
    ASSERT_EQ(records.size(), readers.size());
    for (const auto& [port, record] : records)
        EXPECT_EQ(record["host"], "line-7") << port;
    const std::vector<Json> entries = Entries({"PV_PROGRAM=pvreader"}, dir.path());
    ASSERT_EQ(entries.size(), readers.size());
    std::map<std::string, int> results;
    for (const Json& entry : entries) {
        const std::string port = entry.value("PV_PORT", "");
        ASSERT_TRUE(records.count(port)) << entry.dump();
        ExpectSameRecord(entry, records[port]);
        ++results[entry.value("PV_RESULT", "")];
        // The ending's message id and priority, a message on one line.
        ReaderRecord asRecorded;
        const std::string result = entry.value("PV_RESULT", "");
        asRecorded.result = result == "ok"                ? RecordResult::Ok
                            : result == "already-current" ? RecordResult::AlreadyCurrent
                                                          : RecordResult::Failed;
        EXPECT_EQ(entry.value("MESSAGE_ID", ""), MessageId(MessageOf(asRecorded))) << entry.dump();
        EXPECT_EQ(entry.value("PRIORITY", ""), std::to_string(Priority(MessageOf(asRecorded))));
        EXPECT_EQ(entry.value("MESSAGE", "").find('\n'), std::string::npos);
    }
    EXPECT_EQ(results, (std::map<std::string, int>{{"ok", 3}, {"failed", 1}, {"already-current", 1}}));

    // journalctl -x explains the failure from the catalog, with the entry's
    // own fields in the text.
    const ProgramResult explained = RunProgram(
        JOURNALCTL, {"--no-pager", "-x", std::string("MESSAGE_ID=") + MessageId(JournalMessage::Failed)}, dir.path());
    EXPECT_NE(explained.output.find("Subject: PV Series reader SN0003: firmware update failed"), std::string::npos)
        << explained.output;
    EXPECT_NE(explained.output.find("could not update the PV Series reader with"), std::string::npos)
        << explained.output;
    EXPECT_NE(explained.output.find("Do not put it back into service."), std::string::npos) << explained.output;
}

// Stopped at once (the third signal) while a reader is being written, the
// station still leaves that reader's record, in the report and the journal:
// failed, interrupted, where its turn was, with the images it had written
// whole; the reader still waiting for a job
// at the first signal is not updated. The report reads both back from the
// local journal.
TEST_F(JournalEntries, AStationStoppedAtOnceRecordsTheReaderItWasWriting)
{
    // One job: the second reader waits while every sector write of the
    // first answers a second late, slow enough to be caught in the middle.
    std::vector<std::string> args = SimReaderOptions("SN0200");
    args.insert(args.end(), {"--fault", "late-reply=1000@sector:3#all", "--reader"});
    const std::vector<std::string> second = SimReaderOptions("SN0201");
    args.insert(args.end(), second.begin(), second.end());
    args.insert(args.end(), {"--", PVREADER, "station", "--jobs", "1", "--report", "report.jsonl", "--station", "line-7"});
    Start(args);
    ASSERT_NO_FATAL_FAILURE(AwaitText(dir / "out.txt", "1-1 SN0200: updating"));
    const auto updating = std::chrono::steady_clock::now();
    // The bootloader is written whole; the application's sectors are slow.
    ASSERT_NO_FATAL_FAILURE(
        AwaitText(dir / "PVSeriesFirmwareUpdaterLog_SN0200_1-1.txt", "Update of bootloader complete"));
    const double beforeStop = std::chrono::duration<double>(std::chrono::steady_clock::now() - updating).count();
    EXPECT_EQ(StopAtOnce(), 128 + SIGINT) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
    // The board's own line for it says so too.
    EXPECT_NE(ReadFile(dir / "out.txt").find("failed - the station was stopped at once"), std::string::npos);

    std::map<std::string, Json> records = Records();
    ASSERT_EQ(records.size(), 2u) << ReadFile(dir / "report.jsonl");
    const Json& cut = records["1-1"];
    SCOPED_TRACE(cut.dump());
    EXPECT_EQ(cut["serial"], "SN0200");
    EXPECT_EQ(cut["result"], "failed");
    EXPECT_EQ(cut["failure"]["kind"], "interrupted");
    EXPECT_EQ(cut["failure"]["step"], "update");
    const std::string detail = cut["failure"]["detail"];
    EXPECT_EQ(detail.rfind("the station was stopped at once (SIGINT) while the reader was being written (", 0), 0u);
    EXPECT_NE(detail.find("% of the bytes); it may be left without firmware"), std::string::npos);
    // From the turn's start, which came before it was seen updating, to the stop.
    EXPECT_GE(cut["duration_s"].get<double>(), beforeStop - 0.001);
    // What was written whole before the stop is in the record.
    EXPECT_EQ(cut["images"], (Json::array({{{"file", "FW31479-01-03.bin"},
                                            {"sha256", FileSha256((dir / "FW31479-01-03.bin").string())}}})));
    EXPECT_EQ(records["1-2"]["result"], "not-updated");
    EXPECT_EQ(records["1-2"]["failure"]["kind"], "stopped");

    const std::vector<Json> entries = Entries({"PV_PROGRAM=pvreader"}, dir.path());
    ASSERT_EQ(entries.size(), 2u);
    for (const Json& entry : entries) {
        const std::string port = entry.value("PV_PORT", "");
        ASSERT_TRUE(records.count(port)) << entry.dump();
        ExpectSameRecord(entry, records[port]);
        const bool interrupted = port == "1-1";
        EXPECT_EQ(entry.value("MESSAGE_ID", ""),
                  MessageId(interrupted ? JournalMessage::Interrupted : JournalMessage::NotUpdated));
        EXPECT_EQ(entry.value("PRIORITY", ""), interrupted ? "4" : "5");
    }

    // The report finds both in this machine's journal.
    const ProgramResult report = RunProgram(PVREADER, {"report", "--journal", "--json"}, dir.path());
    ASSERT_EQ(report.exitStatus, 0) << report.output << report.errors;
    const Json summary = Json::parse(report.output);
    EXPECT_EQ(summary["records"], 2);
    EXPECT_EQ(summary["results"],
              (Json{{"ok", 0}, {"failed", 1}, {"already-current", 0}, {"refused", 0}, {"not-updated", 1}}))
        << summary.dump();
    EXPECT_EQ(summary["failures"], Json::parse(R"([{"step":"update","kind":"interrupted","count":1}])"))
        << summary.dump();
}

// "2026-12-17T23:40:01.123+01:00" as a time point.
std::chrono::system_clock::time_point ParseStamp(const std::string& text)
{
    std::tm parts{};
    int millis = 0, hours = 0, minutes = 0;
    char sign = '+';
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis, &sign, &hours, &minutes) != 10) {
        ADD_FAILURE() << "not a stamp: " << text;
        return {};
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const int offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return std::chrono::system_clock::from_time_t(timegm(&parts) - offset) + std::chrono::milliseconds(millis);
}

// The journald of this test, stopped until the end of the scope (or the
// test's), with its socket full, so that a send to it waits as it does on a
// machine whose journald hangs.
class StoppedJournald {
public:
    StoppedJournald()
    {
        const char* pid = std::getenv("PV_JOURNALD_PID");
        if (pid == nullptr)
            return;
        pid_ = std::atoi(pid);
        if (kill(pid_, SIGSTOP) != 0)
            pid_ = -1;
    }
    ~StoppedJournald()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
        for (const int fd : sockets_)
            close(fd);
    }
    bool stopped() const { return pid_ > 0; }
    // Sends datagrams, from one socket after another, until a new socket
    // cannot send even one: then the journal's queue is full.
    bool Fill()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        const std::string entry = "MESSAGE=filler\nPRIORITY=7\n";
        for (int round = 0; round < 256; ++round) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockets_.push_back(fd);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return false;
            int sent = 0;
            while (send(fd, entry.data(), entry.size(), 0) >= 0)
                ++sent;
            if (errno != EAGAIN)
                return false;
            if (sent == 0)
                return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::vector<int> sockets_;
};

// A journald that does not read its socket holds up no record: with it
// stopped and full, three readers in turn (one job) are each recorded in
// the report within a second of their turn's end, each waits for no journal
// before its turn starts, and the station's stop line counts the entries the
// journal did not take.
TEST_F(JournalEntries, AStoppedJournalHoldsUpNoRecord)
{
    StoppedJournald journald;
    if (!journald.stopped())
        GTEST_SKIP() << "no journald of this test to stop (PV_JOURNALD_PID)";
    ASSERT_TRUE(journald.Fill());

    std::vector<std::string> args;
    for (const char* serial : {"SN0401", "SN0402", "SN0403"}) {
        if (!args.empty())
            args.push_back("--reader");
        const std::vector<std::string> reader = SimReaderOptions(serial);
        args.insert(args.end(), reader.begin(), reader.end());
    }
    args.insert(args.end(), {"--", PVREADER, "station", "--jobs", "1", "--report", "report.jsonl"});
    Start(args);
    // When each record line appears in the file.
    std::vector<std::chrono::system_clock::time_point> seen;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (seen.size() < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << ReadFile(dir / "report.jsonl") << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");
        const std::size_t lines = ReportLines();
        while (seen.size() < lines)
            seen.push_back(std::chrono::system_clock::now());
        std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGINT);
    EXPECT_EQ(WaitProgram(std::exchange(pid_, -1)), 0) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");

    std::vector<Json> records;
    std::istringstream in(ReadFile(dir / "report.jsonl"));
    for (std::string line; std::getline(in, line);)
        records.push_back(Json::parse(line));
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].dump());
        EXPECT_EQ(records[i]["result"], "ok");
        const auto end = ParseStamp(records[i]["end"]);
        EXPECT_LT(seen[i] - end, 1s);
        // The next turn started without waiting on the journal.
        if (i + 1 < records.size()) {
            EXPECT_LT(ParseStamp(records[i + 1]["start"]) - end, 1s);
        }
    }
    const std::string out = ReadFile(dir / "out.txt");
    EXPECT_NE(out.find("journal: 3 entries not delivered"), std::string::npos) << out;
}

// Stopped at once while its reader is still being identified, nothing was
// written: the reader is not updated, not failed.
TEST_F(JournalEntries, AStationStoppedAtOnceDuringAnIdentificationWroteNothing)
{
    // The serial answers late: the identification takes two seconds.
    std::vector<std::string> args = SimReaderOptions("SN0300");
    args.insert(args.end(), {"--fault", "late-reply=1900@info:21#all", "--", PVREADER, "station", "--report",
                             "report.jsonl"});
    Start(args);
    ASSERT_NO_FATAL_FAILURE(AwaitText(dir / "out.txt", "1-1: started"));
    EXPECT_EQ(StopAtOnce(), 128 + SIGINT) << ReadFile(dir / "out.txt") << ReadFile(dir / "err.txt");

    std::map<std::string, Json> records = Records();
    ASSERT_EQ(records.size(), 1u) << ReadFile(dir / "report.jsonl");
    const Json& record = records["1-1"];
    EXPECT_EQ(record["result"], "not-updated") << record.dump();
    EXPECT_EQ(record["failure"], (Json{{"step", "identify"},
                                       {"kind", "stopped"},
                                       {"detail", "the station was stopped at once (SIGINT) while the reader was "
                                                  "being identified; nothing written"}}));
    const std::vector<Json> entries = Entries({"PV_PROGRAM=pvreader"}, dir.path());
    ASSERT_EQ(entries.size(), 1u);
    ExpectSameRecord(entries[0], record);
    EXPECT_EQ(entries[0].value("MESSAGE_ID", ""), MessageId(JournalMessage::NotUpdated));
}

TEST_F(JournalEntries, TheConsolesUpdateLeavesOneEntry)
{
    const ProgramResult run = RunProgram(
        PVREADER_SIM, {"--product", "0x0047", "--firmware", "FW31484-01-02", "--bootloader", "FW31479-01-02", "--serial",
                       "SN0100", "--", CONSOLE},
        dir.path());
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    // The status lines are the console's, unchanged by the journal.
    EXPECT_NE(run.output.find("Update of unit Completed"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors.find("journal"), std::string::npos) << run.errors;

    const std::vector<Json> entries = Entries({"PV_PROGRAM=PVSeriesFirmwareUpdaterConsole"}, dir.path());
    ASSERT_EQ(entries.size(), 1u);
    const Json& e = entries[0];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e.value("MESSAGE_ID", ""), MessageId(JournalMessage::Updated));
    EXPECT_EQ(e.value("PRIORITY", ""), "6");
    EXPECT_EQ(e.value("PV_RESULT", ""), "ok");
    EXPECT_EQ(e.value("PV_SERIAL", ""), "SN0100");
    EXPECT_EQ(e.value("PV_PORT", ""), "1-1");
    EXPECT_EQ(e.value("PV_PRODUCT_ID", ""), "71");  // 0x0047
    EXPECT_EQ(e.value("PV_FIRMWARE_BEFORE", ""), "FW31484-01-02");
    EXPECT_EQ(e.value("PV_BOOT_BEFORE", ""), "FW31479-01-02");
    EXPECT_FALSE(e.value("PV_STATION", "").empty());
    EXPECT_EQ(e.value("PV_IMAGE", Json::array()).size(), 5u);
    EXPECT_FALSE(e.contains("PV_STEP"));
}

}  // namespace
