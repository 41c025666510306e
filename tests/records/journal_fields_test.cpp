// The journal entry of a record: which message id and priority each ending
// gets, and which PV_* fields it carries, without a journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "records/journal.h"

namespace {

// Builds one fixed ReaderRecord so that each test changes only what it checks. A non-empty kind
// adds a failure at step "copy" with the detail "the reader left the bus". With the default empty
// kind the record has no failure, which is what the Ok case expects.
ReaderRecord Record(RecordResult result, const std::string& kind = "")
{
    ReaderRecord r;
    r.host = "bench-3";
    r.port = "1-4";
    r.serial = "SN0042";
    r.productId = 0x47;
    r.firmwareBefore = "FW31484-01-02";
    r.bootloaderBefore = "FW31479-01-02";
    r.result = result;
    if (!kind.empty())
        r.failure = RecordFailure{"copy", kind, "the reader left the bus"};
    // The start is 1000 s after the clock's epoch and the end is 27123 ms later. So end minus
    // start in milliseconds is 27123, the value PV_DURATION_MS is expected to carry.
    r.start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    r.end = r.start + std::chrono::milliseconds(27123);
    return r;
}

// Collects every value written as "NAME=value", in the order the fields came. Matching name plus
// "=" keeps "PV_BOOT" from matching "PV_BOOT_BEFORE=...". For "PV_PORT=1-4", substr(7 + 1) yields
// "1-4".
std::vector<std::string> Values(const std::vector<std::string>& fields, const std::string& name)
{
    std::vector<std::string> values;
    for (const std::string& f : fields)
        if (f.starts_with(name + "="))
            values.push_back(f.substr(name.size() + 1));
    return values;
}

// A second occurrence of name records a failure, names the field and goes on. A missing field
// returns an empty string, so absence and an empty value look alike here; checks for absence use
// Values instead.
std::string Value(const std::vector<std::string>& fields, const std::string& name)
{
    const std::vector<std::string> values = Values(fields, name);
    EXPECT_LE(values.size(), 1u) << name;
    return values.empty() ? std::string() : values[0];
}

// The cases fix the ending each record maps to and the journal fields that ending produces. Failed
// splits on the failure kind: "interrupted" gives Interrupted at priority 4, while "disconnected"
// gives Failed at priority 3. In syslog numbering, which the journal's PRIORITY field uses, 6 is
// info, 5 notice, 4 warning and 3 err.
TEST(JournalEntry, EachEndingHasItsMessageIdAndPriority)
{
    struct Case {
        RecordResult result;
        std::string kind;
        JournalMessage message;
        int priority;
        std::string resultWord;
    };
    const Case cases[] = {
        {RecordResult::Ok, "", JournalMessage::Updated, 6, "ok"},
        {RecordResult::AlreadyCurrent, "", JournalMessage::AlreadyCurrent, 6, "already-current"},
        {RecordResult::NotUpdated, "stopped", JournalMessage::NotUpdated, 5, "not-updated"},
        {RecordResult::Refused, "refused-open", JournalMessage::Refused, 4, "refused"},
        {RecordResult::Failed, "interrupted", JournalMessage::Interrupted, 4, "failed"},
        {RecordResult::Failed, "disconnected", JournalMessage::Failed, 3, "failed"},
    };
    // Each id goes into the set, so six cases must leave six distinct ids.
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resultWord + " " + c.kind);
        const ReaderRecord r = Record(c.result, c.kind);
        EXPECT_EQ(MessageOf(r), c.message);
        // The second argument is the program name, which the entry reports as PV_PROGRAM.
        const std::vector<std::string> fields = JournalFields(r, "pvreader");
        EXPECT_EQ(Value(fields, "MESSAGE_ID"), MessageId(c.message));
        EXPECT_EQ(Value(fields, "PRIORITY"), std::to_string(c.priority));
        EXPECT_EQ(Value(fields, "PV_RESULT"), c.resultWord);
        const std::string id = MessageId(c.message);
        EXPECT_EQ(id.size(), 32u);
        // isxdigit also accepts 'A' to 'F', so the isupper test is what limits ids to lower-case
        // hex.
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(cases)) << "a message id serves two endings";
}

