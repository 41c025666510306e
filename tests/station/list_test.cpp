// pvreader list under pvreader-sim: every reader is read by itself, so a
// reader that is refused, disabled or does not answer fails alone, and every
// text that comes from a reader is shown with its control bytes escaped.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

using Json = nlohmann::json;

class List : public testing::Test {
protected:
    // pvreader-sim with the readers' options (separated by "--reader"), then pvreader list ARGS.
    ProgramResult Run(std::vector<std::string> readers, const std::vector<std::string>& args)
    {
        // The simulator's own options end at "--" and the rest is the program it starts. For
        // example, readers {"--serial", "SN0001"} and args {"--json"} give PVREADER_SIM --serial
        // SN0001 -- PVREADER list --json.
        readers.insert(readers.end(), {"--", PVREADER, "list"});
        readers.insert(readers.end(), args.begin(), args.end());
        // Run takes readers by value and appends the command to its own copy, so a test can pass
        // the same vector to several runs.
        return RunProgram(PVREADER_SIM, readers, dir.path());
    }
    // Each test gets a fresh fixture, so every run starts in its own empty directory. Files the
    // commands write under relative names, such as list.txt or report.jsonl, land here.
    TempDir dir;
};

TEST_F(List, ARefusedOrDisabledReaderFailsAloneWithItsAdvice)
{
    // Each case is one way the second reader fails. second holds the options added to that reader
    // only. advice is the text that both the error line and the JSON error must contain.
    const struct {
        const char* name;
        std::vector<std::string> second;
        const char* advice;
    } cases[] = {
        {"busy", {"--refuse-open", "EBUSY"}, "Device or resource busy (EBUSY); another program holds the reader"},
        {"disabled", {"--disabled"}, "the reader on USB port 1-2 is disabled by the system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first reader, SN0001, stays healthy. "--reader" starts the second, and the case's
        // options end the vector, so they apply to SN0002 alone.
        std::vector<std::string> readers = {"--serial", "SN0001", "--reader", "--serial", "SN0002"};
        readers.insert(readers.end(), c.second.begin(), c.second.end());
        const ProgramResult text = Run(readers, {});
        // One failed reader makes the whole list exit 1, yet the healthy reader is still listed.
        EXPECT_EQ(text.exitStatus, 1);
        EXPECT_NE(text.output.find("  serial:   SN0001\n"), std::string::npos) << text.output;
        // The failed reader was never read, so its serial appears nowhere in the output.
        EXPECT_EQ(text.output.find("SN0002"), std::string::npos) << text.output;
        EXPECT_TRUE(text.errors.starts_with("pvreader: ")) << text.errors;
        EXPECT_NE(text.errors.find(c.advice), std::string::npos) << text.errors;
        // A single newline means the failure is reported on one line and nothing else went to
        // standard error.
        EXPECT_EQ(std::count(text.errors.begin(), text.errors.end(), '\n'), 1) << text.errors;

        const ProgramResult json = Run(readers, {"--json"});
        EXPECT_EQ(json.exitStatus, 1);
        const Json list = Json::parse(json.output);
        // Both readers appear in the JSON, ordered by port, and only the one that failed carries
        // an "error" member.
        ASSERT_EQ(list.size(), 2u) << json.output;
        EXPECT_EQ(list[0]["port"], "1-1");
        EXPECT_EQ(list[0]["serial"], "SN0001");
        EXPECT_FALSE(list[0].contains("error"));
        EXPECT_EQ(list[1]["port"], "1-2");
        EXPECT_NE(list[1]["error"].get<std::string>().find(c.advice), std::string::npos) << list[1];
    }
}

TEST_F(List, AnUnreadFieldFailsTheListAndReaderTextsAreEscaped)
{
    // The first reader gets a --fault option, and the checks below expect its serial to go unread.
    // The second's serial holds ESC, BEL and a backslash, and its firmware ends with a tab.
    const std::vector<std::string> readers = {"--serial",  "SN0001",  "--fault", "no-reply@info:21#all",
                                              "--reader",  "--serial", "SN\x1b[2J\x07\\2", "--firmware",
                                              "FW31484-01-02\t"};
    const ProgramResult text = Run(readers, {});
    EXPECT_EQ(text.exitStatus, 1) << "a field could not be read";
    // An unread field is shown as "?" with its error code in parentheses; the rest of the reader
    // is still listed.
    EXPECT_NE(text.output.find("  serial:   ? (RDR_ERR_"), std::string::npos) << text.output;
    // Control bytes and the backslash become \xHH with upper-case hex: ESC gives \x1B, BEL gives
    // \x07 and "\" gives \x5C. Because the backslash is escaped too, an escaped text cannot be
    // mistaken for a literal one.
    EXPECT_NE(text.output.find("  serial:   SN\\x1B[2J\\x07\\x5C2\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("  firmware: FW31484-01-02\\x09\n"), std::string::npos) << text.output;
    // No raw ESC byte may reach standard output at all.
    EXPECT_EQ(text.output.find('\x1b'), std::string::npos);

    const ProgramResult json = Run(readers, {"--json"});
    EXPECT_EQ(json.exitStatus, 1);
    const Json list = Json::parse(json.output);
    ASSERT_EQ(list.size(), 2u) << json.output;
    // The fields that were read stay in the JSON entry beside the one that was not.
    EXPECT_EQ(list[0]["product_id"], 0x47);
    EXPECT_TRUE(list[0]["path"].get<std::string>().starts_with("usb#vid_0b7e&pid_0047#")) << list[0];
    EXPECT_EQ(list[0]["firmware"], "FW31484-01-02");
    EXPECT_EQ(list[0]["boot"], "FW31479-01-03");
    // The unread serial is null, and its reason sits under errors.serial, keyed by the field's
    // name.
    EXPECT_TRUE(list[0]["serial"].is_null());
    EXPECT_TRUE(list[0]["errors"]["serial"].get<std::string>().starts_with("RDR_ERR_")) << list[0];
    // JSON carries the same escaped text as the text view, not the raw bytes.
    EXPECT_EQ(list[1]["serial"], "SN\\x1B[2J\\x07\\x5C2");
    // The "errors" member is left out when every field was read.
    EXPECT_FALSE(list[1].contains("errors"));
}

// A device with another vendor ID is not listed at all. With no reader left, the command succeeds
// and prints an empty array or the one-line notice.
TEST_F(List, ADeviceOfAnotherVendorIsNoReader)
{
    const ProgramResult json = Run({"--vendor", "0x1234"}, {"--json"});
    EXPECT_EQ(json.exitStatus, 0);
    EXPECT_EQ(Json::parse(json.output), Json::array());
    const ProgramResult text = Run({"--vendor", "0x1234"}, {});
    EXPECT_EQ(text.exitStatus, 0);
    EXPECT_EQ(text.output, "no reader attached\n");
}

// While pvreader update restarts and reopens readers, list, ls and get run
// over and over beside it. They leave the readers being updated alone and say
// who updates them, and no update is broken by their claims of a reader.
TEST_F(List, LookingAtReadersInATightLoopNeverBreaksTheirUpdate)
{
    // Both images end in -03 while the readers below report -02, so both readers need updating.
    WriteUpdateFolder(dir.path(), NamedImage("FW31479-01-03", 5000, 7), NamedImage("FW31484-01-03", 5000, 8));
    std::vector<std::string> args;
    // "--reader" goes only between readers, never before the first, just as in the other tests.
    for (const char* serial : {"SN0001", "SN0002"}) {
        if (!args.empty())
            args.push_back("--reader");
        args.insert(args.end(), {"--product", "0x0047", "--firmware", "FW31484-01-02", "--bootloader",
                                 "FW31479-01-02", "--serial", serial});
    }
    const std::string pvreader = PVREADER;
    // The loop of list, ls and get runs in the background until the file done appears, while
    // update runs in front. The script keeps update's status, touches done to stop the loop, and
    // waits so the last visitor finishes its output. It then exits with update's status.
    const std::string script =
        "( while [ ! -e done ]; do " + pvreader + " list >> list.txt 2>&1; " + pvreader + " ls >> ls.txt 2>&1; " +
        pvreader + " get boot.ini got.ini >> get.txt 2>&1; done ) & " + pvreader +
        " update --report report.jsonl; status=$?; touch done; wait; exit $status";
    args.insert(args.end(), {"--", "sh", "-c", script});
    const ProgramResult run = RunProgram(PVREADER_SIM, args, dir.path());
    // Exit 0 with both readers updated means no visitor broke an update.
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("2 of 2 readers updated"), std::string::npos) << run.output;
    const std::string report = ReadFile(dir / "report.jsonl");
    // The report gains exactly one line per reader.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    std::size_t ok = 0;
    // Each new search starts one byte past the last hit and counts every "result":"ok", so both
    // report lines must show success.
    for (std::size_t at = report.find("\"result\":\"ok\""); at != std::string::npos;
         at = report.find("\"result\":\"ok\"", at + 1))
        ++ok;
    EXPECT_EQ(ok, 2u) << report;
    // The visitors saw the readers being updated, named their holder and
    // did not open them.
    EXPECT_NE(ReadFile(dir / "list.txt").find("  being updated by pid "), std::string::npos);
    // ls and get each aim at a single reader and must refuse it, naming the updater's pid, instead
    // of opening it.
    for (const char* visitor : {"ls.txt", "get.txt"}) {
        const std::string said = ReadFile(dir / visitor);
        EXPECT_NE(said.find("pvreader: the reader on port 1-1 is being updated by pid "), std::string::npos)
            << visitor << ":\n" << said;
    }
}

}  // namespace