TEST(JournalEntry, CarriesTheRecordsFieldsAndLeavesOutWhatItLacks)
{
    // Every optional field is set here: failure, label, two images and a bundle. The
    // after-versions and the signer stay unset.
    ReaderRecord r = Record(RecordResult::Failed, "flash-status");
    r.label = "bay 4";
    r.images = {{"FW31479-01-03.bin", std::string(64, 'a')}, {"FW31484-01-03.bin", std::string(64, 'b')}};
    r.bundle = RecordBundle{std::string(64, 'c'), "WO-7", ""};
    const std::vector<std::string> fields = JournalFields(r, "PVSeriesFirmwareUpdaterConsole");

    EXPECT_EQ(Value(fields, "PV_STATION"), "bench-3");
    EXPECT_EQ(Value(fields, "PV_PROGRAM"), "PVSeriesFirmwareUpdaterConsole");
    EXPECT_EQ(Value(fields, "PV_PORT"), "1-4");
    EXPECT_EQ(Value(fields, "PV_LABEL"), "bay 4");
    EXPECT_EQ(Value(fields, "PV_SERIAL"), "SN0042");
    // productId 0x47 is written in decimal: 4 * 16 + 7 = 71.
    EXPECT_EQ(Value(fields, "PV_PRODUCT_ID"), "71");
    EXPECT_EQ(Value(fields, "PV_FIRMWARE_BEFORE"), "FW31484-01-02");
    EXPECT_EQ(Value(fields, "PV_BOOT_BEFORE"), "FW31479-01-02");
    EXPECT_EQ(Value(fields, "PV_STEP"), "copy");
    EXPECT_EQ(Value(fields, "PV_KIND"), "flash-status");
    EXPECT_EQ(Value(fields, "PV_DETAIL"), "the reader left the bus");
    EXPECT_EQ(Value(fields, "PV_DURATION_MS"), "27123");
    // Each image becomes its own PV_IMAGE field in the record's order: the 64-character hash, two
    // spaces, then the file name, the layout sha256sum prints.
    EXPECT_EQ(Values(fields, "PV_IMAGE"), (std::vector<std::string>{std::string(64, 'a') + "  FW31479-01-03.bin",
                                                                       std::string(64, 'b') + "  FW31484-01-03.bin"}));
    EXPECT_EQ(Value(fields, "PV_BUNDLE_SHA256"), std::string(64, 'c'));
    EXPECT_EQ(Value(fields, "PV_WORK_ORDER"), "WO-7");
    // What the record does not have is not in the entry, as the report
    // writes null for it.
    for (const char* absent : {"PV_FIRMWARE_AFTER", "PV_BOOT_AFTER", "PV_SIGNER"})
        EXPECT_TRUE(Values(fields, absent).empty()) << absent;
    // A plain Ok record has no label, failure, images or bundle, so none of their fields may
    // appear at all, not even empty.
    const std::vector<std::string> ok = JournalFields(Record(RecordResult::Ok), "pvreader");
    for (const char* absent : {"PV_LABEL", "PV_STEP", "PV_KIND", "PV_DETAIL", "PV_IMAGE", "PV_BUNDLE_SHA256"})
        EXPECT_TRUE(Values(ok, absent).empty()) << absent;
}

TEST(JournalEntry, TheMessageIsOneLineWhateverTheReaderSaid)
{
    ReaderRecord r = Record(RecordResult::Failed, "verify-difference");
    // A newline and an escape sequence go into the serial, which MESSAGE quotes.
    r.serial = "SN\n0042\x1b[2J";
    r.failure->detail = "line one\nline two\r\tend";
    const std::vector<std::string> fields = JournalFields(r, "pvreader");
    const std::string message = Value(fields, "MESSAGE");
    // The human-readable MESSAGE must hold no newline, carriage return, tab or escape byte,
    // whatever the serial and detail contained.
    EXPECT_EQ(message.find_first_of("\n\r\t\x1b"), std::string::npos) << message;
    EXPECT_NE(message.find("SN 0042"), std::string::npos) << message;
    // Each control character becomes one space: "two\r\tend" turns into "two  end", with one space
    // for the CR and one for the tab.
    EXPECT_NE(message.find("line one line two  end"), std::string::npos) << message;
    // The fields keep the record's bytes: they are what the report holds.
    EXPECT_EQ(Value(fields, "PV_DETAIL"), "line one\nline two\r\tend");
    EXPECT_EQ(Value(fields, "PV_SERIAL"), "SN\n0042\x1b[2J");
}

TEST(JournalEntry, TheCatalogExplainsEveryMessageId)
{
    std::ifstream in(CATALOG);
    // ASSERT ends the test when the catalog cannot be opened, so an empty set is never compared.
    ASSERT_TRUE(in) << CATALOG;
    std::set<std::string> explained;
    // Every line beginning "-- " explains one id, namely the rest of the line after those three
    // characters.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("-- "))
            explained.insert(line.substr(3));
    const JournalMessage messages[] = {JournalMessage::Updated,     JournalMessage::Failed,
                                       JournalMessage::AlreadyCurrent, JournalMessage::Refused,
                                       JournalMessage::Interrupted, JournalMessage::NotUpdated};
    std::set<std::string> sent;
    for (const JournalMessage m : messages)
        sent.insert(MessageId(m));
    // Equal sets mean the catalog neither misses an id the program sends nor explains one it never
    // sends.
    EXPECT_EQ(explained, sent);
}

}  // namespace
